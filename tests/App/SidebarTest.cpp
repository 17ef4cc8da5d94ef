// The sidebar and the empty panel over a real model (scripted tunnel
// manager, timers and dialogs), driven with real input on the offscreen
// platform.

#include "App/Views/Controls.h"
#include "App/Views/EmptyPanel.h"
#include "App/Views/Graphs.h"
#include "App/Views/Sidebar.h"

#include "ModelFakes.h"

#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <memory>

using namespace tavro::app;
using namespace tavro::app::fakes;

namespace {

class SidebarView : public ModelFixture {
protected:
    // The model over `profiles` (the first active) and a sidebar on screen.
    Sidebar& show(const QList<Profile>& profiles, int height = 590) {
        VPNModel& model = launch(profiles);
        sidebar_ = std::make_unique<Sidebar>(model);
        sidebar_->resize(Sidebar::kWidth, height);
        sidebar_->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(sidebar_.get()));
        return *sidebar_;
    }

    ConnRow& rowOf(const Profile& p) {
        ConnRow* row = sidebar_->row(p.id);
        EXPECT_NE(row, nullptr);
        return *row;
    }

    // A double click as the window system delivers it: press, release,
    // double click, release.
    static void doubleClick(QWidget& widget) {
        const QPoint at = widget.mapTo(widget.window(), widget.rect().center());
        QTest::mouseDClick(widget.window()->windowHandle(), Qt::LeftButton, {}, at);
    }

    void TearDown() override {
        sidebar_.reset();
        ModelFixture::TearDown();
    }

    std::unique_ptr<Sidebar> sidebar_;
};

TEST_F(SidebarView, RowsShowProfilesInOrderWithStatusDotAndWord) {
    const Profile a = makeProfile("Alpha"), b = makeProfile("Beta"), c = makeProfile("Gamma");
    Sidebar& sidebar = show({a, b, c});
    const QList<ConnRow*> rows = sidebar.rows();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0]->profileId(), a.id);
    EXPECT_EQ(rows[2]->profileId(), c.id);
    EXPECT_TRUE(rows[0]->isSelected());
    EXPECT_FALSE(rows[1]->isSelected());

    struct Case {
        const char* status;
        const DynamicColor* dot;
        const char* word;
    };
    for (const Case& k : {Case{"connected", &T::ok, "live"}, Case{"connecting", &T::warn, "…"},
                          Case{"disconnecting", &T::ink4, "off"}, Case{"error", &T::ink4, "off"},
                          Case{"disconnected", &T::ink4, "off"}}) {
        SCOPED_TRACE(k.status);
        model_->setProfStatus({{b.id, QString::fromUtf8(k.status)}});
        ConnRow& row = rowOf(b);
        EXPECT_TRUE(row.findChildren<QLabel*>().back()->text() == QString::fromUtf8(k.word));
        const QPoint dot = connRowGeometry(QSizeF(row.size())).dot.center().toPoint();
        EXPECT_EQ(row.grab().toImage().pixelColor(dot), k.dot->current());
    }
}

// Renaming a profile re-labels its row in place; a removal drops it.
TEST_F(SidebarView, RowsFollowEditsAndRemovals) {
    const Profile a = makeProfile("Alpha"), b = makeProfile("Beta");
    Sidebar& sidebar = show({a, b});
    ConnRow* before = sidebar.row(b.id);
    model_->selectProfile(b.id);
    model_->setField(&Profile::name, QStringLiteral("Beta two"));
    EXPECT_EQ(sidebar.row(b.id), before);
    EXPECT_EQ(before->findChildren<QLabel*>().front()->text(), "Beta two");

    model_->deleteProfile(a.id);
    QCoreApplication::processEvents();
    ASSERT_EQ(sidebar.rows().size(), 1);
    EXPECT_EQ(sidebar.rows()[0]->profileId(), b.id);
    EXPECT_EQ(sidebar.row(a.id), nullptr);
}

TEST_F(SidebarView, AClickSelectsTheRow) {
    const Profile a = makeProfile("Alpha"), b = makeProfile("Beta");
    show({a, b});
    QTest::mouseClick(&rowOf(b), Qt::LeftButton);
    EXPECT_EQ(model_->activeId(), b.id);
    EXPECT_TRUE(rowOf(b).isSelected());
    EXPECT_FALSE(rowOf(a).isSelected());
    EXPECT_TRUE(tunnels_.callsStarting("start").empty());
}

