// The tunnel service on a real network: SSTPTavroTunnel runs in the client
// namespace of a NetnsLab and reaches a scripted SSTP server over TLS in the
// outside namespace, so its TUN device, routes and their removal are the
// kernel's own. Root only.

#include "platform/control/ControlClient.h"
#include "platform/net/LinuxTunnelPlatform.h"

#include "NetnsLab.h"
#include "Samples.h"
#include "ServiceProcess.h"
#include "Shared/AppGroup.h"
#include "TestTLSServer.h"

#include <gtest/gtest.h>

namespace tavro {
namespace {

using json = nlohmann::json;
using test::NetnsLab;
using test::ServiceProcess;
using test::TempDir;
using test::waitFor;
using namespace std::chrono_literals;

constexpr int disconnected = 1, connected = 3;
// The server lives on the outside namespace's loopback, one hop beyond the
// client's gateway: its host route must go through that gateway.
constexpr const char* serverAddress = "198.51.100.7";

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// routesOfOurs are the client namespace's routes carrying our protocol, as
// "dst dev" or "dst via gateway dev" texts.
std::vector<std::string> routesOfOurs(NetnsLab& lab) { return tavro::test::routesOfOurs(lab.json("route show table all")); }

bool hasTunnelDevice(NetnsLab& lab) {
    const json links = lab.json("link show");
    if (!links.is_array())
        return true;
    for (const auto& l : links)
        if (isTunnelDeviceName(l.value("ifname", std::string())))
            return true;
    return false;
}

class ServiceNetworkTest : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: runs the service with a TUN device and routes in network namespaces";
        lab_ = std::make_unique<NetnsLab>();
        ASSERT_EQ(lab_->ipOutside(std::string("addr add ") + serverAddress + "/32 dev lo"), 0);
        test::TestTLSServer::Behaviour b;
        b.leaf = test::TestPKI::issue(nullptr, serverAddress, {serverAddress});
        b.peer.certDER = b.leaf.der();
        b.address = serverAddress;
        {
            // The listener belongs to the namespace it is made in.
            NetnsLab::Inside outside(lab_->outside());
            ASSERT_TRUE(outside.entered());
            server_ = std::make_unique<test::TestTLSServer>(b);
        }
        startService();
    }

    void TearDown() override {
        client_.disconnect();
        if (service_ && service_->running()) {
            EXPECT_EQ(service_->terminate(), 0) << service_->stderrText();
        }
        if (server_)
            server_->stop();
    }

    void startService() {
        client_.disconnect();
        ServiceProcess::Options o;
        o.netns = lab_->client();
        o.extraArgs = {"--dns-backend", "none"};
        service_ = std::make_unique<ServiceProcess>(temp_.path(), o);
        ASSERT_TRUE(service_->start()) << service_->stderrText();
        ASSERT_TRUE(client_.connect(service_->socket().string()));
    }

    std::string saveTunnel(json routes) {
        TunnelConfiguration c = test::sampleConfiguration("secret");
        auto& d = *c.providerConfiguration;
        d["server"] = serverAddress;
        d["port"] = server_->port();
        d["username"] = "alice";
        d["insecureTLS"] = true;
        d["caCerts"] = json::array();
        d["holdtime"] = 0;
        d["routes"] = std::move(routes);
        auto id = client_.save(c);
        EXPECT_TRUE(id) << id.error();
        return id ? *id : std::string();
    }

    int statusNumber(const std::string& id) {
        auto s = client_.status(id);
        return s ? s->status : -1;
    }

    bool waitForStatus(const std::string& id, int status) {
        return waitFor([&] { return statusNumber(id) == status; }, 30s);
    }

    TunnelStatus providerStatus(const std::string& id) {
        auto reply = client_.message(id, text("status"), true);
        if (!reply || !*reply)
            return {};
        const Bytes& b = **reply;
        return decodeStatus(std::string(b.begin(), b.end())).value_or(TunnelStatus{});
    }

