#pragma once

// MainWindow is the application's one window: "SSTP Tavro", 980 wide
// (at least 900), exactly 590 high, its content drawn on the `window`
// token in the current appearance. Main thread only.

#include <QMainWindow>

namespace tavro::app {

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;
};

} // namespace tavro::app
