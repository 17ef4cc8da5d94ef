#include "Tunnel/PacketTunnelProvider.h"

#include "Engine/RouterAdvertisement.h"

#include "CaseName.h"
#include "Hex.h"
#include "TestPKI.h"
#include "TunnelRun.h"
#include "Tunnel/ProviderTestAccess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <ctime>

namespace tavro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::goodConfig;
using test::TunnelRun;

TEST(ProviderStart, WithoutServerFailsAtOnce) {
    for (std::optional<json> dict : {std::optional<json>{}, std::optional<json>(json{{"port", 443}}),
                                     std::optional<json>(json{{"server", 7}})}) {
        TunnelRun run;
        run.start(dict);
        ASSERT_EQ(run.answers.size(), 1u);
        ASSERT_TRUE(run.answers[0]);
        EXPECT_EQ(run.answers[0]->description, "bad configuration");
        const TunnelStatus s = run.status();
        EXPECT_TRUE(s.log.empty());
        EXPECT_EQ(s.state, "disconnected");
        EXPECT_TRUE(run.connections->hosts.empty());
    }
}

TEST(ProviderStart, ValuesOutOfRangeAreABadConfiguration) {
    const std::pair<const char*, json> cases[] = {{"port", 70000}, {"mtu", 4088}, {"mtu", 67}};
    for (const auto& [key, value] : cases) {
        TunnelRun run;
        json c = goodConfig();
        c[key] = value;
        run.start(c);
        ASSERT_EQ(run.answers.size(), 1u) << key;
        ASSERT_TRUE(run.answers[0]);
        EXPECT_EQ(run.answers[0]->description, "bad configuration") << key;
        EXPECT_TRUE(run.connections->hosts.empty()) << key;
        EXPECT_TRUE(run.messages().empty()) << key;
    }
}

TEST(ProviderStart, UpdateRequiredRefusesWithOneLine) {
    TunnelRun run;
    json c = goodConfig();
    c["updateRequired"] = true;
    run.start(c);
    ASSERT_EQ(run.answers.size(), 1u);
    ASSERT_TRUE(run.answers[0]);
    EXPECT_EQ(run.answers[0]->domain, "SSTPTavro");
    EXPECT_EQ(run.answers[0]->code, 426);
    EXPECT_EQ(run.answers[0]->description,
              "SSTP Tavro must be updated before connecting. Open the app and install the update.");
    const TunnelStatus s = run.status();
    EXPECT_EQ(s.profile, "P-1");
    EXPECT_EQ(s.state, "disconnected");
    EXPECT_EQ(run.messages(), std::vector<std::string>{"[!] this version of SSTP Tavro must be updated before "
                                                       "connecting: open the app and install the update"});
    EXPECT_TRUE(run.connections->hosts.empty());
}

TEST(ProviderStart, PinnedCertificateIsNamed) {
    const Bytes ca = test::TestPKI::withSubject({{"CN", "Tavro Pinned CA"}}).der();
    const Bytes anonymous = test::TestPKI::withSubject({}).der();
    const std::pair<Bytes, std::string> cases[] = {{ca, "Tavro Pinned CA"}, {anonymous, "the profile CA"}};
    for (const auto& [cert, name] : cases) {
        TunnelRun run;
        json c = goodConfig();
        c["port"] = 8443;
        c["caCerts"] = {json::binary({1, 2, 3}), json::binary(std::vector<std::uint8_t>(cert))};
        run.start(c);
        const auto m = run.messages();
        ASSERT_GE(m.size(), 2u);
        EXPECT_EQ(m[0], "[+] connecting to vpn.example.org:8443 as CORP\\alice");
        EXPECT_EQ(m[1], "[*] server certificate must be issued by " + name);
        EXPECT_EQ(run.connections->hosts.front(), "vpn.example.org:8443");
    }
}

