// The service banner, the update banner, the required-update cover and the
// import sheet, driven through real input in a shown window: the banners
// and the sheet over the model on the fakes, the update views over a real
// updater against a local feed server.

#include "App/Certificates.h"
#include "App/Strings.h"
#include "App/Updater.h"
#include "App/Views/Banners.h"
#include "App/Views/Controls.h"
#include "App/Views/ImportSheet.h"

#include "ModelFakes.h"
#include "TestPKI.h"
#include "UpdateFeedServer.h"
#include "UpdateTestKey.h"
#include "WaitUntil.h"

#include <QApplication>
#include <QFile>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

using namespace tavro;
using namespace tavro::app;
using namespace tavro::app::fakes;
using namespace tavro::test;
using namespace std::chrono_literals;
using Kind = Updater::State::Kind;
using ExtState = SysExtActivator::State;

namespace {

// Host is a shown window of the main window's size for the views.
struct Host {
    Host() {
        window.resize(980, 590);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    QWidget window;
};

template <class W>
W* named(const QWidget& root, const char* name) {
    W* w = root.findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << "no " << name;
    return w;
}

QString textOf(const QWidget& root, const char* name) {
    const auto* label = named<QLabel>(root, name);
    return label != nullptr ? label->text() : QString();
}

bool shownIn(const QWidget& root, const char* name) {
    const auto* w = named<QWidget>(root, name);
    return w != nullptr && w->isVisibleTo(&root);
}

void click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

class OverlaysModelTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        launch({makeProfile("Office")});
    }
    void TearDown() override {
        setUiLang(Lang::en);
        ModelFixture::TearDown();
    }
    VPNModel& m() { return *model_; }
};

// ---- the service banner

struct ExtCase {
    const char* name;
    ExtState state;
    Lang lang;
    bool shown;
    const char* text;
    const char* button; // empty: none shown
};

TEST_F(OverlaysModelTest, ExtBannerSaysWhatHappenedAndWhatItsButtonDoesInTheUsersLanguage) {
    const ExtState cannot = ExtState::unavailable(QStringLiteral("no /usr/libexec/x: install with cmake --install"));
    ExtState joining = ExtState::needsApproval();
    joining.joinGroup = true;
    ExtState notMember = ExtState::failed(QStringLiteral("pkexec was dismissed"));
    notMember.joinGroup = true;
    const std::vector<ExtCase> cases = {
        {"idle", ExtState::idle(), Lang::en, false, "", ""},
        {"activating", ExtState::activating(), Lang::en, false, "", ""},
        {"ready", ExtState::ready(), Lang::en, false, "", ""},
        {"the prompt is up", ExtState::needsApproval(), Lang::en, true,
         "Setting up the tunnel service: confirm in the administrator's prompt", ""},
        {"the prompt is up, Russian", ExtState::needsApproval(), Lang::ru, true,
         "Установка службы туннеля: подтвердите в окне администратора", ""},
        {"install failed: install again", ExtState::failed(QStringLiteral("pkexec was dismissed")), Lang::en, true,
         "The tunnel service is not installed, so no connection can start", "Install"},
        {"install failed, Russian", ExtState::failed(QStringLiteral("pkexec was dismissed")), Lang::ru, true,
         "Служба туннеля не установлена, подключиться нельзя", "Установить"},
        {"not in the group: the prompt is up", joining, Lang::en, true,
         "Letting you use the tunnel service: confirm in the administrator's prompt", ""},
        {"not in the group: allow", notMember, Lang::en, true, "Your account may not use the tunnel service yet",
         "Allow access"},
        {"not in the group, Russian", notMember, Lang::ru, true,
         "Вашей учётной записи пока нельзя пользоваться службой туннеля", "Разрешить доступ"},
        {"this copy cannot install: the log", cannot, Lang::en, true,
         "This copy of SSTP Tavro cannot install the tunnel service: install SSTP Tavro from its package",
         "Show log"},
        {"this copy cannot install, Russian", cannot, Lang::ru, true,
         "Эта копия SSTP Tavro не может установить службу туннеля: установите SSTP Tavro из пакета",
         "Открыть журнал"},
    };
    Host host;
    ExtBanner banner(m(), &host.window);
    for (const ExtCase& c : cases) {
        SCOPED_TRACE(c.name);
        m().setLang(c.lang);
        m().setExtState(c.state);
        EXPECT_EQ(banner.isVisibleTo(&host.window), c.shown);
        if (c.shown) {
            const QString text = textOf(banner, "ext.text");
            EXPECT_EQ(text, QString::fromUtf8(c.text));
            // The reason is developer detail, kept out of the banner.
            EXPECT_FALSE(text.contains(QStringLiteral("cmake")) || text.contains(QStringLiteral("pkexec")));
            // One or two lines at the narrowest window.
            const int line = QFontMetrics(T::mono(12)).lineSpacing();
            EXPECT_LE(banner.heightForWidth(900), 2 * line + 2 * 10 + 12 + 6 + 2);
        }
        EXPECT_EQ(shownIn(banner, "ext.openSettings"), *c.button != 0);
        if (*c.button != 0) {
            EXPECT_EQ(named<StyledButton>(banner, "ext.openSettings")->text(), QString::fromUtf8(c.button));
        }
    }
}

