#include "platform/net/Netlink.h"

#include <netlink/errno.h>
#include <netlink/handlers.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <netlink/route/rtnl.h>
#include <netlink/socket.h>

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tavro {

namespace {

template <class T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const {
        if (p)
            Free(p);
    }
};
using AddrPtr = std::unique_ptr<nl_addr, Freer<nl_addr, nl_addr_put>>;
using RoutePtr = std::unique_ptr<rtnl_route, Freer<rtnl_route, rtnl_route_put>>;
using AddressPtr = std::unique_ptr<rtnl_addr, Freer<rtnl_addr, rtnl_addr_put>>;
using LinkPtr = std::unique_ptr<rtnl_link, Freer<rtnl_link, rtnl_link_put>>;
using MsgPtr = std::unique_ptr<nl_msg, Freer<nl_msg, nlmsg_free>>;
using CallbacksPtr = std::unique_ptr<nl_cb, Freer<nl_cb, nl_cb_put>>;

AddrPtr makeAddr(std::uint32_t address, int length) {
    const std::uint32_t wire = htonl(address);
    AddrPtr a(nl_addr_build(AF_INET, &wire, sizeof wire));
    if (a)
        nl_addr_set_prefixlen(a.get(), length);
    return a;
}

std::optional<std::uint32_t> readAddr(const nl_addr* a) {
    if (!a || nl_addr_get_family(a) != AF_INET || nl_addr_get_len(a) != 4)
        return std::nullopt;
    std::uint32_t wire = 0;
    std::memcpy(&wire, nl_addr_get_binary_addr(a), sizeof wire);
    return ntohl(wire);
}

// Errors libnl reports on its own, without an answer of the kernel.
int errnoOf(int nle) {
    switch (nle) {
    case NLE_NOMEM: return ENOMEM;
    case NLE_AGAIN: return EAGAIN;
    case NLE_INTR: return EINTR;
    case NLE_BAD_SOCK: return EBADF;
    case NLE_INVAL: return EINVAL;
    case NLE_RANGE: return ERANGE;
    case NLE_PERM: return EPERM;
    case NLE_NOACCESS: return EACCES;
    case NLE_EXIST: return EEXIST;
    case NLE_OBJ_NOTFOUND: return ENOENT;
    case NLE_NODEV: return ENODEV;
    case NLE_MSGSIZE: return EMSGSIZE;
    case NLE_BUSY: return EBUSY;
    case NLE_NOADDR: return EADDRNOTAVAIL;
    case NLE_OPNOTSUPP: return EOPNOTSUPP;
    case NLE_AF_NOSUPPORT: return EAFNOSUPPORT;
    case NLE_PROTO_MISMATCH: return EPROTONOSUPPORT;
    default: return EIO;
    }
}

// The kernel's error answers carry an errno, which libnl folds into its own
// coarser codes; keeping it lets failures name the kernel's reason.
int recordKernelErrno(sockaddr_nl*, nlmsgerr* e, void* arg) {
    *static_cast<int*>(arg) = e->error < 0 ? -e->error : e->error;
    return NL_STOP;
}

std::error_code systemError(int e) { return {e, std::system_category()}; }

RoutePtr routeObject(const IPv4Prefix& destination, std::uint32_t table, std::uint8_t protocol, std::uint8_t type,
                     std::uint8_t scope) {
    RoutePtr r(rtnl_route_alloc());
    AddrPtr dst = makeAddr(destination.network, destination.length);
    if (!r || !dst)
        return nullptr;
    rtnl_route_set_family(r.get(), AF_INET);
    rtnl_route_set_table(r.get(), table);
    rtnl_route_set_protocol(r.get(), protocol);
    rtnl_route_set_type(r.get(), type);
    rtnl_route_set_scope(r.get(), scope);
    if (rtnl_route_set_dst(r.get(), dst.get()) < 0)
        return nullptr;
    return r;
}

RoutePtr installedObject(const RouteSpec& route) {
    RoutePtr r = routeObject(route.destination, RT_TABLE_MAIN, route.protocol, RTN_UNICAST,
                             route.gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK);
    if (!r)
        return nullptr;
    rtnl_nexthop* hop = rtnl_route_nh_alloc();
    if (!hop)
        return nullptr;
    rtnl_route_nh_set_ifindex(hop, route.ifindex);
    if (route.gateway) {
        AddrPtr gw = makeAddr(*route.gateway, 32);
        if (!gw) {
            rtnl_route_nh_free(hop);
            return nullptr;
        }
        rtnl_route_nh_set_gateway(hop, gw.get());
    }
    rtnl_route_add_nexthop(r.get(), hop); // the route owns the hop from here
    return r;
}

KernelRoute kernelRoute(rtnl_route* r) {
    KernelRoute out;
    const nl_addr* dst = rtnl_route_get_dst(r);
    out.destination.length = dst ? static_cast<int>(nl_addr_get_prefixlen(dst)) : 0;
    out.destination.network = readAddr(dst).value_or(0);
    out.table = rtnl_route_get_table(r);
    out.tos = rtnl_route_get_tos(r);
    out.protocol = rtnl_route_get_protocol(r);
    out.type = rtnl_route_get_type(r);
    out.scope = rtnl_route_get_scope(r);
    out.priority = rtnl_route_get_priority(r);
    const int n = rtnl_route_get_nnexthops(r);
    for (int i = 0; i < n; ++i) {
        rtnl_nexthop* hop = rtnl_route_nexthop_n(r, i);
        if (!hop)
            continue;
        out.hops.push_back({rtnl_route_nh_get_ifindex(hop), readAddr(rtnl_route_nh_get_gateway(hop)),
                            rtnl_route_nh_get_flags(hop)});
    }
    return out;
}

int collectRoute(nl_msg* msg, void* arg) {
    rtnl_route* parsed = nullptr;
    if (rtnl_route_parse(nlmsg_hdr(msg), &parsed) < 0 || !parsed)
        return NL_SKIP;
    RoutePtr route(parsed);
    if (rtnl_route_get_family(route.get()) == AF_INET)
        static_cast<std::vector<KernelRoute>*>(arg)->push_back(kernelRoute(route.get()));
    return NL_OK;
}

AddrPtr makeAddr6(const IPv6Prefix& p) {
    AddrPtr a(nl_addr_build(AF_INET6, p.network.data(), p.network.size()));
    if (a)
        nl_addr_set_prefixlen(a.get(), p.length);
    return a;
}

AddressPtr ipv6Address(int ifindex, const IPv6Prefix& address) {
    AddressPtr a(rtnl_addr_alloc());
    AddrPtr local = makeAddr6(address);
    if (!a || !local)
        return nullptr;
    rtnl_addr_set_ifindex(a.get(), ifindex);
    rtnl_addr_set_family(a.get(), AF_INET6);
    if (rtnl_addr_set_local(a.get(), local.get()) < 0)
        return nullptr;
    rtnl_addr_set_prefixlen(a.get(), address.length);
    rtnl_addr_set_flags(a.get(), IFA_F_NODAD);
    return a;
}

std::optional<IPv6Address> readAddr6(const nl_addr* a) {
    IPv6Address out{};
    if (!a || nl_addr_get_family(a) != AF_INET6 || nl_addr_get_len(a) != out.size())
        return std::nullopt;
    std::memcpy(out.data(), nl_addr_get_binary_addr(a), out.size());
    return out;
}

RoutePtr installedObject6(const RouteSpec6& route) {
    RoutePtr r(rtnl_route_alloc());
    AddrPtr dst = makeAddr6(route.destination);
    AddrPtr gw = route.gateway ? makeAddr6({*route.gateway, 128}) : nullptr;
    rtnl_nexthop* hop = rtnl_route_nh_alloc();
    if (!r || !dst || (route.gateway && !gw) || !hop) {
        if (hop)
            rtnl_route_nh_free(hop);
        return nullptr;
    }
    rtnl_route_set_family(r.get(), AF_INET6);
    rtnl_route_set_table(r.get(), RT_TABLE_MAIN);
    rtnl_route_set_protocol(r.get(), route.protocol);
    rtnl_route_set_type(r.get(), RTN_UNICAST);
    rtnl_route_set_scope(r.get(), RT_SCOPE_UNIVERSE);
    rtnl_route_nh_set_ifindex(hop, route.ifindex);
    if (gw)
        rtnl_route_nh_set_gateway(hop, gw.get());
    rtnl_route_add_nexthop(r.get(), hop); // the route owns the hop from here
    if (rtnl_route_set_dst(r.get(), dst.get()) < 0)
        return nullptr;
    return r;
}

RoutePtr unreachableObject(const IPv6Prefix& destination, std::uint8_t protocol) {
    RoutePtr r(rtnl_route_alloc());
    AddrPtr dst = makeAddr6(destination);
    if (!r || !dst)
        return nullptr;
    rtnl_route_set_family(r.get(), AF_INET6);
    rtnl_route_set_table(r.get(), RT_TABLE_MAIN);
    rtnl_route_set_protocol(r.get(), protocol);
    rtnl_route_set_type(r.get(), RTN_UNREACHABLE);
    rtnl_route_set_scope(r.get(), RT_SCOPE_UNIVERSE);
    rtnl_route_set_priority(r.get(), unreachablePriority);
    if (rtnl_route_set_dst(r.get(), dst.get()) < 0)
        return nullptr;
    return r;
}

int collectIPv6Route(nl_msg* msg, void* arg) {
    rtnl_route* parsed = nullptr;
    if (rtnl_route_parse(nlmsg_hdr(msg), &parsed) < 0 || !parsed)
        return NL_SKIP;
    RoutePtr route(parsed);
    if (rtnl_route_get_family(route.get()) == AF_INET6)
        static_cast<std::vector<RoutePtr>*>(arg)->push_back(std::move(route));
    return NL_OK;
}

} // namespace

