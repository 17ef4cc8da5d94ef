// The model's tunnel configurations: the provider dictionary built from a
// profile, the slot rule, and saving, loading and syncing against a
// scripted tunnel manager that answers on a later turn and a timer the
// test moves by hand.

#include "App/AppIdentity.h"
#include "App/Keychain.h"
#include "App/TunnelConfigs.h"
#include "App/TunnelManager.h"
#include "App/VPNModel.h"

#include "ModelFakes.h"

#include "TestPKI.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace tavro;
using namespace tavro::app;
using namespace tavro::app::fakes;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

class TunnelConfigs : public ModelFixture {
protected:
    // sync runs syncConfigs to its end.
    void sync() {
        bool finished = false;
        model_->syncConfigs([&] { finished = true; });
        tunnels_.answerAll();
        // The end comes on a turn of the event loop.
        for (int turn = 0; turn < 100 && !finished; ++turn)
            QCoreApplication::processEvents();
        EXPECT_TRUE(finished);
    }

    std::shared_ptr<TunnelConfig> ensure(const Profile& profile, const QString& password) {
        std::optional<std::shared_ptr<TunnelConfig>> got;
        model_->ensureConfig(profile, password, [&](std::shared_ptr<TunnelConfig> c) { got = std::move(c); });
        tunnels_.answerAll();
        EXPECT_TRUE(got.has_value()) << "ensureConfig never finished";
        return got.value_or(nullptr);
    }
};

} // namespace

// ---- the provider dictionary