TEST_F(OverlaysModelTest, ExtBannerInstallRetriesTheInstallAndShowLogOpensTheLog) {
    Host host;
    ExtBanner banner(m(), &host.window);
    m().setExtState(ExtState::failed(QStringLiteral("dismissed")));
    const std::size_t before = installer_.installs.size();
    click(named<StyledButton>(banner, "ext.openSettings"));
    settle();
    EXPECT_EQ(installer_.installs.size(), before + 1);

    m().setExtState(ExtState::unavailable(QStringLiteral("not bundled")));
    click(named<StyledButton>(banner, "ext.openSettings"));
    settle();
    EXPECT_EQ(installer_.installs.size(), before + 1) << "a retry cannot help";
    EXPECT_EQ(m().tab(), QStringLiteral("log"));
}

TEST_F(OverlaysModelTest, ExtBannerLetsClicksThroughItsInsets) {
    Host host;
    QPushButton beneath(&host.window);
    beneath.setGeometry(0, 0, 980, 120);
    beneath.show();
    int clicks = 0;
    QObject::connect(&beneath, &QPushButton::clicked, [&clicks] { ++clicks; });
    ExtBanner banner(m(), &host.window);
    m().setExtState(ExtState::failed(QStringLiteral("no service")));
    banner.setGeometry(0, 0, 980, banner.heightForWidth(980));
    banner.raise();
    QTest::mouseClick(host.window.windowHandle(), Qt::LeftButton, {}, QPoint(4, 30));
    EXPECT_EQ(clicks, 1) << "the side inset lets the click through";
    QTest::mouseClick(host.window.windowHandle(), Qt::LeftButton, {}, QPoint(200, 30));
    EXPECT_EQ(clicks, 1) << "the bar takes the click";
}

// ---- the update banner and the cover, over a real updater

// The browser and the detached launch of an install, neither of which
// these tests reach: the archive is missing, so every install fails first.
class Unreached : public UrlOpener, public DetachedLauncher {
public:
    void openUrl(const QUrl&) override { ADD_FAILURE() << "the browser was opened"; }
    Result<Done> startDetached(const QString&, const QStringList&) override {
        ADD_FAILURE() << "the replacement was started";
        return Failure{"not in tests"};
    }
};

const QString kFeedPath = QStringLiteral("/linux/update.json");

class OverlaysUpdaterTest : public ::testing::Test {
protected:
    void TearDown() override { setUiLang(Lang::en); }

