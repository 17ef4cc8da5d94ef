// The switch that blocks traffic outside the tunnel against the kernel's
// nftables, inside network namespaces the test creates: the ruleset taken,
// what it lets out and rejects, removal and leftovers. Root only.

#include "platform/net/NftOutsideBlock.h"

#include "NetnsLab.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavro {
namespace {

using test::NetnsLab;

// listenOn makes a listening TCP socket on `port` of every address.
int listenOn(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0)
        return -1;
    return fd;
}

// connectErrno is 0 when a TCP connection to address:port comes up, else
// the error the connect failed with. A blocked connect fails at once (a
// reset); nothing here waits for a timeout.
int connectErrno(const char* address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int error = rc == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

class OutsideBlockRootTest : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: creates network namespaces and nftables tables";
        lab_ = std::make_unique<NetnsLab>();
        {
            NetnsLab::Inside outside(lab_->outside());
            ASSERT_TRUE(outside.entered());
            listener_ = listenOn(8443);
            other_ = listenOn(9443);
            dns_ = listenOn(53);
        }
        ASSERT_GE(listener_, 0);
        ASSERT_GE(other_, 0);
        ASSERT_GE(dns_, 0);
        ASSERT_TRUE(lab_->enter());
    }
    void TearDown() override {
        block_.reset();
        if (lab_)
            lab_->leave();
        for (int fd : {listener_, other_, dns_})
            if (fd >= 0)
                ::close(fd);
    }
    int tableShown() {
        return NetnsLab::shell("ip netns exec " + lab_->client() + " nft list table inet sstp_tavro >/dev/null 2>&1");
    }

    std::unique_ptr<NetnsLab> lab_;
    std::unique_ptr<NftOutsideBlock> block_ = std::make_unique<NftOutsideBlock>();
    int listener_ = -1;
    int other_ = -1;
    int dns_ = -1;
};

TEST_F(OutsideBlockRootTest, LetsOutOnlyTheLinkEndpointUntilReleased) {
    ASSERT_EQ(connectErrno(NetnsLab::gatewayAddress, 9443), 0) << "the lab itself does not connect";
    ASSERT_EQ(block_->engage({}, false), std::nullopt);
    EXPECT_EQ(tableShown(), 0);
    EXPECT_EQ(connectErrno(NetnsLab::gatewayAddress, 8443), ECONNREFUSED) << "before the lookup nothing leaves";
    EXPECT_EQ(connectErrno(NetnsLab::gatewayAddress, 53), 0) << "but the lookup itself";

    // A reconnect's lookup replaces the table: the endpoint opens, the
    // server's other port stays closed.
    ASSERT_EQ(block_->engage({{NetnsLab::gatewayAddress, 8443}}, false), std::nullopt);
    EXPECT_EQ(connectErrno(NetnsLab::gatewayAddress, 8443), 0);
    EXPECT_EQ(connectErrno(NetnsLab::gatewayAddress, 9443), ECONNREFUSED);
    EXPECT_EQ(connectErrno(NetnsLab::gatewayAddress, 53), ECONNREFUSED) << "DNS closes with the answer";
    EXPECT_EQ(connectErrno("127.0.0.1", 9), ECONNREFUSED) << "loopback answers itself (nothing listens)";

    EXPECT_EQ(block_->release(), std::nullopt);
    EXPECT_NE(tableShown(), 0);
    EXPECT_EQ(connectErrno(NetnsLab::gatewayAddress, 9443), 0);
}

TEST_F(OutsideBlockRootTest, LocalNetworksWhenAllowed) {
    // The lab's outside address is a documentation address, not a local
    // one; a local route makes 10.9.0.1 reach the same host.
    ASSERT_EQ(NetnsLab::shell("ip -n " + lab_->outside() + " addr add 10.9.0.1/32 dev veth1"), 0);
    ASSERT_EQ(lab_->ip("route add 10.9.0.1/32 via 192.0.2.1"), 0);
    ASSERT_EQ(block_->engage({}, false), std::nullopt);
    EXPECT_EQ(connectErrno("10.9.0.1", 9443), ECONNREFUSED);
    ASSERT_EQ(block_->engage({}, true), std::nullopt);
    EXPECT_EQ(connectErrno("10.9.0.1", 9443), 0);
    EXPECT_EQ(connectErrno(NetnsLab::gatewayAddress, 9443), ECONNREFUSED);
}

