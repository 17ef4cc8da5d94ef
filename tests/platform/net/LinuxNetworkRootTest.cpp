// The network side of a run against the real kernel, inside network
// namespaces the tests create: the TUN device with its address and routes,
// re-applies and reset, the path monitor and leftover routes. Root only.

#include "platform/net/LinuxTunnelPlatform.h"
#include "platform/net/NetlinkPathMonitor.h"

#include "NetnsLab.h"
#include "RecordingDNS.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <ostream>

namespace tavro {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::NetnsLab;
using test::RecordingDNS;

constexpr const char* server = "198.51.100.7";
// Two addresses of a server reached over IPv6, beyond the outside gateway.
constexpr const char* server6 = "2001:db8:7::7";
constexpr const char* otherServer6 = "2001:db8:7::8";
// Written in the form routeGet returns, device first and then the gateway. fe80::1 is the
// link-local address addOutsideIPv6 puts on the far end of the link.
constexpr const char* outsidePath6 = "veth0 via fe80::1";
const IPv4Route defaultRoute{"0.0.0.0", "0.0.0.0"};

// Baseline for the tests: one tunnel address with a /32 mask, MTU 1400 and one DNS server. IPv6 is
// left unset here; a test that carries or blocks it sets ipv6 or blockIPv6 on the result.
NetworkSettings settingsFor(const std::string& ip, std::vector<IPv4Route> included,
                            const std::string& remote = server) {
    NetworkSettings s;
    s.remoteAddress = remote;
    s.addresses = {ip};
    s.subnetMasks = {"255.255.255.255"};
    s.includedRoutes = std::move(included);
    s.mtu = 1400;
    s.dns = DNSSettings{{"10.0.0.1"}, {""}, {}};
    return s;
}

// One route as `ip -j route` shows it.
struct ShownRoute {
    // Carries its prefix length, also for a host route, since ourRoutes adds the "/32" that `ip`
    // leaves off.
    std::string dst;
    std::string dev;
    std::string gateway; // "" without one
    // The kernel's "link" for a route without a gateway. ourRoutes fills in "global" when `ip`
    // prints no scope.
    std::string scope;
    bool operator==(const ShownRoute&) const = default;
    // Orders by destination text alone, although == compares the whole route. That is enough while
    // an expected set has one route per destination; two routes to the same destination would have
    // no fixed order between them.
    bool operator<(const ShownRoute& o) const { return dst < o.dst; }
};

// GoogleTest finds this by argument-dependent lookup and prints routes readably when a comparison
// fails, in place of raw bytes.
std::ostream& operator<<(std::ostream& os, const ShownRoute& r) {
    os << r.dst << " dev " << r.dev << " scope " << r.scope;
    if (!r.gateway.empty())
        os << " via " << r.gateway;
    return os;
}

using test::connectError;

// A route into the device has no next hop, hence the empty gateway and link scope. The destination
// must be given with its prefix length to match what ourRoutes returns.
ShownRoute tunnelRoute(const std::string& dst) { return {dst, "tavro0", "", "link"}; }
// The host route that keeps the server outside the tunnel. A /32 is longer than any prefix that
// covers it, so it wins the kernel's longest-prefix match over the tunnel's routes.
ShownRoute serverRoute(const std::string& address = server) { return {address + "/32", "veth0", "192.0.2.1", "global"}; }

// Takes its argument by value so a test can pass a braced list. Expected and shown routes both go
// through it, which keeps the comparisons independent of the order in which the kernel lists
// routes.
std::vector<ShownRoute> sorted(std::vector<ShownRoute> routes) {
    std::sort(routes.begin(), routes.end());
    return routes;
}

// Gives a test its own network namespace, event loop and run. Within the fixture the loop advances
// only in runUntil, settle and TearDown, so a handler queued on io_ waits until the test asks for
// it. That is what lets tests check that nothing has been reported yet.
class LinuxNetworkRootTest : public testing::Test {
protected:
    // The namespace has to be entered before the run is made, because a socket belongs to the
    // network namespace it was created in. GoogleTest still calls TearDown after a skip or a
    // failed assertion here, so the members may be empty there.
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: creates network namespaces, TUN devices and routes";
        lab_ = std::make_unique<NetnsLab>();
        ASSERT_TRUE(lab_->enter()) << "cannot enter network namespace " << lab_->client();
        queue_ = std::make_shared<AsioScheduler>(io_);
        dns_ = std::make_shared<RecordingDNS>();
        run_ = makeLinuxRunPlatform(queue_, dns_);
    }

    // Takes the run down while its namespace still exists: routes and device first, then the
    // monitors, then the objects, and the lab last. The null checks cover a SetUp that stopped
    // early.
    void TearDown() override {
        if (run_.settings)
            run_.settings->reset();
        if (run_.pathMonitor)
            run_.pathMonitor->cancel();
        if (witness_)
            witness_->cancel();
        run_ = {};
        witness_.reset();
        // An io_context that ran out of work stays stopped until restart, and poll would then
        // return at once. This last poll lets the handlers of operations cancelled above run off
        // before the namespace goes.
        io_.restart();
        io_.poll();
        lab_.reset();
    }

