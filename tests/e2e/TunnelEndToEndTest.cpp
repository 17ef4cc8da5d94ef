// A real tunnel end to end: SSTPTavroTunnel in a client network namespace,
// driven with sstp-tavro and the control socket, against SoftEther VPN
// Server in a namespace of its own, reached through a veth pair that is the
// client's default route. Traffic goes to SecureNAT's virtual host
// (192.168.30.1) through the tunnel; the kernel's view is read back with
// `ip -j`. Root only; one server for the whole binary.

#include "EndToEnd.h"
#include "LogText.h"
#include "ServiceProcess.h"
#include "TinyProxy.h"

#include "Shared/AppGroup.h"
#include "platform/control/ControlClient.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavro {
namespace {

using e2e::ClientNetwork;
using e2e::ProcessRun;
using e2e::TestServer;
using e2e::SharedServer;
using test::ServiceProcess;
using test::TempDir;
using test::waitFor;
using namespace std::chrono_literals;

// Status numbers of the control socket.
constexpr int disconnected = 1, connected = 3, reasserting = 4;

constexpr const char* virtualHost = "192.168.30.1"; // SecureNAT's own address and DNS server
constexpr const char* tunnelName = "E2E";

using test::contains;
using test::countLines;
using test::indexOf;
using test::lines;

[[maybe_unused]] testing::Environment* const serverEnvironment =
    testing::AddGlobalTestEnvironment(new SharedServer);

class TunnelEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: runs an SSTP server, the tunnel service, TUN devices and routes in "
                            "network namespaces of its own";
        ASSERT_TRUE(SharedServer::server && SharedServer::failure.empty()) << SharedServer::failure;
        server_ = SharedServer::server.get();
        try {
            network_ = std::make_unique<ClientNetwork>(server_->netns());
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        ServiceProcess::Options o;
        o.netns = network_->netns();
        o.extraArgs = {"--dns-backend", "none"};
        service_ = std::make_unique<ServiceProcess>(temp_.path(), o);
        ASSERT_TRUE(service_->start()) << service_->stderrText();
        ASSERT_TRUE(control_.connect(service_->socket().string()));
    }

    void TearDown() override {
        control_.disconnect();
        if (service_ && service_->running()) {
            EXPECT_EQ(service_->terminate(), 0) << serviceLog();
        }
        if (network_) {
            // Nothing of a tunnel outlives the service.
            EXPECT_EQ(network_->routesOfOurs(), std::vector<std::string>{});
            EXPECT_EQ(network_->tunnelDevices(), std::vector<std::string>{});
        }
        if (service_ && server_) {
            EXPECT_FALSE(contains(service_->stderrText(), server_->password())) << "the service's log holds the password";
        }
        network_.reset();
    }

    std::string serviceLog() const { return server_ ? e2e::redacted(service_->stderrText(), server_->password()) : ""; }

    // cli runs sstp-tavro on the service's socket.
    ProcessRun cli(std::vector<std::string> args, const std::string& input = "", std::chrono::milliseconds limit = 60s) {
        args.insert(args.begin(), {TAVRO_CLI_EXECUTABLE, "--socket", service_->socket().string()});
        ProcessRun r = e2e::runProcess(args, {}, input, limit);
        EXPECT_FALSE(contains(r.all(), server_->password())) << "sstp-tavro printed the password";
        r.out = e2e::redacted(std::move(r.out), server_->password());
        r.err = e2e::redacted(std::move(r.err), server_->password());
        return r;
    }

    // addTunnel saves the test's tunnel with sstp-tavro: the server by
    // address, its certificate checked against the test CA, no hold time
    // so that reconnects follow the backoff alone.
    void addTunnel(const std::vector<std::string>& extra = {}, std::optional<std::string> password = std::nullopt) {
        std::vector<std::string> args = {"add", tunnelName, "--server", TestServer::address, "--user", server_->user(),
                                         "--ca", server_->caFile(), "--hold-time", "0", "--password-stdin"};
        args.insert(args.end(), extra.begin(), extra.end());
        const ProcessRun added = cli(args, password.value_or(server_->password()) + "\n");
        ASSERT_EQ(added.exitCode, 0) << added.all();
        auto all = control_.loadAll();
        ASSERT_TRUE(all) << all.error();
        for (const auto& saved : *all)
            if (saved.configuration.description == tunnelName)
                id_ = saved.configuration.id;
        ASSERT_FALSE(id_.empty());
    }

