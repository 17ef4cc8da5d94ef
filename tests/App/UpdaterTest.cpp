// The updater's feed check, banner and install against a local HTTPS
// server with a test CA, on timers the test moves by hand, with the
// browser and the detached launch answered by the test.

#include "App/Strings.h"
#include "App/UpdateSignature.h"
#include "App/Updater.h"

#include "ModelFakes.h"
#include "UpdateFeedServer.h"
#include "UpdateTestBundles.h"
#include "WaitUntil.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace tavro;
using namespace tavro::app;
using namespace tavro::test;
using namespace std::chrono_literals;
using Kind = Updater::State::Kind;

namespace {

const QString kFeedPath = QStringLiteral("/linux/update.json");
const QString kId = QStringLiteral("io.example.TavroTest");
const QString kTeam = QStringLiteral("TESTTEAM01");

class RecordingBrowser : public UrlOpener {
public:
    void openUrl(const QUrl& url) override { opened.push_back(url); }
    std::vector<QUrl> opened;
};

class RecordingLauncher : public DetachedLauncher {
public:
    Result<Done> startDetached(const QString& program, const QStringList& arguments) override {
        started.push_back(QStringList{program} + arguments);
        if (refusal)
            return Failure{*refusal};
        return Done{};
    }
    std::vector<QStringList> started;
    std::optional<std::string> refusal;
};

// A feed document offering `build`, with `extra` members appended.
QByteArray feedJson(qint64 build, const QString& extra = {}) {
    return QStringLiteral("{\"version\": \"2.0\", \"build\": %1, \"url\": \"https://127.0.0.1/a.zip\", "
                          "\"sha256\": \"00ff\"%2}")
        .arg(build)
        .arg(extra.isEmpty() ? QString() : QStringLiteral(", ") + extra)
        .toUtf8();
}

// feedJson(build) padded with blanks to `size` bytes.
QByteArray feedOfSize(qint64 build, qsizetype size) {
    QByteArray body = feedJson(build);
    return body + QByteArray(size - body.size(), ' ');
}

class UpdaterTest : public ::testing::Test {
public:
    void TearDown() override { setUiLang(Lang::en); }

    QString bundlePath() const { return dir_.filePath(QStringLiteral("apps/SSTPTavro")); }

    // make builds the updater over a running bundle whose Info.json holds
    // `info` (none when null), at `bundle` (the default place when empty).
    void make(const QByteArray& info, QString bundle = {}) {
        if (bundle.isEmpty())
            bundle = bundlePath();
        QDir().mkpath(bundle);
        if (!info.isNull())
            writeFile(bundle + QStringLiteral("/Info.json"), info);
        Updater::Setup setup;
        setup.feedURL = server_.url(kFeedPath);
        setup.bundle = bundle;
        setup.executable = QStringLiteral("bin/SSTPTavroDirect");
        setup.teamID = kTeam;
        setup.makerKey = key_.publicKey;
        setup.tempDir = dir_.filePath(QStringLiteral("tmp"));
        QDir().mkpath(setup.tempDir);
        setup.extraCAs = server_.ca();
        setup.limits = limits_;
        setup.timers = &timers_;
        setup.browser = &browser_;
        setup.launcher = &launcher_;
        setup.quit = [this] { ++quits_; };
        updater_ = std::make_unique<Updater>(setup);
        updater_->onRequiredChange = [this](bool required) { requiredChanges_.push_back(required); };
        updater_->onToast = [this](const QString& text) { toasts_.push_back(text); };
    }

    void serveFeed(const QByteArray& body, int status = 200) { server_.answers[kFeedPath] = {status, body}; }

    // check runs one check to its end.
    void check(bool manual) {
        bool done = false;
        updater_->check(manual, [&done] { done = true; });
        ASSERT_TRUE(waitUntil([&done] { return done; }, 15s)) << "the check never ended";
    }

    std::size_t feedRequests() const {
        std::size_t n = 0;
        for (const auto& request : server_.requests)
            n += request.path == kFeedPath ? 1u : 0u;
        return n;
    }