    // runUntil runs the loop until `done` holds; false when it does not
    // within a bound that only a hang reaches.
    template <class Done>
    bool runUntil(Done done) {
        // A steady clock, so that a change of the wall clock cannot stretch or cut the bound.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // run_for leaves the context stopped when it runs out of work; without the restart the
            // later rounds would run nothing and the wait would last until the deadline.
            io_.restart();
            // Short slices bring control back to check `done`, which may depend on a kernel
            // message that has yet to arrive.
            io_.run_for(5ms);
        }
        return true;
    }

    // settle runs what is queued now, and what that queues.
    void settle() {
        // poll runs what is ready and does not wait. A kernel event still on its way is therefore
        // not covered by settle; a test that needs one uses runUntil on something observable.
        for (int i = 0; i < 10; ++i) {
            io_.restart();
            io_.poll();
        }
    }

    // Turns the asynchronous apply into a call with a result. It starts the apply, checks that the
    // completion did not run within the call itself, then drives the loop until the outcome is
    // there.
    SettingsOutcome apply(const NetworkSettings& settings) {
        std::optional<SettingsOutcome> outcome;
        run_.settings->apply(settings, [&](SettingsOutcome o) { outcome = std::move(o); });
        EXPECT_FALSE(outcome) << "the completion ran inside apply";
        EXPECT_TRUE(runUntil([&] { return outcome.has_value(); })) << "apply never completed";
        // On a timeout the caller gets an outcome with an error set, so the usual ASSERT_FALSE on
        // it fails with a description instead of the test reading an empty optional.
        return outcome.value_or(SettingsOutcome{TunnelError{"test", 0, "no answer"}, "", {}});
    }

    // Our routes in table main, as the kernel shows them.
    std::vector<ShownRoute> ourRoutes(const std::string& table = "main") {
        std::vector<ShownRoute> out;
        // The protocol number is the filter that separates our routes from those of the kernel and
        // the system. A route installed with another number would not show up in these checks.
        const json routes = lab_->json("route show table " + table + " proto 157");
        EXPECT_TRUE(routes.is_array());
        if (!routes.is_array())
            return out;
        for (const auto& r : routes) {
            std::string dst = r.value("dst", "");
            if (dst.find('/') == std::string::npos && dst != "default")
                dst += "/32";
            out.push_back({dst, r.value("dev", ""), r.value("gateway", ""), r.value("scope", "global")});
        }
        return sorted(out);
    }

    // The device as `ip -j addr` shows it; null when there is none.
    json device(const std::string& name = "tavro0") {
        const json d = lab_->json("addr show dev " + name);
        // Tests use the null result to assert that the device is gone. Reading a field with
        // value() from a null json throws, so a test that expects the device fails there if it
        // does not exist.
        return d.is_array() && d.size() == 1 ? d[0] : json();
    }

    std::vector<std::string> inetAddresses(const json& dev) {
        std::vector<std::string> out;
        for (const auto& a : dev.value("addr_info", json::array()))
            out.push_back(a.value("family", "") + " " + a.value("local", "") + "/" +
                          std::to_string(a.value("prefixlen", -1)));
        return out;
    }

    // Our IPv6 routes in table main, as "dst type".
    std::vector<std::string> ourIPv6Routes(const std::string& table = "main") {
        std::vector<std::string> out;
        // Unlike ourRoutes, this adds no length to a host route, so the /128 of a server appears
        // as its bare address. Expected lists must be written the same way.
        const json routes = lab_->json("-6 route show table " + table + " proto 157");
        EXPECT_TRUE(routes.is_array());
        if (routes.is_array())
            for (const auto& r : routes)
                out.push_back(r.value("dst", "") + " " + r.value("type", "unicast"));
        // The order is by character, and '8' sorts before ':'. That is why expected lists name
        // 8000::/1 ahead of ::/1, and prefixes starting with 2001 ahead of both.
        std::sort(out.begin(), out.end());
        return out;
    }

    // The device a packet to `address` would leave through.
    std::string routeGet(const std::string& address) {
        // Asks the kernel for its routing decision without sending a packet. An unreachable
        // destination makes the lookup fail and gives "", which the blocked cases rely on.
        const json r = lab_->json("route get " + address);
        if (!r.is_array() || r.empty())
            return "";
        return r[0].value("dev", "") + (r[0].contains("gateway") ? " via " + r[0].value("gateway", "") : "");
    }

    // addOutsideIPv6 gives the physical link IPv6: an on-link /64, fixed
    // link-local addresses, a default route via the gateway's link-local
    // address, and two hosts beyond it (server6 and otherServer6).
    void addOutsideIPv6() {
        // nodad skips duplicate address detection; otherwise the addresses would stay tentative
        // for a while and a connect right afterwards could fail. The default route names the
        // device because a link-local gateway means nothing without one.
        for (const char* step : {"addr add 2001:db8:2::2/64 dev veth0 nodad", "addr add fe80::2/64 dev veth0 nodad",
                                 "-6 route add default via fe80::1 dev veth0"})
            ASSERT_EQ(lab_->ip(step), 0) << step;
        // The two server addresses sit on the gateway's own loopback, so no forwarding is needed
        // for them to answer. An assertion here leaves just this helper, which is why callers wrap
        // it in ASSERT_NO_FATAL_FAILURE.
        for (const char* step : {"addr add 2001:db8:2::1/64 dev veth1 nodad", "addr add fe80::1/64 dev veth1 nodad",
                                 "addr add 2001:db8:7::7/128 dev lo", "addr add 2001:db8:7::8/128 dev lo"})
            ASSERT_EQ(lab_->ipOutside(step), 0) << step;
    }

    // startOver gives the next case of a table a lab with outside IPv6 and
    // a run of its own: the run remembers the server's first path.
    void startOver() {
        if (run_.settings)
            run_.settings->reset();
        run_ = {};
        settle();
        // Ends the old lab before the next is made. Assigning the new one directly would construct
        // it while the old one still existed, since the right-hand side is evaluated first.
        lab_.reset();
        lab_ = std::make_unique<NetnsLab>();
        ASSERT_TRUE(lab_->enter()) << "cannot enter network namespace " << lab_->client();
        ASSERT_NO_FATAL_FAILURE(addOutsideIPv6());
        // Made after the new namespace was entered, as in SetUp. queue_ and dns_ carry over, so
        // what dns_ recorded adds up across the cases of a table.
        run_ = makeLinuxRunPlatform(queue_, dns_);
    }

    // Requires exactly one default route, the lab's own. A tunnel that installed a literal default
    // route, or replaced this one, would fail the check; the two /1 halves do not.
    bool systemDefaultRouteStays() {
        const json r = lab_->json("route show default");
        return r.is_array() && r.size() == 1 && r[0].value("gateway", "") == "192.0.2.1" &&
               r[0].value("dev", "") == "veth0";
    }

    // Declared first and so destroyed last: the scheduler is built on it, and the run and the
    // monitors are built on the scheduler.
    asio::io_context io_;
    std::unique_ptr<NetnsLab> lab_;
    std::shared_ptr<AsioScheduler> queue_;
    // Shared with the run, so a test can read what was applied and reverted, and can set a notice
    // or hold back answers.
    std::shared_ptr<RecordingDNS> dns_;
    LinuxRunPlatform run_;
    // A member and not a local of its test, so that TearDown cancels it even when an assertion
    // ends the test early.
    std::shared_ptr<NetlinkPathMonitor> witness_;
};