// A double click on a row that is not selected selects it and starts its
// tunnel.
TEST_F(SidebarView, DoubleClickSelectsAndConnects) {
    const Profile a = makeProfile("Alpha"), b = makeProfile("Beta");
    keychain_.items[b.id] = QStringLiteral("pw");
    show({a, b});
    doubleClick(rowOf(b));
    EXPECT_EQ(model_->activeId(), b.id);
    EXPECT_EQ(model_->status(b.id), "connecting");
    settle();
    EXPECT_EQ(tunnels_.callsStarting("start").size(), 1u);
    EXPECT_EQ(model_->status(a.id), "disconnected");
}

// On a connected row (selected or not) a double click stops the tunnel.
TEST_F(SidebarView, DoubleClickOnAConnectedRowDisconnects) {
    const Profile a = makeProfile("Alpha"), b = makeProfile("Beta");
    keychain_.items[b.id] = QStringLiteral("pw");
    show({a, b});
    model_->selectProfile(b.id);
    model_->connect();
    settle();
    model_->setProfStatus({{b.id, kConnected}});
    model_->selectProfile(a.id);

    doubleClick(rowOf(b));
    EXPECT_EQ(model_->activeId(), b.id);
    EXPECT_EQ(model_->status(b.id), "disconnecting");
    EXPECT_TRUE(model_->stoppedByUser().contains(b.id));
    settle();
    EXPECT_EQ(tunnels_.callsStarting("stop").size(), 1u);
}

// The list is as tall as its rows, and scrolls once the sidebar has less
// room than that.
TEST_F(SidebarView, ListHeightIsCappedByItsRows) {
    const Profile a = makeProfile("Alpha"), b = makeProfile("Beta");
    Sidebar& sidebar = show({a, b});
    const int two = sidebar.listH();
    EXPECT_GT(two, 0);
    EXPECT_EQ(sidebar.list()->maximumHeight(), two);
    EXPECT_EQ(sidebar.list()->height(), two);

    model_->newProfile();
    QCoreApplication::processEvents();
    EXPECT_EQ(sidebar.rows().size(), 3);
    EXPECT_GT(sidebar.listH(), two);
    EXPECT_EQ(sidebar.list()->maximumHeight(), sidebar.listH());

    for (int i = 0; i < 20; ++i)
        model_->newProfile();
    QCoreApplication::processEvents();
    EXPECT_LT(sidebar.list()->height(), sidebar.listH());
    EXPECT_GT(sidebar.list()->verticalScrollBar()->maximum(), 0);
}

// The language list opens inside the window, beside the picker (above it
// here, at the sidebar's foot); picking a language sets the model's,
// closes the list and re-labels the sidebar.
TEST_F(SidebarView, LanguageListPicksAndRelabels) {
    Sidebar& sidebar = show({makeProfile("Alpha")});
    auto* picker = sidebar.findChild<LangPicker*>(QStringLiteral("langPicker"));
    ASSERT_NE(picker, nullptr);
    auto* newProfile = sidebar.findChild<StyledButton*>(QStringLiteral("sidebar.newProfile"));
    ASSERT_NE(newProfile, nullptr);
    EXPECT_EQ(newProfile->text(), "Profile");

    QTest::mouseClick(picker, Qt::LeftButton);
    ASSERT_TRUE(picker->isOpen());
    QWidget* list = picker->list();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->window(), picker->window()) << "no window of its own";
    const QRect placed(list->mapTo(list->window(), QPoint(0, 0)), list->size());
    EXPECT_TRUE(list->window()->rect().contains(placed));
    EXPECT_FALSE(placed.intersects(QRect(picker->mapTo(picker->window(), QPoint(0, 0)), picker->size())));
    QWidget* ru = list->findChild<QWidget*>(QStringLiteral("lang.ru"));
    ASSERT_NE(ru, nullptr);
    ASSERT_NE(list->findChild<QWidget*>(QStringLiteral("lang.en")), nullptr);

    QTest::mouseClick(ru, Qt::LeftButton);
    EXPECT_EQ(model_->lang(), Lang::ru);
    EXPECT_FALSE(picker->isOpen());
    EXPECT_EQ(picker->list(), nullptr);
    EXPECT_EQ(newProfile->text(), tavro::app::tr(QStringLiteral("Profile")));
    EXPECT_NE(newProfile->text(), "Profile");
    EXPECT_EQ(rowOf(model_->profiles()[0]).toolTip(),
              tavro::app::tr(QStringLiteral("Double-click to connect or disconnect")));

    // A second click on the picker closes an open list again.
    QTest::mouseClick(picker, Qt::LeftButton);
    ASSERT_TRUE(picker->isOpen());
    QTest::mouseClick(picker, Qt::LeftButton);
    EXPECT_FALSE(picker->isOpen());
    model_->setLang(Lang::en);
}

