// The application's shell: the window over a real model, its panel area,
// overlays, import sheet and menu, and bringing it to the front, on the
// offscreen platform with real widgets.

#include "App/Views/MainWindow.h"

#include "App/VPNModel.h"
#include "App/Views/EmptyPanel.h"
#include "App/Views/Panel.h"
#include "ModelFakes.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QLibraryInfo>
#include <QLayout>
#include <QMenu>
#include <QStackedWidget>
#include <QStringList>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

namespace tavro::app {
namespace {

using fakes::makeProfile;
using fakes::ModelFixture;

class ShellTest : public ModelFixture {
protected:
    MainWindow& open(const QList<Profile>& profiles) {
        VPNModel& m = launch(profiles);
        window_ = std::make_unique<MainWindow>(m);
        window_->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        return *window_;
    }
    void TearDown() override {
        window_.reset();
        setUiLang(Lang::en);
        ModelFixture::TearDown();
    }

    QWidget* toast() const { return window_->findChild<QWidget*>(QStringLiteral("toast")); }
    QWidget* currentPanel() const { return window_->findChild<QStackedWidget*>()->currentWidget(); }

    std::unique_ptr<MainWindow> window_;
};

TEST_F(ShellTest, ThePanelAreaFollowsWhetherThereAreProfiles) {
    MainWindow& w = open({});
    EXPECT_NE(qobject_cast<EmptyPanel*>(currentPanel()), nullptr);
    // The empty profile list shows the sidebar's own background.
    auto* list = w.findChild<QWidget*>(QStringLiteral("profileList"));
    ASSERT_NE(list, nullptr);
    const QPoint middle = list->mapTo(w.centralWidget(), list->rect().center());
    EXPECT_EQ(w.centralWidget()->grab().toImage().pixelColor(middle), T::bg.resolve(Appearance::light));
    model_->newProfile();
    QCoreApplication::processEvents();
    EXPECT_NE(qobject_cast<Panel*>(currentPanel()), nullptr);
    model_->deleteProfile(model_->activeId());
    QCoreApplication::processEvents();
    EXPECT_NE(qobject_cast<EmptyPanel*>(currentPanel()), nullptr);
    EXPECT_EQ(w.windowTitle(), "SSTP Tavro");
}

TEST_F(ShellTest, TheWindowIsExactly590HighAndAtLeast900Wide) {
    MainWindow& w = open({makeProfile("Office")});
    EXPECT_EQ(w.size(), QSize(980, 590));
    EXPECT_EQ(w.minimumWidth(), 900);
    EXPECT_EQ(w.minimumHeight(), 590);
    EXPECT_EQ(w.maximumHeight(), 590);
    w.resize(700, 800);
    EXPECT_EQ(w.size(), QSize(900, 590));
    // No menu bar takes room from the content on a desktop without a global menu.
    EXPECT_EQ(w.centralWidget()->height(), 590);
}

// Where `w` lies in the window's content.
QRect placeIn(const MainWindow& window, const QWidget& w) {
    return QRect(w.mapTo(window.centralWidget(), QPoint(0, 0)), w.size());
}

TEST_F(ShellTest, FirstRunWithoutAServiceTheBannerPushesThePanelDownAndTheReasonGoesToTheLog) {
    tunnels_.failing["hello"] = "The tunnel service is not running.";
    MainWindow& w = open({makeProfile("Office")});
    ASSERT_EQ(installer_.installs.size(), 1u) << "no service: it is installed";
    auto* banner = w.findChild<QWidget*>(QStringLiteral("extBanner"));
    ASSERT_NE(banner, nullptr);
    installer_.installs[0](Failure{"no /opt/x/libexec/sstp-tavro-install-service: install with cmake --install"});
    settle();
    QCoreApplication::processEvents();
    ASSERT_TRUE(banner->isVisible());
    const QRect bar = placeIn(w, *banner);
    for (const char* name : {"header.name", "header.status", "connect", "appMenuButton"}) {
        SCOPED_TRACE(name);
        auto* covered = w.findChild<QWidget*>(QString::fromLatin1(name));
        ASSERT_NE(covered, nullptr);
        EXPECT_TRUE(covered->isVisible());
        EXPECT_FALSE(placeIn(w, *covered).intersects(bar));
    }
    EXPECT_TRUE(model_->log().contains(QStringLiteral("[!] tunnel service: no /opt/x/libexec")));

    // Gone: the panel takes the room back.
    auto* name = w.findChild<QWidget*>(QStringLiteral("header.name"));
    const int pushed = placeIn(w, *name).top();
    model_->setExtState(SysExtActivator::State::ready());
    QCoreApplication::processEvents();
    EXPECT_FALSE(banner->isVisible());
    EXPECT_LT(placeIn(w, *name).top(), pushed);
}

TEST_F(ShellTest, ConnectWithoutAServiceShowsErrorAndTheReasonInTheLogInTheUsersLanguage) {
    MainWindow& w = open({makeProfile("Office")});
    (void)w;
    model_->setLang(Lang::ru);
    model_->setPassword(QStringLiteral("pw"));
    tunnels_.failing["save"] = "The tunnel service is not running.";
    tunnels_.failing["start"] = "The tunnel service is not running.";
    model_->connect();
    settle();
    EXPECT_EQ(model_->status(model_->activeId()), QStringLiteral("error"));
    EXPECT_EQ(model_->activeStatusText(), tr("Error"));
    EXPECT_EQ(model_->toast(), QStringLiteral("Служба туннеля не запущена."));
    EXPECT_TRUE(model_->log().contains(QStringLiteral("[!] Служба туннеля не запущена.")));
}

TEST_F(ShellTest, TheKeyboardStartsOnTheProfileListAndTabGoesInReadingOrderFromTheMenuButton) {
    MainWindow& w = open({makeProfile("Office"), makeProfile("Lab")});
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    QCoreApplication::processEvents();
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    EXPECT_EQ(focus->objectName(), QStringLiteral("row.") + model_->activeId());

    QStringList names;
    for (QWidget* stop : w.focusOrder())
        names.append(stop->objectName());
    const QStringList expected = {QStringLiteral("appMenuButton"), QStringLiteral("row.") + model_->activeId(),
                                  QStringLiteral("sidebar.newProfile"), QStringLiteral("sidebar.import"),
                                  QStringLiteral("langPicker"), QStringLiteral("themeToggle"),
                                  QStringLiteral("connect"), QStringLiteral("tab.overview"),
                                  QStringLiteral("tab.details"), QStringLiteral("tab.log"),
                                  QStringLiteral("tab.settings")};
    EXPECT_EQ(names.mid(0, expected.size()), expected);

    // Tab and Shift+Tab walk it, wrapping.
    QTest::keyClick(focus, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("sidebar.newProfile"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("appMenuButton"));

    // The focused control shows the ring in the accent colour.
    auto* connect = w.findChild<QWidget*>(QStringLiteral("connect"));
    connect->setFocus(Qt::TabFocusReason);
    const QImage shot = connect->grab().toImage();
    EXPECT_EQ(shot.pixelColor(connect->width() / 2, 1), T::accent.resolve(Appearance::light));
}

// Qt's own texts (the file chooser's buttons) follow the interface
// language, and go back to English with it.
TEST_F(ShellTest, QtsOwnDialogTextsFollowTheInterfaceLanguage) {
    if (!QFile::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + QStringLiteral("/qtbase_ru.qm")))
        GTEST_SKIP() << "Qt's Russian translations are not installed (qt6-translations-l10n)";
    open({makeProfile("Office")});
    const auto openText = [] { return QCoreApplication::translate("QFileDialog", "&Open"); };
    EXPECT_EQ(openText(), QStringLiteral("&Open"));
    model_->setLang(Lang::ru);
    EXPECT_NE(openText(), QStringLiteral("&Open"));
    model_->setLang(Lang::en);
    EXPECT_EQ(openText(), QStringLiteral("&Open"));
}

TEST_F(ShellTest, TheToastShowsAboveTheCoverAndGoesAtOnceWhenEmptied) {
    open({makeProfile("Office")});
    model_->updater().applyRequired(true);
    model_->toastMsg(QStringLiteral("Profile saved"));
    QCoreApplication::processEvents();
    QWidget* t = toast();
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(t->isVisible());
    EXPECT_EQ(t->geometry().bottom() + 1, window_->centralWidget()->height() - 16);

    // Pixels: the toast's fill (ink) is on top of the cover (window) at the
    // toast's left padding, in both appearances.
    for (Theme theme : {Theme::light, Theme::dark}) {
        model_->setTheme(theme);
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        const Appearance a = theme == Theme::light ? Appearance::light : Appearance::dark;
        const QImage shot = window_->centralWidget()->grab().toImage();
        const QPoint inToast = t->geometry().topLeft() + QPoint(6, t->height() / 2);
        const QPoint beside = t->geometry().topLeft() + QPoint(-20, t->height() / 2);
        EXPECT_EQ(shot.pixelColor(inToast), T::ink.resolve(a)) << rawValue(theme).toStdString();
        EXPECT_EQ(shot.pixelColor(beside), T::window.resolve(a)) << rawValue(theme).toStdString();
    }

    model_->setToast(QString());
    EXPECT_FALSE(t->isVisible());
}

TEST_F(ShellTest, TheUpdateCoverFollowsTheInterfaceLanguage) {
    open({makeProfile("Office")});
    model_->updater().applyRequired(true);
    QCoreApplication::processEvents();
    auto* title = window_->findChild<QLabel*>(QStringLiteral("required.title"));
    ASSERT_NE(title, nullptr);
    EXPECT_TRUE(title->isVisible());
    EXPECT_EQ(title->text(), "Update required");
    model_->setLang(Lang::ru);
    EXPECT_EQ(title->text(), tr("Update required"));
    EXPECT_NE(title->text(), "Update required");
}

TEST_F(ShellTest, TheImportSheetIsShownWhileShowImportHoldsAndClosingItClearsIt) {
    MainWindow& w = open({makeProfile("Office")});
    EXPECT_FALSE(w.importDialog()->isVisible());
    model_->setShowImport(true);
    EXPECT_TRUE(w.importDialog()->isVisible());
    EXPECT_EQ(w.importDialog()->windowModality(), Qt::WindowModal);
    model_->setShowImport(false);
    EXPECT_FALSE(w.importDialog()->isVisible());

    model_->setShowImport(true);
    w.importDialog()->reject(); // Escape or the desktop's close button
    EXPECT_FALSE(model_->showImport());
}

TEST_F(ShellTest, TheImportSheetIsFramelessAndSizedToItsContentOnItsFirstOpening) {
    MainWindow& w = open({makeProfile("Office")});
    model_->setImpFile(QStringLiteral("office.vpn"));
    model_->setShowImport(true);
    QDialog* dialog = w.importDialog();
    EXPECT_TRUE(dialog->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(dialog->width(), 460);
    const QLayout* layout = dialog->layout();
    EXPECT_EQ(dialog->height(), layout->hasHeightForWidth() ? layout->totalHeightForWidth(460)
                                                             : layout->totalSizeHint().height());
    EXPECT_LE(dialog->height(), 590) << "inside the window's height";
    // Every row at its own height: nothing stretched to fill.
    for (const char* name : {"import.name", "import.mtu", "import.create", "import.badge"}) {
        auto* child = dialog->findChild<QWidget*>(QString::fromLatin1(name));
        ASSERT_NE(child, nullptr) << name;
        EXPECT_EQ(child->height(), child->sizeHint().height()) << name;
    }
}

TEST_F(ShellTest, TheApplicationMenuHoldsAboutThenCheckForUpdatesInTheInterfaceLanguage) {
    MainWindow& w = open({makeProfile("Office")});
    const QList<QAction*> actions = w.appMenu()->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[0]->text(), "About SSTP Tavro");
    EXPECT_EQ(actions[1]->text(), "Check for Updates...");
    EXPECT_TRUE(actions[1]->isEnabled());
    model_->setLang(Lang::ru);
    EXPECT_EQ(actions[1]->text(), tr("Check for Updates..."));
    EXPECT_NE(actions[1]->text(), "Check for Updates...");

    // The sidebar's menu button opens it.
    auto* button = w.findChild<QWidget*>(QStringLiteral("appMenuButton"));
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isVisible());
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(w.appMenu()->isVisible());
    w.appMenu()->close();
}

// A build given none of the maker's values has its updater off: the
// menu's check asks nobody and says so in the interface language.
TEST_F(ShellTest, CheckForUpdatesInABuildWithoutAMakerSaysUpdatesAreNotSetUp) {
    if (!Updater::defaultFeedURL().isEmpty())
        GTEST_SKIP() << "this build names a maker";
    MainWindow& w = open({makeProfile("Office")});
    EXPECT_FALSE(model_->updater().enabled());
    QAction* check = w.appMenu()->findChild<QAction*>(QStringLiteral("checkForUpdates"));
    ASSERT_NE(check, nullptr);
    check->trigger();
    EXPECT_EQ(model_->toast(), "Updates are not set up for this build");
    model_->setLang(Lang::ru);
    check->trigger();
    EXPECT_EQ(model_->toast(), "Обновления для этой сборки не настроены");
}

TEST_F(ShellTest, BringMainToFrontRestoresTheWindowAndLeavesPopupsAndUnshownWindowsAlone) {
    MainWindow& window = open({});
    window.setWindowState(Qt::WindowMinimized);
    QWidget closedDialog; // made but never shown, like a dialog kept for reuse
    closedDialog.setWindowTitle(QStringLiteral("never shown"));
    QMenu menu;           // a popup that is not open

    bringMainToFront();

    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.windowState() & Qt::WindowMinimized);
    EXPECT_FALSE(closedDialog.isVisible());
    EXPECT_FALSE(menu.isVisible());
    EXPECT_FALSE(window.importDialog()->isVisible());

    // A hidden main window (closed to the background) comes back too.
    window.hide();
    bringMainToFront(QStringLiteral("token-1"));
    EXPECT_TRUE(window.isVisible());
}

} // namespace
} // namespace tavro::app
