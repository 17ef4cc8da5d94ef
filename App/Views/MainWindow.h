#pragma once

// MainWindow is the application's one window, "SSTP Tavro": the sidebar
// beside the panel area (the empty panel while there are no profiles),
// the banners over the top, the required-update cover over everything,
// the toast above the cover, and the import sheet as a modal dialog over
// the window. At least 900 wide (ideally 980) and exactly 590 high. The
// application menu (About, Check for Updates...) opens from a button in
// the sidebar's brand row, and is also exported to the desktop's global
// menu where there is one. Main thread only.

#include <QList>
#include <QMainWindow>
#include <QRect>
#include <QString>

class QDialog;
class QMenu;
class QTranslator;
class QStackedWidget;

namespace tavro::app {

class ImportSheet;
class VPNModel;

// The toast's rectangle in a content area of `area`, for a text of
// `textSize`: padded 14 × 9, centred, 16 above the bottom edge.
QRect toastGeometry(const QSize& area, const QSize& textSize);

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(VPNModel& m, QWidget* parent = nullptr);
    ~MainWindow() override;

    // The application menu: "About SSTP Tavro", then "Check for Updates...".
    QMenu* appMenu() const { return appMenu_; }
    // The import sheet's dialog; shown while the model's showImport is true.
    QDialog* importDialog() const { return importDialog_; }

    // The window's Tab stops in their order: the menu button, the banners'
    // buttons, the sidebar (the profile list as one stop: its selected
    // row), then the panel, each in reading order.
    QList<QWidget*> focusOrder() const;

protected:
    void showEvent(QShowEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void retranslate();
    void followQtLanguage();
    void showAbout();
    void followShowImport();

    VPNModel& m_;
    QMenu* appMenu_;
    QDialog* importDialog_;
    ImportSheet* importSheet_ = nullptr;
    bool focusedOnce_ = false;
    QTranslator* qtTranslator_ = nullptr;
};

// bringMainToFront restores and raises the application's windows and gives
// the main one the focus; menus, tooltips, splash screens and windows that
// were never shown are left alone. `activationToken` is the desktop's
// token of the launch that asked for it, handed to the compositor with the
// request (Wayland lets a window take the focus only with one). Main
// thread only.
void bringMainToFront(const QString& activationToken = {});

} // namespace tavro::app