    // make builds the updater of a running build 10, whose feed offers
    // version 2.0 (build 12) with `extra` members; the archive is missing.
    void make(const QString& extra = {}) {
        const QString bundle = dir_.filePath(QStringLiteral("apps/SSTPTavro"));
        QDir().mkpath(bundle);
        QFile info(bundle + QStringLiteral("/Info.json"));
        ASSERT_TRUE(info.open(QIODevice::WriteOnly));
        info.write(R"({"identifier": "io.example.TavroTest", "version": "1.4", "build": "10"})");
        info.close();
        server_.answers[kFeedPath] = {
            200, QStringLiteral(R"({"version": "2.0", "build": 12, "url": "%1", "sha256": "00ff"%2})")
                     .arg(server_.url(QStringLiteral("/a.zip")).toString(),
                          extra.isEmpty() ? QString() : QStringLiteral(", ") + extra)
                     .toUtf8()};
        Updater::Setup setup;
        setup.feedURL = server_.url(kFeedPath);
        setup.bundle = bundle;
        setup.executable = QStringLiteral("bin/SSTPTavroDirect");
        setup.teamID = QStringLiteral("TESTTEAM01");
        setup.makerKey = MakerKey::generate().publicKey;
        setup.tempDir = dir_.path();
        setup.extraCAs = server_.ca();
        setup.timers = &timers_;
        setup.browser = &unreached_;
        setup.launcher = &unreached_;
        setup.quit = [] {};
        updater_ = std::make_unique<Updater>(setup);
    }

    void check() {
        bool done = false;
        updater_->check(false, [&done] { done = true; });
        ASSERT_TRUE(waitUntil([&done] { return done; }, 15s)) << "the check never ended";
    }

    // installFails starts an install and waits for it to fail on the
    // missing archive.
    void installFails() {
        updater_->install();
        ASSERT_TRUE(waitUntil([this] { return updater_->state().kind == Kind::failed; }, 15s));
    }

    QTemporaryDir dir_;
    UpdateFeedServer server_;
    FakeTimers timers_;
    Unreached unreached_;
    std::unique_ptr<Updater> updater_;
};

enum class Step { none, check, install, installFails, later };

struct BannerCase {
    const char* name;
    const char* extra; // feed members beside the offer
    std::vector<Step> steps;
    Lang lang;
    bool shown;
    const char* text; // "%reason" stands for the failure's reason
    const char* notes; // null: none shown
    const char* install; // the install button's label; null: hidden
    bool later;
    bool spinner;
};

TEST_F(OverlaysUpdaterTest, UpdateBannerFollowsTheUpdatersState) {
    const char* notes = R"("notes": {"en": "Faster reconnects", "ru": "Быстрее"})";
    const std::vector<BannerCase> cases = {
        {"no feed yet", notes, {}, Lang::en, false, "", nullptr, nullptr, false, false},
        {"available", notes, {Step::check}, Lang::en, true, "Version 2.0 is available", "Faster reconnects", "Update",
         true, false},
        {"available without notes", "", {Step::check}, Lang::en, true, "Version 2.0 is available", nullptr, "Update",
         true, false},
        {"available, Russian", notes, {Step::check}, Lang::ru, true, "Доступна версия 2.0", "Быстрее", "Обновить", true,
         false},
        {"dismissed", notes, {Step::check, Step::later}, Lang::en, false, "", nullptr, nullptr, false, false},
        {"required: the cover shows instead", R"("minBuild": 11)", {Step::check}, Lang::en, false, "", nullptr,
         nullptr, false, false},
        {"downloading", notes, {Step::check, Step::install}, Lang::en, true,
         "Installing version 2.0, the app will restart", nullptr, nullptr, false, true},
        {"failed", notes, {Step::check, Step::installFails}, Lang::en, true, "Update failed: %reason", nullptr, "Retry",
         true, false},
    };
    for (const BannerCase& c : cases) {
        SCOPED_TRACE(c.name);
        make(QString::fromUtf8(c.extra));
        Host host;
        UpdateBanner banner(*updater_, &host.window);
        for (Step step : c.steps) {
            switch (step) {
            case Step::check: check(); break;
            case Step::install: updater_->install(); break;
            case Step::installFails: installFails(); break;
            case Step::later: updater_->later(); break;
            case Step::none: break;
            }
        }
        setUiLang(c.lang);
        banner.refresh();
        EXPECT_EQ(banner.isVisibleTo(&host.window), c.shown);
        if (c.shown) {
            EXPECT_EQ(textOf(banner, "update.text"),
                      QString::fromUtf8(c.text).replace(QStringLiteral("%reason"), updater_->state().reason));
            EXPECT_EQ(shownIn(banner, "update.notes"), c.notes != nullptr);
            if (c.notes != nullptr) {
                EXPECT_EQ(textOf(banner, "update.notes"), QString::fromUtf8(c.notes));
            }
            EXPECT_EQ(shownIn(banner, "update.install"), c.install != nullptr);
            if (c.install != nullptr) {
                EXPECT_EQ(named<StyledButton>(banner, "update.install")->text(), QString::fromUtf8(c.install));
            }
            EXPECT_EQ(shownIn(banner, "update.later"), c.later);
        }
        EXPECT_EQ(named<Spinner>(banner, "update.spinner")->animating(), c.spinner) << "it turns only while shown";
        setUiLang(Lang::en);
    }
}

