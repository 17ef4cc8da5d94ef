#pragma once

// The layers over the top of the window: the service banner (the tunnel
// service waits for approval or failed), the update banner, and the cover
// that blocks the whole window while the running build may no longer
// connect. Each decides its own visibility from what it observes and
// includes its own insets from the window's edges, so the window only
// stacks them. Main thread only.

#include "App/Views/Graphs.h"

#include <QWidget>

namespace tavro::app {

class VPNModel;
class Updater;
class Card;
class StyledButton;
class Text;

// Banners size themselves through their layouts (sizeHint and
// heightForWidth), insets included; the area around the bar lets clicks
// through to what lies beneath.

// Spinner is a small progress spinner in `accent`; it animates only while
// it is shown.
class Spinner : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(QWidget* parent = nullptr);
    bool animating() const { return frames_.running(); }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int step_ = 0;
    FrameTimer frames_;
};

// ExtBanner shows the tunnel service's activation state when the user has
// to act on it (approval) or it failed; nothing otherwise.
class ExtBanner : public QWidget {
    Q_OBJECT
public:
    explicit ExtBanner(VPNModel& m, QWidget* parent = nullptr);

private:
    void refresh();

    VPNModel& m_;
    Card* bar_;
    Text* text_;
    StyledButton* open_;
};

// UpdateBanner offers a newer build, shows its install under way or its
// failure; shown while the updater shows its banner, no update is required
// and a feed is known.
//
// The updater does not tell of a change of the interface language: the
// owner calls refresh() then (the model's langChanged).
class UpdateBanner : public QWidget {
    Q_OBJECT
public:
    explicit UpdateBanner(Updater& u, QWidget* parent = nullptr);

public slots:
    void refresh();

private:
    Updater& u_;
    Card* bar_;
    Spinner* spinner_;
    Text* text_;
    Text* notes_;
    StyledButton* install_;
    StyledButton* later_;
};

// RequiredUpdateCover fills its parent while an update is required,
// draws on `window` and keeps every click, wheel turn and Tab press from
// what lies beneath. It cannot be dismissed; it goes when the updater no
// longer requires an update.
//
// Like UpdateBanner, the owner calls refresh() on a language change.
class RequiredUpdateCover : public QWidget {
    Q_OBJECT
public:
    explicit RequiredUpdateCover(Updater& u, QWidget* parent = nullptr);
    QSize sizeHint() const override;

    // The column's place in a cover of `area`: at most 420 wide, inset
    // 24 from the sides, centred.
    static QRect columnRect(QSize area, int columnHeight);

public slots:
    void refresh();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void placeColumn();

    Updater& u_;
    QWidget* column_;
    Text* title_;
    Text* body_;
    Text* notes_;
    Text* keep_;
    QWidget* installing_;
    Spinner* spinner_;
    Text* installingText_;
    Text* failure_;
    StyledButton* install_;
};

} // namespace tavro::app
