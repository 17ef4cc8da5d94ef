// The application's shell: bringing the window to the front, on the
// offscreen platform with real widgets.

#include "App/Views/MainWindow.h"

#include <QApplication>
#include <QMenu>
#include <QWidget>

#include <gtest/gtest.h>

namespace tavro::app {
namespace {

TEST(Shell, BringMainToFrontRestoresTheWindowAndLeavesPopupsAndUnshownWindowsAlone) {
    MainWindow window;
    window.show();
    window.setWindowState(Qt::WindowMinimized);
    QWidget closedDialog; // made but never shown, like a dialog kept for reuse
    closedDialog.setWindowTitle(QStringLiteral("never shown"));
    QMenu menu;           // a popup that is not open

    bringMainToFront();

    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.windowState() & Qt::WindowMinimized);
    EXPECT_FALSE(closedDialog.isVisible());
    EXPECT_FALSE(menu.isVisible());

    // A hidden main window (closed to the background) comes back too.
    window.hide();
    bringMainToFront(QStringLiteral("token-1"));
    EXPECT_TRUE(window.isVisible());
}

} // namespace
} // namespace tavro::app