TEST(LangListGeometry, BelowThePickerWhereItFitsElseAboveAndAlwaysInsideTheWindow) {
    const QSize window(232, 590);
    const QSize list(150, 80);
    EXPECT_EQ(langListGeometry(QRect(138, 100, 82, 20), list, window), QRect(70, 124, 150, 80)) << "below";
    EXPECT_EQ(langListGeometry(QRect(138, 540, 82, 20), list, window), QRect(70, 456, 150, 80)) << "above";
    EXPECT_EQ(langListGeometry(QRect(10, 100, 82, 20), list, window).left(), 0) << "not past the left edge";
}

// The keyboard: the arrows move the selection through the rows, Enter
// connects the selected profile, Delete does nothing; the theme toggle and
// the language picker go by arrows and Space.
TEST_F(SidebarView, KeyboardMovesThroughTheRowsAndWorksThePickers) {
    Sidebar& sidebar = show({makeProfile("Alpha"), makeProfile("Beta")});
    ConnRow& alpha = rowOf(model_->profiles()[0]);
    ConnRow& beta = rowOf(model_->profiles()[1]);
    alpha.setFocus();
    QTest::keyClick(&alpha, Qt::Key_Down);
    EXPECT_EQ(model_->activeId(), model_->profiles()[1].id);
    EXPECT_TRUE(beta.hasFocus());
    QTest::keyClick(&beta, Qt::Key_Delete);
    EXPECT_EQ(model_->profiles().size(), 2) << "Delete is not bound";
    QTest::keyClick(&beta, Qt::Key_Up);
    EXPECT_EQ(model_->activeId(), model_->profiles()[0].id);
    model_->setPassword(QStringLiteral("pw"));
    QTest::keyClick(&alpha, Qt::Key_Return);
    EXPECT_EQ(model_->status(model_->profiles()[0].id), QStringLiteral("connecting"));

    auto* toggle = sidebar.findChild<ThemeToggle*>(QStringLiteral("themeToggle"));
    ASSERT_NE(toggle, nullptr);
    toggle->setFocus();
    EXPECT_EQ(toggle->focused(), toggle->current());
    QTest::keyClick(toggle, Qt::Key_Right);
    QTest::keyClick(toggle, Qt::Key_Right);
    EXPECT_EQ(model_->theme(), Theme::automatic) << "the arrows only move";
    QTest::keyClick(toggle, Qt::Key_Space);
    EXPECT_EQ(model_->theme(), Theme::dark);

    auto* picker = sidebar.findChild<LangPicker*>(QStringLiteral("langPicker"));
    ASSERT_NE(picker, nullptr);
    picker->setFocus();
    QTest::keyClick(picker, Qt::Key_Space);
    ASSERT_TRUE(picker->isOpen());
    QWidget* en = picker->list()->findChild<QWidget*>(QStringLiteral("lang.en"));
    ASSERT_NE(en, nullptr);
    EXPECT_TRUE(en->hasFocus()) << "the current language";
    QTest::keyClick(en, Qt::Key_Down);
    QWidget* ru = picker->list()->findChild<QWidget*>(QStringLiteral("lang.ru"));
    EXPECT_TRUE(ru->hasFocus());
    QTest::keyClick(ru, Qt::Key_Space);
    EXPECT_EQ(model_->lang(), Lang::ru);
    EXPECT_FALSE(picker->isOpen());
    EXPECT_TRUE(picker->hasFocus());
    model_->setLang(Lang::en);
    model_->setTheme(Theme::light);
}

