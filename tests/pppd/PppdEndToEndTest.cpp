// The real tunnel service against a real pppd: SSTPTavroTunnel in a client
// network namespace, driven with sstp-tavro, connects to the project's SSTP
// relay in a second namespace (a veth pair between them), and the relay
// carries the call's PPP to pppd 2.4.9 inside User-Mode Linux. pppd's own
// debug log (every frame it sent and received, decoded) and the relay's log
// of the SSTP control messages give the verdicts. Root only; UML boots once
// for the whole binary, and each case gets a fresh pppd with the options it
// needs.

#include "PppdPeer.h"

#include "ChildProcess.h"
#include "EndToEnd.h"
#include "LogText.h"

#include "NetnsLab.h"
#include "ServiceProcess.h"
#include "TestPKI.h"

#include "Shared/AppGroup.h"
#include "platform/control/ControlClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tavro {
namespace {

using test::PppdPeer;
using test::RelayOptions;
using test::RelayProcess;
using test::ServiceProcess;
using test::TempDir;
using test::waitFor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int disconnected = 1; // a status number of the control socket

constexpr const char* relayAddress = test::NetnsLab::gatewayAddress; // the outside end of the veth
constexpr const char* serverName = "tavro-pppd";                     // pppd's CHAP name
constexpr const char* pppdAddress = "10.77.7.1";
constexpr const char* clientAddress = "10.77.7.2";
constexpr const char* dnsAddress = "10.77.7.53";
constexpr const char* tunnelName = "PPPD";
constexpr const char* user = "demo";

// IPv6 on pppd's link: radvd advertises the /64 and a DNS server, and pppd
// holds the prefix's first address, which the client pings.
constexpr const char* pppdInterface = "ppp-tavro";
constexpr const char* ipv6Prefix = "2001:db8:7a::";
constexpr const char* pppdIPv6 = "2001:db8:7a::1";
constexpr const char* ipv6Dns = "2001:db8:7a::53";
// An IPv6 host beyond the client's own link (on the outside namespace's
// loopback), for the cases that need IPv6 beside the tunnel.
constexpr const char* outsideIPv6Host = "2001:db8:7::7";

using test::contains;
using test::countLines;
using test::indexOf;
using test::lines;
using test::randomHex;

// The peer of the whole binary: one UML, the test PKI, the password.
class Peer : public testing::Environment {
public:
    void SetUp() override {
        if (::geteuid() != 0)
            return;
        dir = std::make_unique<TempDir>();
        password = "Pppd-" + randomHex(12);
        const test::TestIdentity ca = test::TestPKI::makeCA("SSTP Tavro pppd Test CA");
        const test::TestIdentity leaf = test::TestPKI::issue(&ca, relayAddress, {relayAddress});
        test::TestPKI::writePEM(caFile(), {ca});
        test::TestPKI::writePEM(certFile(), {leaf});
        FILE* key = std::fopen(keyFile().c_str(), "w");
        const bool keyWritten = key && PEM_write_PrivateKey(key, leaf.key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
        if (key)
            std::fclose(key);
        if (!keyWritten) {
            failure = "cannot write the relay's key";
            return;
        }
        peer = std::make_unique<PppdPeer>(dir->path());
        if (!peer->boot(user, serverName, password, failure) && failure.empty())
            failure = "UML did not boot";
    }
    void TearDown() override {
        peer.reset();
        dir.reset();
    }

    static std::string caFile() { return (dir->path() / "ca.pem").string(); }
    static std::string certFile() { return (dir->path() / "relay.pem").string(); }
    static std::string keyFile() { return (dir->path() / "relay.key").string(); }

    static inline std::unique_ptr<TempDir> dir;
    static inline std::unique_ptr<PppdPeer> peer;
    static inline std::string password;
    static inline std::string failure;
};

[[maybe_unused]] testing::Environment* const peerEnvironment = testing::AddGlobalTestEnvironment(new Peer);

class PppdEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: runs User-Mode Linux with pppd, the tunnel service, TUN devices and routes "
                            "in network namespaces of its own";
        ASSERT_TRUE(Peer::peer && Peer::failure.empty()) << Peer::failure;
        name_ = testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name_.begin(), name_.end(), '/', '-');
        try {
            lab_ = std::make_unique<test::NetnsLab>();
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        ServiceProcess::Options o;
        o.netns = lab_->client();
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
        if (relay_) {
            // It leaves pppd ended and the line ready, and exits cleanly
            // (under the sanitizers: without a report).
            EXPECT_EQ(relay_->stop(), 0) << relay_->stderrText();
        }
        if (service_) {
            EXPECT_FALSE(contains(service_->stderrText(), Peer::password)) << "the service's log holds the password";
        }
        EXPECT_EQ(countLines(pppdLog(), Peer::password), 0) << "pppd's log holds the password";
        EXPECT_EQ(countLines(relayLog(), Peer::password), 0) << "the relay's log holds the password";
        // TAVRO_PPPD_SHOW_LOGS=1 shows them after a case that passed, too.
        if (HasFailure() || std::getenv("TAVRO_PPPD_SHOW_LOGS")) {
            std::printf("--- pppd's log:%s\n--- the relay's log:%s\n", lines(pppdLog()).c_str(), lines(relayLog()).c_str());
            if (fs::exists(radvdLogFile()))
                std::printf("--- radvd's log:%s\n", lines(test::readLines(radvdLogFile())).c_str());
        }
        lab_.reset();
    }