TEST_F(OverlaysUpdaterTest, UpdateBannerButtonsInstallAndPutOff) {
    make();
    Host host;
    UpdateBanner banner(*updater_, &host.window);
    check();
    click(named<StyledButton>(banner, "update.later"));
    EXPECT_TRUE(updater_->hidden());
    EXPECT_FALSE(banner.isVisibleTo(&host.window));

    updater_->check(true); // a manual check brings the banner back
    ASSERT_TRUE(waitUntil([this] { return !updater_->hidden(); }, 15s));
    ASSERT_TRUE(banner.isVisibleTo(&host.window));
    click(named<StyledButton>(banner, "update.install"));
    EXPECT_EQ(updater_->state().kind, Kind::downloading);
    EXPECT_TRUE(named<Spinner>(banner, "update.spinner")->animating());
}

TEST_F(OverlaysUpdaterTest, CoverOffersTheUpdateOnceTheFeedIsKnownAndShowsItsProgress) {
    make(QStringLiteral(R"("minBuild": 11)"));
    Host host;
    RequiredUpdateCover cover(*updater_, &host.window);
    EXPECT_FALSE(cover.isVisibleTo(&host.window)) << "nothing is required yet";

    updater_->applyRequired(true);
    ASSERT_TRUE(cover.isVisibleTo(&host.window));
    EXPECT_EQ(cover.geometry(), host.window.rect()) << "it fills the window";
    EXPECT_EQ(textOf(cover, "required.body"),
              QStringLiteral("This version of SSTP Tavro can no longer connect. Install version ? to continue."));
    auto* install = named<StyledButton>(cover, "required.install");
    ASSERT_TRUE(install->isVisibleTo(&cover));
    EXPECT_FALSE(install->isEnabled()) << "no feed is known";
    click(install);
    EXPECT_EQ(updater_->state().kind, Kind::idle);

    check();
    ASSERT_TRUE(updater_->required());
    EXPECT_TRUE(textOf(cover, "required.body").contains(QStringLiteral("version 2.0 to continue")));
    EXPECT_TRUE(install->isEnabled());
    click(install);
    EXPECT_EQ(updater_->state().kind, Kind::downloading);
    EXPECT_FALSE(install->isVisibleTo(&cover));
    EXPECT_TRUE(shownIn(cover, "required.installing"));
    EXPECT_EQ(textOf(cover, "required.installingText"),
              QStringLiteral("Installing version 2.0, the app will restart"));
    EXPECT_TRUE(named<Spinner>(cover, "required.spinner")->animating());

    ASSERT_TRUE(waitUntil([this] { return updater_->state().kind == Kind::failed; }, 15s));
    EXPECT_FALSE(named<Spinner>(cover, "required.spinner")->animating());
    EXPECT_TRUE(shownIn(cover, "required.failure"));
    EXPECT_EQ(textOf(cover, "required.failure"), QStringLiteral("Update failed: ") + updater_->state().reason);
    EXPECT_EQ(install->text(), QStringLiteral("Retry"));
    EXPECT_TRUE(cover.isVisibleTo(&host.window)) << "there is no way to dismiss it";

    updater_->applyRequired(false);
    EXPECT_FALSE(cover.isVisibleTo(&host.window));
}