TEST(ProviderStart, RefusedConnectionRetriesTwiceThenFailsOnce) {
    TunnelRun run;
    run.start(goodConfig());
    EXPECT_EQ(run.status().state, "connecting");
    run.queue->advance(3s);  // first retry after 3 s
    run.queue->advance(6s);  // second after 6 s
    EXPECT_EQ(run.connections->hosts.size(), 3u);
    EXPECT_TRUE(run.answers.empty()) << "the answer waits 2 s after the final failure";
    run.queue->advance(2s);
    ASSERT_EQ(run.answers.size(), 1u);
    ASSERT_TRUE(run.answers[0]);
    EXPECT_EQ(run.answers[0]->description, "Connection refused");

    const std::vector<std::string> expected = {
        "[+] connecting to vpn.example.org:443 as CORP\\alice",
        "[!] connect failed (Connection refused); retrying",
        "[!] reconnecting (attempt 1)\u2026",
        "[!] connect failed (Connection refused); retrying",
        "[!] next attempt in 6s",
        "[!] reconnecting (attempt 2)\u2026",
        "[x] Connection refused",
    };
    EXPECT_EQ(run.messages(), expected);
    TunnelStatus s = run.status();
    EXPECT_EQ(s.state, "error");
    EXPECT_EQ(s.error, "Connection refused");

    // A second failure changes nothing: no second line, no second answer.
    run.queue->post([&] { ProviderTestAccess::finalFail(*run.provider, SSTPError::closed()); });
    run.queue->advance(10s);
    EXPECT_EQ(run.answers.size(), 1u);
    EXPECT_EQ(run.messages(), expected);
    EXPECT_TRUE(run.cancelled.empty()) << "a run never up is answered, not cancelled";
    EXPECT_EQ(run.connections->hosts.size(), 3u);
}

TEST(ProviderStart, HoldTimeSpacesAttempts) {
    TunnelRun run;
    json c = goodConfig();
    c.erase("holdtime"); // 35 s
    run.start(c);
    EXPECT_EQ(run.messages().back(), "[!] next attempt in 35s");
    run.queue->advance(34s);
    EXPECT_EQ(run.connections->hosts.size(), 1u);
    run.queue->advance(1s);
    EXPECT_EQ(run.connections->hosts.size(), 2u);
}

TEST(ProviderStop, WhileARetryIsPendingTheStopLineIsLast) {
    TunnelRun run;
    json c = goodConfig();
    c.erase("holdtime");
    run.start(c);
    bool stopped = false;
    run.provider->stopTunnel(1, [&] { stopped = true; });
    run.queue->runReady();
    EXPECT_TRUE(stopped);
    run.queue->advance(120s);
    EXPECT_EQ(run.connections->hosts.size(), 1u) << "the pending retry must do nothing";
    EXPECT_EQ(run.messages().back(), "[*] disconnecting (stop reason 1)");
    EXPECT_EQ(run.status().state, "disconnected");
    EXPECT_TRUE(run.answers.empty());
    EXPECT_GE(run.pathMonitor->cancels, 1);
}

TEST(ProviderLog, BoundedAndStampedInLocalTime) {
    TunnelRun run;
    std::tm local{};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 11;
    local.tm_mday = 16;
    local.tm_hour = 9;
    local.tm_min = 5;
    local.tm_sec = 3;
    local.tm_isdst = -1;
    run.queue->setWallClock(std::chrono::system_clock::from_time_t(std::mktime(&local)));
    run.queue->post([&] {
        for (int i = 1; i <= 1000; ++i)
            ProviderTestAccess::log(*run.provider, "[*] line " + std::to_string(i));
    });
    run.queue->runReady();
    const auto log = run.status().log;
    ASSERT_EQ(log.size(), 500u);
    EXPECT_EQ(log.front(), "09:05:03 [*] line 501");
    EXPECT_EQ(log.back(), "09:05:03 [*] line 1000");
    EXPECT_EQ(run.systemLog->lines.size(), 1000u);
    EXPECT_EQ(run.systemLog->lines.front(), "[*] line 1") << "the system log gets the message without the stamp";
}

TEST(ProviderState, LastErrorIsNeverCleared) {
    TunnelRun run;
    run.queue->post([&] {
        ProviderTestAccess::setState(*run.provider, "error", "connection closed");
        ProviderTestAccess::setState(*run.provider, "connected", "");
    });
    run.queue->runReady();
    const TunnelStatus s = run.status();
    EXPECT_EQ(s.state, "connected");
    EXPECT_EQ(s.error, "connection closed");
    EXPECT_EQ(run.states, (std::vector<std::string>{"error", "connected"}));
}