    fs::path pppdLogFile() const { return Peer::dir->path() / (name_ + ".pppd.log"); }
    std::vector<std::string> pppdLog() const { return test::readLines(pppdLogFile()); }
    std::vector<std::string> relayLog() const { return relay_ ? relay_->logLines() : std::vector<std::string>{}; }
    std::string serviceLog() const { return e2e::redacted(service_->stderrText(), Peer::password); }
    fs::path radvdConfigFile() const { return Peer::dir->path() / (name_ + ".radvd.conf"); }
    fs::path radvdLogFile() const { return Peer::dir->path() / (name_ + ".radvd.log"); }

    // pppdOptions are the options every case gives pppd, then `extra`:
    // MS-CHAPv2 required of the client, one DNS server, LCP echoes, and
    // the debug log in the work directory.
    std::vector<std::string> pppdOptions(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> o = {"debug", "logfile", pppdLogFile().string(), "require-mschap-v2", "refuse-pap",
                                      "refuse-chap", "refuse-mschap", "refuse-eap", "name", serverName,
                                      std::string(pppdAddress) + ":" + clientAddress, "ms-dns", dnsAddress,
                                      "nodefaultroute", "lcp-echo-interval", "5", "lcp-echo-failure", "3"};
        o.insert(o.end(), extra.begin(), extra.end());
        return o;
    }

    // withRouterAdvertisements writes radvd's configuration for pppd's link
    // and answers the pppd options that bring IPv6 up on it: IPV6CP, the
    // link's name, and for ipv6-up (uml-pppd-ipv6-up) the configuration and
    // pppd's global address. Short intervals, so that the client need not
    // solicit; the DNS server's lifetime spans many of them (radvd warns
    // that it is long), so that it never lapses between two.
    std::vector<std::string> withRouterAdvertisements() const {
        std::ofstream(radvdConfigFile()) << "interface " << pppdInterface << " {\n"
                                         << "    AdvSendAdvert on;\n"
                                            "    MinRtrAdvInterval 3;\n"
                                            "    MaxRtrAdvInterval 4;\n"
                                            "    AdvDefaultLifetime 600;\n"
                                            "    prefix " << ipv6Prefix << "/64 {\n"
                                         << "        AdvOnLink on;\n"
                                            "        AdvAutonomous on;\n"
                                            "    };\n"
                                            "    RDNSS " << ipv6Dns << " {\n"
                                         << "        AdvRDNSSLifetime 600;\n"
                                            "    };\n"
                                            "};\n";
        return {"+ipv6", "ifname", pppdInterface, "set", "TAVRO_RADVD_CONFIG=" + radvdConfigFile().string(), "set",
                std::string("TAVRO_PPPD_IPV6=") + pppdIPv6 + "/64"};
    }

    void startRelay(RelayOptions options) {
        relay_ = std::make_unique<RelayProcess>(Peer::dir->path(), name_);
        std::string why;
        ASSERT_TRUE(relay_->start(*Peer::peer, lab_->outside(), relayAddress, Peer::certFile(), Peer::keyFile(),
                                  Peer::password, options, why))
            << why;
    }

