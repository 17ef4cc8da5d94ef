#pragma once

// Requests to the kernel's routing netlink (rtnetlink), through libnl:
// link settings, IPv4 and IPv6 addresses and routes, route lookups and
// dumps.
//
// A RouteNetlink is one socket. It belongs to the network namespace of the
// thread that opened it, whichever thread uses it later. Every call blocks
// until the kernel answers (rtnetlink answers at once) and reports the
// kernel's errno as a std::error_code in the system category; an empty
// error_code is success. Not thread-safe: one owner at a time.

#include "platform/net/RoutePlan.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

struct nl_addr;
struct nl_msg;
struct nl_sock;
struct rtnl_route;

namespace tavro {

// RouteSpec is a route this service installs: table main, unicast, one
// next hop (the device, and the gateway when there is one), metric 0.
struct RouteSpec {
    IPv4Prefix destination;
    std::optional<std::uint32_t> gateway;
    int ifindex = 0;
    std::uint8_t protocol = 0;
    bool operator==(const RouteSpec&) const = default;
};

// KernelRoute is an IPv4 route as a dump reports it.
struct KernelRoute {
    struct Hop {
        int ifindex = 0;
        std::optional<std::uint32_t> gateway;
        unsigned flags = 0; // RTNH_F_* (RTNH_F_LINKDOWN, RTNH_F_DEAD)
    };
    IPv4Prefix destination;
    std::uint32_t table = 0;
    std::uint8_t tos = 0;
    std::uint8_t protocol = 0;
    std::uint8_t type = 0;  // RTN_*
    std::uint8_t scope = 0; // RT_SCOPE_*
    std::uint32_t priority = 0;
    std::vector<Hop> hops;
};

// RouteLookup is the kernel's answer to "how would a packet to this address
// leave?".
struct RouteLookup {
    std::uint8_t type = 0; // RTN_UNICAST, or RTN_LOCAL for this host's own address
    int ifindex = 0;
    std::optional<std::uint32_t> gateway;
};

// RouteSpec6 is an IPv6 route this service installs: table main, unicast,
// one next hop (the device, and the gateway when there is one), the
// kernel's default metric.
struct RouteSpec6 {
    IPv6Prefix destination;
    std::optional<IPv6Address> gateway;
    int ifindex = 0;
    std::uint8_t protocol = 0;
    bool operator==(const RouteSpec6&) const = default;
};

// RouteLookup6 is RouteLookup for an IPv6 destination; the gateway is often
// a link-local address, meaningful with its ifindex only.
struct RouteLookup6 {
    std::uint8_t type = 0;
    int ifindex = 0;
    std::optional<IPv6Address> gateway;
};

inline constexpr std::uint32_t unreachablePriority = 2048;

class RouteNetlink {
public:
    // open connects a socket in the calling thread's network namespace;
    // nothing on failure, with the reason in `error`.
    static std::unique_ptr<RouteNetlink> open(std::error_code& error);
    ~RouteNetlink();
    RouteNetlink(const RouteNetlink&) = delete;
    RouteNetlink& operator=(const RouteNetlink&) = delete;

    // addAddress answers EEXIST when the device has the address already.
    std::error_code addAddress(int ifindex, std::uint32_t address, int length);
    std::error_code deleteAddress(int ifindex, std::uint32_t address, int length);

    std::error_code setMTU(int ifindex, std::uint32_t mtu);
    std::error_code setUp(int ifindex);

    // addRoute answers EEXIST when table main routes the same destination
    // at metric 0 already, whatever through.
    std::error_code addRoute(const RouteSpec& route);
    std::error_code deleteRoute(const RouteSpec& route);
    // deleteRoute removes a dumped route: the one with its table,
    // destination, tos, metric, protocol, type and scope.
    std::error_code deleteRoute(const KernelRoute& route);

    // addUnreachable puts an unreachable IPv6 route in table main, at
    // metric unreachablePriority: a packet to it fails at once
    // (EHOSTUNREACH) instead of leaving by another route, and a route
    // through a device at the usual metric (1024) wins over it, so the two
    // can be swapped without a moment of neither. EEXIST when table main
    // has that destination at that metric.
    std::error_code addUnreachable(const IPv6Prefix& destination, std::uint8_t protocol);
    std::error_code deleteUnreachable(const IPv6Prefix& destination, std::uint8_t protocol);

    // addAddress6 puts an IPv6 address on a device without duplicate
    // address detection (the tunnel's other end is the only neighbour).
    std::error_code addAddress6(int ifindex, const IPv6Prefix& address);
    std::error_code deleteAddress6(int ifindex, const IPv6Prefix& address);
    // addRoute6 answers EEXIST when table main routes the same destination
    // at the same metric already, whatever through (the kernel would
    // otherwise join the two into one multipath route).
    std::error_code addRoute6(const RouteSpec6& route);
    std::error_code deleteRoute6(const RouteSpec6& route);

    // removeIPv6Routes deletes the IPv6 routes carrying `protocol` in every
    // table; `removed` gets one text per route deleted ("::/1 unreachable").
    std::error_code removeIPv6Routes(std::uint8_t protocol, std::vector<std::string>& removed);

    std::error_code lookup(std::uint32_t destination, RouteLookup& answer);
    // lookup6 answers the kernel's error for a destination without a route
    // or behind an unreachable one (ENETUNREACH, EHOSTUNREACH).
    std::error_code lookup6(const IPv6Address& destination, RouteLookup6& answer);

    // dumpRoutes lists the IPv4 routes of every table.
    std::error_code dumpRoutes(std::vector<KernelRoute>& routes);

    // linkName is the name of interface `ifindex`; ENODEV when there is none.
    std::error_code linkName(int ifindex, std::string& name);

private:
    RouteNetlink() = default;
    std::error_code finish(int rc);
    // A route object made for one call (nullptr when it could not be:
    // ENOMEM) added, deleted, or, for lookupRoute, the kernel's answer for
    // `destination`, which the caller then owns.
    std::error_code addRouteObject(rtnl_route* route);
    std::error_code deleteRouteObject(rtnl_route* route);
    std::error_code lookupRoute(nl_addr* destination, rtnl_route** found);
    std::error_code dump(int family, int (*collect)(nl_msg*, void*), void* into, void (*restart)(void*));

    nl_sock* socket_ = nullptr;
    int kernelErrno_ = 0; // the errno of the kernel's last error answer
};

} // namespace tavro