    // up runs `sstp-tavro up` and expects it to end connected.
    void up() {
        const ProcessRun run = cli({"up", tunnelName});
        ASSERT_EQ(run.exitCode, 0) << run.all() << "\nservice:\n" << serviceLog();
        EXPECT_TRUE(contains(run.out, "connected, address 192.168.30.")) << run.out;
    }

    std::optional<TunnelStatus> record() {
        auto reply = control_.message(id_, Bytes{'s', 't', 'a', 't', 'u', 's'}, true);
        if (!reply || !*reply)
            return std::nullopt;
        return decodeStatus(std::string((*reply)->begin(), (*reply)->end()));
    }

    std::vector<std::string> log() {
        auto r = record();
        return r ? r->log : std::vector<std::string>{};
    }

    int statusNumber() {
        auto s = control_.status(id_);
        return s ? s->status : -1;
    }

    bool waitForStatus(int status, std::chrono::milliseconds limit = 30s) {
        return waitFor([&] { return statusNumber() == status; }, limit);
    }

    // waitForLines waits until at least `count` log lines hold `part`.
    bool waitForLines(const std::string& part, int count, std::chrono::milliseconds limit) {
        return waitFor([&] { return countLines(log(), part) >= count; }, limit);
    }

    // expectFullTunnel: the kernel holds exactly what a full tunnel with
    // record `r` needs: the assigned /32 on the one device, the two halves
    // of the address space through it, the server kept on the veth, and
    // IPv6, which the server does not carry, unreachable in both halves.
    void expectFullTunnel(const TunnelStatus& r) {
        ASSERT_EQ(network_->tunnelDevices(), std::vector<std::string>{r.ifname});
        EXPECT_EQ(network_->addressesOf(r.ifname), std::vector<std::string>{r.ip + "/32"});
        const std::vector<std::string> routes = {"0.0.0.0/1 dev " + r.ifname, "128.0.0.0/1 dev " + r.ifname,
                                                 std::string(TestServer::address) + " via 192.0.2.1 dev veth0",
                                                 "unreachable 8000::/1", "unreachable ::/1"};
        EXPECT_EQ(network_->routesOfOurs(), routes);
        EXPECT_EQ(network_->deviceFor(TestServer::address), "veth0");
        EXPECT_EQ(network_->deviceFor(virtualHost), r.ifname);
    }

    // expectPing: an echo to the virtual host comes back through the tunnel.
    void expectPing() {
        std::string why;
        EXPECT_TRUE(e2e::ping(network_->netns(), virtualHost, why)) << why << "\nlog:" << lines(log());
    }

    TempDir temp_;
    TestServer* server_ = nullptr;
    std::unique_ptr<ClientNetwork> network_;
    std::unique_ptr<ServiceProcess> service_;
    ControlClient control_{10s};
    std::string id_;
};