    test::ProcessRun cli(std::vector<std::string> args, const std::string& input = "",
                         std::chrono::milliseconds limit = 60s) {
        args.insert(args.begin(), {TAVRO_CLI_EXECUTABLE, "--socket", service_->socket().string()});
        test::ProcessRun r = test::runProcess(args, {}, input, limit);
        EXPECT_FALSE(contains(r.all(), Peer::password)) << "sstp-tavro printed the password";
        r.out = e2e::redacted(std::move(r.out), Peer::password);
        r.err = e2e::redacted(std::move(r.err), Peer::password);
        return r;
    }

    // addTunnel saves the test's tunnel: the relay by address, its
    // certificate checked against the test CA, pppd's network routed
    // through it (or everything, on a full tunnel), no reconnection (each
    // case is about one call).
    void addTunnel(std::optional<std::string> password = std::nullopt, bool fullTunnel = false) {
        std::vector<std::string> args = {"add", tunnelName, "--server", relayAddress, "--user", user, "--ca",
                                         Peer::caFile(), "--hold-time", "0", "--no-reconnect", "--password-stdin"};
        if (!fullTunnel)
            args.insert(args.end(), {"--route", "10.77.7.0/24"});
        const test::ProcessRun added = cli(args, password.value_or(Peer::password) + "\n");
        ASSERT_EQ(added.exitCode, 0) << added.all();
        auto all = control_.loadAll();
        ASSERT_TRUE(all) << all.error();
        for (const auto& saved : *all)
            if (saved.configuration.description == tunnelName)
                id_ = saved.configuration.id;
        ASSERT_FALSE(id_.empty());
    }

    void up() {
        const test::ProcessRun run = cli({"up", tunnelName});
        ASSERT_EQ(run.exitCode, 0) << run.all() << "\nservice:\n" << serviceLog();
        EXPECT_TRUE(contains(run.out, std::string("connected, address ") + clientAddress)) << run.out;
    }

    void down() {
        const test::ProcessRun run = cli({"down", tunnelName});
        ASSERT_EQ(run.exitCode, 0) << run.all();
        ASSERT_TRUE(waitForStatus(disconnected)) << statusNumber();
    }

    std::optional<TunnelStatus> record() {
        auto reply = control_.message(id_, Bytes{'s', 't', 'a', 't', 'u', 's'}, true);
        if (!reply || !*reply)
            return std::nullopt;
        return decodeStatus(std::string((*reply)->begin(), (*reply)->end()));
    }

    int statusNumber() {
        auto s = control_.status(id_);
        return s ? s->status : -1;
    }

    bool waitForStatus(int status, std::chrono::milliseconds limit = 30s) {
        return waitFor([&] { return statusNumber() == status; }, limit);
    }

    // waitForPppd waits until pppd's log holds `part`.
    bool waitForPppd(const std::string& part, std::chrono::milliseconds limit = 20s) {
        return waitFor([&] { return countLines(pppdLog(), part) > 0; }, limit);
    }

    bool waitForRelay(const std::string& part, std::chrono::milliseconds limit = 20s) {
        return waitFor([&] { return countLines(relayLog(), part) > 0; }, limit);
    }

    // ping6 is one `ping -6` from the client's namespace, waiting up to 5 s
    // for the answer.
    test::ProcessRun ping6(const std::string& address) {
        return test::runProcess(
            {"ip", "netns", "exec", lab_->client(), "ping", "-6", "-n", "-c", "1", "-W", "5", address}, {}, {}, 15s);
    }

    // routes6 are the client's IPv6 routes of the tunnel, as routesOfOurs
    // lists them.
    std::vector<std::string> routes6() { return test::routesOfOurs(lab_->json("-6 route show table all")); }

