#pragma once

// MainWindow is the application's one window: "SSTP Tavro", 980 wide
// (at least 900), exactly 590 high, its content drawn on the `window`
// token in the current appearance. Main thread only.

#include <QMainWindow>
#include <QString>

namespace tavro::app {

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;
};

// bringMainToFront restores and raises the application's windows and gives
// the main one the focus; menus, tooltips, splash screens and windows that
// were never shown are left alone. `activationToken` is the desktop's
// token of the launch that asked for it, handed to the compositor with the
// request (Wayland lets a window take the focus only with one). Main
// thread only.
void bringMainToFront(const QString& activationToken = {});

} // namespace tavro::app