TEST(ProviderSampler, MeasuresOnlyConnectedSecondsAndKeepsForty) {
    TunnelRun run;
    auto onQueue = [&](auto fn) {
        run.queue->post(fn);
        run.queue->runReady();
    };
    onQueue([&] {
        ProviderTestAccess::setState(*run.provider, "connected", "");
        ProviderTestAccess::startSampler(*run.provider);
    });
    EXPECT_TRUE(run.status().histDown->empty()) << "no sample before the first tick";
    onQueue([&] { ProviderTestAccess::addTraffic(*run.provider, 5000, 100); });
    run.queue->advance(1s);
    onQueue([&] {
        ProviderTestAccess::setState(*run.provider, "connecting", "");
        ProviderTestAccess::addTraffic(*run.provider, 3000, 3000);
    });
    run.queue->advance(1s);
    onQueue([&] {
        ProviderTestAccess::setState(*run.provider, "connected", "");
        ProviderTestAccess::addTraffic(*run.provider, 700, 0);
    });
    run.queue->advance(1s);
    TunnelStatus s = run.status();
    EXPECT_EQ(*s.histDown, (std::vector<double>{5000, 0, 700}));
    EXPECT_EQ(*s.histUp, (std::vector<double>{100, 0, 0}));

    run.queue->advance(38s); // 41 ticks in all
    s = run.status();
    ASSERT_EQ(s.histDown->size(), 40u);
    EXPECT_EQ(s.histDown->front(), 0) << "the first sample is gone";
    EXPECT_EQ((*s.histDown)[1], 700);
}

struct MessageCase {
    std::string name;
    Bytes message;
    bool brief;
    friend void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }
};

class StatusMessage : public testing::TestWithParam<MessageCase> {};

TEST_P(StatusMessage, BriefOnlyOnExactWord) {
    TunnelRun run;
    run.start(goodConfig());
    const TunnelStatus s = run.status(GetParam().message);
    EXPECT_EQ(s.log.empty(), GetParam().brief);
    EXPECT_EQ(s.state, "connecting");
    EXPECT_EQ(s.profile, "P-1");
    EXPECT_EQ(s.ifname, "") << "no tunnel device before the first tunnel-up";
    EXPECT_TRUE(s.histDown && s.histUp);
}

INSTANTIATE_TEST_SUITE_P(Forms, StatusMessage,
                         testing::Values(MessageCase{"Brief", test::bytesOf("brief"), true},
                                         MessageCase{"Status", test::bytesOf("status"), false},
                                         MessageCase{"CapitalBrief", test::bytesOf("Brief"), false},
                                         MessageCase{"LeadingSpace", test::bytesOf(" brief"), false},
                                         MessageCase{"TrailingLineFeed", test::bytesOf("brief\n"), false},
                                         MessageCase{"Empty", {}, false},
                                         MessageCase{"InvalidUTF8", {0x62, 0xFF, 0x72}, false}),
                         test::CaseName{});

TEST(StatusMessage, BeforeAnyStart) {
    TunnelRun run;
    const TunnelStatus s = run.status();
    EXPECT_EQ(s.state, "disconnected");
    EXPECT_EQ(s.ip, "");
    EXPECT_TRUE(s.dns.empty());
    EXPECT_EQ(s.since, 0);
    EXPECT_EQ(s.histDown, std::vector<double>{});
    EXPECT_EQ(s.histUp, std::vector<double>{});
}

TEST(StatusMessage, ClearLog) {
    TunnelRun run;
    run.start(goodConfig());
    ASSERT_FALSE(run.status().log.empty());

    // With a reply: emptied first, then the full record.
    TunnelStatus s = run.status(test::bytesOf("clearlog"));
    EXPECT_TRUE(s.log.empty());
    EXPECT_EQ(s.state, "connecting");

    run.queue->advance(3s); // the retry logs again
    ASSERT_FALSE(run.status().log.empty());
    run.provider->handleAppMessage(test::bytesOf("clearlog"), nullptr);
    run.queue->runReady();
    EXPECT_TRUE(run.status().log.empty());
}