TEST_F(LinuxNetworkRootTest, FullTunnelRoutesEverythingButTheServer) {
    const SettingsOutcome outcome = apply(settingsFor("10.0.0.5", {defaultRoute}));
    ASSERT_FALSE(outcome.error) << outcome.error->description;
    EXPECT_EQ(outcome.interfaceName, "tavro0");
    EXPECT_TRUE(outcome.notices.empty());

    const json dev = device();
    ASSERT_FALSE(dev.is_null());
    EXPECT_EQ(dev.value("mtu", 0), 1400);
    const auto flags = dev.value("flags", json::array());
    EXPECT_NE(std::find(flags.begin(), flags.end(), "UP"), flags.end()) << dev.dump();
    EXPECT_EQ(inetAddresses(dev), std::vector<std::string>{"inet 10.0.0.5/32"}) << "IPv4 only, no link-local";
    // /proc/sys/net shows the namespace of the process that reads it, so this finds tavro0 because
    // SetUp entered the lab. A value of 1 keeps the kernel from giving the device a link-local
    // address of its own.
    std::ifstream ipv6("/proc/sys/net/ipv6/conf/tavro0/disable_ipv6");
    std::string off;
    ipv6 >> off;
    EXPECT_EQ(off, "1");

    EXPECT_EQ(ourRoutes(), sorted({tunnelRoute("0.0.0.0/1"), tunnelRoute("128.0.0.0/1"), serverRoute()}));
    EXPECT_TRUE(systemDefaultRouteStays());
    EXPECT_EQ(routeGet("203.0.113.1"), "tavro0");
    EXPECT_EQ(routeGet(server), "veth0 via 192.0.2.1");

    ASSERT_EQ(dns_->applied.size(), 1u);
    EXPECT_EQ(dns_->applied[0].link.name, "tavro0");
    // The index ties the DNS settings to the device that exists now; a name alone could also fit a
    // device created later.
    EXPECT_EQ(dns_->applied[0].link.index, dev.value("ifindex", -1));
    EXPECT_EQ(dns_->applied[0].dns.servers, std::vector<std::string>{"10.0.0.1"});
}

// Reads the outcome off connect errors. ECONNREFUSED means a packet reached a host on which
// nothing listens, so the path works; EHOSTUNREACH is the local kernel's answer from an
// unreachable route, given without a packet leaving.
TEST_F(LinuxNetworkRootTest, FullTunnelWithoutIPv6MakesIPv6OutsideTheLocalLinksUnreachable) {
    ASSERT_NO_FATAL_FAILURE(addOutsideIPv6());
    constexpr const char* outsideHost = server6;
    ASSERT_EQ(connectError(outsideHost), ECONNREFUSED) << "the outside host is reached before the tunnel";

    NetworkSettings full = settingsFor("10.0.0.5", {defaultRoute});
    full.blockIPv6 = true;
    const SettingsOutcome outcome = apply(full);
    ASSERT_FALSE(outcome.error) << outcome.error->description;
    EXPECT_TRUE(outcome.notices.empty());
    EXPECT_EQ(ourIPv6Routes(), (std::vector<std::string>{"8000::/1 unreachable", "::/1 unreachable"}));
    EXPECT_EQ(connectError(outsideHost), EHOSTUNREACH) << "IPv6 fails at once, never beside the tunnel";
    // The on-link /64 routes are longer than the unreachable /1 halves, so the longest match still
    // picks them.
    EXPECT_EQ(connectError("2001:db8:2::1"), ECONNREFUSED) << "the local subnet stays";
    EXPECT_EQ(connectError("fe80::1", "veth0"), ECONNREFUSED) << "link-local stays";
    EXPECT_EQ(ourRoutes(), sorted({tunnelRoute("0.0.0.0/1"), tunnelRoute("128.0.0.0/1"), serverRoute()}));

    // Applied again (a reconnect), the block stays as it is.
    ASSERT_FALSE(apply(full).error);
    EXPECT_EQ(ourIPv6Routes(), (std::vector<std::string>{"8000::/1 unreachable", "::/1 unreachable"}));

    // A split tunnel leaves IPv6 alone.
    ASSERT_FALSE(apply(settingsFor("10.0.0.5", {{"10.9.0.0", "255.255.0.0"}})).error);
    EXPECT_TRUE(ourIPv6Routes().empty());
    EXPECT_EQ(connectError(outsideHost), ECONNREFUSED);

    // The split tunnel before this had already lifted the block, so it is put back to give reset
    // something to remove.
    ASSERT_FALSE(apply(full).error);
    run_.settings->reset();
    EXPECT_TRUE(ourIPv6Routes("all").empty());
    EXPECT_EQ(connectError(outsideHost), ECONNREFUSED) << "reset gives IPv6 back";
}

// HalvesWatch hears the kernel's IPv6 route changes from its making on and
// tells whether ::/1 or 8000::/1 was ever without any route of table main
// in between: a moment in which IPv6 would take the system's own routes.
class HalvesWatch {
public:
    // `present` routes of each half when the watch begins.
    explicit HalvesWatch(int present) : count_{present, present} {
        // Non-blocking, so that gapless can drain the queue and return when it is empty instead of
        // waiting for a further change.
        fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_IPV6_ROUTE;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd_);
            // A failed bind leaves the same state as a failed socket: open() is false and the
            // destructor closes nothing twice.
            fd_ = -1;
        }
    }
    ~HalvesWatch() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // To be checked before gapless is relied on. Without a socket recv fails, no change is
    // counted, and gapless would answer true.
    bool open() const { return fd_ >= 0; }

    // gapless reads what came so far; false once a half had no route.
    bool gapless() {
        std::array<unsigned char, 65536> buffer{};
        // One recv returns one datagram, which may hold several messages. The loop ends when the
        // queue is empty or recv fails.
        for (ssize_t n; (n = ::recv(fd_, buffer.data(), buffer.size(), 0)) > 0;) {
            const auto size = static_cast<std::size_t>(n);
            nlmsghdr h{};
            // Netlink messages start on 4-byte boundaries, so the step is the length rounded up:
            // 61 becomes (61 + 3) & ~3 = 64.
            for (std::size_t at = 0; at + sizeof h <= size; at += (h.nlmsg_len + 3u) & ~std::size_t{3}) {
                std::memcpy(&h, buffer.data() + at, sizeof h);
                // A length below the header's own size could keep the loop at the same place, and
                // one beyond the datagram would make the attribute loop read past what was
                // received.
                if (h.nlmsg_len < sizeof h || at + h.nlmsg_len > size)
                    break;
                if (h.nlmsg_type != RTM_NEWROUTE && h.nlmsg_type != RTM_DELROUTE)
                    continue;
                // The route header follows the 16-byte message header, and its attributes follow
                // that after 12 more bytes, both already on 4-byte boundaries.
                const std::size_t body = at + ((sizeof h + 3u) & ~std::size_t{3});
                rtmsg r{};
                std::memcpy(&r, buffer.data() + body, sizeof r);
                // Keeps the two halves of table main. Longer prefixes, such as a /48 or the
                // server's /128, come and go without counting as a gap.
                if (r.rtm_family != AF_INET6 || r.rtm_dst_len != 1 || r.rtm_table != RT_TABLE_MAIN)
                    continue;
                // The attributes follow; RTA_DST's first byte names the half.
                int half = 0;
                rtattr a{};
                for (std::size_t pos = body + ((sizeof r + 3u) & ~std::size_t{3}); pos + sizeof a <= at + h.nlmsg_len;
                     pos += (a.rta_len + 3u) & ~std::size_t{3}) {
                    std::memcpy(&a, buffer.data() + pos, sizeof a);
                    // An attribute shorter than its own header would stall the step to the next
                    // one.
                    if (a.rta_len < sizeof a)
                        break;
                    // The top bit of the address tells the halves apart: ::/1 starts with 0x00 and
                    // gives 0, 8000::/1 starts with 0x80 and gives 1.
                    if (a.rta_type == RTA_DST)
                        half = (buffer[pos + sizeof a] & 0x80) ? 1 : 0;
                }
                // With one route present, adding the new one before deleting the old goes 1, 2, 1
                // and passes. Deleting first goes 1, 0, 1, and the zero in between is the gap.
                count_[half] += h.nlmsg_type == RTM_NEWROUTE ? 1 : -1;
                // Latched: once a half was empty, a route added later does not turn the answer
                // back to true.
                gapless_ = gapless_ && count_[half] > 0;
            }
        }
        return gapless_;
    }