    QTemporaryDir dir_;
    UpdateFeedServer server_;
    MakerKey key_ = MakerKey::generate();
    Updater::Limits limits_ = Updater::defaultLimits();
    fakes::FakeTimers timers_;
    RecordingBrowser browser_;
    RecordingLauncher launcher_;
    int quits_ = 0;
    std::unique_ptr<Updater> updater_;
    std::vector<bool> requiredChanges_;
    QStringList toasts_;
};

// ---- the check

struct CheckCase {
    const char* name;
    const char* runningBuild;
    std::optional<QByteArray> before; // a first, successful check's feed
    QByteArray body;
    int status;
    Kind state;
    std::optional<qint64> feedBuild; // the published feed's build, if any
    bool required;
    std::vector<bool> requiredChanges;
    const char* toast; // of the manual check; null for none
};

TEST_F(UpdaterTest, CheckDecidesStateFeedAndRequiredFromTheFeed) {
    const std::vector<CheckCase> cases = {
        {"build equal to the running one", "10", std::nullopt, feedJson(10), 200, Kind::idle, std::nullopt, false, {},
         "You have the latest version"},
        {"build above", "10", std::nullopt, feedJson(11), 200, Kind::available, 11, false, {}, nullptr},
        {"build below", "10", std::nullopt, feedJson(9), 200, Kind::idle, std::nullopt, false, {},
         "You have the latest version"},
        {"newer build clears an earlier offer's build", "10", feedJson(11), feedJson(12), 200, Kind::available, 12,
         false, {}, nullptr},
        {"no newer build withdraws the offer", "10", feedJson(11), feedJson(10), 200, Kind::idle, std::nullopt, false,
         {}, "You have the latest version"},
        {"minBuild above the running build with a newer build", "10", std::nullopt,
         feedJson(12, QStringLiteral("\"minBuild\": 11")), 200, Kind::available, 12, true, {true}, nullptr},
        {"minBuild above the running build without a newer build", "10", std::nullopt,
         feedJson(10, QStringLiteral("\"minBuild\": 11")), 200, Kind::idle, std::nullopt, false, {},
         "You have the latest version"},
        {"a feed without minBuild lifts the requirement", "10", feedJson(12, QStringLiteral("\"minBuild\": 11")),
         feedJson(12), 200, Kind::available, 12, false, {true, false}, nullptr},
        {"missing sha256", "10", feedJson(11),
         R"({"version": "2.0", "build": 12, "url": "https://127.0.0.1/a.zip"})", 200, Kind::available, 11, false, {},
         "Couldn't check for updates"},
        {"status 304 with a valid body", "10", feedJson(11), feedJson(12), 304, Kind::available, 11, false, {},
         "Couldn't check for updates"},
        {"status 500 with a valid body", "10", feedJson(11, QStringLiteral("\"minBuild\": 11")), feedJson(12), 500,
         Kind::available, 11, true, {true}, "Couldn't check for updates"},
        {"not JSON", "10", std::nullopt, "<html>", 200, Kind::idle, std::nullopt, false, {},
         "Couldn't check for updates"},
        {"build as text", "10", std::nullopt,
         R"({"version": "2.0", "build": "12", "url": "https://127.0.0.1/a.zip", "sha256": "00"})", 200, Kind::idle,
         std::nullopt, false, {}, "Couldn't check for updates"},
        {"fractional build", "10", std::nullopt,
         R"({"version": "2.0", "build": 12.5, "url": "https://127.0.0.1/a.zip", "sha256": "00"})", 200, Kind::idle,
         std::nullopt, false, {}, "Couldn't check for updates"},
        {"notes holding a number", "10", std::nullopt, feedJson(12, QStringLiteral("\"notes\": {\"en\": 1}")), 200,
         Kind::idle, std::nullopt, false, {}, "Couldn't check for updates"},
        {"unknown keys are ignored", "10", std::nullopt, feedJson(12, QStringLiteral("\"channel\": [1, 2]")), 200,
         Kind::available, 12, false, {}, nullptr},
        {"non-numeric running build: every build is newer", "abc", std::nullopt, feedJson(1), 200, Kind::available, 1,
         false, {}, nullptr},
        {"a feed of 64 KiB", "10", std::nullopt, feedOfSize(12, 64 * 1024), 200, Kind::available, 12, false, {},
         nullptr},
        {"a feed over 64 KiB", "10", feedJson(11), feedOfSize(12, 64 * 1024 + 1), 200, Kind::available, 11, false,
         {}, "Couldn't check for updates: the update feed is larger than 64 KiB"},
        {"a feed far over 64 KiB", "10", std::nullopt, feedOfSize(12, 8 << 20), 200, Kind::idle, std::nullopt, false,
         {}, "Couldn't check for updates: the update feed is larger than 64 KiB"},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        make(infoJson(kId, QStringLiteral("1.4"), QString::fromLatin1(c.runningBuild)));
        if (c.before) {
            serveFeed(*c.before);
            check(false);
        }
        toasts_.clear();
        serveFeed(c.body, c.status);
        check(true);
        EXPECT_EQ(updater_->state().kind, c.state);
        ASSERT_EQ(updater_->feed().has_value(), c.feedBuild.has_value());
        if (c.feedBuild) {
            EXPECT_EQ(updater_->feed()->build, *c.feedBuild);
        }
        EXPECT_EQ(updater_->required(), c.required);
        EXPECT_EQ(requiredChanges_, c.requiredChanges);
        EXPECT_EQ(toasts_, c.toast ? QStringList{QString::fromUtf8(c.toast)} : QStringList{});
        requiredChanges_.clear();
    }
}

// A build given none of the maker's values has no feed, team or key: it
// never asks anyone and says so when asked to check.
TEST_F(UpdaterTest, WithoutTheMakersValuesNothingIsAskedAndACheckSaysSo) {
    make(infoJson(kId, QStringLiteral("1.0"), QStringLiteral("5")));
    serveFeed(feedJson(6));
    Updater::Setup setup;
    setup.feedURL = QUrl();
    setup.teamID = QString();
    setup.makerKey = QByteArray();
    setup.bundle = bundlePath();
    setup.tempDir = dir_.path();
    setup.timers = &timers_;
    setup.browser = &browser_;
    setup.launcher = &launcher_;
    Updater off(setup);
    QStringList toasts;
    off.onToast = [&toasts](const QString& text) { toasts << text; };
    off.start();
    EXPECT_TRUE(timers_.repeating.empty()) << "no automatic check";
    for (Lang lang : {Lang::en, Lang::ru}) {
        setUiLang(lang);
        bool done = false;
        off.check(true, [&done] { done = true; });
        EXPECT_TRUE(done);
    }
    EXPECT_EQ(toasts, (QStringList{QStringLiteral("Updates are not set up for this build"),
                                   QStringLiteral("Обновления для этой сборки не настроены")}));
    off.install();
    // A check that was asked would reach the server before this one's answer.
    check(false);
    EXPECT_EQ(feedRequests(), 1u) << "only the configured updater asked";
    EXPECT_EQ(off.state().kind, Kind::idle);
    EXPECT_TRUE(browser_.opened.empty());
    EXPECT_TRUE(launcher_.started.empty());
}

TEST_F(UpdaterTest, CheckAsksForTheFeedWithTheVersionInTheUserAgentAndNoCache) {
    make(infoJson(kId, QStringLiteral("1.4"), QStringLiteral("27")));
    serveFeed(feedJson(27));
    check(false);
    ASSERT_EQ(server_.requests.size(), 1u);
    EXPECT_EQ(server_.requests[0].headers.value("user-agent"), "SSTPTavro/1.4.27");
    EXPECT_TRUE(toasts_.isEmpty()) << "an automatic check tells nothing";
}

TEST_F(UpdaterTest, TheRequirementIsAnnouncedOncePerChange) {
    make(infoJson(kId, QStringLiteral("1.0"), QStringLiteral("5")));
    const QByteArray demanding = feedJson(9, QStringLiteral("\"minBuild\": 8"));
    const std::vector<std::pair<QByteArray, std::vector<bool>>> steps = {
        {demanding, {true}}, {demanding, {true}}, {feedJson(9), {true, false}}, {feedJson(9), {true, false}},
        {demanding, {true, false, true}}};
    for (const auto& [feed, changes] : steps) {
        serveFeed(feed);
        check(false);
        EXPECT_EQ(requiredChanges_, changes);
    }
}

TEST_F(UpdaterTest, StartChecksNowAndEverySixHours) {
    make(infoJson(kId, QStringLiteral("1.0"), QStringLiteral("5")));
    serveFeed(feedJson(6));
    updater_->start();
    EXPECT_TRUE(updater_->started());
    ASSERT_TRUE(waitUntil([this] { return updater_->state().kind == Kind::available; }, 15s));
    ASSERT_EQ(timers_.repeating.size(), 1u);
    EXPECT_EQ(timers_.repeating[0].delay, std::chrono::milliseconds(6h));
    serveFeed(feedJson(5));
    timers_.tick();
    ASSERT_TRUE(waitUntil([this] { return updater_->state().kind == Kind::idle; }, 15s));
    EXPECT_EQ(feedRequests(), 2u);
}

// ---- the banner

TEST_F(UpdaterTest, LaterHidesTheBannerUnlessAnUpdateIsRequired) {
    struct Case {
        const char* name;
        QByteArray feed;
        bool hiddenAfterLater;
    };
    const std::vector<Case> cases = {
        {"optional update", feedJson(9), true},
        {"required update", feedJson(9, QStringLiteral("\"minBuild\": 8")), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(infoJson(kId, QStringLiteral("1.0"), QStringLiteral("5")));
        serveFeed(c.feed);
        check(false);
        ASSERT_TRUE(updater_->showBanner());
        updater_->later();
        EXPECT_EQ(updater_->hidden(), c.hiddenAfterLater);
        EXPECT_EQ(updater_->showBanner(), !c.hiddenAfterLater);
        check(false);
        EXPECT_EQ(updater_->hidden(), c.hiddenAfterLater) << "an automatic check keeps the banner as it is";
        check(true);
        EXPECT_FALSE(updater_->hidden()) << "a manual check brings the banner back";
        EXPECT_TRUE(updater_->showBanner());
    }
}

TEST_F(UpdaterTest, NotesFollowTheInterfaceLanguageThenEnglish) {
    struct Case {
        const char* name;
        Lang lang;
        QString notes; // the feed's "notes" member; empty for none
        QString expected;
    };
    const std::vector<Case> cases = {
        {"Russian present", Lang::ru, QStringLiteral("\"notes\": {\"en\": \"Fixes\", \"ru\": \"Исправления\"}"),
         QStringLiteral("Исправления")},
        {"Russian missing", Lang::ru, QStringLiteral("\"notes\": {\"en\": \"Fixes\"}"), QStringLiteral("Fixes")},
        {"English", Lang::en, QStringLiteral("\"notes\": {\"en\": \"Fixes\", \"ru\": \"Исправления\"}"),
         QStringLiteral("Fixes")},
        {"neither", Lang::ru, QStringLiteral("\"notes\": {\"de\": \"Korrekturen\"}"), QString()},
        {"no notes", Lang::en, QString(), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(infoJson(kId, QStringLiteral("1.0"), QStringLiteral("5")));
        serveFeed(feedJson(6, c.notes));
        check(false);
        ASSERT_TRUE(updater_->feed());
        setUiLang(c.lang);
        EXPECT_EQ(updater_->notes(), c.expected);
        setUiLang(Lang::en);
    }
}

TEST_F(UpdaterTest, CurrentVersionAndBuildComeFromTheBundle) {
    struct Case {
        const char* name;
        QByteArray info; // null: no Info.json at all
        qint64 build;
        const char* version;
    };
    const std::vector<Case> cases = {
        {"both present", R"({"identifier": "x", "version": "1.4", "build": "27"})", 27, "1.4.27"},
        {"build as a number", R"({"version": "1.4", "build": 27})", 27, "1.4.27"},
        {"no short version", R"({"build": "12"})", 12, "?.12"},
        {"non-numeric build", R"({"version": "1.4", "build": "12b"})", 0, "1.4.0"},
        {"signed build", R"({"version": "1.4", "build": "+12"})", 12, "1.4.12"},
        {"negative build", R"({"version": "1.4", "build": "-3"})", -3, "1.4.-3"},
        {"two signs", R"({"version": "1.4", "build": "+-3"})", 0, "1.4.0"},
        {"padded build", R"({"version": "1.4", "build": " 12"})", 0, "1.4.0"},
        {"not an object", "[1, 2]", 0, "?.0"},
        {"no Info.json", QByteArray(), 0, "?.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir bundle;
        make(c.info, bundle.path());
        EXPECT_EQ(updater_->currentBuild(), c.build);
        EXPECT_EQ(updater_->currentVersion(), QString::fromUtf8(c.version));
    }
}

// ---- the install

QStringList debArguments(const QStringList& debs) {
    QStringList arguments;
    for (const QString& deb : debs)
        arguments << QStringLiteral("--deb") << deb;
    return arguments;
}

class UpdaterInstallTest : public UpdaterTest {
public:
    // publish makes build `build` with the release tool and serves its
    // archive and feed; answers the feed document.
    QByteArray publish(const QString& build, const QStringList& debs = {}) {
        const QString staged = dir_.filePath(QStringLiteral("staging/SSTPTavro"));
        QDir(staged).removeRecursively();
        makeBundle(staged, kId, QStringLiteral("2.0"), build);
        const QString keyFile = dir_.filePath(QStringLiteral("maker.pem"));
        writeFile(keyFile, key_.privatePem);
        const QString out = dir_.filePath(QStringLiteral("published"));
        const ToolRun run = runRelease(QStringList{QStringLiteral("--bundle"), staged, QStringLiteral("--key"), keyFile,
                                        QStringLiteral("--team"), kTeam, QStringLiteral("--base-url"),
                                        server_.url(QStringLiteral("/downloads/")).toString(), QStringLiteral("--out"),
                                        out} +
                                       debArguments(debs));
        EXPECT_EQ(run.exitCode, 0) << run.errors.toStdString();
        QFile feed(out + QStringLiteral("/update.json"));
        feed.open(QIODevice::ReadOnly);
        const QByteArray document = feed.readAll();
        const std::optional<Updater::Feed> decoded = Updater::Feed::decode(document);
        EXPECT_TRUE(decoded);
        if (decoded) {
            QFile zip(out + u'/' + decoded->url.fileName());
            zip.open(QIODevice::ReadOnly);
            server_.answers[decoded->url.path()] = {200, zip.readAll()};
            for (const Updater::Package& package : decoded->packages) {
                QFile deb(out + u'/' + package.url.fileName());
                deb.open(QIODevice::ReadOnly);
                server_.answers[package.url.path()] = {200, deb.readAll()};
            }
        }
        serveFeed(document);
        return document;
    }

    bool settled() const { return updater_->state().kind != Kind::downloading || !launcher_.started.empty(); }
};

TEST_F(UpdaterInstallTest, InstallPressedTwiceStartsOneInstallThatHandsTheSwapToTheScript) {
    make(infoJson(kId, QStringLiteral("1.0"), QStringLiteral("5")));
    publish(QStringLiteral("6"));
    check(false);
    ASSERT_EQ(updater_->state().kind, Kind::available);

    updater_->install();
    updater_->install();
    EXPECT_EQ(updater_->state().kind, Kind::downloading);
    ASSERT_TRUE(waitUntil([this] { return settled(); }, 30s));
    EXPECT_EQ(feedRequests(), 2u) << "one check before the one install";
    ASSERT_EQ(launcher_.started.size(), 1u) << updater_->state().reason.toStdString();
    EXPECT_EQ(updater_->state().kind, Kind::downloading);

    const QStringList& call = launcher_.started[0];
    ASSERT_EQ(call.size(), 8);
    EXPECT_EQ(call.mid(0, 4), (QStringList{QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                                           Updater::replacementScript(), QStringLiteral("sh")}));
    EXPECT_EQ(call[4], QString::number(QCoreApplication::applicationPid()));
    EXPECT_TRUE(call[5].endsWith(QStringLiteral("/x/SSTPTavro"))) << call[5].toStdString();
    EXPECT_TRUE(QFileInfo(call[5] + QStringLiteral("/bin/SSTPTavroDirect")).isExecutable());
    EXPECT_EQ(call[6], bundlePath());
    EXPECT_EQ(call[7], QStringLiteral("bin/SSTPTavroDirect"));

    EXPECT_EQ(quits_, 0);
    timers_.fire(Updater::kQuitDelay);
    EXPECT_EQ(quits_, 1) << "the application quits half a second after the script starts";
}

TEST_F(UpdaterInstallTest, FailuresEndInTheFailedStateWithTheirReason) {
    struct Case {
        const char* name;
        std::function<void(UpdaterInstallTest&)> arrange;
        const char* reason;
        bool browserOpened;
    };
    const std::vector<Case> cases = {
        {"download answered 404",
         [](UpdaterInstallTest& t) {
             const QByteArray feed = t.publish(QStringLiteral("6"));
             t.server_.answers.remove(Updater::Feed::decode(feed)->url.path());
         },
         "download failed", false},
        {"the script cannot be started",
         [](UpdaterInstallTest& t) {
             t.publish(QStringLiteral("6"));
             t.launcher_.refusal = "No such file or directory";
         },
         "No such file or directory", false},
        {"archive damaged on the way",
         [](UpdaterInstallTest& t) {
             const QByteArray feed = t.publish(QStringLiteral("6"));
             t.server_.answers[Updater::Feed::decode(feed)->url.path()].body.append('x');
         },
         "the download is damaged (checksum mismatch)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        launcher_ = {};
        make(infoJson(kId, QStringLiteral("1.0"), QStringLiteral("5")));
        c.arrange(*this);
        check(false);
        updater_->install();
        ASSERT_TRUE(waitUntil([this] { return updater_->state().kind == Kind::failed; }, 30s));
        EXPECT_EQ(updater_->state().reason, QString::fromUtf8(c.reason));
        EXPECT_TRUE(updater_->showBanner());
        EXPECT_EQ(quits_, 0);
    }
}

TEST_F(UpdaterInstallTest, ABundleThatCannotBeSwappedInPlaceIsLeftToTheBrowser) {
    const QString other = bundlePath() + QStringLiteral("/include/other.h");
    const struct {
        const char* name;
        std::function<void(UpdaterInstallTest&)> arrange;
    } cases[] = {
        // A parent that does not exist cannot be written, for root too.
        {"unwritable parent",
         [](UpdaterInstallTest& t) {
             Updater::Setup setup;
             setup.feedURL = t.server_.url(kFeedPath);
             setup.bundle = t.dir_.filePath(QStringLiteral("gone/SSTPTavro"));
             setup.teamID = kTeam;
             setup.makerKey = t.key_.publicKey;
             setup.extraCAs = t.server_.ca();
             setup.timers = &t.timers_;
             setup.browser = &t.browser_;
             setup.launcher = &t.launcher_;
             t.updater_ = std::make_unique<Updater>(setup);
         }},
        // Installed into a shared prefix: the swap would move the other
        // software's files away with the application's.
        {"folder shared with other software",
         [other](UpdaterInstallTest&) { writeFile(other, "int other;\n"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        browser_.opened.clear();
        launcher_ = {};
        make(infoJson(kId, QStringLiteral("1.0"), QStringLiteral("5")));
        const QByteArray feed = publish(QStringLiteral("6"));
        c.arrange(*this);
        check(false);
        ASSERT_EQ(updater_->state().kind, Kind::available);
        updater_->install();
        ASSERT_TRUE(waitUntil([this] { return updater_->state().kind == Kind::failed; }, 30s));
        EXPECT_EQ(updater_->state().reason,
                  QStringLiteral("No permission to replace the app; the new version is downloading in the browser"));
        ASSERT_EQ(browser_.opened.size(), 1u);
        EXPECT_EQ(browser_.opened[0], Updater::Feed::decode(feed)->url);
        EXPECT_TRUE(launcher_.started.empty());
    }
    EXPECT_TRUE(QFileInfo::exists(other));
}

TEST_F(UpdaterInstallTest, ADownloadPastTheArchiveLimitIsCutOffAndRemoved) {
    limits_.archiveBytes = 1 << 20;
    make(infoJson(kId, QStringLiteral("1.0"), QStringLiteral("5")));
    const QString archive = Updater::Feed::decode(publish(QStringLiteral("6")))->url.path();
    server_.answers[archive].body = QByteArray((1 << 20) + 1, 'x');
    check(false);
    updater_->install();
    ASSERT_TRUE(waitUntil([this] { return updater_->state().kind == Kind::failed; }, 30s));
    EXPECT_EQ(updater_->state().reason, QStringLiteral("the update is larger than 1 MiB"));
    EXPECT_TRUE(launcher_.started.empty());
    EXPECT_EQ(QDir(dir_.filePath(QStringLiteral("tmp"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{})
        << "the partial download stays";
}

// The feed names the archive; only an https address is fetched or handed
// to the browser.
TEST_F(UpdaterInstallTest, OnlyAnHttpsArchiveIsFetchedOrOpened) {
    const QString feedTemplate =
        QStringLiteral(R"({"version": "2.0", "build": 6, "url": "%1", "sha256": "00ff"})");
    const struct {
        const char* name;
        QString url;
        bool writableParent;
    } cases[] = {
        {"http", server_.url(QStringLiteral("/a.zip")).toString().replace(QStringLiteral("https:"), QStringLiteral("http:")), true},
        {"http, left to the browser",
         server_.url(QStringLiteral("/a.zip")).toString().replace(QStringLiteral("https:"), QStringLiteral("http:")),
         false},
        {"a local file, left to the browser", QStringLiteral("file:///etc/passwd"), false},
        {"a script, left to the browser", QStringLiteral("javascript:alert(1)"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        browser_.opened.clear();
        server_.requests.clear();
        make(infoJson(kId, QStringLiteral("1.0"), QStringLiteral("5")),
             c.writableParent ? QString() : dir_.filePath(QStringLiteral("gone/SSTPTavro")));
        if (!c.writableParent)
            QDir(dir_.filePath(QStringLiteral("gone"))).removeRecursively();
        serveFeed(feedTemplate.arg(c.url).toUtf8());
        check(false);
        ASSERT_EQ(updater_->state().kind, Kind::available);
        updater_->install();
        ASSERT_TRUE(waitUntil([this] { return updater_->state().kind == Kind::failed; }, 30s));
        EXPECT_EQ(updater_->state().reason, QStringLiteral("the update's address is not https"));
        EXPECT_TRUE(browser_.opened.empty());
        EXPECT_TRUE(launcher_.started.empty());
        EXPECT_EQ(server_.requests.size(), 2u) << "the feed twice, nothing else";
    }
}

TEST_F(UpdaterInstallTest, AFailedInstallIsOfferedAgainByTheNextCheck) {
    make(infoJson(kId, QStringLiteral("1.0"), QStringLiteral("5")));
    const QByteArray feed = publish(QStringLiteral("6"));
    server_.answers.remove(Updater::Feed::decode(feed)->url.path());
    check(false);
    updater_->install();
    ASSERT_TRUE(waitUntil([this] { return updater_->state().kind == Kind::failed; }, 30s));
    setUiLang(Lang::ru);
    check(false);
    EXPECT_EQ(updater_->state().kind, Kind::available);
    EXPECT_TRUE(updater_->showBanner());
    // A Russian failure text comes from the table.
    server_.answers.clear();
    serveFeed(feed);
    updater_->install();
    ASSERT_TRUE(waitUntil([this] { return updater_->state().kind == Kind::failed; }, 30s));
    EXPECT_EQ(updater_->state().reason, QStringLiteral("не удалось скачать"));
}

// ---- a package install

TEST_F(UpdaterTest, FeedPackagesAreDecodedOnlyWhenEveryFieldHolds) {
    const QString digest(64, u'a');
    const QString signature = QString::fromLatin1(QByteArray(64, 's').toBase64());
    const auto entry = [&](const QString& name, const QString& url, const QString& sha, const QString& sig) {
        return QStringLiteral(R"({"name": "%1", "url": "%2", "sha256": "%3", "signature": "%4"})")
            .arg(name, url, sha, sig);
    };
    const QString good = entry(QStringLiteral("sstp-tavro"), QStringLiteral("https://u.example/a.deb"), digest, signature);
    const struct {
        const char* name;
        QString packages;
        std::optional<qsizetype> decoded; // the packages decoded; none: the feed is refused
    } cases[] = {
        {"one package", u'[' + good + u']', 1},
        {"both packages",
         u'[' + good + u',' +
             entry(QStringLiteral("sstp-tavro-direct"), QStringLiteral("https://u.example/b.deb"), digest.toUpper(), signature) +
             u']',
         2},
        {"no array", good, std::nullopt},
        {"the same name twice", u'[' + good + u',' + good + u']', std::nullopt},
        {"three entries", u'[' + good + u',' + good + u',' + good + u']', std::nullopt},
        {"another package",
         u'[' + entry(QStringLiteral("openssh-server"), QStringLiteral("https://u.example/a.deb"), digest, signature) + u']',
         std::nullopt},
        {"http", u'[' + entry(QStringLiteral("sstp-tavro"), QStringLiteral("http://u.example/a.deb"), digest, signature) + u']',
         std::nullopt},
        {"short digest",
         u'[' + entry(QStringLiteral("sstp-tavro"), QStringLiteral("https://u.example/a.deb"), digest.left(63), signature) + u']',
         std::nullopt},
        {"digest not hex",
         u'[' + entry(QStringLiteral("sstp-tavro"), QStringLiteral("https://u.example/a.deb"), QString(64, u'g'), signature) + u']',
         std::nullopt},
        {"short signature",
         u'[' + entry(QStringLiteral("sstp-tavro"), QStringLiteral("https://u.example/a.deb"), digest,
                      QString::fromLatin1(QByteArray(63, 's').toBase64())) + u']',
         std::nullopt},
        {"signature not base64",
         u'[' + entry(QStringLiteral("sstp-tavro"), QStringLiteral("https://u.example/a.deb"), digest, QStringLiteral("!!")) + u']',
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Updater::Feed> feed = Updater::Feed::decode(feedJson(6, QStringLiteral("\"packages\": ") + c.packages));
        ASSERT_EQ(feed.has_value(), c.decoded.has_value());
        if (feed) {
            EXPECT_EQ(feed->packages.size(), *c.decoded);
        }
    }
    EXPECT_TRUE(Updater::Feed::decode(feedJson(6))->packages.isEmpty());
}

TEST_F(UpdaterTest, APackageInstallIsOneWhoseProgramDpkgListsUnderThePrefix) {
    const QString prefix = dir_.filePath(QStringLiteral("usr"));
    const QString program = prefix + QStringLiteral("/bin/SSTPTavroDirect");
    const QString info = dir_.filePath(QStringLiteral("dpkg-info"));
    writeFile(program, "#!/bin/sh\n", true);
    QFile::link(prefix, dir_.filePath(QStringLiteral("usr-link")));
    const QString elsewhere = dir_.filePath(QStringLiteral("opt/bin/SSTPTavroDirect"));
    writeFile(elsewhere, "#!/bin/sh\n", true);
    const struct {
        const char* name;
        std::optional<QByteArray> list; // sstp-tavro-direct.list; none: no such file
        QString executable;
        bool packaged;
    } cases[] = {
        {"listed under the prefix", "/.\n" + QFile::encodeName(program) + "\n", program, true},
        {"listed through a link to it", QFile::encodeName(dir_.filePath(QStringLiteral("usr-link/bin/SSTPTavroDirect"))),
         program, true},
        {"not listed", QByteArray("/usr/bin/SSTPTavroDirect\n"), program, false},
        {"no list", std::nullopt, program, false},
        {"listed but outside the prefix", QFile::encodeName(elsewhere), elsewhere, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(info).removeRecursively();
        QDir().mkpath(info);
        if (c.list)
            writeFile(info + QStringLiteral("/sstp-tavro-direct.list"), *c.list);
        EXPECT_EQ(Updater::packageManaged(c.executable, prefix, info), c.packaged);
    }
}

class RecordingPackageInstaller : public PackageInstaller {
public:
    void install(const QString& input, Completion done) override {
        QFile file(input);
        file.open(QIODevice::ReadOnly);
        inputs.push_back(file.readAll());
        done(outcome);
    }
    std::vector<QByteArray> inputs;
    Result<Done> outcome = Done{};
};

class UpdaterPackageTest : public UpdaterInstallTest {
public:
    QString prefix() const { return dir_.filePath(QStringLiteral("usr")); }
    QString dpkgInfo() const { return dir_.filePath(QStringLiteral("dpkg-info")); }

    // makePackaged builds the updater over a program that dpkg lists as
    // installed by the packages `installed`, running build 5, with no
    // Info.json.
    void makePackaged(const QStringList& installed = {QStringLiteral("sstp-tavro"), QStringLiteral("sstp-tavro-direct")}) {
        const QString program = prefix() + QStringLiteral("/bin/SSTPTavroDirect");
        writeFile(program, "#!/bin/sh\n", true);
        QDir(dpkgInfo()).removeRecursively();
        QDir().mkpath(dpkgInfo());
        for (const QString& name : installed)
            writeFile(dpkgInfo() + u'/' + name + QStringLiteral(".list"),
                      name == QLatin1String("sstp-tavro-direct") ? QFile::encodeName(program) + '\n' : QByteArray("/.\n"));
        Updater::Setup setup;
        setup.feedURL = server_.url(kFeedPath);
        setup.bundle = prefix();
        setup.executable = QStringLiteral("bin/SSTPTavroDirect");
        setup.teamID = kTeam;
        setup.makerKey = key_.publicKey;
        setup.tempDir = dir_.filePath(QStringLiteral("tmp"));
        setup.extraCAs = server_.ca();
        setup.limits = limits_;
        setup.timers = &timers_;
        setup.browser = &browser_;
        setup.launcher = &launcher_;
        setup.systemPrefix = prefix();
        setup.dpkgInfo = dpkgInfo();
        setup.builtInfo = {kId, QStringLiteral("1.0"), QStringLiteral("5")};
        setup.packages = &packages_;
        setup.quit = [this] { ++quits_; };
        updater_ = std::make_unique<Updater>(setup);
        updater_->onRequiredChange = [this](bool required) { requiredChanges_.push_back(required); };
    }

    // makeDeb builds a tiny package with dpkg-deb.
    QString makeDeb(const QString& name, const QString& version) {
        const QString root = dir_.filePath(QStringLiteral("deb-") + name);
        QDir(root).removeRecursively();
        writeFile(root + QStringLiteral("/DEBIAN/control"),
                  QStringLiteral("Package: %1\nVersion: %2\nArchitecture: all\nMaintainer: Test <t@example.com>\n"
                                 "Description: test package\n")
                      .arg(name, version)
                      .toUtf8());
        writeFile(root + QStringLiteral("/usr/share/doc/") + name + QStringLiteral("/note"), "test\n");
        const QString deb = dir_.filePath(name + u'_' + version + QStringLiteral("_all.deb"));
        QProcess dpkgDeb;
        dpkgDeb.start(QStringLiteral("dpkg-deb"), {QStringLiteral("--root-owner-group"), QStringLiteral("--build"), root, deb});
        EXPECT_TRUE(dpkgDeb.waitForFinished(60000) && dpkgDeb.exitCode() == 0) << dpkgDeb.readAllStandardError().toStdString();
        return deb;
    }

    QStringList bothDebs() {
        return {makeDeb(QStringLiteral("sstp-tavro"), QStringLiteral("2.0.6")),
                makeDeb(QStringLiteral("sstp-tavro-direct"), QStringLiteral("2.0.6"))};
    }

    RecordingPackageInstaller packages_;
};

// The framing the installer reads, taken apart again.
std::vector<std::pair<QByteArray, QByteArray>> unframe(QByteArray input, qsizetype* count) {
    std::vector<std::pair<QByteArray, QByteArray>> out;
    const qsizetype header = input.indexOf('\n');
    *count = input.left(header).mid(20).toLongLong();
    EXPECT_EQ(input.left(20), QByteArray("sstp-tavro-update 1 "));
    input.remove(0, header + 1);
    while (!input.isEmpty()) {
        const qsizetype end = input.indexOf('\n');
        const QList<QByteArray> fields = input.left(end).split(' ');
        const qsizetype size = fields[0].toLongLong();
        out.emplace_back(input.mid(end + 1, size), QByteArray::fromBase64(fields[1]));
        input.remove(0, end + 1 + size);
    }
    return out;
}

TEST_F(UpdaterPackageTest, APackageInstallHandsTheSignedPackagesToTheInstallerAndRestarts) {
    const struct {
        const char* name;
        QStringList installed;
        QStringList sent;
    } cases[] = {
        {"both installed", {QStringLiteral("sstp-tavro"), QStringLiteral("sstp-tavro-direct")},
         {QStringLiteral("sstp-tavro"), QStringLiteral("sstp-tavro-direct")}},
        {"only the application's listed", {QStringLiteral("sstp-tavro-direct")}, {QStringLiteral("sstp-tavro-direct")}},
    };
    const QStringList debs = bothDebs();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        packages_ = {};
        launcher_ = {};
        quits_ = 0;
        makePackaged(c.installed);
        ASSERT_TRUE(updater_->packaged());
        EXPECT_EQ(updater_->currentBuild(), 5) << "the build's own values stand in for Info.json";
        publish(QStringLiteral("6"), debs);
        check(false);
        ASSERT_EQ(updater_->state().kind, Kind::available);
        updater_->install();
        ASSERT_TRUE(waitUntil([this] { return !launcher_.started.empty() || updater_->state().kind == Kind::failed; }, 30s));
        ASSERT_EQ(packages_.inputs.size(), 1u) << updater_->state().reason.toStdString();
        qsizetype count = 0;
        const auto framed = unframe(packages_.inputs[0], &count);
        ASSERT_EQ(count, c.sent.size());
        ASSERT_EQ(framed.size(), static_cast<std::size_t>(c.sent.size()));
        for (qsizetype i = 0; i < c.sent.size(); ++i) {
            QFile deb(debs[c.sent[i] == QLatin1String("sstp-tavro") ? 0 : 1]);
            deb.open(QIODevice::ReadOnly);
            EXPECT_EQ(framed[static_cast<std::size_t>(i)].first, deb.readAll());
            EXPECT_TRUE(bytesSignatureHolds(framed[static_cast<std::size_t>(i)].first,
                                            framed[static_cast<std::size_t>(i)].second, key_.publicKey));
        }
        // No swap of files: the program the packages put in place is started.
        ASSERT_EQ(launcher_.started.size(), 1u);
        EXPECT_NE(launcher_.started[0], QStringList{}) ;
        EXPECT_NE(launcher_.started[0].value(2), Updater::replacementScript());
        EXPECT_EQ(launcher_.started[0].last(), prefix() + QStringLiteral("/bin/SSTPTavroDirect"));
        timers_.fire(Updater::kQuitDelay);
        EXPECT_EQ(quits_, 1);
        EXPECT_EQ(QDir(dir_.filePath(QStringLiteral("tmp"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{})
            << "the framed packages are removed";
    }
}

TEST_F(UpdaterPackageTest, TheReleaseToolOffersOnlyThePackagesOfTheBundlesBuild) {
    const QString staged = dir_.filePath(QStringLiteral("staging/SSTPTavro"));
    makeBundle(staged, kId, QStringLiteral("2.0"), QStringLiteral("6"));
    const QString keyFile = dir_.filePath(QStringLiteral("maker.pem"));
    writeFile(keyFile, key_.privatePem);
    const QString notADeb = dir_.filePath(QStringLiteral("note.deb"));
    writeFile(notADeb, "not a package");
    const struct {
        const char* name;
        QStringList debs;
        const char* error; // null: published
    } cases[] = {
        {"another build's version", {makeDeb(QStringLiteral("sstp-tavro"), QStringLiteral("2.0.7"))}, "is version 2.0.7"},
        {"another package", {makeDeb(QStringLiteral("tavro-other"), QStringLiteral("2.0.6"))}, "not a package of SSTP Tavro"},
        {"not a package", {notADeb}, "not a package of SSTP Tavro"},
        {"the same package twice",
         {makeDeb(QStringLiteral("sstp-tavro"), QStringLiteral("2.0.6")), dir_.filePath(QStringLiteral("sstp-tavro_2.0.6_all.deb"))},
         "two packages named sstp-tavro"},
        {"both packages of the build", bothDebs(), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString out = dir_.filePath(QStringLiteral("published-") + QString::fromUtf8(c.name));
        const ToolRun run = runRelease(QStringList{QStringLiteral("--bundle"), staged, QStringLiteral("--key"), keyFile,
                                                   QStringLiteral("--team"), kTeam, QStringLiteral("--base-url"),
                                                   QStringLiteral("https://u.example/d/"), QStringLiteral("--out"), out} +
                                       debArguments(c.debs));
        if (c.error) {
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_TRUE(run.errors.contains(QString::fromUtf8(c.error))) << run.errors.toStdString();
            EXPECT_FALSE(QFileInfo::exists(out + QStringLiteral("/update.json")));
            continue;
        }
        ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
        QFile feed(out + QStringLiteral("/update.json"));
        feed.open(QIODevice::ReadOnly);
        const std::optional<Updater::Feed> decoded = Updater::Feed::decode(feed.readAll());
        ASSERT_TRUE(decoded);
        ASSERT_EQ(decoded->packages.size(), 2);
        EXPECT_EQ(decoded->packages[1].name, QStringLiteral("sstp-tavro-direct"));
        EXPECT_EQ(decoded->packages[1].url, QUrl(QStringLiteral("https://u.example/d/sstp-tavro-direct_2.0.6_all.deb")));
    }
}

// The real process glue, with a stand-in pkexec that keeps its input and
// answers as told.
TEST_F(UpdaterTest, PkexecPackageInstallerHandsTheInputOnAndReadsTheOutcome) {
    const QString pkexec = dir_.filePath(QStringLiteral("pkexec"));
    const QString kept = dir_.filePath(QStringLiteral("kept"));
    const QString input = dir_.filePath(QStringLiteral("input"));
    writeFile(input, "sstp-tavro-update 1 1\n");
    const struct {
        const char* name;
        QByteArray script; // after the check of its argument and the copy of its input
        std::optional<std::string> failure;
    } cases[] = {
        {"installed", "exit 0", std::nullopt},
        {"the helper refuses", "echo 'Reading package lists...' >&2; echo 'sstp-tavro-install-update: refused' >&2; exit 1",
         "sstp-tavro-install-update: refused"},
        {"no approval", "exit 126", "the administrator's approval was not given"},
        {"dismissed", "exit 127", "the administrator's approval was not given"},
        {"silent failure", "exit 3", "the update installer failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(kept);
        writeFile(pkexec,
                  "#!/bin/sh\n[ \"$#\" = 1 ] && [ \"$1\" = /helper ] || exit 99\ncat > '" + QFile::encodeName(kept) + "'\n" +
                      c.script + '\n',
                  true);
        PkexecPackageInstaller installer(QStringLiteral("/helper"), pkexec);
        std::optional<Result<Done>> outcome;
        installer.install(input, [&outcome](Result<Done> r) { outcome = std::move(r); });
        EXPECT_FALSE(outcome) << "told later, never inside the call";
        ASSERT_TRUE(waitUntil([&outcome] { return outcome.has_value(); }, 30s));
        EXPECT_EQ(bool(*outcome), !c.failure);
        if (c.failure) {
            EXPECT_EQ(outcome->error(), *c.failure);
        }
        QFile copy(kept);
        copy.open(QIODevice::ReadOnly);
        EXPECT_EQ(copy.readAll(), QByteArray("sstp-tavro-update 1 1\n"));
    }
}

TEST_F(UpdaterPackageTest, TheRequiredGateHoldsOnAPackageInstall) {
    makePackaged();
    serveFeed(feedJson(6, QStringLiteral("\"minBuild\": 6")));
    check(false);
    EXPECT_TRUE(updater_->required());
    EXPECT_EQ(requiredChanges_, std::vector<bool>{true});
    serveFeed(feedJson(6, QStringLiteral("\"minBuild\": 5")));
    check(false);
    EXPECT_FALSE(updater_->required());
}

TEST_F(UpdaterPackageTest, APackageInstallFailsWithoutTouchingTheInstallerWhenAPackageDoesNotHold) {
    const QStringList debs = bothDebs();
    const struct {
        const char* name;
        std::function<void(UpdaterPackageTest&, const QByteArray& feed)> arrange;
        const char* reason;
        bool installerCalled;
    } cases[] = {
        {"no packages offered", [](UpdaterPackageTest& t, const QByteArray&) { t.publish(QStringLiteral("6")); },
         "SSTP Tavro is installed from Debian packages, and this update offers none; update it with the system's "
         "package manager",
         false},
        {"a package damaged on the way",
         [](UpdaterPackageTest& t, const QByteArray& feed) {
             t.server_.answers[Updater::Feed::decode(feed)->packages[1].url.path()].body.append('x');
         },
         "the download is damaged (checksum mismatch)", false},
        {"a signature by another key",
         [](UpdaterPackageTest& t, QByteArray feed) {
             const Updater::Package package = Updater::Feed::decode(feed)->packages[0];
             const QByteArray other = MakerKey::generate().sign(t.server_.answers[package.url.path()].body);
             t.serveFeed(feed.replace(package.signature.toBase64(), other.toBase64()));
         },
         "the update failed the signature check", false},
        {"a package past the limit",
         [](UpdaterPackageTest& t, const QByteArray& feed) {
             t.limits_.archiveBytes = 1 << 20;
             t.makePackaged();
             t.server_.answers[Updater::Feed::decode(feed)->packages[0].url.path()].body = QByteArray((1 << 20) + 1, 'x');
         },
         "the update is larger than 1 MiB", false},
        {"the installer refuses",
         [](UpdaterPackageTest& t, const QByteArray&) { t.packages_.outcome = Failure{"sstp-tavro-install-update: refused"}; },
         "the update was not installed: sstp-tavro-install-update: refused", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        packages_ = {};
        launcher_ = {};
        limits_ = Updater::defaultLimits();
        makePackaged();
        const QByteArray feed = publish(QStringLiteral("6"), debs);
        c.arrange(*this, feed);
        check(false);
        updater_->install();
        ASSERT_TRUE(waitUntil([this] { return updater_->state().kind == Kind::failed; }, 30s));
        EXPECT_EQ(updater_->state().reason, QString::fromUtf8(c.reason));
        EXPECT_EQ(packages_.inputs.size(), c.installerCalled ? 1u : 0u);
        EXPECT_TRUE(launcher_.started.empty());
        EXPECT_TRUE(browser_.opened.empty());
        EXPECT_EQ(quits_, 0);
    }
}

TEST_F(UpdaterInstallTest, InstallWithoutAnOfferDoesNothing) {
    make(infoJson(kId, QStringLiteral("1.0"), QStringLiteral("5")));
    updater_->install();
    EXPECT_EQ(updater_->state().kind, Kind::idle);
    EXPECT_TRUE(server_.requests.empty());
}

} // namespace