// Everything a user or another program can read about a run.
std::string everythingVisible(TunnelRun& run) {
    std::string all = encodeStatus(run.status());
    for (const auto& a : run.answers)
        if (a)
            all += a->description;
    for (const auto& e : run.cancelled)
        all += e.description;
    for (const auto& l : run.systemLog->lines)
        all += l;
    return all;
}

TEST(ProviderSecrets, PasswordNeverShows) {
    const std::string password = "Zq7-unique-Secret-C0FFEE";
    json c = goodConfig();
    c["password"] = password;

    TunnelRun refused;
    refused.start(c);
    refused.queue->advance(30s);
    ASSERT_EQ(refused.answers.size(), 1u);

    TunnelRun up;
    up.connections->peerOptions = test::peerWithPassword(password);
    up.start(c);
    up.queue->advance(1s);
    ASSERT_EQ(up.answers.size(), 1u);
    EXPECT_FALSE(up.answers[0]) << up.answers[0]->description;
    EXPECT_TRUE(up.connections->peers.front()->loginChecked());

    TunnelRun refusedLogin;
    refusedLogin.connections->peerOptions = test::peerWithPassword("other");
    refusedLogin.start(c);
    refusedLogin.queue->advance(5s);
    ASSERT_EQ(refusedLogin.answers.size(), 1u);
    EXPECT_EQ(refusedLogin.answers[0]->description, "authentication failed: E=691 R=0 V=3");

    for (TunnelRun* run : {&refused, &up, &refusedLogin}) {
        const std::string all = everythingVisible(*run);
        EXPECT_EQ(all.find(password), std::string::npos);
        EXPECT_EQ(all.find("Zq7"), std::string::npos);
    }
}

TEST(ProviderStart, ReachesTunnelUpThroughAScriptedServer) {
    TunnelRun run;
    run.connections->peerOptions = test::peerWithPassword("secret");
    run.start(goodConfig());
    run.queue->advance(1s);
    ASSERT_EQ(run.answers.size(), 1u);
    EXPECT_FALSE(run.answers[0]);
    const TunnelStatus s = run.status();
    EXPECT_EQ(s.state, "connected");
    EXPECT_EQ(s.ip, "10.0.0.5");
    EXPECT_EQ(s.dns, std::vector<std::string>{"10.0.0.1"});
    EXPECT_EQ(s.ifname, "tavro0");
    EXPECT_GT(s.since, 0);
    const auto m = run.messages();
    EXPECT_EQ(m.back(), "[+] routes: 0.0.0.0/0");
    EXPECT_EQ(m[m.size() - 2], "[+] tunnel up: ip=10.0.0.5 dns=10.0.0.1");
    ASSERT_EQ(run.settings->applied.size(), 1u);
    EXPECT_TRUE(run.connections->peers.front()->callConnectedSeen());

    bool stopped = false;
    run.provider->stopTunnel(1, [&] { stopped = true; });
    run.queue->runReady();
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(run.connections->peers.front()->disconnectSeen());
    EXPECT_TRUE(run.connections->connections.front()->cancelled());
    EXPECT_GE(run.settings->resets, 1);
}

// IPv6 from a server that carries it: IPV6CP once IPCP is open, a Router
// Solicitation, and the advertisement's address, routes and DNS on the
// device; the DNS server goes when its lifetime runs out.
using IPv6Peer = test::SSTPPeer::Options::IPv6;

// startIPv6Run starts `run` on a device that takes IPv6, against a server
// whose IPV6CP behaves as `mode`.
void startIPv6Run(TunnelRun& run, IPv6Peer mode, json config = goodConfig()) {
    run.settings->ipv6 = true;
    auto peer = test::peerWithPassword("secret");
    peer.ipv6 = mode;
    run.connections->peerOptions = peer;
    run.start(std::move(config));
}