TEST_F(TunnelEndToEnd, FullTunnelCarriesTrafficAndDownRemovesEverything) {
    ASSERT_NO_FATAL_FAILURE(addTunnel());
    const ProcessRun run = cli({"up", tunnelName});
    ASSERT_EQ(run.exitCode, 0) << run.all() << "\nservice:\n" << serviceLog();
    for (const char* line : {"[+] connecting to 198.51.100.7:443 as demo",
                             "[*] server certificate must be issued by SSTP Tavro Test CA",
                             "[+] TLS established, cert sha256 ", "[+] SSTP HTTP handshake OK", "[+] authentication OK",
                             "[+] routes: 0.0.0.0/0"})
        EXPECT_TRUE(contains(run.out, line)) << "missing \"" << line << "\" in\n" << run.out;
    ASSERT_TRUE(waitForStatus(connected)) << statusNumber();

    // The record as `status --json` prints it.
    const ProcessRun status = cli({"status", tunnelName, "--json"});
    ASSERT_EQ(status.exitCode, 0) << status.all();
    const std::optional<TunnelStatus> shown = decodeStatus(status.out);
    ASSERT_TRUE(shown) << status.out;
    EXPECT_EQ(shown->state, "connected");
    EXPECT_EQ(shown->ip.rfind("192.168.30.", 0), 0u) << shown->ip;
    EXPECT_EQ(shown->dns, std::vector<std::string>{virtualHost});
    EXPECT_TRUE(shown->error.empty()) << shown->error;
    EXPECT_TRUE(contains(run.out, "connected, address " + shown->ip)) << run.out;

    ASSERT_NO_FATAL_FAILURE(expectFullTunnel(*shown));
    EXPECT_EQ(network_->deviceFor("203.0.113.9"), shown->ifname);

    // A ping goes through the tunnel: both counters and both rate
    // histories move.
    const std::optional<TunnelStatus> before = record();
    ASSERT_TRUE(before);
    expectPing();
    const std::optional<TunnelStatus> after = record();
    ASSERT_TRUE(after);
    constexpr double echoSize = 20 + 8 + 26; // IPv4 header, ICMP header, payload
    EXPECT_GE(after->bytesOut - before->bytesOut, echoSize);
    EXPECT_GE(after->bytesIn - before->bytesIn, echoSize);
    auto moved = [](const std::optional<std::vector<double>>& h) {
        return h && std::any_of(h->begin(), h->end(), [](double v) { return v > 0; });
    };
    EXPECT_TRUE(waitFor(
        [&] {
            auto r = record();
            return r && moved(r->histDown) && moved(r->histUp);
        },
        10s))
        << "the rate histories stayed at zero";
    EXPECT_GT(server_->logCount("An IP address is assigned. IP Address of Client: " + shown->ip), 0);

    // down: every route and the device go, and stopping is the last thing
    // the tunnel logs.
    const ProcessRun down = cli({"down", tunnelName});
    ASSERT_EQ(down.exitCode, 0) << down.all();
    ASSERT_TRUE(waitForStatus(disconnected)) << statusNumber();
    EXPECT_EQ(network_->routesOfOurs(), std::vector<std::string>{});
    EXPECT_EQ(network_->tunnelDevices(), std::vector<std::string>{});
    const std::string text = service_->stderrText();
    const std::size_t last = text.rfind("\ntunnel: ");
    ASSERT_NE(last, std::string::npos) << serviceLog();
    // The service's copy of a tunnel line names the configuration.
    const std::string id = [&] {
        const std::string started = "service: tunnel ";
        const std::size_t from = text.find(started) + started.size();
        return text.substr(from, text.find(' ', from) - from);
    }();
    EXPECT_EQ(text.substr(last + 1, text.find('\n', last + 1) - last - 1),
              "tunnel: " + id + ": [*] disconnecting (stop reason 1)")
        << serviceLog();
}

// Through an HTTP proxy (Debian's tinyproxy, with Basic authentication) in
// the server's namespace: the client has no route to the server at all, only
// to the proxy, and the full tunnel's host route keeps the proxy outside.
TEST_F(TunnelEndToEnd, FullTunnelThroughAnHTTPProxyWithBasicAuthentication) {
    const std::string proxySecret = "Pr0xy-e2e-secret";
    test::TinyProxy proxy({.address = TestServer::gateway, .port = 3128, .user = "officeuser", .password = proxySecret,
                           .connectPorts = {443}, .prefix = {"ip", "netns", "exec", server_->netns()}});
    ASSERT_TRUE(proxy.listening()) << proxy.log();
    ASSERT_TRUE(network_->removeDefaultRoute());
    ASSERT_EQ(network_->deviceFor(TestServer::address), "") << "the server must be out of reach but for the proxy";

    ASSERT_NO_FATAL_FAILURE(addTunnel({"--proxy", std::string(TestServer::gateway) + ":3128", "--proxy-user",
                                       "officeuser", "--proxy-password-stdin"},
                                      server_->password() + "\n" + proxySecret));
    const ProcessRun run = cli({"up", tunnelName});
    ASSERT_EQ(run.exitCode, 0) << run.all() << "\nservice:\n" << serviceLog() << "\nproxy:\n" << proxy.log();
    EXPECT_TRUE(contains(run.out, "[+] connecting to 198.51.100.7:443 as demo through proxy 192.0.2.1:3128 (proxy "
                                  "user officeuser)"))
        << run.out;
    EXPECT_TRUE(contains(run.out, "[+] TLS established, cert sha256 ")) << run.out;
    EXPECT_TRUE(contains(proxy.log(), "CONNECT 198.51.100.7:443")) << proxy.log();
    auto r = record();
    ASSERT_TRUE(r);
    ASSERT_EQ(network_->tunnelDevices(), std::vector<std::string>{r->ifname});
    EXPECT_EQ(network_->routesOfOurs(),
              (std::vector<std::string>{"0.0.0.0/1 dev " + r->ifname, "128.0.0.0/1 dev " + r->ifname,
                                        std::string(TestServer::gateway) + " dev veth0", "unreachable 8000::/1",
                                        "unreachable ::/1"}));
    EXPECT_EQ(network_->deviceFor(TestServer::gateway), "veth0");
    expectPing();

    // A wrong proxy password ends the run with the proxy's refusal.
    ASSERT_EQ(cli({"down", tunnelName}).exitCode, 0);
    ASSERT_TRUE(waitForStatus(disconnected));
    ASSERT_EQ(cli({"edit", tunnelName, "--proxy-password-stdin"}, "not-the-proxy-password\n").exitCode, 0);
    const ProcessRun refused = cli({"up", tunnelName});
    EXPECT_EQ(refused.exitCode, 1) << refused.all();
    EXPECT_TRUE(contains(refused.all(), "[x] proxy 192.0.2.1:3128 refused the credentials of proxy user officeuser"))
        << refused.all();

    for (const std::string& text : {run.all(), refused.all(), service_->stderrText()})
        EXPECT_FALSE(contains(text, proxySecret)) << "the proxy password leaked";
    const ProcessRun status = cli({"status", tunnelName, "--json"});
    EXPECT_FALSE(contains(status.all(), proxySecret));
}