TEST_F(OverlaysUpdaterTest, CoverKeepsClicksAndTabFromWhatLiesBeneath) {
    make();
    Host host;
    QPushButton beneath(QStringLiteral("beneath"), &host.window);
    beneath.setGeometry(20, 20, 120, 30);
    beneath.setFocusPolicy(Qt::StrongFocus);
    beneath.show();
    int clicks = 0;
    QObject::connect(&beneath, &QPushButton::clicked, [&clicks] { ++clicks; });
    RequiredUpdateCover cover(*updater_, &host.window);
    host.window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&host.window));

    for (bool required : {false, true}) {
        SCOPED_TRACE(required ? "required" : "not required");
        updater_->applyRequired(required);
        clicks = 0;
        QTest::mouseClick(host.window.windowHandle(), Qt::LeftButton, {}, QPoint(80, 35));
        EXPECT_EQ(clicks, required ? 0 : 1);
    }
    for (int press = 0; press < 4; ++press) {
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        EXPECT_TRUE(focus == &cover || cover.isAncestorOf(focus));
        QTest::keyClick(focus, Qt::Key_Tab);
    }
}

TEST(RequiredUpdateCoverGeometry, ColumnIsCentredAndAtMost420Wide) {
    struct Case {
        QSize area;
        int height;
        QRect column;
    };
    for (const Case& c : {Case{{980, 590}, 200, {280, 195, 420, 200}}, Case{{300, 400}, 100, {24, 150, 252, 100}},
                          Case{{20, 20}, 40, {10, -10, 0, 40}}}) {
        EXPECT_EQ(RequiredUpdateCover::columnRect(c.area, c.height), c.column);
    }
}

// ---- the import sheet

struct FieldCase {
    const char* input;
    const char* typed;
    std::function<QString(const VPNModel&)> written;
};

TEST_F(OverlaysModelTest, ImportSheetShowsAndWritesThePendingImport) {
    m().setImpName(QStringLiteral("Office"));
    m().setImpServer(QStringLiteral("vpn.corp.example"));
    m().setImpFile(QStringLiteral("office.vpn"));
    Host host;
    ImportSheet sheet(m(), &host.window);
    sheet.show();
    EXPECT_EQ(sheet.width(), 460);
    // Values set before and after the sheet was made.
    m().setImpPort(QStringLiteral("4443"));
    m().setImpRoutes(QStringLiteral("10.0.0.0/8"));
    m().setImpDomain(QStringLiteral("corp"));
    m().setImpUser(QStringLiteral("alice"));
    m().setImpPass(QStringLiteral("s3cret"));
    const std::vector<std::pair<const char*, const char*>> shown = {
        {"import.name", "Office"},         {"import.server", "vpn.corp.example"}, {"import.port", "4443"},
        {"import.routes", "10.0.0.0/8"},   {"import.login", "corp\\alice"},      {"import.password", "s3cret"},
    };
    for (const auto& [input, text] : shown) {
        EXPECT_EQ(named<QLineEdit>(sheet, input)->text(), QString::fromUtf8(text)) << input;
    }
    EXPECT_EQ(textOf(sheet, "import.file"), QStringLiteral("office.vpn"));
    EXPECT_EQ(named<QLineEdit>(sheet, "import.password")->echoMode(), QLineEdit::Password);

    const std::vector<FieldCase> edits = {
        {"import.name", "Home", [](const VPNModel& m) { return m.impName(); }},
        {"import.server", "gw.example.net", [](const VPNModel& m) { return m.impServer(); }},
        {"import.port", "8443", [](const VPNModel& m) { return m.impPort(); }},
        {"import.routes", "192.168.1.0/24", [](const VPNModel& m) { return m.impRoutes(); }},
        {"import.login", "home\\bob", [](const VPNModel& m) { return m.impDomain() + u'|' + m.impUser(); }},
        {"import.password", "hunter2", [](const VPNModel& m) { return m.impPass(); }},
    };
    for (const FieldCase& c : edits) {
        SCOPED_TRACE(c.input);
        auto* input = named<QLineEdit>(sheet, c.input);
        input->selectAll();
        QTest::keyClick(input, Qt::Key_Backspace);
        QTest::keyClicks(input, QString::fromUtf8(c.typed));
        EXPECT_EQ(c.written(m()), QString::fromUtf8(c.typed).replace(u'\\', u'|'));
    }
}