TEST(ProviderIPv6, CarriedAfterTunnelUpWithTheAdvertisedAddressAndDNS) {
    TunnelRun run;
    startIPv6Run(run, IPv6Peer::carry);
    run.queue->advance(1s);
    ASSERT_EQ(run.answers.size(), 1u);
    EXPECT_FALSE(run.answers[0]);
    EXPECT_EQ(run.connections->peers.front()->solicitations(), 1);
    ASSERT_GE(run.settings->applied.size(), 2u);
    EXPECT_TRUE(run.settings->applied.front().blockIPv6) << "IPv4 comes up first, IPv6 blocked until carried";

    const NetworkSettings& last = run.settings->applied.back();
    ASSERT_TRUE(last.ipv6);
    ASSERT_EQ(last.ipv6->addresses.size(), 2u);
    // The text depends on the random identifier's zero groups: compare bytes.
    auto bytesOf6 = [](const std::string& prefixed) {
        std::array<std::uint8_t, 16> a{};
        EXPECT_TRUE(prefixed.ends_with("/64")) << prefixed;
        EXPECT_EQ(::inet_pton(AF_INET6, prefixed.substr(0, prefixed.find('/')).c_str(), a.data()), 1) << prefixed;
        return a;
    };
    const auto linkLocal = bytesOf6(last.ipv6->addresses[0]);
    const auto slaac = bytesOf6(last.ipv6->addresses[1]);
    EXPECT_TRUE(std::equal(linkLocal.begin(), linkLocal.begin() + 8, linkLocalAddress({}).begin()));
    const std::uint8_t prefix[8] = {0x20, 0x01, 0x0D, 0xB8, 0x00, 0x01, 0x00, 0x00};
    EXPECT_TRUE(std::equal(slaac.begin(), slaac.begin() + 8, std::begin(prefix)));
    EXPECT_TRUE(std::equal(linkLocal.begin() + 8, linkLocal.end(), slaac.begin() + 8)) << "one interface identifier";
    EXPECT_EQ(last.ipv6->includedRoutes, std::vector<std::string>{"::/0"});
    EXPECT_FALSE(last.blockIPv6);
    ASSERT_TRUE(last.dns);
    EXPECT_EQ(last.dns->servers, (std::vector<std::string>{"10.0.0.1", test::SSTPPeer::ipv6DNS}));

    const TunnelStatus s = run.status();
    const std::string global = last.ipv6->addresses[1].substr(0, last.ipv6->addresses[1].size() - 3);
    EXPECT_EQ(s.ipv6Address, global);
    EXPECT_EQ(s.dns, (std::vector<std::string>{"10.0.0.1", test::SSTPPeer::ipv6DNS}));
    const auto m = run.messages();
    EXPECT_NE(std::ranges::find(m, "[+] IPv6 up on tavro0: " + global), m.end());

    const std::size_t applies = run.settings->applied.size();
    run.queue->advance(600s);
    EXPECT_GT(run.settings->applied.size(), applies);
    EXPECT_EQ(run.status().since, s.since) << "a re-apply is no new tunnel-up";
    ASSERT_TRUE(run.settings->applied.back().dns);
    EXPECT_EQ(run.settings->applied.back().dns->servers, std::vector<std::string>{"10.0.0.1"});
    EXPECT_EQ(run.settings->applied.back().ipv6->addresses.size(), 2u) << "the address lives for 3600 s";
    EXPECT_EQ(run.connections->peers.front()->solicitations(), 1) << "no solicitation once advertised";
}

// A device MTU under IPv6's 1280 bytes: IPV6CP is not even asked for.
TEST(ProviderIPv6, NotBelowTheMinimumMTU) {
    TunnelRun run;
    json config = goodConfig();
    config["mtu"] = 1279;
    startIPv6Run(run, IPv6Peer::carry, config);
    run.queue->advance(10s);
    ASSERT_EQ(run.answers.size(), 1u);
    EXPECT_FALSE(run.answers[0]);
    EXPECT_EQ(run.connections->peers.front()->ipv6cpRequests(), 0);
    const auto m = run.messages();
    EXPECT_EQ(std::ranges::count(m, "[*] the MTU is below IPv6's 1280 bytes: IPv6 is not carried"), 1);
    EXPECT_TRUE(run.settings->applied.back().blockIPv6);
}