// A guest this host routes for (a container, a virtual machine) leaves by
// the physical link only while nothing blocks.
TEST_F(OutsideBlockRootTest, WhatTheHostForwardsIsBlockedToo) {
    const std::string guest = lab_->client() + "-g";
    struct Guest {
        std::string name;
        ~Guest() { NetnsLab::shell("ip netns del " + name + " 2>/dev/null"); }
    } made{guest};
    for (const std::string& command : {
             "ip netns add " + guest,
             "ip -n " + guest + " link add g0 type veth peer name g1 netns " + lab_->client(),
             "ip -n " + guest + " addr add 10.77.0.2/24 dev g0",
             "ip -n " + guest + " link set g0 up",
             "ip -n " + guest + " link set lo up",
             "ip -n " + guest + " route add default via 10.77.0.1",
             "ip -n " + lab_->client() + " addr add 10.77.0.1/24 dev g1",
             "ip -n " + lab_->client() + " link set g1 up",
             "ip -n " + lab_->outside() + " route add 10.77.0.0/24 via 192.0.2.2",
             "ip netns exec " + lab_->client() + " sysctl -qw net.ipv4.ip_forward=1",
         })
        ASSERT_EQ(NetnsLab::shell(command), 0) << command;
    auto fromGuest = [&](std::uint16_t port) {
        NetnsLab::Inside inside(guest);
        return inside.entered() ? connectErrno(NetnsLab::gatewayAddress, port) : -1;
    };
    ASSERT_EQ(fromGuest(9443), 0) << "the lab forwards";
    ASSERT_EQ(block_->engage({{NetnsLab::gatewayAddress, 8443}}, true), std::nullopt);
    EXPECT_EQ(fromGuest(9443), ECONNREFUSED);
    EXPECT_EQ(fromGuest(8443), ECONNREFUSED) << "the run's own server is this host's, not the guest's";
    EXPECT_EQ(connectErrno(NetnsLab::gatewayAddress, 8443), 0);
    EXPECT_EQ(block_->release(), std::nullopt);
    EXPECT_EQ(fromGuest(9443), 0);
}

TEST_F(OutsideBlockRootTest, RunsSideBySideShareTheTable) {
    // A block of its own per run would shut the other run's server out:
    // every table's chain must let a packet pass.
    NftOutsideBlock other;
    other.passThrough({{NetnsLab::gatewayAddress, 9443}});
    EXPECT_NE(tableShown(), 0) << "no run blocks yet";
    ASSERT_EQ(block_->engage({{NetnsLab::gatewayAddress, 8443}}, false), std::nullopt);
    EXPECT_EQ(connectErrno(NetnsLab::gatewayAddress, 8443), 0);
    EXPECT_EQ(connectErrno(NetnsLab::gatewayAddress, 9443), 0) << "the other run's server";
    ASSERT_EQ(other.release(), std::nullopt);
    EXPECT_EQ(connectErrno(NetnsLab::gatewayAddress, 9443), ECONNREFUSED) << "that run ended";

    ASSERT_EQ(other.engage({{NetnsLab::gatewayAddress, 9443}}, false), std::nullopt);
    EXPECT_EQ(connectErrno(NetnsLab::gatewayAddress, 9443), 0);
    ASSERT_EQ(block_->release(), std::nullopt);
    EXPECT_EQ(tableShown(), 0) << "the other run still blocks";
    EXPECT_EQ(connectErrno(NetnsLab::gatewayAddress, 8443), ECONNREFUSED);
    ASSERT_EQ(other.release(), std::nullopt);
    EXPECT_NE(tableShown(), 0);
}

TEST_F(OutsideBlockRootTest, LeftoverTableRemovedOnce) {
    EXPECT_TRUE(removeLeftoverBlock().empty()) << "no table, nothing said";
    ASSERT_EQ(block_->engage({}, false), std::nullopt);
    // A killed service never releases.
    const auto lines = removeLeftoverBlock();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "removed the leftover table inet sstp_tavro that blocked traffic outside the tunnel");
    EXPECT_NE(tableShown(), 0);
}

} // namespace
} // namespace tavro
