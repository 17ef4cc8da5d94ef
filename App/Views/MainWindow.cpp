#include "App/Views/MainWindow.h"

#include "App/Theme.h"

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

} // namespace tavro::app