// A server that drops IPV6CP, or rejects it: tunnel-up does not wait; the
// request goes out ten times, three seconds apart, then IPv4 alone, IPv6
// blocked on the full tunnel; a split tunnel's IPv6 entry is then named.
TEST(ProviderIPv6, WithoutItTheTunnelRunsIPv4Only) {
    for (const auto mode : {IPv6Peer::silent, IPv6Peer::reject}) {
        const bool silent = mode == IPv6Peer::silent;
        TunnelRun run;
        json config = goodConfig();
        config["routes"] = {"10.0.0.0/8", "2001:db8:5::/48", "10.0.0.0/33"};
        startIPv6Run(run, mode, config);
        run.queue->advance(1s);
        ASSERT_EQ(run.answers.size(), 1u);
        EXPECT_FALSE(run.answers[0]);
        run.queue->advance(40s);
        EXPECT_EQ(run.connections->peers.front()->ipv6cpRequests(), silent ? 10 : 1);
        const auto m = run.messages();
        EXPECT_NE(std::ranges::find(m, silent ? "[*] the server did not answer IPV6CP: IPv4 only"
                                              : "[*] the server does not offer IPv6"),
                  m.end());
        EXPECT_NE(std::ranges::find(m, "[!] route \"2001:db8:5::/48\" skipped: the server does not carry IPv6"),
                  m.end());
        EXPECT_EQ(std::ranges::count(m, "[!] route \"10.0.0.0/33\" skipped: mask 127.255.255.255 is not a prefix"), 1)
            << "named again by the re-apply";
        EXPECT_EQ(run.status().ipv6Address, "");
        EXPECT_FALSE(run.settings->applied.back().ipv6);
        EXPECT_EQ(run.connections->peers.front()->solicitations(), 0);
    }
}

// The stop ends the call the way the standards lay it out; each row is how
// the server takes it, and when the stop completes on virtual time.
struct StopCase {
    std::string name;
    std::function<void(test::SSTPPeer&, test::FakeConnection&)> server; // right after the stop is asked for
    std::vector<std::pair<int, std::vector<std::string>>> sentBy; // ms after the stop: all packets sent since it
    int completesAt;                                                // ms after the stop
    friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
};

const std::string terminateRequest = "10 00 00 0c ff 03 c0 21 05 01 00 04";
const std::string callDisconnect = "10 01 00 14 00 06 00 01 00 02 00 0c 00 00 00 00 00 00 00 00";
const std::string abortAnswer = "10 01 00 14 00 05 00 01 00 02 00 0c 00 00 00 00 00 00 00 00";

class ProviderStopping : public testing::TestWithParam<StopCase> {};