private:
    int fd_ = -1;
    // Routes now present for each half, ::/1 at index 0 and 8000::/1 at index 1.
    int count_[2];
    bool gapless_ = true;
};

// IPv6 carried: the device takes its link-local and global addresses and
// IPv6 beyond the local links goes through it; reset takes it all away.
TEST_F(LinuxNetworkRootTest, IPv6CarriedTakesAddressesAndRoutesThroughTheDevice) {
    NetworkSettings full = settingsFor("10.0.0.5", {defaultRoute});
    // The third address is no address at all. It costs a notice and the rest is installed, whereas
    // a malformed IPv4 tunnel address fails the whole apply in ARefusalFailsTheApplyAndUndoesIt.
    full.ipv6 = IPv6Settings{{"fe80::211:22ff:fe33:4455/64", "2001:db8:1::211:22ff:fe33:4455/64", "not-an-address"},
                             {"::/0", "2001:db8:5::/48"}};
    const SettingsOutcome outcome = apply(full);
    ASSERT_FALSE(outcome.error) << outcome.error->description;
    EXPECT_EQ(outcome.notices,
              std::vector<std::string>{"[!] IPv6 address not-an-address not installed: not an IPv6 address"});
    std::ifstream ipv6("/proc/sys/net/ipv6/conf/tavro0/disable_ipv6");
    std::string off;
    ipv6 >> off;
    EXPECT_EQ(off, "0");
    std::vector<std::string> inet6;
    for (const auto& a : inetAddresses(device()))
        if (a.rfind("inet6 ", 0) == 0)
            inet6.push_back(a);
    std::sort(inet6.begin(), inet6.end());
    // The global address reads differently from the one given: its single zero group is printed as
    // "0", because the short form "::" is kept for longer runs of zeros.
    EXPECT_EQ(inet6, (std::vector<std::string>{"inet6 2001:db8:1:0:211:22ff:fe33:4455/64",
                                               "inet6 fe80::211:22ff:fe33:4455/64"}))
        << "only the given addresses, none of the kernel's own";
    // ::/0 is installed as two halves like its IPv4 counterpart, and the /48 beside it stays a
    // route of its own although the halves cover it.
    EXPECT_EQ(ourIPv6Routes(), (std::vector<std::string>{"2001:db8:5::/48 unicast", "8000::/1 unicast",
                                                         "::/1 unicast"}));
    EXPECT_EQ(routeGet("2001:db8:7::7"), "tavro0");

    // From here on, the block and the routes through the device take over
    // from each other without a moment of neither.
    HalvesWatch watch(1);
    // The starting count of one holds because the apply above has just installed one route for
    // each half. A watch begun before that apply would need to start from zero and would report a
    // gap.
    ASSERT_TRUE(watch.open());

    // Without IPv6 from the server again (a reconnect): addresses and
    // routes go, the block comes.
    full.ipv6.reset();
    full.blockIPv6 = true;
    ASSERT_FALSE(apply(full).error);
    EXPECT_EQ(ourIPv6Routes(), (std::vector<std::string>{"8000::/1 unreachable", "::/1 unreachable"}));
    inet6.clear();
    for (const auto& a : inetAddresses(device()))
        if (a.rfind("inet6 ", 0) == 0)
            inet6.push_back(a);
    EXPECT_TRUE(inet6.empty()) << inet6.size();

    // IPV6CP up but no prefix advertised: the link-local address, and the
    // block beyond the link.
    full.ipv6 = IPv6Settings{{"fe80::211:22ff:fe33:4455/64"}, {}};
    ASSERT_FALSE(apply(full).error);
    EXPECT_EQ(ourIPv6Routes(), (std::vector<std::string>{"8000::/1 unreachable", "::/1 unreachable"}));
    // `ip` lists IPv4 addresses before IPv6 ones, so the last entry is the link-local address.
    EXPECT_EQ(inetAddresses(device()).back(), "inet6 fe80::211:22ff:fe33:4455/64");

    full.ipv6 = IPv6Settings{{"fe80::211:22ff:fe33:4455/64"}, {"::/0"}};
    full.blockIPv6 = false;
    ASSERT_FALSE(apply(full).error);
    EXPECT_EQ(ourIPv6Routes(), (std::vector<std::string>{"8000::/1 unicast", "::/1 unicast"}));
    // The socket has queued the changes of the three applies since the watch began, and they are
    // read here in one go. This has to come before reset, which rightly removes both halves.
    EXPECT_TRUE(watch.gapless()) << "IPv6 had a moment without the tunnel's halves";
    run_.settings->reset();
    settle();
    EXPECT_TRUE(ourIPv6Routes("all").empty());
    EXPECT_TRUE(device().is_null());
}