std::unique_ptr<RouteNetlink> RouteNetlink::open(std::error_code& error) {
    std::unique_ptr<RouteNetlink> nl(new RouteNetlink);
    nl->socket_ = nl_socket_alloc();
    if (!nl->socket_) {
        error = systemError(ENOMEM);
        return nullptr;
    }
    nl_socket_modify_err_cb(nl->socket_, NL_CB_CUSTOM, recordKernelErrno, &nl->kernelErrno_);
    if (const int rc = nl_connect(nl->socket_, NETLINK_ROUTE); rc < 0) {
        error = systemError(errnoOf(-rc));
        return nullptr;
    }
    error.clear();
    return nl;
}

RouteNetlink::~RouteNetlink() {
    if (socket_)
        nl_socket_free(socket_);
}

std::error_code RouteNetlink::finish(int rc) {
    const int kernel = std::exchange(kernelErrno_, 0);
    if (rc >= 0)
        return {};
    return systemError(kernel ? kernel : errnoOf(-rc));
}

namespace {

// ipv4Address is the address object for `address`/`length` on `ifindex`;
// nothing when it cannot be built.
AddressPtr ipv4Address(int ifindex, std::uint32_t address, int length) {
    AddressPtr a(rtnl_addr_alloc());
    AddrPtr local = makeAddr(address, length);
    if (!a || !local)
        return nullptr;
    rtnl_addr_set_ifindex(a.get(), ifindex);
    rtnl_addr_set_family(a.get(), AF_INET);
    if (rtnl_addr_set_local(a.get(), local.get()) < 0)
        return nullptr;
    rtnl_addr_set_prefixlen(a.get(), length);
    return a;
}

} // namespace