TEST_P(ProviderStopping, EndsTheCallInOrder) {
    TunnelRun run;
    run.connections->peerOptions = test::peerWithPassword("secret");
    run.start(goodConfig());
    run.queue->advance(1s);
    ASSERT_EQ(run.status().state, "connected");
    auto& connection = *run.connections->connections.front();
    const std::size_t before = connection.sent.size();

    bool stopped = false;
    run.provider->stopTunnel(1, [&] { stopped = true; });
    GetParam().server(*run.connections->peers.front(), connection);
    run.queue->runReady();
    // The user sees the stop at once; the call's ending follows.
    EXPECT_EQ(run.status().state, "disconnected");
    EXPECT_EQ(run.messages().back(), "[*] disconnecting (stop reason 1)");
    EXPECT_GE(run.settings->resets, 1);

    int now = 0;
    auto sentSince = [&] {
        std::vector<std::string> out;
        for (std::size_t i = before; i < connection.sent.size(); ++i)
            out.push_back(test::toHex(connection.sent[i]));
        return out;
    };
    for (const auto& [ms, sent] : GetParam().sentBy) {
        run.queue->advance(std::chrono::milliseconds(ms - now));
        now = ms;
        EXPECT_EQ(sentSince(), sent) << ms << " ms";
        EXPECT_EQ(stopped, ms >= GetParam().completesAt) << ms << " ms";
        EXPECT_EQ(connection.cancelled(), ms >= GetParam().completesAt) << ms << " ms";
    }
    EXPECT_EQ(run.messages().back(), "[*] disconnecting (stop reason 1)");
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ProviderStopping,
    testing::Values(
        // Each answer comes at once, and so does the end.
        StopCase{"Prompt", [](test::SSTPPeer&, test::FakeConnection&) {},
                 {{0, {terminateRequest, callDisconnect}}}, 0},
        // Two Terminate-Requests a restart time apart, the Call Disconnect a
        // restart time after the second, and a second for its Ack.
        StopCase{"Silent", [](test::SSTPPeer& peer, test::FakeConnection&) { peer.goSilent(); },
                 {{0, {terminateRequest}},
                  {499, {terminateRequest}},
                  {500, {terminateRequest, terminateRequest}},
                  {999, {terminateRequest, terminateRequest}},
                  {1000, {terminateRequest, terminateRequest, callDisconnect}},
                  {1999, {terminateRequest, terminateRequest, callDisconnect}},
                  {2000, {terminateRequest, terminateRequest, callDisconnect}}},
                 2000},
        // A server that closes the connection leaves nothing to wait for.
        StopCase{"ClosesTheConnection",
                 [](test::SSTPPeer& peer, test::FakeConnection& c) {
                     peer.goSilent();
                     c.serverCloses();
                 },
                 {{0, {terminateRequest}}}, 0},
        // The server's own Call Disconnect crossing the stop is acknowledged
        // and ends the call.
        StopCase{"DisconnectsToo",
                 [](test::SSTPPeer& peer, test::FakeConnection& c) {
                     peer.goSilent();
                     c.serverSends(test::SSTPPeer::callDisconnect());
                 },
                 {{0, {terminateRequest, "10 01 00 08 00 07 00 00"}}}, 0},
        // The server's Call Abort crossing the stop gets this end's own,
        // and the connection stays the abort's timer for it.
        StopCase{"AbortsInstead",
                 [](test::SSTPPeer& peer, test::FakeConnection& c) {
                     peer.goSilent();
                     c.serverSends(test::SSTPPeer::callAbort());
                 },
                 {{0, {terminateRequest, abortAnswer}}, {999, {terminateRequest, abortAnswer}},
                  {1000, {terminateRequest, abortAnswer}}},
                 1000}),
    test::CaseName{});

} // namespace
} // namespace tavro

namespace tavro {
namespace {

TEST(ProviderConnection, CallbacksOfAReplacedConnectionChangeNothing) {
    TunnelRun run;
    run.connections->peerOptions = test::peerWithPassword("secret");
    run.connections->misbehaving = true;
    run.start(goodConfig());
    run.queue->advance(1s);
    ASSERT_EQ(run.answers.size(), 1u);

    // Network lost and back: the provider replaces the connection while a
    // read is still pending on it.
    run.pathMonitor->handler(false);
    run.pathMonitor->handler(true);
    run.queue->advance(3s);
    ASSERT_EQ(run.connections->connections.size(), 2u);
    ASSERT_EQ(run.status().state, "connected");
    const auto before = run.messages();

    const auto& old = run.connections->connections.front();
    ASSERT_TRUE(old->cancelled());
    old->lateBytes(test::SSTPPeer::callAbort());
    old->lateState(Connection::State::failed, TunnelError{"POSIX", ECONNRESET, "Connection reset by peer"});
    run.queue->advance(10s);

    EXPECT_EQ(run.messages(), before);
    EXPECT_EQ(run.status().state, "connected");
    EXPECT_EQ(run.connections->connections.size(), 2u);
    EXPECT_EQ(run.answers.size(), 1u);
}

} // namespace
} // namespace tavro