// SoftEther agrees to IPV6CP but advertises no prefix, so the tunnel
// carries no IPv6 beyond the link: a full tunnel closes IPv6 instead of
// letting it leave by the physical link, while IPv4 takes the tunnel.
TEST_F(TunnelEndToEnd, FullTunnelWithoutIPv6FromTheServerMakesIPv6FailAtOnce) {
    const char* outside = ClientNetwork::outsideIPv6Host;
    ASSERT_EQ(e2e::connectError(network_->netns(), outside), ECONNREFUSED) << "reached before the tunnel";
    ASSERT_NO_FATAL_FAILURE(addTunnel());
    ASSERT_NO_FATAL_FAILURE(up());
    const std::optional<TunnelStatus> r = record();
    ASSERT_TRUE(r);
    ASSERT_NO_FATAL_FAILURE(expectFullTunnel(*r));

    EXPECT_EQ(e2e::connectError(network_->netns(), outside), EHOSTUNREACH) << "IPv6 left beside the tunnel";
    EXPECT_EQ(e2e::connectError(network_->netns(), ClientNetwork::ipv6Gateway), ECONNREFUSED)
        << "the local subnet stays reachable";
    expectPing();

    const ProcessRun down = cli({"down", tunnelName});
    ASSERT_EQ(down.exitCode, 0) << down.all();
    ASSERT_TRUE(waitForStatus(disconnected)) << statusNumber();
    EXPECT_EQ(network_->routesOfOurs(), std::vector<std::string>{});
    EXPECT_EQ(e2e::connectError(network_->netns(), outside), ECONNREFUSED) << "stop gives IPv6 back";
}

TEST_F(TunnelEndToEnd, SplitTunnelTakesOnlyItsPrefix) {
    ASSERT_NO_FATAL_FAILURE(addTunnel({"--route", "192.168.30.0/24"}));
    ASSERT_NO_FATAL_FAILURE(up());
    const std::optional<TunnelStatus> r = record();
    ASSERT_TRUE(r);
    EXPECT_EQ(countLines(r->log, "[+] routes: 192.168.30.0/24"), 1) << lines(r->log);

    // The server is not inside the prefix: no host route is needed for it.
    EXPECT_EQ(network_->routesOfOurs(), std::vector<std::string>{"192.168.30.0/24 dev " + r->ifname});
    EXPECT_EQ(network_->deviceFor(virtualHost), r->ifname);
    for (const char* outside : {"192.168.31.1", "10.20.30.40", "203.0.113.9", TestServer::address})
        EXPECT_EQ(network_->deviceFor(outside), "veth0") << outside;
    EXPECT_EQ(e2e::connectError(network_->netns(), ClientNetwork::outsideIPv6Host), ECONNREFUSED)
        << "a split tunnel leaves IPv6 alone";
    expectPing();
}

// The link goes away under a running tunnel in one of the ways a real server
// ends it; the tunnel reports a link error, reconnects by the backoff and
// carries traffic again, without a final failure.
struct LinkLoss {
    std::string name;
    std::function<ProcessRun(TestServer&)> cause;
    std::string linkError; // part of the "[!] link error: " line, when known
};