std::error_code RouteNetlink::addAddress(int ifindex, std::uint32_t address, int length) {
    AddressPtr a = ipv4Address(ifindex, address, length);
    if (!a)
        return systemError(ENOMEM);
    kernelErrno_ = 0;
    return finish(rtnl_addr_add(socket_, a.get(), NLM_F_EXCL));
}

std::error_code RouteNetlink::deleteAddress(int ifindex, std::uint32_t address, int length) {
    AddressPtr a = ipv4Address(ifindex, address, length);
    if (!a)
        return systemError(ENOMEM);
    kernelErrno_ = 0;
    return finish(rtnl_addr_delete(socket_, a.get(), 0));
}

namespace {

MsgPtr linkChange(int ifindex, unsigned flags, unsigned change) {
    MsgPtr msg(nlmsg_alloc_simple(RTM_SETLINK, 0));
    if (!msg)
        return nullptr;
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = ifindex;
    ifi.ifi_flags = flags;
    ifi.ifi_change = change;
    if (nlmsg_append(msg.get(), &ifi, sizeof ifi, NLMSG_ALIGNTO) < 0)
        return nullptr;
    return msg;
}

} // namespace

std::error_code RouteNetlink::setMTU(int ifindex, std::uint32_t mtu) {
    MsgPtr msg = linkChange(ifindex, 0, 0);
    if (!msg || nla_put_u32(msg.get(), IFLA_MTU, mtu) < 0)
        return systemError(ENOMEM);
    kernelErrno_ = 0;
    return finish(nl_send_sync(socket_, msg.release())); // nl_send_sync frees the message
}

