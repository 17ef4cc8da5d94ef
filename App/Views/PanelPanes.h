#pragma once

// The profile panel's overview, details and log panes. Each reads what it
// shows from the model on the model's change signals and keeps nothing of
// its own. Main thread only.

#include "App/Views/Controls.h"
#include "App/Views/Graphs.h"

#include <QBasicTimer>
#include <QPlainTextEdit>
#include <QString>
#include <QWidget>

#include <vector>

namespace tavro::app {

class VPNModel;

// What the overview's graph area shows in front of its dot grid.
enum class GraphShows { connecting, spark, collecting, notConnected };
GraphShows graphShows(bool connecting, bool connected, bool hasSamples);

// The traffic card's status text: the two rates while connected, else
// "connecting…" or "not connected".
QString trafficStatus(const VPNModel& m);

// GraphArea: the dot grid at the back (left out while connected with
// samples) and in front the connecting animation, the traffic graph or a
// text, as graphShows decides. At least 130 high; grows to fill.
class GraphArea : public QWidget {
    Q_OBJECT
public:
    explicit GraphArea(VPNModel& m, QWidget* parent = nullptr);
    void refresh();
    GraphShows shows() const { return shows_; }
    DotGrid* dotGrid() const { return grid_; }
    ConnectingAnim* connecting() const { return anim_; }
    Spark* spark() const { return spark_; }
    Text* message() const { return message_; }

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    VPNModel& m_;
    GraphShows shows_ = GraphShows::notConnected;
    DotGrid* grid_;
    ConnectingAnim* anim_;
    Spark* spark_;
    Text* message_;
    // While connecting: the phase's countdown moves with the clock alone.
    QBasicTimer phaseTimer_;
};

// The overview: download, upload and uptime tiles ("tile.download",
// "tile.upload", "tile.uptime") over the traffic card.
class OverviewPane : public QWidget {
    Q_OBJECT
public:
    explicit OverviewPane(VPNModel& m, QWidget* parent = nullptr);
    void refresh();

private:
    VPNModel& m_;
    Tile* down_;
    Tile* up_;
    Tile* uptime_;
    Text* status_;
    GraphArea* graph_;
};

// The details: a card of key/value rows ("kv.ip", "kv.ipv6", "kv.interface",
// "kv.dns", "kv.routes", "kv.encryption", "kv.sent", "kv.received"), each
// under a rule but the first. "kv.ipv6" shows, with its rule, only while
// the tunnel is connected and carries IPv6.
class DetailsPane : public QWidget {
    Q_OBJECT
public:
    explicit DetailsPane(VPNModel& m, QWidget* parent = nullptr);
    void refresh();

private:
    struct Row {
        KVRow* view;
        QWidget* rule; // above the row; null for the first
        QString (*value)(const VPNModel&);
        bool (*shown)(const VPNModel&); // null: always shown
    };
    VPNModel& m_;
    std::vector<Row> rows_;
};

// LogView shows a whole log, read-only and selectable, in mono 11.5 `ink2`
// on whatever lies behind it, padded 12. A new text keeps the scroll
// position: the view never moves by itself. Laid out lazily, so a log of
// hundreds of lines is replaced at the pace the tunnel reports it.
class LogView : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit LogView(QWidget* parent = nullptr);
    void setLog(const QString& text);

private:
    void recolor();
    QString shown_;
};

// The log: a header with Save to file ("log.save") and Clear
// ("log.clear"), over a card with the whole log ("log.text"), or a single
// space while it is empty so that one blank line shows.
class LogPane : public QWidget {
    Q_OBJECT
public:
    explicit LogPane(VPNModel& m, QWidget* parent = nullptr);
    void refresh();

private:
    VPNModel& m_;
    LogView* text_;
};

} // namespace tavro::app