namespace tavro {
namespace {

using test::TunnelRun;

nlohmann::json blockingConfig(bool allowLocal = false) {
    auto c = test::goodConfig();
    c["blockOutside"] = true;
    if (allowLocal)
        c["allowLocalNetworks"] = true;
    return c;
}

TEST(ProviderBlockOutside, ClosedFromTheStartThroughReconnectsUntilStop) {
    TunnelRun run;
    run.connections->peerOptions = test::peerWithPassword("secret");
    run.start(blockingConfig());
    using Endpoints = std::vector<LinkEndpoint>;
    ASSERT_GE(run.outsideBlock->engaged.size(), 1u);
    EXPECT_EQ(run.outsideBlock->engaged[0], Endpoints{}) << "nothing let out before the lookup";
    run.queue->advance(1s);
    ASSERT_EQ(run.status().state, "connected");
    EXPECT_EQ(run.outsideBlock->engaged.back(), (Endpoints{{"192.0.2.44", 443}}));
    const std::size_t engages = run.outsideBlock->engaged.size();

    // The same address again replaces nothing; a new lookup's answer
    // replaces what is let out. The block stays on in between.
    run.pathMonitor->handler(false);
    run.pathMonitor->handler(true);
    run.queue->advance(3s);
    ASSERT_EQ(run.status().state, "connected");
    EXPECT_EQ(run.outsideBlock->engaged.size(), engages);
    // A reconnect whose lookup the block keeps in reaches the same address.
    EXPECT_TRUE(run.connections->connections.front()->policy().fallbackEndpoints.empty());
    EXPECT_EQ(run.connections->connections.back()->policy().fallbackEndpoints, (Endpoints{{"192.0.2.44", 443}}));
    run.connections->resolvesTo = {"192.0.2.45", "2001:db8::5"};
    run.pathMonitor->handler(false);
    run.pathMonitor->handler(true);
    run.queue->advance(3s);
    ASSERT_EQ(run.status().state, "connected");
    EXPECT_EQ(run.outsideBlock->engaged.back(), (Endpoints{{"192.0.2.45", 443}, {"2001:db8::5", 443}}));
    EXPECT_EQ(run.outsideBlock->releases, 0);
    EXPECT_FALSE(run.outsideBlock->allowLocalNetworks);
    const auto m = run.messages();
    EXPECT_NE(std::find(m.begin(), m.end(), "[*] outside the tunnel only 192.0.2.45:443, [2001:db8::5]:443 is let out"),
              m.end());

    run.stop(1);
    EXPECT_EQ(run.outsideBlock->releases, 1);
}

TEST(ProviderBlockOutside, OffByDefaultYetItsServerPassesAnotherRunsBlock) {
    TunnelRun run;
    run.connections->peerOptions = test::peerWithPassword("secret");
    run.start(test::goodConfig());
    run.queue->advance(1s);
    ASSERT_EQ(run.status().state, "connected");
    EXPECT_TRUE(run.outsideBlock->engaged.empty());
    EXPECT_EQ(run.outsideBlock->passed, (std::vector<std::vector<LinkEndpoint>>{{{"192.0.2.44", 443}}}));
    run.stop(1);
    EXPECT_EQ(run.outsideBlock->releases, 1);
}

TEST(ProviderBlockOutside, FinalFailureReleasesWithTheSettings) {
    TunnelRun run; // every connection refused
    run.start(blockingConfig(true));
    EXPECT_TRUE(run.outsideBlock->allowLocalNetworks);
    run.queue->advance(9s);
    ASSERT_EQ(run.status().state, "error");
    EXPECT_EQ(run.outsideBlock->releases, 0) << "closed while the failure is shown";
    run.queue->advance(2s);
    ASSERT_EQ(run.answers.size(), 1u);
    EXPECT_EQ(run.outsideBlock->releases, 1);
}

TEST(ProviderBlockOutside, ABlockThatCannotBeHadFailsTheStart) {
    TunnelRun run;
    run.connections->peerOptions = test::peerWithPassword("secret");
    run.outsideBlock->refusal = "Operation not permitted";
    run.start(blockingConfig());
    run.queue->advance(3s);
    ASSERT_EQ(run.answers.size(), 1u);
    ASSERT_TRUE(run.answers[0]);
    EXPECT_EQ(run.answers[0]->description, "cannot block traffic outside the tunnel: Operation not permitted");
    EXPECT_TRUE(run.connections->hosts.empty()) << "never a connection without the block";
}

} // namespace
} // namespace tavro