    // addresses6 are the IPv6 addresses of `device` as "address/len".
    std::vector<std::string> addresses6(const std::string& device) {
        std::vector<std::string> out;
        const nlohmann::json links = lab_->json("-6 addr show dev " + device);
        if (!links.is_array())
            return {"cannot read the addresses of " + device};
        for (const auto& l : links)
            for (const auto& a : l.value("addr_info", nlohmann::json::array()))
                out.push_back(a.value("local", std::string()) + "/" + std::to_string(a.value("prefixlen", -1)));
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string name_;
    TempDir temp_;
    std::unique_ptr<test::NetnsLab> lab_;
    std::unique_ptr<ServiceProcess> service_;
    std::unique_ptr<RelayProcess> relay_;
    ControlClient control_{10s};
    std::string id_;
};

// The order of events in a log: each part found after the one before it.
// Answers the first part not found in order, or nothing.
std::optional<std::string> missingInOrder(const std::vector<std::string>& log, const std::vector<std::string>& parts) {
    int at = 0;
    for (const auto& part : parts) {
        at = indexOf(log, part, at);
        if (at < 0)
            return part;
        ++at;
    }
    return std::nullopt;
}

TEST_F(PppdEndToEnd, LogsInGetsItsAddressAndDnsInOneIpcpRoundAndCarriesTraffic) {
    RelayOptions o;
    o.pppdOptions = pppdOptions();
    o.echoInterval = 1;
    ASSERT_NO_FATAL_FAILURE(startRelay(o));
    ASSERT_NO_FATAL_FAILURE(addTunnel());
    ASSERT_NO_FATAL_FAILURE(up());
    const std::optional<TunnelStatus> r = record();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ip, clientAddress);
    // pppd offers one DNS server: once, not twice.
    EXPECT_EQ(r->dns, std::vector<std::string>{dnsAddress});
    std::string why;
    EXPECT_TRUE(e2e::ping(lab_->client(), pppdAddress, why)) << why;

    const std::vector<std::string> pppd = pppdLog();
    EXPECT_EQ(countLines(pppd, "rcvd [CHAP Response id="), 1);
    EXPECT_EQ(countLines(pppd, "name = \"demo\""), 1);
    EXPECT_EQ(countLines(pppd, "sent [CHAP Success id="), 1);
    EXPECT_GT(countLines(pppd, "rcvd [LCP EchoRep id="), 0);
    EXPECT_EQ(countLines(pppd, std::string("remote IP address ") + clientAddress), 1);
    // One round: the request with zeros, pppd's Nak with the address and
    // its DNS server in both slots, the request with what the Nak held,
    // pppd's Ack.
    EXPECT_EQ(countLines(pppd, "rcvd [IPCP ConfReq "), 2);
    EXPECT_EQ(countLines(pppd, "sent [IPCP ConfNak "), 1);
    EXPECT_EQ(countLines(pppd, "sent [IPCP ConfRej "), 0);
    EXPECT_EQ(countLines(pppd, "sent [IPCP ConfAck "), 1);
    // pppd asks for VJ header compression, which the client does not do:
    // a Configure-Reject of that option, never an Ack.
    EXPECT_EQ(countLines(pppd, "rcvd [IPCP ConfRej id=0x1 <compress VJ 0f 01>]"), 1);
    EXPECT_EQ(countLines(pppd, "rcvd [IPCP ConfAck id=0x1 <compress VJ"), 0);

    EXPECT_TRUE(waitForRelay("recv Echo Response", 10s));
    const std::vector<std::string> relay = relayLog();
    EXPECT_EQ(countLines(relay, "call: crypto binding verified: hash SHA-256, nonce ok, cert-hash ok, compound-mac ok"), 1);
    ASSERT_NO_FATAL_FAILURE(down());
}