// A click on a theme segment sets the model's theme, which the application
// then draws in; the toggle shows the model's theme.
TEST_F(SidebarView, ThemeToggleSetsTheTheme) {
    Sidebar& sidebar = show({makeProfile("Alpha")});
    auto* toggle = sidebar.findChild<ThemeToggle*>(QStringLiteral("themeToggle"));
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->current(), 0);
    QTest::mouseClick(toggle, Qt::LeftButton, {}, toggle->segmentRect(2).center().toPoint());
    EXPECT_EQ(model_->theme(), Theme::dark);
    EXPECT_EQ(toggle->current(), 2);
    QCoreApplication::processEvents();
    EXPECT_EQ(currentAppearance(), Appearance::dark);
    const QPoint corner(2, sidebar.height() - 2);
    EXPECT_EQ(sidebar.grab().toImage().pixelColor(corner), T::bg.resolve(Appearance::dark));

    QTest::mouseClick(toggle, Qt::LeftButton, {}, toggle->segmentRect(1).center().toPoint());
    EXPECT_EQ(model_->theme(), Theme::light);
    QCoreApplication::processEvents();
    EXPECT_EQ(currentAppearance(), Appearance::light);
}

TEST_F(SidebarView, SidebarButtonsAddAndImport) {
    Sidebar& sidebar = show({makeProfile("Alpha")});
    QTest::mouseClick(sidebar.findChild<StyledButton*>(QStringLiteral("sidebar.newProfile")), Qt::LeftButton);
    EXPECT_EQ(model_->profiles().size(), 2);
    EXPECT_EQ(model_->activeId(), model_->profiles()[1].id);
    QTest::mouseClick(sidebar.findChild<StyledButton*>(QStringLiteral("sidebar.import")), Qt::LeftButton);
    EXPECT_EQ(dialogs_.openMessages.size(), 1u);
}

class EmptyPanelView : public ModelFixture {};

TEST_F(EmptyPanelView, ButtonsAddAProfileOrImport) {
    VPNModel& model = launch({});
    EmptyPanel panel(model);
    panel.resize(748, 590);
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    auto* add = panel.findChild<StyledButton*>(QStringLiteral("empty.newProfile"));
    auto* import = panel.findChild<StyledButton*>(QStringLiteral("empty.import"));
    ASSERT_NE(add, nullptr);
    ASSERT_NE(import, nullptr);
    EXPECT_EQ(add->style(), ButtonStyle::accent);
    EXPECT_EQ(import->style(), ButtonStyle::quiet);

    QTest::mouseClick(import, Qt::LeftButton);
    EXPECT_EQ(dialogs_.openMessages.size(), 1u);
    EXPECT_TRUE(model.profiles().isEmpty());
    QTest::mouseClick(add, Qt::LeftButton);
    EXPECT_EQ(model.profiles().size(), 1);
}

// The logo stands 12 above the title (the explanation's wrapped height once
// squeezed the column, and the title ran up to the mark).
TEST_F(EmptyPanelView, TheLogoStandsTwelveAboveTheTitle) {
    VPNModel& model = launch({});
    EmptyPanel panel(model);
    panel.resize(748, 590);
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    const QImage shot = panel.grab().toImage();
    const QColor background = T::bg.resolve(Appearance::light);
    const auto inkRows = [&](const QWidget* w) {
        const QRect r(w->mapTo(&panel, QPoint(0, 0)), w->size());
        int top = -1;
        int bottom = -1;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                if (shot.pixelColor(x, y) != background) {
                    if (top < 0)
                        top = y;
                    bottom = y;
                    break;
                }
        return std::pair{top, bottom};
    };
    const auto* mark = panel.findChild<GMark*>();
    ASSERT_NE(mark, nullptr);
    const QLabel* title = nullptr;
    for (const QLabel* label : panel.findChildren<QLabel*>())
        if (label->text() == QStringLiteral("No connections"))
            title = label;
    ASSERT_NE(title, nullptr);
    const int markBottom = inkRows(mark).second;
    const int titleTop = inkRows(title).first;
    ASSERT_GE(markBottom, 0);
    ASSERT_GE(titleTop, 0);
    // 12 between the two frames, as the column spaces them, and no less
    // between what they paint.
    EXPECT_EQ(title->mapTo(&panel, QPoint(0, 0)).y() - (mark->mapTo(&panel, QPoint(0, 0)).y() + mark->height()), 12);
    EXPECT_GE(titleTop - markBottom - 1, 12);
}

} // namespace