// A server reached over IPv6 keeps a /128 host route through the outside
// gateway whenever our IPv6 routes would otherwise take its packets: into
// the tunnel (IPv6 carried) or nowhere (IPv6 blocked).
TEST_F(LinuxNetworkRootTest, AnIPv6ServerKeepsItsHostRouteOutsideTheTunnel) {
    const std::string linkLocal = "fe80::211:22ff:fe33:4455/64";
    struct Case {
        const char* name;
        std::optional<IPv6Settings> ipv6;
        bool block;
        std::vector<std::string> routes; // ourIPv6Routes, less the server's
        // True when our own routes would catch the server's packets. The halves do, and so does
        // 2001:db8:7::/48 for 2001:db8:7::7; 2001:db8:5::/48 does not, so there the default route
        // serves the server unaided.
        bool hostRoute;
        // The address asked for is 2001:db8:9::9, which lies in neither /48 of the table. It
        // follows the halves where there are some and the outside default route otherwise.
        std::string elsewhere; // routeGet of an address beyond, "" when it fails
    };
    const Case cases[] = {
        {"Carried", IPv6Settings{{linkLocal}, {"::/0"}}, false, {"8000::/1 unicast", "::/1 unicast"}, true, "tavro0"},
        {"Blocked", std::nullopt, true, {"8000::/1 unreachable", "::/1 unreachable"}, true, ""},
        {"CarriedWithoutAPrefixAndBlocked",
         IPv6Settings{{linkLocal}, {}},
         true,
         {"8000::/1 unreachable", "::/1 unreachable"},
         true,
         ""},
        {"APrefixCoveringTheServer",
         IPv6Settings{{linkLocal}, {"2001:db8:7::/48"}},
         false,
         {"2001:db8:7::/48 unicast"},
         true,
         outsidePath6},
        {"APrefixBesideTheServer",
         IPv6Settings{{linkLocal}, {"2001:db8:5::/48"}},
         false,
         {"2001:db8:5::/48 unicast"},
         false,
         outsidePath6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(startOver());
        NetworkSettings full = settingsFor("10.0.0.5", {defaultRoute}, server6);
        full.ipv6 = c.ipv6;
        full.blockIPv6 = c.block;
        // A reconnect to another address of the server follows: the lookup
        // then answers through our own routes, so the host route takes the
        // way found before them, in place of the old one.
        for (const char* address : {server6, otherServer6}) {
            full.remoteAddress = address;
            const SettingsOutcome outcome = apply(full);
            ASSERT_FALSE(outcome.error) << outcome.error->description;
            EXPECT_EQ(outcome.notices, std::vector<std::string>{});
            // Copied afresh for each address: the expected set holds the host route of the current
            // address alone, so one left over from the earlier address fails the comparison.
            std::vector<std::string> routes = c.routes;
            if (c.hostRoute)
                routes.push_back(std::string(address) + " unicast");
            std::sort(routes.begin(), routes.end());
            EXPECT_EQ(ourIPv6Routes(), routes) << address;
            // The unchanged outside path is expected in every case, with or without a host route
            // of its own.
            EXPECT_EQ(routeGet(address), outsidePath6);
            EXPECT_EQ(connectError(address), ECONNREFUSED) << "the server answers at " << address;
            EXPECT_EQ(routeGet("2001:db8:9::9"), c.elsewhere);
            if (c.block) {
                EXPECT_EQ(connectError("2001:db8:9::9"), EHOSTUNREACH);
            }
            // With an IPv6 server the IPv4 halves have nothing to spare, so no IPv4 host route
            // joins them.
            EXPECT_EQ(ourRoutes(), sorted({tunnelRoute("0.0.0.0/1"), tunnelRoute("128.0.0.0/1")}));
        }
        // The device deleted under the run takes its own routes along; the
        // host route stays in the record, not added twice, not left behind.
        ASSERT_EQ(lab_->ip("link del tavro0"), 0);
        // remoteAddress is still otherServer6, as the loop left it, so this apply meets the host
        // route it installed earlier, which runs over veth0 and outlived the device.
        const SettingsOutcome again = apply(full);
        ASSERT_FALSE(again.error) << again.error->description;
        EXPECT_EQ(again.notices, std::vector<std::string>{});
        EXPECT_EQ(routeGet(otherServer6), outsidePath6);
        run_.settings->reset();
        EXPECT_TRUE(ourIPv6Routes("all").empty());
        EXPECT_EQ(routeGet(server6), outsidePath6);
    }
}

// In these cases no host route is added, for different reasons, and the apply still succeeds with
// both halves in place. A notice is expected where the server's path is lost, and none where the
// server stays reachable without a host route.
TEST_F(LinuxNetworkRootTest, AnIPv6ServerWithoutAPathOutsideGetsNoHostRoute) {
    struct Case {
        const char* name;
        std::string remote;
        std::string step; // ip command in the client namespace before the apply
        bool throughOurDevice;
        std::vector<std::string> notices;
    };
    // The host's own address is found in the kernel's local table, which is consulted before main,
    // so the halves cannot take it. The zoned fe80::1 is on veth0's link, whose /64 is longer than
    // a /1.
    const Case cases[] = {
        {"NoIPv6DefaultRoute",
         server6,
         "-6 route del default",
         false,
         {"[!] no host route for the server 2001:db8:7::7: Network is unreachable"}},
        {"TheServerIsThisHost", "2001:db8:2::2", "", false, {}},
        {"OnlyThroughOurDevice",
         server6,
         "",
         true,
         {"[!] no host route for the server 2001:db8:7::7: its only route leads through tavro0"}},
        {"ReachedWithAZone", "fe80::1%veth0", "", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(startOver());
        if (!c.step.empty()) {
            ASSERT_EQ(lab_->ip(c.step), 0) << c.step;
        }
        NetworkSettings full = settingsFor("10.0.0.5", {defaultRoute}, c.remote);
        full.ipv6 = IPv6Settings{{"fe80::211:22ff:fe33:4455/64"}, {"::/0"}};
        if (c.throughOurDevice) {
            // The run's first apply, over IPv4, already routed the server's
            // prefix through the device.
            NetworkSettings before = settingsFor("10.0.0.5", {defaultRoute});
            // The /48 contains 2001:db8:7::7, so the next apply's lookup answers with tavro0.
            // Since the first apply was for an IPv4 server, no outside IPv6 path had been found
            // that could be used instead.
            before.ipv6 = IPv6Settings{{}, {"2001:db8:7::/48"}};
            ASSERT_FALSE(apply(before).error);
        }
        const SettingsOutcome outcome = apply(full);
        ASSERT_FALSE(outcome.error) << outcome.error->description;
        EXPECT_EQ(outcome.notices, c.notices);
        // The full list of our IPv6 routes: a host route for the server would show up as a third
        // entry.
        EXPECT_EQ(ourIPv6Routes(), (std::vector<std::string>{"8000::/1 unicast", "::/1 unicast"}));
    }
}

// With no default route the lookup for the server fails, and the kernel's error text ends up in a
// notice. The apply itself goes on and installs the halves.
TEST_F(LinuxNetworkRootTest, WithoutAWayToTheServerItsHostRouteIsLeftOut) {
    ASSERT_EQ(lab_->ip("route del default"), 0);
    const SettingsOutcome outcome = apply(settingsFor("10.0.0.5", {defaultRoute}));
    ASSERT_FALSE(outcome.error) << outcome.error->description;
    EXPECT_EQ(outcome.notices,
              std::vector<std::string>{"[!] no host route for the server 198.51.100.7: Network is unreachable"});
    EXPECT_EQ(ourRoutes(), sorted({tunnelRoute("0.0.0.0/1"), tunnelRoute("128.0.0.0/1")}));
}

TEST_F(LinuxNetworkRootTest, SplitTunnelRoutesTheIncludedPrefixes) {
    struct Case {
        const char* name;
        std::vector<IPv4Route> included;
        std::vector<ShownRoute> routes;
        std::vector<std::string> notices;
    };
    const Case cases[] = {
        {"NormalisedToTheNetwork",
         {{"10.1.2.3", "255.0.0.0"}, {"192.168.1.0", "255.255.255.0"}},
         {tunnelRoute("10.0.0.0/8"), tunnelRoute("192.168.1.0/24")},
         {}},
        {"ServerInsideAnIncludedRoute",
         {{"198.51.100.0", "255.255.255.0"}},
         {serverRoute(), tunnelRoute("198.51.100.0/24")},
         {}},
        {"ZeroLengthBecomesTwoHalves",
         {{"10.0.0.0", "0.0.0.0"}},
         {tunnelRoute("0.0.0.0/1"), tunnelRoute("128.0.0.0/1"), serverRoute()},
         {}},
        {"ExactlyTheServerStaysOutside", {{server, "255.255.255.255"}}, {serverRoute()}, {}},
        {"NotPrefixesAreSkipped",
         {{"10.0.0.0", "127.255.255.255"}, {"vpn.example", "255.255.255.255"}, {"172.16.0.0", "255.240.0.0"}},
         {tunnelRoute("172.16.0.0/12")},
         {"[!] route 10.0.0.0/127.255.255.255 not installed: not an IPv4 prefix",
          "[!] route vpn.example/255.255.255.255 not installed: not an IPv4 prefix"}},
        {"NoRoutes", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SettingsOutcome outcome = apply(settingsFor("10.0.0.5", c.included));
        ASSERT_FALSE(outcome.error) << outcome.error->description;
        EXPECT_EQ(outcome.notices, c.notices);
        EXPECT_EQ(ourRoutes(), sorted(c.routes));
        EXPECT_TRUE(systemDefaultRouteStays());
        // The cases share one lab and one run, so reset has to bring back the starting state; the
        // check after it keeps a leftover from blurring the next case.
        run_.settings->reset();
        EXPECT_TRUE(ourRoutes().empty());
    }
}

// The interface index is the witness: a device deleted and created again would get a new one, so
// an equal index shows that address, routes and DNS changed on the same device.
TEST_F(LinuxNetworkRootTest, ReapplyReplacesTheSetInPlace) {
    ASSERT_FALSE(apply(settingsFor("10.0.0.5", {defaultRoute})).error);
    const int index = device().value("ifindex", -1);

    // A reconnect to another address of the server: the lookup now answers
    // through the tunnel, so the host route takes the way found before it.
    SettingsOutcome outcome = apply(settingsFor("10.0.0.6", {defaultRoute}, "198.51.100.8"));
    ASSERT_FALSE(outcome.error) << outcome.error->description;
    EXPECT_TRUE(outcome.notices.empty());
    EXPECT_EQ(device().value("ifindex", -1), index);
    EXPECT_EQ(inetAddresses(device()), std::vector<std::string>{"inet 10.0.0.6/32"});
    EXPECT_EQ(ourRoutes(),
              sorted({tunnelRoute("0.0.0.0/1"), tunnelRoute("128.0.0.0/1"), serverRoute("198.51.100.8")}));

    outcome = apply(settingsFor("10.0.0.6", {{"10.9.0.0", "255.255.0.0"}}, "198.51.100.8"));
    ASSERT_FALSE(outcome.error) << outcome.error->description;
    EXPECT_EQ(device().value("ifindex", -1), index);
    // The included route no longer covers the server, so its host route goes together with the
    // halves.
    EXPECT_EQ(ourRoutes(), std::vector<ShownRoute>{tunnelRoute("10.9.0.0/16")});
    EXPECT_EQ(routeGet(server), "veth0 via 192.0.2.1");

    ASSERT_EQ(dns_->applied.size(), 3u);
    for (const auto& a : dns_->applied)
        EXPECT_EQ(a.link.index, index);
    EXPECT_TRUE(dns_->reverted.empty()) << "the same link keeps its DNS settings, replaced";
}

// Reset must undo device, routes and DNS, do nothing the second time, and leave the run fit for
// another apply.
TEST_F(LinuxNetworkRootTest, ResetLeavesNothingOfTheRun) {
    ASSERT_FALSE(apply(settingsFor("10.0.0.5", {defaultRoute})).error);
    const int index = device().value("ifindex", -1);
    run_.settings->reset();
    settle();
    EXPECT_TRUE(device().is_null()) << "the TUN device is gone";
    EXPECT_TRUE(ourRoutes("all").empty());
    EXPECT_TRUE(systemDefaultRouteStays());
    ASSERT_EQ(dns_->reverted.size(), 1u);
    // The revert names the link by the index it had, noted before the reset, because the device
    // can no longer be asked.
    EXPECT_EQ(dns_->reverted[0].index, index);
    EXPECT_EQ(dns_->reverted[0].name, "tavro0");

    run_.settings->reset();
    EXPECT_EQ(dns_->reverted.size(), 1u) << "reset is idempotent";

    const SettingsOutcome again = apply(settingsFor("10.0.0.5", {{"10.9.0.0", "255.255.0.0"}}));
    ASSERT_FALSE(again.error) << again.error->description;
    EXPECT_EQ(again.interfaceName, "tavro0");
    EXPECT_EQ(ourRoutes(), std::vector<ShownRoute>{tunnelRoute("10.9.0.0/16")});
}

TEST_F(LinuxNetworkRootTest, ARouteTheSystemHasIsLeftToItWithANotice) {
    ASSERT_EQ(lab_->ip("route add 10.20.0.0/16 via 192.0.2.1"), 0);
    const SettingsOutcome outcome =
        apply(settingsFor("10.0.0.5", {{"10.20.0.0", "255.255.0.0"}, {"10.30.0.0", "255.255.0.0"}}));
    ASSERT_FALSE(outcome.error) << outcome.error->description;
    EXPECT_EQ(outcome.notices, std::vector<std::string>{
                                   "[!] route 10.20.0.0/16 not installed: the system already has a route for it"});
    EXPECT_EQ(ourRoutes(), std::vector<ShownRoute>{tunnelRoute("10.30.0.0/16")});
    EXPECT_EQ(routeGet("10.20.0.1"), "veth0 via 192.0.2.1");

    run_.settings->reset();
    // Reset removes what the run installed. The skipped prefix was not the run's, so it has to
    // survive.
    EXPECT_EQ(routeGet("10.20.0.1"), "veth0 via 192.0.2.1") << "the system's route stays after reset";
}

// A failed apply undoes its own steps. On a fresh run that includes the device it created; after
// an earlier good apply the device belongs to that one and stays.
TEST_F(LinuxNetworkRootTest, ARefusalFailsTheApplyAndUndoesIt) {
    NetworkSettings badMTU = settingsFor("10.0.0.5", {defaultRoute});
    badMTU.mtu = 50;
    SettingsOutcome outcome = apply(badMTU);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(*outcome.error, (TunnelError{"POSIX", EINVAL, "cannot set MTU 50 on tavro0: Invalid argument"}));
    EXPECT_TRUE(outcome.interfaceName.empty());
    EXPECT_TRUE(device().is_null()) << "the device this apply created is gone";
    EXPECT_TRUE(ourRoutes("all").empty());
    // The MTU is refused before DNS is reached, so there is nothing to revert.
    EXPECT_TRUE(dns_->applied.empty());

    NetworkSettings badAddress = settingsFor("10.0.0", {defaultRoute});
    outcome = apply(badAddress);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(*outcome.error, (TunnelError{"POSIX", EINVAL, "invalid tunnel address 10.0.0"}));
    EXPECT_TRUE(device().is_null());

    // A refused re-apply takes back its own changes; reset then clears what
    // the good apply left.
    ASSERT_FALSE(apply(settingsFor("10.0.0.5", {defaultRoute})).error);
    // A new address together with the bad MTU, so the check below can tell whether the failed
    // apply left its own address behind.
    badMTU.addresses = {"10.0.0.6"};
    outcome = apply(badMTU);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, EINVAL);
    EXPECT_FALSE(device().is_null()) << "the device of the earlier apply stays until reset";
    for (const auto& a : inetAddresses(device()))
        EXPECT_NE(a, "inet 10.0.0.6/32");
    run_.settings->reset();
    EXPECT_TRUE(device().is_null());
    EXPECT_TRUE(ourRoutes("all").empty());
}

TEST_F(LinuxNetworkRootTest, ADeletedDeviceIsReplacedAtTheNextApply) {
    const auto settings = settingsFor("10.0.0.5", {{"10.9.0.0", "255.255.0.0"}});
    ASSERT_FALSE(apply(settings).error);
    const int before = device().value("ifindex", -1);
    ASSERT_EQ(lab_->ip("link del tavro0"), 0);

    const SettingsOutcome outcome = apply(settings);
    ASSERT_FALSE(outcome.error) << outcome.error->description;
    EXPECT_EQ(outcome.interfaceName, "tavro0");
    // The name is the same as before, so just the index shows that this is another device. DNS
    // follows it: reverted for the old index, applied for the new.
    const int after = device().value("ifindex", -1);
    EXPECT_NE(after, before);
    EXPECT_EQ(inetAddresses(device()), std::vector<std::string>{"inet 10.0.0.5/32"});
    EXPECT_EQ(ourRoutes(), std::vector<ShownRoute>{tunnelRoute("10.9.0.0/16")});
    ASSERT_EQ(dns_->reverted.size(), 1u);
    EXPECT_EQ(dns_->reverted[0].index, before);
    ASSERT_EQ(dns_->applied.size(), 2u);
    EXPECT_EQ(dns_->applied[1].link.index, after);
}

TEST_F(LinuxNetworkRootTest, DNSNoticesAndLateAnswers) {
    dns_->notice = "[!] DNS not applied: no resolver answers";
    SettingsOutcome outcome = apply(settingsFor("10.0.0.5", {{"10.9.0.0", "255.255.0.0"}}));
    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(outcome.notices, std::vector<std::string>{"[!] DNS not applied: no resolver answers"});

    // Settings without DNS take back the DNS of the earlier apply.
    NetworkSettings noDNS = settingsFor("10.0.0.5", {{"10.9.0.0", "255.255.0.0"}});
    // No DNS settings at all, as opposed to an unchanged set, so nothing new is applied and the
    // earlier link is reverted.
    noDNS.dns.reset();
    ASSERT_FALSE(apply(noDNS).error);
    EXPECT_EQ(dns_->applied.size(), 1u);
    EXPECT_EQ(dns_->reverted.size(), 1u);

    // Reset while the DNS answer is outstanding: the late answer completes
    // nothing and installs nothing.
    dns_->holdAnswers = true;
    bool completed = false;
    // Called directly because the fixture's apply waits for a completion, and here none may come.
    run_.settings->apply(settingsFor("10.0.0.5", {defaultRoute}), [&](SettingsOutcome) { completed = true; });
    // The loop has not run since the call, so the DNS backend is asked within apply itself; just
    // its answer is outstanding.
    ASSERT_EQ(dns_->held.size(), 1u);
    run_.settings->reset();
    dns_->answerHeld();
    settle();
    EXPECT_FALSE(completed);
    EXPECT_TRUE(device().is_null());
    EXPECT_TRUE(ourRoutes("all").empty());
    // The first revert came from the settings without DNS. The second shows that reset also takes
    // back DNS that was asked for but not yet answered.
    EXPECT_EQ(dns_->reverted.size(), 2u);
}

// The provider applies again when IPv6 comes up; the connection log hears
// about the missing backend once per run, not at every apply.
TEST_F(LinuxNetworkRootTest, NoDNSBackendIsNotedOncePerRun) {
    // Replaces the run made in SetUp with one that has no DNS backend; dns_ plays no part in this
    // test.
    run_ = makeLinuxRunPlatform(queue_, nullptr);
    const std::vector<std::string> noted{"[!] DNS not applied: this service has no DNS backend"};
    const NetworkSettings settings = settingsFor("10.0.0.5", {{"10.9.0.0", "255.255.0.0"}});
    NetworkSettings changed = settings;
    // Different DNS settings, so the silence of the second apply cannot be put down to the
    // settings being the same.
    changed.dns->servers.push_back("2001:db8::53");
    // The second round shows that reset ends the run for this purpose: the same platform object
    // gives the notice again.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const SettingsOutcome first = apply(settings);
        ASSERT_FALSE(first.error);
        EXPECT_EQ(first.notices, noted);
        const SettingsOutcome again = apply(changed);
        ASSERT_FALSE(again.error);
        EXPECT_EQ(again.notices, std::vector<std::string>{});
        run_.settings->reset();
    }
}

// Each change is awaited before the next is made. Two changes in a row could otherwise cancel out
// before the monitor looked, and the count of reports would not be fixed.
TEST_F(LinuxNetworkRootTest, PathFollowsTheDefaultRoute) {
    std::vector<bool> reports;
    run_.pathMonitor->start([&](bool satisfied) { reports.push_back(satisfied); });
    EXPECT_TRUE(reports.empty()) << "the first report is a task of its own";
    ASSERT_TRUE(runUntil([&] { return reports.size() == 1; }));

    ASSERT_EQ(lab_->ip("route del default"), 0);
    ASSERT_TRUE(runUntil([&] { return reports.size() == 2; }));
    ASSERT_EQ(lab_->ip("route add default via 192.0.2.1"), 0);
    ASSERT_TRUE(runUntil([&] { return reports.size() == 3; }));

    // The far end of the link goes down: the route stays, without carrier.
    ASSERT_EQ(lab_->ipOutside("link set veth1 down"), 0);
    ASSERT_TRUE(runUntil([&] { return reports.size() == 4; }));
    // No route is touched here, so the return to true comes from the carrier alone.
    ASSERT_EQ(lab_->ipOutside("link set veth1 up"), 0);
    ASSERT_TRUE(runUntil([&] { return reports.size() == 5; }));

    EXPECT_EQ(reports, (std::vector<bool>{true, false, true, false, true}));
}

TEST_F(LinuxNetworkRootTest, ADefaultRouteThroughOurDeviceDoesNotCount) {
    // No included routes: the device exists and is up, but the run itself adds no route that could
    // sway the monitor.
    ASSERT_FALSE(apply(settingsFor("10.0.0.5", {})).error);
    std::vector<bool> reports;
    run_.pathMonitor->start([&](bool satisfied) { reports.push_back(satisfied); });
    ASSERT_TRUE(runUntil([&] { return reports.size() == 1; }));
    ASSERT_EQ(lab_->ip("route del default"), 0);
    ASSERT_TRUE(runUntil([&] { return reports.size() == 2; }));

    // The lower metric makes this the kernel's preferred default route, so the monitor has to pass
    // over it and judge by the one at metric 100.
    ASSERT_EQ(lab_->ip("route add default dev tavro0 metric 50"), 0);
    ASSERT_EQ(lab_->ip("route add default via 192.0.2.1 metric 100"), 0);
    ASSERT_TRUE(runUntil([&] { return reports.size() == 3; }));
    // Had the tunnel's default route counted, the path would stay up now.
    ASSERT_EQ(lab_->ip("route del default via 192.0.2.1 metric 100"), 0);
    ASSERT_TRUE(runUntil([&] { return reports.size() == 4; }));

    EXPECT_EQ(reports, (std::vector<bool>{true, false, true, false}));
}

TEST_F(LinuxNetworkRootTest, CancelSilencesTheMonitor) {
    // A second monitor witnesses each change, so that silence is known to
    // follow a change that happened.
    witness_ = std::make_shared<NetlinkPathMonitor>(queue_);
    std::vector<bool> seen;
    witness_->start([&](bool satisfied) { seen.push_back(satisfied); });

    auto& monitor = *run_.pathMonitor;
    std::vector<bool> first;
    monitor.start([&](bool satisfied) {
        first.push_back(satisfied);
        // Cancelling from inside the handler has to work while the monitor is in the middle of a
        // report.
        monitor.cancel();
    });
    ASSERT_TRUE(runUntil([&] { return first.size() == 1 && seen.size() == 1; }));
    ASSERT_EQ(lab_->ip("route del default"), 0);
    ASSERT_TRUE(runUntil([&] { return seen.size() == 2; }));
    // Gives a stray report queued behind the witness's one the chance to show itself before the
    // check.
    settle();
    EXPECT_EQ(first, std::vector<bool>{true}) << "cancelled from inside its handler";

    // Started again, it reports again.
    std::vector<bool> second;
    monitor.start([&](bool satisfied) { second.push_back(satisfied); });
    ASSERT_TRUE(runUntil([&] { return second.size() == 1; }));
    // The default route was removed while the monitor was cancelled, so a restart has to look at
    // the present state and not repeat the earlier true.
    EXPECT_EQ(second, std::vector<bool>{false});

    // Cancelled before its first report was delivered: nothing comes.
    std::vector<bool> third;
    monitor.start([&](bool satisfied) { third.push_back(satisfied); });
    // The loop has not run since start, so the first report is still queued and must be dropped.
    monitor.cancel();
    ASSERT_EQ(lab_->ip("route add default via 192.0.2.1"), 0);
    ASSERT_TRUE(runUntil([&] { return seen.size() == 3; }));
    settle();
    EXPECT_TRUE(third.empty());
    // The handler of the earlier start stays silent too: start and cancel have put it out of use.
    EXPECT_EQ(second.size(), 1u);
}

TEST_F(LinuxNetworkRootTest, LeftoverRoutesOfEveryTableAreRemoved) {
    // Four of these six routes carry our protocol number, spread over both families and over
    // tables main and 100. The two without it show that the number decides and not the prefix or
    // the gateway.
    ASSERT_EQ(lab_->ip("route add 198.51.100.7/32 via 192.0.2.1 proto 157"), 0);
    ASSERT_EQ(lab_->ip("route add 10.5.0.0/16 via 192.0.2.1 table 100 proto 157"), 0);
    ASSERT_EQ(lab_->ip("route add 10.6.0.0/16 via 192.0.2.1"), 0);
    ASSERT_EQ(lab_->ip("-6 route add unreachable 8000::/1 proto 157"), 0);
    ASSERT_EQ(lab_->ip("-6 route add unreachable 2001:db8:5::/48 table 100 proto 157"), 0);
    ASSERT_EQ(lab_->ip("-6 route add unreachable 2001:db8:6::/48"), 0);

    // Called with no apply before it: the routes are found by what the kernel lists and not by any
    // record of a run. The lines are sorted because the order of removal is not part of what is
    // tested.
    std::vector<std::string> lines = removeLeftoverRoutes();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"removed leftover route 10.5.0.0/16 via 192.0.2.1 dev veth0",
                                               "removed leftover route 198.51.100.7/32 via 192.0.2.1 dev veth0",
                                               "removed leftover route 2001:db8:5::/48 unreachable",
                                               "removed leftover route 8000::/1 unreachable"}));
    EXPECT_TRUE(ourRoutes("all").empty());
    EXPECT_TRUE(ourIPv6Routes("all").empty());
    EXPECT_EQ(lab_->json("-6 route show 2001:db8:6::/48").size(), 1u) << "IPv6 routes of others stay";
    EXPECT_EQ(routeGet("10.6.0.1"), "veth0 via 192.0.2.1") << "routes of others stay";
    EXPECT_TRUE(systemDefaultRouteStays());
    // A second call finds nothing left and reports nothing.
    EXPECT_TRUE(removeLeftoverRoutes().empty());
}

} // namespace
} // namespace tavro