TEST_F(PppdEndToEnd, StopIsACleanTerminateForPppd) {
    RelayOptions o;
    o.pppdOptions = pppdOptions();
    ASSERT_NO_FATAL_FAILURE(startRelay(o));
    ASSERT_NO_FATAL_FAILURE(addTunnel());
    ASSERT_NO_FATAL_FAILURE(up());
    ASSERT_NO_FATAL_FAILURE(down());
    ASSERT_TRUE(waitForPppd("sent [LCP TermAck"));

    // pppd got the client's Terminate-Request (not the relay's own, which
    // says so) and answered it.
    const std::vector<std::string> pppd = pppdLog();
    const int request = indexOf(pppd, "rcvd [LCP TermReq");
    ASSERT_GE(request, 0);
    EXPECT_FALSE(contains(pppd[static_cast<std::size_t>(request)], "tavro-relay"));
    EXPECT_EQ(missingInOrder(pppd, {"rcvd [LCP TermReq", "LCP terminated by peer", "sent [LCP TermAck"}), std::nullopt);

    // The Terminate-Ack reached the client before it ended the call, with
    // a Call Disconnect carrying its status, which the relay acknowledged.
    ASSERT_TRUE(waitForRelay("call: ended"));
    const std::vector<std::string> relay = relayLog();
    EXPECT_EQ(missingInOrder(relay, {"ppp client->pppd LCP Terminate-Request", "ppp pppd->client LCP Terminate-Ack",
                                     "recv Call Disconnect status-info(", "sent Call Disconnect Ack"}),
              std::nullopt);
    EXPECT_EQ(countLines(relay, "without Call Disconnect or Call Abort"), 0);
}

// wordAfter is what follows `label` in the first log line holding it, up
// to the next blank; empty when no line holds it.
std::string wordAfter(const std::vector<std::string>& log, const std::string& label) {
    const int at = indexOf(log, label);
    if (at < 0)
        return {};
    const std::string& line = log[static_cast<std::size_t>(at)];
    const std::string rest = line.substr(line.find(label) + label.size());
    return rest.substr(0, rest.find_first_of(" \t\r\n"));
}

// inPrefix is the address SLAAC makes of a /64 `prefix` and the interface
// identifier of `linkLocal`; empty when either is no IPv6 address.
std::string inPrefix(const std::string& prefix, const std::string& linkLocal) {
    in6_addr p{}, l{};
    if (::inet_pton(AF_INET6, prefix.c_str(), &p) != 1 || ::inet_pton(AF_INET6, linkLocal.c_str(), &l) != 1)
        return {};
    std::copy(l.s6_addr + 8, l.s6_addr + 16, p.s6_addr + 8);
    char text[INET6_ADDRSTRLEN];
    return ::inet_ntop(AF_INET6, &p, text, sizeof text) ? text : "";
}

// pppd with +ipv6 and radvd on its link: IPV6CP agrees on the identifiers,
// the Router Advertisement brings the prefix and a DNS server, and the
// device takes the link-local and the SLAAC address of the client's
// identifier; an echo to pppd's global address goes through the tunnel and
// is answered.
TEST_F(PppdEndToEnd, IPv6ByIPV6CPAndRouterAdvertisementsReachesPppd) {
    RelayOptions o;
    o.pppdOptions = pppdOptions(withRouterAdvertisements());
    ASSERT_NO_FATAL_FAILURE(startRelay(o));
    ASSERT_NO_FATAL_FAILURE(addTunnel(std::nullopt, true));
    ASSERT_NO_FATAL_FAILURE(up());
    // pppd's name for the client's link-local address: of the identifier
    // IPV6CP agreed on.
    ASSERT_TRUE(waitForPppd("remote LL address ", 15s));
    // pppd writes its groups zero-padded ("...:0448"); the system does not.
    const std::string linkLocal = inPrefix("fe80::", wordAfter(pppdLog(), "remote LL address "));
    const std::string global = inPrefix(ipv6Prefix, linkLocal);
    ASSERT_FALSE(global.empty()) << "not an address: " << linkLocal;
    EXPECT_EQ(countLines(pppdLog(), "rcvd [LCP ProtRej"), 0);

    ASSERT_TRUE(waitFor([&] { return record().value_or(TunnelStatus{}).ipv6Address == global; }, 30s))
        << "the status record's ipv6Address: \"" << record().value_or(TunnelStatus{}).ipv6Address << "\", not "
        << global << "\nservice:\n"
        << serviceLog();
    // The advertisement's DNS server joins pppd's.
    EXPECT_TRUE(waitFor(
        [&] {
            const std::vector<std::string> dns = record().value_or(TunnelStatus{}).dns;
            return std::find(dns.begin(), dns.end(), ipv6Dns) != dns.end() &&
                   std::find(dns.begin(), dns.end(), dnsAddress) != dns.end();
        },
        10s))
        << lines(record().value_or(TunnelStatus{}).dns);
    const std::optional<TunnelStatus> r = record();
    ASSERT_TRUE(r);
    EXPECT_EQ(addresses6(r->ifname), (std::vector<std::string>{global + "/64", linkLocal + "/64"}));
    const std::vector<std::string> routes = routes6();
    for (const char* half : {"::/1", "8000::/1"})
        EXPECT_EQ(std::count(routes.begin(), routes.end(), std::string(half) + " dev " + r->ifname), 1)
            << half << lines(routes);
    const test::ProcessRun status = cli({"status", tunnelName});
    EXPECT_TRUE(contains(status.out, "ipv6:      " + global + "\n")) << status.out;

    const nlohmann::json route = lab_->json(std::string("-6 route get ") + pppdIPv6);
    EXPECT_EQ(route.is_array() && !route.empty() ? route[0].value("dev", std::string()) : "", r->ifname)
        << route.dump();
    test::ProcessRun ping;
    for (int i = 0; i < 3 && ping.exitCode != 0; ++i)
        ping = ping6(pppdIPv6);
    EXPECT_EQ(ping.exitCode, 0) << ping.all();
    ASSERT_NO_FATAL_FAILURE(down());
}