    TempDir temp_;
    std::unique_ptr<NetnsLab> lab_;
    std::unique_ptr<test::TestTLSServer> server_;
    std::unique_ptr<ServiceProcess> service_;
    ControlClient client_{10s};
};

TEST_F(ServiceNetworkTest, FullTunnelUpInstallsAndStopRemovesEverything) {
    const std::string id = saveTunnel(json::array({"0.0.0.0/0"}));
    ASSERT_TRUE(client_.start(id));
    ASSERT_TRUE(waitForStatus(id, connected)) << service_->stderrText();

    const std::vector<std::string> expected = {"0.0.0.0/1 dev tavro0", "128.0.0.0/1 dev tavro0",
                                               std::string(serverAddress) + " via 192.0.2.1 dev veth0",
                                               "unreachable 8000::/1", "unreachable ::/1"};
    EXPECT_EQ(routesOfOurs(*lab_), expected);
    const TunnelStatus s = providerStatus(id);
    EXPECT_EQ(s.state, "connected");
    EXPECT_EQ(s.ifname, "tavro0");
    EXPECT_EQ(s.ip, "10.0.0.5");
    bool dnsLine = false;
    for (const auto& line : s.log)
        dnsLine = dnsLine || line.find("[!] DNS not applied") != std::string::npos;
    EXPECT_TRUE(dnsLine) << "with --dns-backend none the log says DNS was not applied";

    ASSERT_TRUE(client_.stop(id));
    ASSERT_TRUE(waitForStatus(id, disconnected));
    EXPECT_EQ(routesOfOurs(*lab_), std::vector<std::string>{});
    EXPECT_FALSE(hasTunnelDevice(*lab_));
}

// A killed service cannot clean up: its TUN device dies with it, the server's
// host route through the real gateway stays. The next start removes it.
TEST_F(ServiceNetworkTest, LeftoversOfAKilledServiceGoAtTheNextStart) {
    const std::string id = saveTunnel(json::array({"0.0.0.0/0"}));
    ASSERT_TRUE(client_.start(id));
    ASSERT_TRUE(waitForStatus(id, connected)) << service_->stderrText();
    service_->kill();
    ASSERT_TRUE(waitFor([&] { return !hasTunnelDevice(*lab_); }, 10s));
    // So do the unreachable IPv6 halves: IPv6 stays closed while the service is away.
    ASSERT_EQ(routesOfOurs(*lab_), (std::vector<std::string>{std::string(serverAddress) + " via 192.0.2.1 dev veth0",
                                                             "unreachable 8000::/1", "unreachable ::/1"}));

    startService();
    EXPECT_EQ(routesOfOurs(*lab_), std::vector<std::string>{});
    EXPECT_NE(service_->stderrText().find("removed leftover route 8000::/1 unreachable"), std::string::npos)
        << service_->stderrText();
    EXPECT_NE(service_->stderrText().find(std::string("removed leftover route ") + serverAddress),
              std::string::npos)
        << service_->stderrText();
}

TEST_F(ServiceNetworkTest, SigtermStopsTheTunnelAndLeavesNothing) {
    const std::string id = saveTunnel(json::array({"10.9.0.0/16", "198.51.100.0/24"}));
    ASSERT_TRUE(client_.start(id));
    ASSERT_TRUE(waitForStatus(id, connected)) << service_->stderrText();
    // The split route covers the server, so it keeps its host route.
    const std::vector<std::string> expected = {"10.9.0.0/16 dev tavro0", "198.51.100.0/24 dev tavro0",
                                               std::string(serverAddress) + " via 192.0.2.1 dev veth0"};
    EXPECT_EQ(routesOfOurs(*lab_), expected);

    client_.disconnect();
    EXPECT_EQ(service_->terminate(), 0) << service_->stderrText();
    EXPECT_EQ(routesOfOurs(*lab_), std::vector<std::string>{});
    EXPECT_FALSE(hasTunnelDevice(*lab_));
}

} // namespace
} // namespace tavro