class TunnelReconnects : public TunnelEndToEnd, public testing::WithParamInterface<LinkLoss> {};

TEST_P(TunnelReconnects, AfterTheLinkIsLost) {
    ASSERT_NO_FATAL_FAILURE(addTunnel());
    ASSERT_NO_FATAL_FAILURE(up());
    expectPing();
    const int logins = server_->logCount("Successfully authenticated as user \"demo\"");

    const ProcessRun cause = GetParam().cause(*server_);
    ASSERT_EQ(cause.exitCode, 0) << cause.all();

    ASSERT_TRUE(waitForLines("[!] link error: ", 1, 30s)) << lines(log());
    ASSERT_TRUE(waitForLines("[+] tunnel up: ", 2, 60s)) << lines(log()) << "\nservice:\n" << serviceLog();
    ASSERT_TRUE(waitForStatus(connected)) << statusNumber();
    const std::optional<TunnelStatus> r = record();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, "connected");
    EXPECT_TRUE(r->error.empty()) << r->error;
    EXPECT_EQ(countLines(r->log, "[x] "), 0) << lines(r->log);
    const int lost = indexOf(r->log, "[!] link error: ");
    ASSERT_GE(lost, 0);
    EXPECT_TRUE(contains(r->log[static_cast<std::size_t>(lost)], GetParam().linkError)) << lines(r->log);
    const int retry = indexOf(r->log, "[!] reconnecting (attempt 1)\u2026", lost);
    EXPECT_GT(retry, lost) << lines(r->log);
    EXPECT_GT(indexOf(r->log, "[+] tunnel up: ", retry), retry) << lines(r->log);
    EXPECT_GT(server_->logCount("Successfully authenticated as user \"demo\""), logins);
    // The settings of the new attempt replaced the old ones (the address
    // may be another one: the server may still hold the old lease).
    ASSERT_NO_FATAL_FAILURE(expectFullTunnel(*r));
    expectPing();
}

INSTANTIATE_TEST_SUITE_P(
    LinkLoss, TunnelReconnects,
    testing::Values(LinkLoss{"ServerRestarted", [](TestServer& s) { return s.restartServer(); }, ""},
                    // A crash: the connection just ends, without a word from the server.
                    LinkLoss{"ServerKilled", [](TestServer& s) { return s.restartServer(true); },
                             "connection closed"},
                    // The administrator's disconnect reaches the client as a Call Disconnect.
                    LinkLoss{"AdministratorDisconnected", [](TestServer& s) { return s.disconnectSessions(); },
                             "server disconnected the call"}),
    [](const testing::TestParamInfo<LinkLoss>& p) { return p.param.name; });

TEST_F(TunnelEndToEnd, WrongPasswordEndsTheRunWithTheServersRefusal) {
    ASSERT_NO_FATAL_FAILURE(addTunnel({}, "not-" + server_->password()));
    // SoftEther logs the refusal once with the user's name, and again when it ends the connection.
    const std::string refused = "User authentication failed. The user name that has been provided was \"demo\"";
    const int refusals = server_->logCount(refused);

    // `up` follows the run while the test watches the record until the
    // run ends.
    ProcessRun upRun;
    std::thread upThread([&] { upRun = cli({"up", tunnelName}); });
    std::optional<TunnelStatus> lastSeen;
    const bool ended = waitFor(
        [&] {
            // The run lasts at least until its failure is answered, so the
            // record is seen before the status returns to disconnected.
            if (auto r = record())
                lastSeen = r;
            return lastSeen && statusNumber() == disconnected;
        },
        60s);
    upThread.join();
    ASSERT_TRUE(ended) << statusNumber() << "\nservice:\n" << serviceLog();

    EXPECT_EQ(upRun.exitCode, 1) << upRun.all();
    EXPECT_TRUE(contains(upRun.err, "sstp-tavro: authentication failed: E=691")) << upRun.err;
    ASSERT_TRUE(lastSeen);
    EXPECT_EQ(lastSeen->state, "error");
    EXPECT_EQ(lastSeen->error.rfind("authentication failed: E=691", 0), 0u) << lastSeen->error;
    EXPECT_EQ(countLines(lastSeen->log, "[x] authentication failed: E=691"), 1) << lines(lastSeen->log);
    // One attempt, no retry.
    EXPECT_EQ(countLines(lastSeen->log, "[+] connecting to "), 1) << lines(lastSeen->log);
    EXPECT_EQ(countLines(lastSeen->log, "MS-CHAPv2 response sent"), 1) << lines(lastSeen->log);
    EXPECT_EQ(countLines(lastSeen->log, "retrying"), 0) << lines(lastSeen->log);
    EXPECT_EQ(countLines(lastSeen->log, "reconnecting"), 0) << lines(lastSeen->log);
    EXPECT_EQ(server_->logCount(refused), refusals + 1);

    auto status = control_.status(id_);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->status, disconnected);
    EXPECT_EQ(status->lastError.value_or(""), lastSeen->error);
}