std::error_code RouteNetlink::setUp(int ifindex) {
    MsgPtr msg = linkChange(ifindex, IFF_UP, IFF_UP);
    if (!msg)
        return systemError(ENOMEM);
    kernelErrno_ = 0;
    return finish(nl_send_sync(socket_, msg.release()));
}

std::error_code RouteNetlink::addRouteObject(rtnl_route* route) {
    if (!route)
        return systemError(ENOMEM);
    kernelErrno_ = 0;
    return finish(rtnl_route_add(socket_, route, NLM_F_EXCL));
}

std::error_code RouteNetlink::deleteRouteObject(rtnl_route* route) {
    if (!route)
        return systemError(ENOMEM);
    kernelErrno_ = 0;
    return finish(rtnl_route_delete(socket_, route, 0));
}

std::error_code RouteNetlink::lookupRoute(nl_addr* destination, rtnl_route** found) {
    *found = nullptr;
    if (!destination)
        return systemError(ENOMEM);
    kernelErrno_ = 0;
    const int rc = rtnl_route_lookup(socket_, destination, found);
    if (const auto e = finish(rc))
        return e;
    return *found ? std::error_code{} : systemError(EIO);
}

std::error_code RouteNetlink::addRoute(const RouteSpec& route) {
    return addRouteObject(installedObject(route).get());
}

std::error_code RouteNetlink::deleteRoute(const RouteSpec& route) {
    return deleteRouteObject(installedObject(route).get());
}

std::error_code RouteNetlink::deleteRoute(const KernelRoute& route) {
    RoutePtr r = routeObject(route.destination, route.table, route.protocol, route.type, route.scope);
    if (r) {
        rtnl_route_set_tos(r.get(), route.tos);
        rtnl_route_set_priority(r.get(), route.priority);
    }
    return deleteRouteObject(r.get());
}

std::error_code RouteNetlink::lookup(std::uint32_t destination, RouteLookup& answer) {
    rtnl_route* found = nullptr;
    const auto e = lookupRoute(makeAddr(destination, 32).get(), &found);
    const RoutePtr route(found);
    if (e)
        return e;
    const KernelRoute k = kernelRoute(route.get());
    answer.type = k.type;
    answer.ifindex = k.hops.empty() ? 0 : k.hops.front().ifindex;
    answer.gateway = k.hops.empty() ? std::nullopt : k.hops.front().gateway;
    return {};
}

std::error_code RouteNetlink::dump(int family, int (*collect)(nl_msg*, void*), void* into, void (*restart)(void*)) {
    // A dump that raced a change of the table is marked interrupted; it is
    // asked again, a few times.
    std::error_code error;
    for (int attempt = 0; attempt < 4; ++attempt) {
        restart(into);
        kernelErrno_ = 0;
        if (const int rc = nl_rtgen_request(socket_, RTM_GETROUTE, family, NLM_F_DUMP); rc < 0)
            return finish(rc);
        nl_cb* base = nl_socket_get_cb(socket_);
        CallbacksPtr callbacks(nl_cb_clone(base));
        nl_cb_put(base);
        if (!callbacks)
            return systemError(ENOMEM);
        nl_cb_set(callbacks.get(), NL_CB_VALID, NL_CB_CUSTOM, collect, into);
        const int rc = nl_recvmsgs(socket_, callbacks.get());
        error = finish(rc);
        if (rc != -NLE_DUMP_INTR)
            return error;
    }
    return error;
}