// pppd with noipv6 refuses the client's IPV6CP with an LCP Protocol-Reject
// (RFC 1661 5.7): the tunnel comes up IPv4 only, and a full tunnel makes
// IPv6 beyond the link fail at once instead of leaving by the physical one.
TEST_F(PppdEndToEnd, IPV6CPRefusedByPppdBlocksIPv6OnAFullTunnel) {
    // IPv6 beside IPv4 on the client's link, as on most networks.
    ASSERT_EQ(lab_->ip("-6 addr add 2001:db8:2::2/64 dev veth0 nodad"), 0);
    ASSERT_EQ(lab_->ipOutside("-6 addr add 2001:db8:2::1/64 dev veth1 nodad"), 0);
    ASSERT_EQ(lab_->ipOutside(std::string("-6 addr add ") + outsideIPv6Host + "/128 dev lo"), 0);
    ASSERT_EQ(lab_->ip("-6 route add default via 2001:db8:2::1"), 0);
    const test::ProcessRun before = ping6(outsideIPv6Host);
    ASSERT_EQ(before.exitCode, 0) << "not reached before the tunnel: " << before.all();

    RelayOptions o;
    o.pppdOptions = pppdOptions({"noipv6"});
    ASSERT_NO_FATAL_FAILURE(startRelay(o));
    ASSERT_NO_FATAL_FAILURE(addTunnel(std::nullopt, true));
    ASSERT_NO_FATAL_FAILURE(up());
    ASSERT_TRUE(waitForPppd("sent [LCP ProtRej", 15s));
    const std::vector<std::string> pppd = pppdLog();
    EXPECT_TRUE(contains(pppd[static_cast<std::size_t>(indexOf(pppd, "sent [LCP ProtRej"))], " 80 57 "));

    const std::optional<TunnelStatus> r = record();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ipv6Address, "");
    for (const std::string& a : addresses6(r->ifname))
        EXPECT_EQ(a.rfind("fe80:", 0), 0u) << "an IPv6 address beyond the link: " << a;
    const std::vector<std::string> blocked = {"unreachable 8000::/1", "unreachable ::/1"};
    EXPECT_TRUE(waitFor([&] { return routes6() == blocked; }, 10s)) << lines(routes6());
    // Refused by the route at once: ping's error, not its wait running out.
    const test::ProcessRun after = ping6(outsideIPv6Host);
    EXPECT_EQ(after.exitCode, 2) << after.all();
    EXPECT_TRUE(contains(after.all(), "No route to host")) << after.all();

    ASSERT_NO_FATAL_FAILURE(down());
    EXPECT_EQ(routes6(), std::vector<std::string>{});
}