TEST_F(TunnelEndToEnd, NetworkLossAndReturnReconnect) {
    ASSERT_NO_FATAL_FAILURE(addTunnel());
    ASSERT_NO_FATAL_FAILURE(up());
    expectPing();

    ASSERT_TRUE(network_->removeDefaultRoute());
    ASSERT_TRUE(waitForLines("[!] network unavailable", 1, 15s)) << lines(log());
    EXPECT_EQ(record().value_or(TunnelStatus{}).state, "connecting");
    EXPECT_TRUE(waitForStatus(reasserting)) << statusNumber();

    ASSERT_TRUE(network_->restoreDefaultRoute());
    ASSERT_TRUE(waitForLines("[+] network back", 1, 15s)) << lines(log());
    ASSERT_TRUE(waitForLines("[+] tunnel up: ", 2, 60s)) << lines(log()) << "\nservice:\n" << serviceLog();
    ASSERT_TRUE(waitForStatus(connected)) << statusNumber();
    const std::vector<std::string> l = log();
    const int lost = indexOf(l, "[!] network unavailable");
    const int back = indexOf(l, "[+] network back", lost);
    const int retry = indexOf(l, "[!] reconnecting (attempt 1)\u2026", back);
    EXPECT_GT(back, lost) << lines(l);
    EXPECT_GT(retry, back) << lines(l);
    EXPECT_GT(indexOf(l, "[+] tunnel up: ", retry), retry) << lines(l);
    const std::optional<TunnelStatus> r = record();
    ASSERT_TRUE(r);
    ASSERT_NO_FATAL_FAILURE(expectFullTunnel(*r));
    expectPing();
}

// The block switch. An outside host beyond the physical gateway, and a
// route to its network more specific than the tunnel's halves, as a DHCP
// server's classless static route (option 121) would put in: without the
// switch that traffic leaves beside the tunnel, with it nothing does.
class BlockOutside : public TunnelEndToEnd {
protected:
    static constexpr const char* outsideHost = "203.0.113.9";

    void SetUp() override {
        TunnelEndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(e2e::ipCommand(server_->netns(), {"addr", "replace", std::string(outsideHost) + "/32", "dev", "lo"}));
        ASSERT_TRUE(e2e::ipCommand(network_->netns(), {"route", "add", "203.0.113.0/24", "via", TestServer::gateway}));
    }
    void TearDown() override {
        if (server_) {
            serverDown(false);
            e2e::ipCommand(server_->netns(), {"addr", "del", std::string(outsideHost) + "/32", "dev", "lo"});
        }
        TunnelEndToEnd::TearDown();
    }

    ProcessRun nft(const std::string& netns, const std::vector<std::string>& args, const std::string& input = "") {
        std::vector<std::string> argv{"ip", "netns", "exec", netns, "nft"};
        argv.insert(argv.end(), args.begin(), args.end());
        return e2e::runProcess(argv, {}, input, 10s);
    }
    // ourTable is `nft list ruleset` of the client namespace when it holds
    // the service's table, else empty.
    std::string ourTable() {
        const ProcessRun r = nft(network_->netns(), {"list", "ruleset"});
        return contains(r.out, "table inet sstp_tavro") ? r.out : "";
    }
    // pingOutside: whether the outside host answers; `out` is what ping said.
    bool pingOutside(std::string& out) {
        const ProcessRun r =
            e2e::runProcess({"ip", "netns", "exec", network_->netns(), "ping", "-n", "-c", "1", "-W", "2", outsideHost});
        out = r.all();
        return r.exitCode == 0;
    }
    void expectOutsideBlocked() {
        std::string out;
        EXPECT_FALSE(pingOutside(out)) << out;
        // Rejected on the spot (ICMP administratively prohibited), not lost.
        EXPECT_TRUE(contains(out, "Packet filtered")) << out;
    }
    void expectOutsideReached() {
        std::string out;
        EXPECT_TRUE(pingOutside(out)) << out;
    }
    // serverDown makes the server's namespace refuse SSTP connections,
    // counting the attempts that reach it; or lets them in again.
    void serverDown(bool down) {
        nft(server_->netns(), {"delete", "table", "ip", "e2e_server_down"});
        if (down) {
            const ProcessRun r = nft(server_->netns(), {"-f", "-"},
                                     "table ip e2e_server_down {\n chain input {\n"
                                     "  type filter hook input priority filter; policy accept;\n"
                                     "  tcp dport 443 counter reject with tcp reset\n }\n}\n");
            ASSERT_EQ(r.exitCode, 0) << r.all();
        }
    }
    // attemptsAtServer: the SSTP connections the server's namespace refused.
    long attemptsAtServer() {
        const ProcessRun r = nft(server_->netns(), {"list", "table", "ip", "e2e_server_down"});
        const auto at = r.out.find("counter packets ");
        return at == std::string::npos ? -1 : std::stol(r.out.substr(at + 16));
    }
};