std::error_code RouteNetlink::dumpRoutes(std::vector<KernelRoute>& routes) {
    return dump(AF_INET, collectRoute, &routes, [](void* v) { static_cast<std::vector<KernelRoute>*>(v)->clear(); });
}

std::error_code RouteNetlink::addUnreachable(const IPv6Prefix& destination, std::uint8_t protocol) {
    return addRouteObject(unreachableObject(destination, protocol).get());
}

std::error_code RouteNetlink::deleteUnreachable(const IPv6Prefix& destination, std::uint8_t protocol) {
    return deleteRouteObject(unreachableObject(destination, protocol).get());
}

std::error_code RouteNetlink::addAddress6(int ifindex, const IPv6Prefix& address) {
    AddressPtr a = ipv6Address(ifindex, address);
    if (!a)
        return systemError(ENOMEM);
    kernelErrno_ = 0;
    return finish(rtnl_addr_add(socket_, a.get(), NLM_F_EXCL));
}

std::error_code RouteNetlink::deleteAddress6(int ifindex, const IPv6Prefix& address) {
    AddressPtr a = ipv6Address(ifindex, address);
    if (!a)
        return systemError(ENOMEM);
    kernelErrno_ = 0;
    return finish(rtnl_addr_delete(socket_, a.get(), 0));
}

std::error_code RouteNetlink::addRoute6(const RouteSpec6& route) {
    return addRouteObject(installedObject6(route).get());
}

std::error_code RouteNetlink::deleteRoute6(const RouteSpec6& route) {
    return deleteRouteObject(installedObject6(route).get());
}

std::error_code RouteNetlink::lookup6(const IPv6Address& destination, RouteLookup6& answer) {
    rtnl_route* found = nullptr;
    const auto e = lookupRoute(makeAddr6({destination, 128}).get(), &found);
    const RoutePtr route(found);
    if (e)
        return e;
    if (rtnl_route_get_family(route.get()) != AF_INET6)
        return systemError(EIO);
    answer.type = rtnl_route_get_type(route.get());
    rtnl_nexthop* hop = rtnl_route_get_nnexthops(route.get()) > 0 ? rtnl_route_nexthop_n(route.get(), 0) : nullptr;
    answer.ifindex = hop ? rtnl_route_nh_get_ifindex(hop) : 0;
    answer.gateway = hop ? readAddr6(rtnl_route_nh_get_gateway(hop)) : std::nullopt;
    return {};
}

std::error_code RouteNetlink::removeIPv6Routes(std::uint8_t protocol, std::vector<std::string>& removed) {
    std::vector<RoutePtr> routes;
    if (const auto e =
            dump(AF_INET6, collectIPv6Route, &routes, [](void* v) { static_cast<std::vector<RoutePtr>*>(v)->clear(); }))
        return e;
    std::error_code first;
    for (const RoutePtr& r : routes) {
        if (rtnl_route_get_protocol(r.get()) != protocol)
            continue;
        char dst[INET6_ADDRSTRLEN + 8] = {};
        nl_addr2str(rtnl_route_get_dst(r.get()), dst, sizeof dst);
        char type[32] = {};
        nl_rtntype2str(rtnl_route_get_type(r.get()), type, sizeof type);
        if (const auto e = deleteRouteObject(r.get()); e && e.value() != ESRCH) {
            if (!first)
                first = e;
            continue;
        }
        removed.push_back(std::string(dst) + " " + type);
    }
    return first;
}

std::error_code RouteNetlink::linkName(int ifindex, std::string& name) {
    rtnl_link* found = nullptr;
    kernelErrno_ = 0;
    const int rc = rtnl_link_get_kernel(socket_, ifindex, nullptr, &found);
    LinkPtr link(found);
    if (const auto e = finish(rc))
        return e.value() == ENOENT ? systemError(ENODEV) : e;
    const char* n = link ? rtnl_link_get_name(link.get()) : nullptr;
    if (!n)
        return systemError(ENODEV);
    name = n;
    return {};
}

} // namespace tavro