TEST(ProviderDictionary, KeysTakeTheProfileTextsParsedOrTheirDefaults) {
    const test::TestIdentity ca = test::TestPKI::makeCA("Office CA");
    const Bytes caDer = ca.der();
    struct Case {
        const char* what;
        std::function<void(Profile&)> edit;
        std::vector<std::pair<const char*, json>> expected;
    };
    const std::vector<Case> cases{
        {"port 8443", [](Profile& p) { p.port = "8443"; }, {{"port", 8443}}},
        {"port +443", [](Profile& p) { p.port = "+443"; }, {{"port", 443}}},
        {"port with a space", [](Profile& p) { p.port = "443 "; }, {{"port", 443}}},
        {"port abc", [](Profile& p) { p.port = "abc"; }, {{"port", 443}}},
        {"port empty", [](Profile& p) { p.port = ""; }, {{"port", 443}}},
        {"port overflowing", [](Profile& p) { p.port = "99999999999999999999"; }, {{"port", 443}}},
        {"port negative", [](Profile& p) { p.port = "-5"; }, {{"port", -5}}},
        {"mtu 1350", [](Profile& p) { p.mtu = "1350"; }, {{"mtu", 1350}}},
        {"mtu empty", [](Profile& p) { p.mtu = ""; }, {{"mtu", 1400}}},
        {"holdtime empty", [](Profile& p) { p.holdtime = ""; }, {{"holdtime", 35}}},
        {"holdtime 0", [](Profile& p) { p.holdtime = "0"; }, {{"holdtime", 0}}},
        {"holdtime -5", [](Profile& p) { p.holdtime = "-5"; }, {{"holdtime", 0}}},
        {"holdtime 10", [](Profile& p) { p.holdtime = "10"; }, {{"holdtime", 10}}},
        {"holdtime 1", [](Profile& p) { p.holdtime = "1"; }, {{"holdtime", 1}}},
        {"holdtime 3x", [](Profile& p) { p.holdtime = "3x"; }, {{"holdtime", 35}}},
        {"routes empty", [](Profile& p) { p.routes = ""; }, {{"routes", json::array({"0.0.0.0/0"})}}},
        {"routes two",
         [](Profile& p) { p.routes = "10.0.0.0/8, 192.168.1.0/24"; },
         {{"routes", json::array({"10.0.0.0/8", "192.168.1.0/24"})}}},
        {"domain and user",
         [](Profile& p) {
             p.domain = "CORP";
             p.user = "alice";
         },
         {{"username", "CORP\\alice"}, {"hashUser", "alice"}}},
        {"user with slash",
         [](Profile& p) {
             p.domain = "";
             p.user = "CORP/alice";
         },
         {{"username", "alice"}, {"hashUser", "alice"}}},
        {"domain and user with backslash",
         [](Profile& p) {
             p.domain = "X";
             p.user = "CORP\\alice";
         },
         {{"username", "X\\alice"}, {"hashUser", "alice"}}},
        {"dns domains",
         [](Profile& p) { p.dnsDomains = "Alpha.Lan., .BETA.Lan"; },
         {{"dnsDomains", json::array({"alpha.lan", "beta.lan"})}}},
        {"no dns domains", [](Profile& p) { p.dnsDomains = ""; }, {{"dnsDomains", json::array()}}},
        {"no CA", [](Profile& p) { p.caCert = ""; }, {{"caCerts", json::array()}}},
        {"CA without a certificate", [](Profile& p) { p.caCert = "not PEM"; }, {{"caCerts", json::array()}}},
        {"one CA",
         [&](Profile& p) { p.caCert = QString::fromStdString(ca.pem()); },
         {{"caCerts", json::array({json::binary(caDer)})}}},
        {"insecure", [](Profile& p) { p.insecureTLS = true; }, {{"insecureTLS", true}}},
        {"block outside",
         [](Profile& p) { p.blockOutside = true; },
         {{"blockOutside", true}, {"allowLocalNetworks", false}}},
        {"block outside but local networks",
         [](Profile& p) {
             p.blockOutside = true;
             p.allowLocalNetworks = true;
         },
         {{"blockOutside", true}, {"allowLocalNetworks", true}}},
        {"server kept as typed",
         [](Profile& p) { p.server = " Vpn.Example.com "; },
         {{"server", " Vpn.Example.com "}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Profile profile = makeProfile("P");
        c.edit(profile);
        const json dictionary = providerDictionary(profile, QStringLiteral("pw"), true, false);
        for (const auto& [key, value] : c.expected) {
            SCOPED_TRACE(key);
            ASSERT_TRUE(dictionary.contains(key));
            EXPECT_EQ(dictionary.at(key), value);
            EXPECT_EQ(dictionary.at(key).type(), value.type());
        }
    }
}

TEST(ProviderDictionary, AProxyAddsItsFourKeysAndNoProxyNone) {
    struct Case {
        const char* what;
        QString host, port, user, password;
        json expected; // the four keys; null: none of them
    };
    const Case cases[] = {
        {"no proxy", {}, {}, {}, QStringLiteral("ignored"), json()},
        {"with credentials", "proxy.lan", "3128", "bob", "p:w \"x\"",
         {{"proxyHost", "proxy.lan"}, {"proxyPort", 3128}, {"proxyUser", "bob"}, {"proxyPassword", "p:w \"x\""}}},
        {"without a user the password stays out", "10.0.0.1", "8080", {}, "stale",
         {{"proxyHost", "10.0.0.1"}, {"proxyPort", 8080}, {"proxyUser", ""}, {"proxyPassword", ""}}},
        {"a port that does not parse is 0", "proxy.lan", "x", {}, {},
         {{"proxyHost", "proxy.lan"}, {"proxyPort", 0}, {"proxyUser", ""}, {"proxyPassword", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Profile profile = makeProfile("P");
        profile.proxyHost = c.host;
        profile.proxyPort = c.port;
        profile.proxyUser = c.user;
        const json d = providerDictionary(profile, QStringLiteral("pw"), true, false, c.password);
        for (const char* key : {"proxyHost", "proxyPort", "proxyUser", "proxyPassword"}) {
            SCOPED_TRACE(key);
            ASSERT_EQ(d.contains(key), !c.expected.is_null());
            if (d.contains(key)) {
                EXPECT_EQ(d.at(key), c.expected.at(key));
                EXPECT_EQ(d.at(key).type(), c.expected.at(key).type());
            }
        }
        // The rest is the dictionary without a proxy.
        json rest = d;
        for (const char* key : {"proxyHost", "proxyPort", "proxyUser", "proxyPassword"})
            rest.erase(key);
        Profile direct = profile;
        direct.proxyHost.clear();
        direct.proxyPort.clear();
        direct.proxyUser.clear();
        EXPECT_EQ(rest, providerDictionary(direct, QStringLiteral("pw"), true, false));
    }
}

TEST(ProxyProblem, FollowsTheTunnelsRules) {
    struct Case {
        const char* what;
        QString server, host, port, user, password;
        const char* problem; // nullptr: fine
    };
    const QString longHost = QString(254, u'a');
    const QString longUser = QString(257, u'u');
    const QString longPassword = QString(1025, u'p');
    const Case cases[] = {
        {"no proxy", "vpn.example.com", {}, {}, {}, {}, nullptr},
        {"host and port", "vpn.example.com", "proxy.lan", "3128", {}, {}, nullptr},
        {"IPv6 host, port 1 and 65535", "vpn.example.com", "fd00::1", "65535", "bob", "pw", nullptr},
        {"lowest port", "vpn.example.com", "proxy.lan", "1", {}, {}, nullptr},
        {"253-byte host, 256-byte user, 1024-byte password", "vpn.example.com", QString(253, u'a'), "3128",
         QString(256, u'u'), QString(1024, u'p'), nullptr},
        {"port without host", "vpn.example.com", {}, "3128", {}, {}, "Enter the proxy host, or clear the proxy fields"},
        {"user without host", "vpn.example.com", {}, {}, "bob", {}, "Enter the proxy host, or clear the proxy fields"},
        {"host with a space", "vpn.example.com", "proxy lan", "3128", {}, {},
         "The proxy host must be a plain host name or address"},
        {"host in a URL", "vpn.example.com", "http://proxy", "3128", {}, {},
         "The proxy host must be a plain host name or address"},
        {"host too long", "vpn.example.com", longHost, "3128", {}, {},
         "The proxy host must be a plain host name or address"},
        {"no port", "vpn.example.com", "proxy.lan", {}, {}, {}, "The proxy port is a number from 1 to 65535"},
        {"port 0", "vpn.example.com", "proxy.lan", "0", {}, {}, "The proxy port is a number from 1 to 65535"},
        {"port 65536", "vpn.example.com", "proxy.lan", "65536", {}, {}, "The proxy port is a number from 1 to 65535"},
        {"port with a sign", "vpn.example.com", "proxy.lan", "+80", {}, {}, "The proxy port is a number from 1 to 65535"},
        {"server with a space", "vpn example", "proxy.lan", "3128", {}, {},
         "With a proxy, the server must be a plain host name or address"},
        {"user with a colon", "vpn.example.com", "proxy.lan", "3128", "a:b", {},
         "The proxy user may not contain \":\" or control characters, and is at most 256 bytes"},
        {"user with a tab", "vpn.example.com", "proxy.lan", "3128", "a\tb", {},
         "The proxy user may not contain \":\" or control characters, and is at most 256 bytes"},
        {"user too long", "vpn.example.com", "proxy.lan", "3128", longUser, {},
         "The proxy user may not contain \":\" or control characters, and is at most 256 bytes"},
        {"password with a line break", "vpn.example.com", "proxy.lan", "3128", "bob", "a\nb",
         "The proxy password may not contain control characters, and is at most 1024 bytes"},
        {"password too long", "vpn.example.com", "proxy.lan", "3128", "bob", longPassword,
         "The proxy password may not contain control characters, and is at most 1024 bytes"},
        {"password without user", "vpn.example.com", "proxy.lan", "3128", {}, "pw",
         "A proxy password needs a proxy user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Profile profile = makeProfile("P");
        profile.server = c.server;
        profile.proxyHost = c.host;
        profile.proxyPort = c.port;
        profile.proxyUser = c.user;
        const std::optional<QString> problem = proxyProblem(profile, c.password);
        if (c.problem == nullptr)
            EXPECT_FALSE(problem.has_value()) << problem->toStdString();
        else
            EXPECT_EQ(problem.value_or(QStringLiteral("<none>")).toStdString(), c.problem);
    }
}

TEST(ProviderDictionary, HoldsEveryKeyAndUpdateRequiredOnlyWhileRequired) {
    Profile profile = makeProfile("Office");
    profile.insecureTLS = false;
    const QString password = QStringLiteral("пароль \"secret\"");
    for (const bool autoReconnect : {true, false}) {
        for (const bool required : {false, true}) {
            SCOPED_TRACE(std::to_string(autoReconnect) + "/" + std::to_string(required));
            const json d = providerDictionary(profile, password, autoReconnect, required);
            json expected = {
                {"server", "vpn.example.com"},
                {"port", 443},
                {"username", "alice"},
                {"hashUser", "alice"},
                {"password", "пароль \"secret\""},
                {"routes", json::array({"0.0.0.0/0"})},
                {"dnsDomains", json::array()},
                {"mtu", 1400},
                {"profileId", profile.id.toStdString()},
                {"insecureTLS", false},
                {"caCerts", json::array()},
                {"holdtime", 35},
                {"autoReconnect", autoReconnect},
                {"blockOutside", false},
                {"allowLocalNetworks", false},
            };
            if (required)
                expected["updateRequired"] = true;
            EXPECT_EQ(d, expected);
            // Booleans stay Booleans; json equality alone would not tell 1 from true.
            EXPECT_TRUE(d.at("insecureTLS").is_boolean());
            EXPECT_TRUE(d.at("autoReconnect").is_boolean());
            EXPECT_TRUE(d.at("port").is_number_integer());
        }
    }
}

TEST(ProviderDictionary, DecimalsAreSignAndDigitsWithin64Bits) {
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
    const std::vector<std::pair<QString, std::optional<std::int64_t>>> cases{
        {"0", 0},
        {"007", 7},
        {"-0", 0},
        {"+12", 12},
        {"9223372036854775807", highest},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775808", lowest},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 2", std::nullopt},
        {"1.0", std::nullopt},
        {"0x10", std::nullopt},
        {QStringLiteral("\u0663"), std::nullopt}, // a digit, but not an ASCII one
        {QStringLiteral("\uff11"), std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(parseDecimal(text), expected);
    }
}

TEST(ProviderDictionary, SavedPasswordIsPasswordElseTheOldKeyElseEmpty) {
    const std::vector<std::pair<json, QString>> cases{
        {json{{"password", "a"}, {"пароль", "b"}}, "a"},
        {json{{"password", 5}, {"пароль", "b"}}, "b"},
        {json{{"пароль", "б"}}, QStringLiteral("б")},
        {json{{"password", nullptr}}, ""},
        {json::object(), ""},
        {json::array({"password"}), ""},
    };
    for (const auto& [dictionary, expected] : cases) {
        SCOPED_TRACE(dictionary.dump());
        EXPECT_EQ(passwordOf(dictionary), expected);
    }
}

// ---- the slot rule

TEST(SlotRule, KeepsALiveTunnelsSlotElseTheLeastNamedFreeSlot) {
    const QString own = QStringLiteral("OWN");
    struct Other {
        const char* slot; // nullptr: no provider protocol
        int status;
    };
    struct Case {
        const char* what;
        QStringList candidates;
        std::optional<Other> mine; // this profile's configuration
        std::vector<Other> others;
        QString expected;
    };
    const std::vector<Case> cases{
        {"no configuration yet", {"A"}, std::nullopt, {}, "A"},
        {"an unconfigured object names nothing", {"A", "B"}, Other{nullptr, 0}, {{"A", 1}}, "B"},
        {"idle with a foreign slot moves", {"A"}, Other{"old", 1}, {}, "A"},
        {"live with a foreign slot keeps it", {"A"}, Other{"old", 3}, {}, "old"},
        {"disconnecting keeps its slot too", {"A"}, Other{"old", 5}, {}, "old"},
        {"the only slot taken by a live tunnel: keep own", {"A"}, Other{"old", 1}, {{"A", 2}}, "old"},
        {"the only slot taken, nothing named: the first slot", {"A"}, std::nullopt, {{"A", 4}}, "A"},
        {"sharing an idle slot is allowed", {"A"}, Other{"A", 1}, {{"A", 1}}, "A"},
        {"fewest names win", {"A", "B"}, std::nullopt, {{"A", 1}}, "B"},
        {"a tie goes to the earlier slot", {"A", "B"}, std::nullopt, {{"A", 1}, {"B", 1}}, "A"},
        {"own slot shared: move to a less named one", {"A", "B"}, Other{"A", 1}, {{"A", 1}}, "B"},
        {"own free slot kept", {"A", "B"}, Other{"B", 1}, {}, "B"},
        {"live tunnels take slots", {"A", "B"}, std::nullopt, {{"A", 3}, {"B", 1}, {"B", 1}}, "B"},
        {"others without a protocol are not counted", {"A", "B"}, std::nullopt, {{nullptr, 3}, {"B", 1}}, "A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TunnelConfigTable managers;
        const auto entry = [](const Other& o) {
            auto config = std::make_shared<TunnelConfig>();
            if (o.slot) {
                config->configuration.providerBundleIdentifier = o.slot;
                config->configuration.providerConfiguration = json::object();
            } else {
                // A bundle identifier without a protocol does not count.
                config->configuration.providerBundleIdentifier = "A";
            }
            config->status = o.status;
            return config;
        };
        if (c.mine)
            managers.insert(own, entry(*c.mine));
        int n = 0;
        for (const Other& o : c.others)
            managers.insert(QStringLiteral("other-%1").arg(++n), entry(o));
        EXPECT_EQ(chooseSlot(own, managers, c.candidates), c.expected);
    }
}

TEST_F(TunnelConfigs, TheOneSlotIsTheApplicationIdOrTheReleaseIdPlusTunnel) {
    EXPECT_EQ(VPNModel::slotCount, 1);
    EXPECT_EQ(launch({}).tunnelSlots(), QStringList({kSlot}));
    EXPECT_EQ(launch({}, QString()).tunnelSlots(), QStringList({fallbackAppId() + QStringLiteral(".Tunnel")}));
    EXPECT_FALSE(fallbackAppId().isEmpty());
}

// ---- ensureConfig

TEST_F(TunnelConfigs, EnsureConfigEntersSavesAndReloadsTheConfiguration) {
    Profile profile = makeProfile("Офис");
    profile.routes = QStringLiteral("10.0.0.0/8");
    VPNModel& model = launch({profile});
    model.setAutoReconnect(false);
    ASSERT_EQ(tunnels_.calls, std::vector<std::string>({"loadAll", "hello"}));

    std::optional<std::shared_ptr<TunnelConfig>> got;
    model.ensureConfig(profile, QStringLiteral("pw"), [&](std::shared_ptr<TunnelConfig> c) { got = c; });
    // In the table before the save answers: unsaved, status invalid.
    ASSERT_TRUE(model.managers().contains(profile.id));
    const std::shared_ptr<TunnelConfig> entered = model.managers().value(profile.id);
    EXPECT_TRUE(entered->configuration.id.empty());
    EXPECT_FALSE(VPNModel::isLive(*entered));
    EXPECT_FALSE(got.has_value());

    tunnels_.answerAll();
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(*got, entered);
    EXPECT_EQ(tunnels_.calls, std::vector<std::string>({"loadAll", "hello", "save", "load cfg-1"}));
    EXPECT_EQ(tunnels_.savedIds(), std::vector<std::string>({"new"}));

    const TunnelConfiguration& saved = tunnels_.stored.at(0).configuration;
    EXPECT_EQ(entered->configuration, saved); // read back as stored
    EXPECT_EQ(entered->status, kTunnelDisconnected);
    EXPECT_EQ(saved.id, "cfg-1");
    EXPECT_EQ(saved.description, "Офис");
    EXPECT_TRUE(saved.enabled);
    EXPECT_FALSE(saved.onDemandEnabled);
    EXPECT_EQ(saved.onDemandRules, json::array());
    EXPECT_EQ(saved.providerBundleIdentifier, kSlot.toStdString());
    EXPECT_EQ(saved.serverAddress, "vpn.example.com");
    EXPECT_EQ(dictOf(saved), providerDictionary(profile, QStringLiteral("pw"), false, false));

    // The next call reuses the object and the saved configuration.
    profile.name = QStringLiteral("Office");
    ASSERT_EQ(ensure(profile, QStringLiteral("pw2")), entered);
    EXPECT_EQ(tunnels_.savedIds(), std::vector<std::string>({"new", "cfg-1"}));
    EXPECT_EQ(tunnels_.stored.size(), 1u);
    EXPECT_EQ(tunnels_.stored.at(0).configuration.description, "Office");
    EXPECT_EQ(dictOf(tunnels_.stored.at(0).configuration).at("password"), "pw2");
}

TEST_F(TunnelConfigs, EnsureConfigFailureToastsReturnsNothingAndIsRetried) {
    const Profile profile = makeProfile("A");
    for (const char* operation : {"save", "load"}) {
        SCOPED_TRACE(operation);
        VPNModel& model = launch({profile});
        tunnels_.failing[operation] = std::string("the service refused the ") + operation;

        std::optional<std::shared_ptr<TunnelConfig>> got;
        model.ensureConfig(profile, QStringLiteral("pw"), [&](std::shared_ptr<TunnelConfig> c) { got = c; });
        tunnels_.answerAll();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, nullptr);
        EXPECT_EQ(model.toast(), QString::fromStdString(tunnels_.failing[operation]));
        const std::shared_ptr<TunnelConfig> kept = model.managers().value(profile.id);
        ASSERT_NE(kept, nullptr);

        // The toast goes after its time.
        EXPECT_EQ(timers_.delays().back(), 2400ms);
        timers_.fire(2400ms);
        EXPECT_EQ(model.toast(), "");

        tunnels_.failing.clear();
        EXPECT_EQ(ensure(profile, QStringLiteral("pw")), kept);
        EXPECT_FALSE(kept->configuration.id.empty());
        EXPECT_EQ(model.toast(), "");
        tunnels_.reset();
        timers_.tasks.clear();
    }
}

TEST_F(TunnelConfigs, ANewerToastIsNotClearedByTheOlderOnesTimer) {
    VPNModel& model = launch({});
    model.toastMsg(QStringLiteral("first"));
    model.toastMsg(QStringLiteral("second"));
    EXPECT_EQ(model.toast(), "second");
    // Both timers are due; the first finds another toast and leaves it,
    // the second clears its own.
    ASSERT_EQ(timers_.delays(), std::vector<std::chrono::milliseconds>({3000ms, 2400ms, 2400ms}));
    FakeTimers::Task first = std::move(timers_.tasks[1]);
    timers_.tasks.erase(timers_.tasks.begin() + 1);
    first.run();
    EXPECT_EQ(model.toast(), "second");
    timers_.fire(2400ms);
    EXPECT_EQ(model.toast(), "");
}

TEST_F(TunnelConfigs, AnswersAfterTheModelIsGoneDoNothing) {
    const Profile profile = makeProfile("A");
    launch({profile});
    bool called = false;
    model_->ensureConfig(profile, QStringLiteral("pw"), [&](std::shared_ptr<TunnelConfig>) { called = true; });
    model_->syncConfigs([&] { called = true; });
    model_->loadManagers([&] { called = true; });
    model_.reset();
    tunnels_.answerAll();
    timers_.fire(3s);
    QCoreApplication::processEvents();
    EXPECT_FALSE(called);
}

// ---- loading at launch

TEST_F(TunnelConfigs, LaunchLoadsConfigurationsByProfileIdAndSyncsThreeSecondsLater) {
    Profile a = makeProfile("A");
    const Profile b = makeProfile("B");
    const std::string early = tunnels_.add(savedConfiguration(a, "old-pw"));
    const std::string later = tunnels_.add(savedConfiguration(a, "pw-a"));
    const std::string forB = tunnels_.add(savedConfiguration(b, "pw-b"), kTunnelConnected);
    TunnelConfiguration noProfile = savedConfiguration(b, "x");
    noProfile.providerConfiguration->erase("profileId");
    tunnels_.add(noProfile);
    TunnelConfiguration numberId = savedConfiguration(b, "x");
    (*numberId.providerConfiguration)["profileId"] = 7;
    tunnels_.add(numberId);
    TunnelConfiguration noProtocol;
    tunnels_.add(noProtocol);

    a.name = QStringLiteral("A renamed"); // both of A's saved ones are now out of date
    VPNModel& model = launch({a, b});
    ASSERT_EQ(model.managers().size(), 2);
    EXPECT_EQ(model.managers().value(a.id)->configuration.id, later);
    EXPECT_EQ(model.managers().value(b.id)->configuration.id, forB);
    EXPECT_EQ(model.managers().value(b.id)->status, kTunnelConnected);
    EXPECT_TRUE(VPNModel::isLive(*model.managers().value(b.id)));

    // Nothing is synced until the 3 seconds are over.
    EXPECT_EQ(tunnels_.calls, std::vector<std::string>({"loadAll", "hello"}));
    ASSERT_EQ(timers_.delays(), std::vector<std::chrono::milliseconds>({3000ms}));
    timers_.fire(3s);
    tunnels_.answerAll();
    // Only the later of A's configurations is brought in line, with its own
    // password; B's live tunnel is left alone.
    EXPECT_EQ(tunnels_.savedIds(), std::vector<std::string>({later}));
    EXPECT_EQ(tunnels_.find(later)->configuration.description, "A renamed");
    EXPECT_EQ(dictOf(tunnels_.find(later)->configuration).at("password"), "pw-a");
    EXPECT_EQ(tunnels_.find(early)->configuration.description, "A");
}

TEST_F(TunnelConfigs, AFailedLoadLeavesTheTableEmpty) {
    const Profile a = makeProfile("A");
    tunnels_.add(savedConfiguration(a, "pw"));
    tunnels_.failing["loadAll"] = "no service";
    VPNModel& model = launch({a});
    EXPECT_TRUE(model.managers().isEmpty());
    EXPECT_EQ(model.toast(), ""); // reported to nobody
    timers_.fire(3s);
    tunnels_.answerAll();
    EXPECT_TRUE(tunnels_.saves.empty());
    EXPECT_EQ(model.status(a.id), "disconnected");
}

TEST_F(TunnelConfigs, AModelWithoutTheServiceLoadsNothingAndFailsToSave) {
    store_ = std::make_unique<QSettings>(dir_.path() + QStringLiteral("/store.ini"), QSettings::IniFormat);
    const Profile a = makeProfile("A");
    VPNModel model(*store_, keychain_, kBundle);
    // The failed load empties the table first.
    for (int turn = 0; turn < 10; ++turn)
        QCoreApplication::processEvents();
    EXPECT_TRUE(model.managers().isEmpty());
    std::optional<std::shared_ptr<TunnelConfig>> got;
    model.ensureConfig(a, QStringLiteral("pw"), [&](std::shared_ptr<TunnelConfig> c) { got = c; });
    for (int turn = 0; turn < 100 && !got; ++turn)
        QCoreApplication::processEvents();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, nullptr);
    EXPECT_EQ(model.toast(), "The tunnel service is not available");
    EXPECT_EQ(model.managers().size(), 1);
}

// ---- syncConfigs

TEST_F(TunnelConfigs, SyncSavesOnlyWhatChangedAndNothingTheSecondTime) {
    Profile same = makeProfile("Same");
    Profile renamed = makeProfile("Renamed");
    Profile newMtu = makeProfile("MTU");
    Profile oldPassword = makeProfile("Old key");
    const std::string sameId = tunnels_.add(savedConfiguration(same, "pw-1"));
    const std::string renamedId = tunnels_.add(savedConfiguration(renamed, "pw-2"));
    const std::string mtuId = tunnels_.add(savedConfiguration(newMtu, "pw-3"));
    // An early build kept the password under another key.
    TunnelConfiguration early = savedConfiguration(oldPassword, "");
    early.providerConfiguration->erase("password");
    (*early.providerConfiguration)["пароль"] = "pw-4";
    const std::string earlyId = tunnels_.add(early);
    // A slot of another build moves to this one's.
    Profile otherSlot = makeProfile("Slot");
    TunnelConfiguration foreign = savedConfiguration(otherSlot, "pw-5");
    foreign.providerBundleIdentifier = "io.example.Other.Tunnel";
    const std::string foreignId = tunnels_.add(foreign);

    renamed.name = QStringLiteral("Now named");
    newMtu.mtu = QStringLiteral("1350");
    keychain_.items[same.id] = QStringLiteral("keychain-pw"); // never read by the sync
    VPNModel& model = launch({same, renamed, newMtu, oldPassword, otherSlot});
    timers_.fire(3s);
    tunnels_.answerAll();

    EXPECT_EQ(tunnels_.savedIds(), std::vector<std::string>({renamedId, mtuId, earlyId, foreignId}));
    EXPECT_EQ(tunnels_.find(renamedId)->configuration.description, "Now named");
    EXPECT_EQ(dictOf(tunnels_.find(mtuId)->configuration).at("mtu"), 1350);
    EXPECT_EQ(dictOf(tunnels_.find(mtuId)->configuration).at("password"), "pw-3");
    EXPECT_EQ(dictOf(tunnels_.find(earlyId)->configuration).at("password"), "pw-4");
    EXPECT_FALSE(dictOf(tunnels_.find(earlyId)->configuration).contains("пароль"));
    EXPECT_EQ(tunnels_.find(foreignId)->configuration.providerBundleIdentifier, kSlot.toStdString());
    EXPECT_EQ(dictOf(tunnels_.find(sameId)->configuration).at("password"), "pw-1");

    tunnels_.saves.clear();
    sync();
    EXPECT_TRUE(tunnels_.saves.empty());

    // The auto-reconnect switch is part of every dictionary.
    model.setAutoReconnect(false);
    sync();
    EXPECT_EQ(tunnels_.saves.size(), 5u);
}

TEST_F(TunnelConfigs, SyncLeavesTunnelsThatAreNotDownAndAsksTheirStatusAfresh) {
    const std::vector<std::pair<const char*, int>> states{
        {"invalid", kTunnelInvalid},         {"connecting", kTunnelConnecting},
        {"connected", kTunnelConnected},     {"reasserting", kTunnelReasserting},
        {"disconnecting", kTunnelDisconnecting}};
    for (const auto& [what, status] : states) {
        SCOPED_TRACE(what);
        tunnels_.reset();
        timers_.tasks.clear();
        Profile profile = makeProfile("A");
        const std::string id = tunnels_.add(savedConfiguration(profile, "pw"));
        profile.name = QStringLiteral("changed");
        VPNModel& model = launch({profile});
        // Loaded as disconnected; the tunnel has changed state since.
        EXPECT_EQ(model.managers().value(profile.id)->status, kTunnelDisconnected);
        tunnels_.setStatus(id, status);
        sync();
        EXPECT_EQ(model.managers().value(profile.id)->status, status);
        EXPECT_TRUE(tunnels_.saves.empty());
        EXPECT_EQ(tunnels_.find(id)->configuration.description, "A");
    }
}

TEST_F(TunnelConfigs, SyncGivesAProfileItsNewProxyWithThePasswordFromTheKeychain) {
    const Profile direct = makeProfile("Direct");
    Profile proxied = makeProfile("Proxied");
    // Saved by a build without proxies, then the profile gained one.
    const std::string id = tunnels_.add(savedConfiguration(proxied, QStringLiteral("pw-b")));
    proxied.proxyHost = QStringLiteral("proxy.lan");
    proxied.proxyPort = QStringLiteral("3128");
    proxied.proxyUser = QStringLiteral("bob");
    keychain_.items[proxyAccount(proxied.id)] = QStringLiteral("b-proxy");
    launch({direct, proxied});
    timers_.fire(3s);
    tunnels_.answerAll();
    EXPECT_EQ(tunnels_.savedIds(), std::vector<std::string>({id}));
    const json d = dictOf(tunnels_.find(id)->configuration);
    EXPECT_EQ(d.at("password"), "pw-b");
    EXPECT_EQ(d.at("proxyHost"), "proxy.lan");
    EXPECT_EQ(d.at("proxyPort"), 3128);
    EXPECT_EQ(d.at("proxyUser"), "bob");
    EXPECT_EQ(d.at("proxyPassword"), "b-proxy");
}

TEST_F(TunnelConfigs, SyncPassesOverProfilesWithoutASavedConfiguration) {
    const Profile none = makeProfile("None");
    const Profile unsaved = makeProfile("Unsaved");
    VPNModel& model = launch({none, unsaved});
    tunnels_.failing["save"] = "refused";
    model.ensureConfig(unsaved, QStringLiteral("pw"));
    tunnels_.answerAll();
    tunnels_.failing.clear();
    tunnels_.calls.clear();
    tunnels_.saves.clear();
    sync();
    EXPECT_TRUE(tunnels_.calls.empty());
}

// ---- the required-update gate

TEST_F(TunnelConfigs, TheUpdateGateReachesIdleTunnelsAndALiveOneOnceItIsDown) {
    const Profile idle = makeProfile("Idle");
    const Profile live = makeProfile("Live");
    const std::string idleId = tunnels_.add(savedConfiguration(idle, "pw-i"));
    const std::string liveId = tunnels_.add(savedConfiguration(live, "pw-l"), kTunnelConnected);
    VPNModel& model = launch({idle, live});
    timers_.fire(3s);
    tunnels_.answerAll();
    ASSERT_TRUE(tunnels_.saves.empty());
    const auto required = [&](const std::string& id) {
        return dictOf(tunnels_.find(id)->configuration).value("updateRequired", json()) == json(true);
    };

    // The updater's verdict reaches the configurations through a sync that
    // starts on a later turn.
    model.updater().applyRequired(true);
    EXPECT_TRUE(tunnels_.idle());
    settle();
    EXPECT_EQ(tunnels_.savedIds(), std::vector<std::string>({idleId}));
    EXPECT_TRUE(required(idleId));
    EXPECT_FALSE(required(liveId));

    // Setting it again is no change and starts nothing.
    tunnels_.calls.clear();
    model.updater().applyRequired(true);
    settle();
    EXPECT_TRUE(tunnels_.calls.empty());

    // A profile saved meanwhile carries the flag at once.
    const Profile fresh = makeProfile("Fresh");
    QList<Profile> all = model.profiles();
    all.append(fresh);
    model.setProfiles(all);
    ASSERT_NE(ensure(fresh, QStringLiteral("pw-f")), nullptr);
    const std::string freshId = model.managers().value(fresh.id)->configuration.id;
    EXPECT_TRUE(required(freshId));

    // The live tunnel gets it once a sync finds it down.
    tunnels_.saves.clear();
    sync();
    EXPECT_TRUE(tunnels_.saves.empty());
    tunnels_.setStatus(liveId, kTunnelDisconnected);
    sync();
    EXPECT_EQ(tunnels_.savedIds(), std::vector<std::string>({liveId}));
    EXPECT_TRUE(required(liveId));

    // The requirement ends: every idle configuration loses the key; a
    // tunnel that is up again keeps it for now.
    tunnels_.setStatus(liveId, kTunnelConnecting);
    tunnels_.saves.clear();
    model.updater().applyRequired(false);
    settle();
    EXPECT_EQ(tunnels_.savedIds(), std::vector<std::string>({idleId, freshId}));
    EXPECT_FALSE(required(idleId));
    EXPECT_FALSE(dictOf(tunnels_.find(idleId)->configuration).contains("updateRequired"));
    EXPECT_FALSE(required(freshId));
    EXPECT_TRUE(required(liveId));
    EXPECT_EQ(dictOf(tunnels_.find(idleId)->configuration).at("password"), "pw-i");
}

TEST_F(TunnelConfigs, ASyncSaveFailureIsLeftForTheNextSync) {
    Profile profile = makeProfile("A");
    const std::string id = tunnels_.add(savedConfiguration(profile, "pw"));
    profile.name = QStringLiteral("B");
    VPNModel& model = launch({profile});
    tunnels_.failing["save"] = "disk full";
    timers_.fire(3s);
    tunnels_.answerAll();
    EXPECT_EQ(tunnels_.saves.size(), 1u);
    EXPECT_EQ(model.toast(), "");
    EXPECT_EQ(tunnels_.find(id)->configuration.description, "A");

    // The next sync tries again, and succeeds.
    tunnels_.failing.clear();
    sync();
    EXPECT_EQ(tunnels_.saves.size(), 2u);
    EXPECT_EQ(tunnels_.find(id)->configuration.description, "B");
}
