#pragma once

// Panel is the selected profile's view: a header with its name, status and
// connect button, a bar of four tabs, and the pane of the model's current
// tab (overview, details, log, settings). Everything it shows is read from
// the model on the model's change signals; each click calls one model
// operation. A change of language rebuilds the whole panel, so every
// text, and the width of the settings' label column, follow it. Main
// thread only.

#include "App/Views/Controls.h"
#include "App/Views/PanelParts.h"

#include <QAbstractButton>
#include <QFont>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QWidget>

#include <vector>

class QStackedWidget;

namespace tavro::app {

class VPNModel;

// ---- the header

// Where the parts of the status capsule lie: a 6 × 6 dot, then the text,
// padded 10 left and right and 3 above and below.
struct CapsuleGeometry {
    QSizeF size;
    QRectF dot;
    QRectF text;
};
QFont capsuleFont();
CapsuleGeometry capsuleGeometry(const QString& text, const QFont& font);

// The status capsule: a dot in the status colour and the status text in
// `ink2`, outlined in `line2`.
class StatusCapsule : public QWidget {
    Q_OBJECT
public:
    explicit StatusCapsule(QWidget* parent = nullptr);
    void setStatus(const QString& text, const DynamicColor& color);
    const QString& text() const { return text_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    DynamicColor color_;
};

// The header: name, capsule, endpoint and the action button ("connect"),
// which connects, or stops the tunnel while a stop applies.
class PanelHeader : public QWidget {
    Q_OBJECT
public:
    explicit PanelHeader(VPNModel& m, QWidget* parent = nullptr);
    void refresh();

private:
    VPNModel& m_;
    Caption* name_;
    StatusCapsule* capsule_;
    Caption* endpoint_;
    StyledButton* action_;
};

// The endpoint text: server, ":", and the port or "443".
QString endpointText(const QString& server, const QString& port);

// ---- the tab bar

// One tab's title padded 13 left and right and 9 above and below; its bar,
// 2 high along the bottom, inset 11 from both sides.
struct TabGeometry {
    QSizeF size;
    QRectF text;
    QRectF bar;
};
QFont tabFont();
TabGeometry tabGeometry(const QString& title, const QFont& font);

// The panel's tabs: identifier and translated title, in their order.
struct TabEntry {
    QString id;
    QString title;
};
std::vector<TabEntry> panelTabs();

// TabButton is one tab ("tab.<id>"): its title in `ink` when current,
// `ink2` when hovered, `ink3` otherwise, over an `accent` bar when current
// and a `line2` one when hovered.
class TabButton : public Hovering<QAbstractButton> {
    Q_OBJECT
public:
    TabButton(const TabEntry& tab, QWidget* parent = nullptr);
    const QString& id() const { return id_; }
    void setCurrent(bool current);
    bool isCurrent() const { return current_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString id_;
    bool current_ = false;
};

// TabBar: the tabs side by side over a `line` hairline across the width; a
// click sets the model's tab.
class TabBar : public QWidget {
    Q_OBJECT
public:
    explicit TabBar(VPNModel& m, QWidget* parent = nullptr);
    void refresh();
    const std::vector<TabButton*>& buttons() const { return buttons_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    VPNModel& m_;
    std::vector<TabButton*> buttons_;
};

// ---- the panel

class Panel : public QWidget {
    Q_OBJECT
public:
    explicit Panel(VPNModel& m, QWidget* parent = nullptr);

    // The pane now shown ("pane.overview", "pane.details" inside its scroll
    // area, …).
    QWidget* currentPane() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void build();
    void showTab();

    VPNModel& m_;
    QWidget* content_ = nullptr;
    QStackedWidget* panes_ = nullptr;
};

} // namespace tavro::app