TEST_F(OverlaysModelTest, ImportSheetCloseAndCancelHideIt) {
    Host host;
    ImportSheet sheet(m(), &host.window);
    sheet.show();
    for (const char* name : {"import.close", "import.cancel"}) {
        SCOPED_TRACE(name);
        m().setShowImport(true);
        click(named<QAbstractButton>(sheet, name));
        EXPECT_FALSE(m().showImport());
    }
    EXPECT_EQ(m().profiles().size(), 1);
}

TEST_F(OverlaysModelTest, ImportSheetCreatesTheProfile) {
    m().setImpName(QStringLiteral("Branch"));
    m().setImpServer(QStringLiteral("branch.example"));
    m().setShowImport(true);
    Host host;
    ImportSheet sheet(m(), &host.window);
    sheet.show();
    click(named<StyledButton>(sheet, "import.create"));
    ASSERT_EQ(m().profiles().size(), 2);
    EXPECT_EQ(m().active().name, QStringLiteral("Branch"));
    EXPECT_EQ(m().active().server, QStringLiteral("branch.example"));
    EXPECT_FALSE(m().showImport());
}

TEST_F(OverlaysModelTest, ImportSheetLetsTheUserAddAProxyCheckedAsTheTunnelDoes) {
    m().setImpName(QStringLiteral("Hotel"));
    m().setImpServer(QStringLiteral("vpn.example.com"));
    m().setShowImport(true);
    Host host;
    ImportSheet sheet(m(), &host.window);
    sheet.show();
    sheet.present();
    auto* hostBox = named<QLineEdit>(sheet, "import.proxyHost");
    EXPECT_FALSE(hostBox->isVisible()) << "the file brings no proxy";
    click(named<QAbstractButton>(sheet, "import.proxy"));
    ASSERT_TRUE(hostBox->isVisible());
    EXPECT_TRUE(hostBox->hasFocus());
    EXPECT_EQ(named<QLineEdit>(sheet, "import.proxyPort")->accessibleName(), QStringLiteral("Proxy port"));

    const auto type = [&](const char* name, const char* text) {
        auto* input = named<QLineEdit>(sheet, name);
        input->setFocus();
        input->selectAll();
        QTest::keyClick(input, Qt::Key_Backspace);
        QTest::keyClicks(input, QString::fromUtf8(text));
    };
    type("import.proxyHost", "proxy.hotel.lan");
    type("import.proxyPort", "0");
    EXPECT_EQ(textOf(sheet, "import.proxyError"), QStringLiteral("The proxy port is a number from 1 to 65535"));
    click(named<StyledButton>(sheet, "import.create"));
    EXPECT_TRUE(m().showImport()) << "a proxy the tunnel would refuse keeps the sheet";
    EXPECT_EQ(m().toast(), QStringLiteral("The proxy port is a number from 1 to 65535"));
    EXPECT_EQ(m().profiles().size(), 1);

    type("import.proxyPort", "8080");
    type("import.proxyUser", "guest");
    type("import.proxyPassword", "room-42-secret");
    EXPECT_FALSE(named<QLabel>(sheet, "import.proxyError")->isVisible());
    click(named<StyledButton>(sheet, "import.create"));
    ASSERT_EQ(m().profiles().size(), 2);
    const Profile made = m().active();
    EXPECT_EQ(made.proxyHost, QStringLiteral("proxy.hotel.lan"));
    EXPECT_EQ(made.proxyPort, QStringLiteral("8080"));
    EXPECT_EQ(made.proxyUser, QStringLiteral("guest"));
    EXPECT_EQ(keychain_.items.value(proxyAccount(made.id)), QStringLiteral("room-42-secret"));
    EXPECT_EQ(m().proxyPassword(), QStringLiteral("room-42-secret"));

    // The next import starts without a proxy and with the rows closed.
    const QString path = dir_.path() + QStringLiteral("/next.json");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"({"profiles": [{"server": "other.example"}]})");
    }
    m().parseImport(path);
    m().setShowImport(true);
    sheet.present();
    EXPECT_TRUE(m().impProxyHost().isEmpty());
    EXPECT_FALSE(hostBox->isVisible());
}