TEST_F(BlockOutside, ARouteAroundTheTunnelLeaksOnlyWithoutTheSwitch) {
    ASSERT_NO_FATAL_FAILURE(addTunnel());
    ASSERT_NO_FATAL_FAILURE(up());
    EXPECT_EQ(network_->deviceFor(outsideHost), "veth0");
    expectOutsideReached(); // the leak
    EXPECT_EQ(ourTable(), "");
    ASSERT_EQ(cli({"down", tunnelName}).exitCode, 0);
    ASSERT_TRUE(waitForStatus(disconnected));

    const ProcessRun edited = cli({"edit", tunnelName, "--block-outside"});
    ASSERT_EQ(edited.exitCode, 0) << edited.all();
    EXPECT_TRUE(contains(cli({"status", tunnelName}).out, "blocking:  outside the tunnel on\n"));
    ASSERT_NO_FATAL_FAILURE(up());
    const std::string table = ourTable();
    EXPECT_TRUE(contains(table, "ip daddr . tcp dport { 198.51.100.7 . 443 } accept")) << table;
    EXPECT_EQ(network_->deviceFor(outsideHost), "veth0") << "the route is still there";
    expectOutsideBlocked();
    expectPing(); // the tunnel itself carries on
    EXPECT_GE(countLines(log(), "[*] traffic outside the tunnel is blocked"), 1) << lines(log());

    // The server away: the run reconnects, its attempts reach the server's
    // address, and nothing else leaves meanwhile.
    ASSERT_NO_FATAL_FAILURE(serverDown(true));
    ASSERT_EQ(server_->disconnectSessions().exitCode, 0);
    ASSERT_TRUE(waitForLines("[!] reconnecting (attempt 1)", 1, 30s)) << lines(log());
    ASSERT_TRUE(waitFor([&] { return attemptsAtServer() >= 1; }, 30s)) << lines(log());
    EXPECT_EQ(statusNumber(), reasserting);
    expectOutsideBlocked();
    EXPECT_NE(ourTable(), "");
    ASSERT_NO_FATAL_FAILURE(serverDown(false));
    ASSERT_TRUE(waitForStatus(connected, 60s)) << lines(log()) << "\nservice:\n" << serviceLog();
    expectOutsideBlocked();

    ASSERT_EQ(cli({"down", tunnelName}).exitCode, 0);
    ASSERT_TRUE(waitForStatus(disconnected));
    EXPECT_EQ(ourTable(), "");
    expectOutsideReached();
}

TEST_F(BlockOutside, AKilledServiceStaysClosedUntilItStartsAgain) {
    ASSERT_NO_FATAL_FAILURE(addTunnel({"--block-outside"}));
    ASSERT_NO_FATAL_FAILURE(up());
    control_.disconnect();
    service_->kill();
    EXPECT_NE(ourTable(), "") << "the table outlives the service";
    expectOutsideBlocked();

    ASSERT_TRUE(service_->start()) << service_->stderrText();
    ASSERT_TRUE(control_.connect(service_->socket().string()));
    EXPECT_TRUE(contains(service_->stderrText(),
                         "removed the leftover table inet sstp_tavro that blocked traffic outside the tunnel"))
        << serviceLog();
    EXPECT_EQ(ourTable(), "");
    expectOutsideReached();
}

} // namespace
} // namespace tavro
