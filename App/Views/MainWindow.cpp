#include "App/Views/MainWindow.h"

#include "App/Theme.h"

#include <QApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QWidget>

namespace tavro::app {
namespace {

constexpr int kIdealWidth = 980;
constexpr int kMinimumWidth = 900;
constexpr int kHeight = 590;

// The window's root view: the backdrop every panel sits on.
class ContentView : public QWidget {
public:
    explicit ContentView(QWidget* parent) : QWidget(parent) {
        if (ThemeController* theme = ThemeController::instance())
            connect(theme, &ThemeController::appearanceChanged, this, qOverload<>(&QWidget::update));
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        painter.fillRect(event->rect(), T::window.current());
    }
};

} // namespace

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    // Shown untranslated in both languages.
    setWindowTitle(QStringLiteral("SSTP Tavro"));
    setCentralWidget(new ContentView(this));
    setMinimumWidth(kMinimumWidth);
    setFixedHeight(kHeight);
    resize(kIdealWidth, kHeight);
}

MainWindow::~MainWindow() = default;

namespace {

bool transient(const QWidget& w) {
    switch (w.windowType()) {
    case Qt::Popup:
    case Qt::ToolTip:
    case Qt::SplashScreen:
    case Qt::Desktop:
        return true;
    default:
        return false;
    }
}

} // namespace

void bringMainToFront(const QString& activationToken) {
    // Qt's Wayland platform uses (and then forgets) this token at the next
    // activation request.
    if (!activationToken.isEmpty())
        qputenv("XDG_ACTIVATION_TOKEN", activationToken.toLatin1());
    QWidget* main = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        const bool isMain = qobject_cast<MainWindow*>(w) != nullptr;
        if (transient(*w) || (!isMain && !w->isVisible() && !w->isMinimized()))
            continue;
        w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
        w->show();
        w->raise();
        if (isMain)
            main = w;
    }
    if (main != nullptr)
        main->activateWindow();
}

} // namespace tavro::app