TEST_F(OverlaysModelTest, ImportSheetShowsEveryImportedFieldFromItsBeginningAndEnterCreates) {
    const QString longServer = QStringLiteral("sstp-gateway-with-a-rather-long-name.branch.corp.example.com");
    m().setImpName(QStringLiteral("Branch"));
    m().setImpServer(longServer);
    m().setImpDns(QStringLiteral("corp.example, lab.example"));
    m().setImpHoldtime(QStringLiteral("20"));
    m().setImpMtu(QStringLiteral("1350"));
    m().setImpFile(QStringLiteral("branch.vpn"));
    m().setShowImport(true);
    Host host;
    ImportSheet sheet(m(), &host.window);
    sheet.show();
    host.window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&host.window));
    sheet.present();
    for (const auto& [input, text] : std::vector<std::pair<const char*, QString>>{
             {"import.dnsDomains", QStringLiteral("corp.example, lab.example")},
             {"import.holdtime", QStringLiteral("20")},
             {"import.mtu", QStringLiteral("1350")}}) {
        EXPECT_EQ(named<QLineEdit>(sheet, input)->text(), text) << input;
        EXPECT_TRUE(named<QLineEdit>(sheet, input)->isVisible()) << input;
    }
    auto* server = named<QLineEdit>(sheet, "import.server");
    EXPECT_EQ(server->cursorPosition(), 0) << "the server's name shows its beginning";
    // The first required field still empty: the login.
    EXPECT_TRUE(named<QLineEdit>(sheet, "import.login")->hasFocus());

    // Dots alone as a DNS domain are refused, with a word why.
    auto* dns = named<QLineEdit>(sheet, "import.dnsDomains");
    dns->selectAll();
    QTest::keyClicks(dns, QStringLiteral("."));
    QTest::keyClick(dns, Qt::Key_Return);
    EXPECT_EQ(m().profiles().size(), 1);
    EXPECT_EQ(m().toast(), QStringLiteral("A DNS domain needs a name, not only dots"));

    dns->selectAll();
    QTest::keyClicks(dns, QStringLiteral("corp.example"));
    QTest::keyClick(dns, Qt::Key_Return);
    ASSERT_EQ(m().profiles().size(), 2) << "Enter creates the profile";
    EXPECT_EQ(m().active().dnsDomains, QStringLiteral("corp.example"));
    EXPECT_EQ(m().active().mtu, QStringLiteral("1350"));
    EXPECT_EQ(m().active().holdtime, QStringLiteral("20"));
}

TEST_F(OverlaysModelTest, ImportSheetNamesTheCAWhenTheImportCarriesOne) {
    const TestIdentity ca = TestPKI::makeCA("Tavro Test CA");
    const Bytes der = ca.der();
    const QString summary = certSummary(QByteArray(reinterpret_cast<const char*>(der.data()),
                                                   static_cast<qsizetype>(der.size())));
    ASSERT_TRUE(summary.startsWith(QStringLiteral("Tavro Test CA")));
    Host host;
    ImportSheet sheet(m(), &host.window);
    sheet.show();
    struct Case {
        const char* name;
        QString impCA;
        Lang lang;
        QString caption; // empty: hidden
    };
    const std::vector<Case> cases = {
        {"none", {}, Lang::en, {}},
        {"a certificate", QString::fromStdString(ca.pem()), Lang::en, QStringLiteral("Server certificate: only CA ") + summary},
        {"a certificate, Russian", QString::fromStdString(ca.pem()), Lang::ru,
         QStringLiteral("Сертификат сервера: только центр ") + summary},
        {"no certificate in the text", QStringLiteral("-----BEGIN CERTIFICATE-----\nnot base64\n"), Lang::en, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m().setLang(c.lang);
        m().setImpCA(c.impCA);
        EXPECT_EQ(shownIn(sheet, "import.ca"), !c.caption.isEmpty());
        if (!c.caption.isEmpty()) {
            EXPECT_EQ(textOf(sheet, "import.ca"), c.caption);
        }
    }
}

} // namespace