TEST_F(PppdEndToEnd, HangupByPppdEndsWithBothAcknowledgementsAndItsReason) {
    RelayOptions o;
    o.pppdOptions = pppdOptions({"maxconnect", "3"});
    ASSERT_NO_FATAL_FAILURE(startRelay(o));
    ASSERT_NO_FATAL_FAILURE(addTunnel());
    ASSERT_NO_FATAL_FAILURE(up());

    ASSERT_TRUE(waitForRelay("call: ended", 30s));
    ASSERT_TRUE(waitForStatus(disconnected)) << statusNumber();
    const std::vector<std::string> pppd = pppdLog();
    EXPECT_EQ(missingInOrder(pppd, {"Connect time expired", "sent [LCP TermReq", "rcvd [LCP TermAck"}), std::nullopt);
    const std::vector<std::string> relay = relayLog();
    EXPECT_EQ(missingInOrder(relay, {"ppp pppd->client LCP Terminate-Request", "ppp client->pppd LCP Terminate-Ack",
                                     "sent Call Disconnect", "recv Call Disconnect Ack"}),
              std::nullopt);
    EXPECT_EQ(countLines(relay, "no Call Disconnect Ack in time"), 0);

    // The client ends with the server's reason as the link error, not a
    // lost connection (the service's copy of its log: the record goes with
    // the run).
    const std::string log = serviceLog();
    std::istringstream text(log);
    int reasoned = 0;
    for (std::string line; std::getline(text, line);)
        reasoned += contains(line, "[!] link error: ") && contains(line, "Connect time expired");
    EXPECT_EQ(reasoned, 1) << log;
    EXPECT_FALSE(contains(log, "connection closed")) << log;
}

TEST_F(PppdEndToEnd, WrongPasswordIsRefusedWith691AndTheCallAborted) {
    RelayOptions o;
    o.pppdOptions = pppdOptions();
    ASSERT_NO_FATAL_FAILURE(startRelay(o));
    ASSERT_NO_FATAL_FAILURE(addTunnel("not-" + Peer::password));
    const test::ProcessRun run = cli({"up", tunnelName});
    EXPECT_EQ(run.exitCode, 1) << run.all();
    EXPECT_TRUE(contains(run.err, "authentication failed: E=691")) << run.err;

    EXPECT_TRUE(waitForPppd("failed CHAP authentication"));
    EXPECT_EQ(countLines(pppdLog(), "sent [CHAP Failure id="), 1);
    ASSERT_TRUE(waitForRelay("call: ended"));
    const std::vector<std::string> relay = relayLog();
    EXPECT_EQ(countLines(relay, "ppp pppd->client CHAP Failure \"E=691"), 1);
    EXPECT_EQ(countLines(relay, "recv Call Abort"), 1);
    EXPECT_EQ(countLines(relay, "recv Call Connected"), 0);
}

// The hash the client binds the call with, for each bitmask a server may
// offer: SHA-256 where offered, else SHA-1; neither offered, no binding.
struct Binding {
    std::string name;
    std::uint8_t bitmask;
    std::optional<std::string> hash;

    friend void PrintTo(const Binding& b, std::ostream* os) { *os << b.name; }
};

class PppdCryptoBinding : public PppdEndToEnd, public testing::WithParamInterface<Binding> {};

TEST_P(PppdCryptoBinding, UsesTheHashTheServerOffered) {
    RelayOptions o;
    o.hashBitmask = GetParam().bitmask;
    o.pppdOptions = pppdOptions();
    ASSERT_NO_FATAL_FAILURE(startRelay(o));
    ASSERT_NO_FATAL_FAILURE(addTunnel());
    if (GetParam().hash) {
        ASSERT_NO_FATAL_FAILURE(up());
        EXPECT_EQ(countLines(relayLog(), "call: crypto binding verified: hash " + *GetParam().hash +
                                             ", nonce ok, cert-hash ok, compound-mac ok"),
                  1);
        ASSERT_NO_FATAL_FAILURE(down());
    } else {
        const test::ProcessRun run = cli({"up", tunnelName});
        EXPECT_EQ(run.exitCode, 1) << run.all();
        ASSERT_TRUE(waitForRelay("call: ended"));
        EXPECT_EQ(countLines(relayLog(), "recv Call Connected"), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Offers, PppdCryptoBinding,
                         testing::Values(Binding{"Sha1Only", 0x01, "SHA-1"}, Binding{"Both", 0x03, "SHA-256"},
                                         Binding{"Neither", 0x04, std::nullopt}),
                         [](const testing::TestParamInfo<Binding>& p) { return p.param.name; });

} // namespace
} // namespace tavro
