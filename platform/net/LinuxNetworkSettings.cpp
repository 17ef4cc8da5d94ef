#include "platform/net/LinuxNetworkSettings.h"

#include "platform/net/LinuxTunnelPlatform.h"
#include "platform/base/SysLog.h"

#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

namespace tavro {

namespace {

constexpr int hostLength = 32;
constexpr int hostLength6 = 128;

TunnelError posixError(int code, std::string description) { return {"POSIX", code, std::move(description)}; }

TunnelError posixError(const std::error_code& e, const std::string& what) {
    return {"POSIX", e.value(), what + ": " + e.message()};
}

bool contains(const std::vector<RouteSpec>& routes, const RouteSpec& r) {
    return std::find(routes.begin(), routes.end(), r) != routes.end();
}

// stale lists what `have` holds and `wanted` does not.
template <class T>
std::vector<T> stale(const std::vector<T>& have, const std::vector<T>& wanted) {
    std::vector<T> out;
    for (const T& p : have)
        if (std::find(wanted.begin(), wanted.end(), p) == wanted.end())
            out.push_back(p);
    return out;
}

// appendAttribute adds one netlink attribute to `message` at its aligned
// end and answers where its payload starts.
std::size_t appendAttribute(std::vector<std::uint8_t>& message, std::uint16_t type, const void* payload,
                            std::size_t length) {
    const std::size_t at = NLMSG_ALIGN(message.size());
    rtattr header{};
    header.rta_len = static_cast<std::uint16_t>(RTA_LENGTH(length));
    header.rta_type = type;
    message.resize(at + RTA_SPACE(length));
    std::memcpy(message.data() + at, &header, sizeof header);
    if (length > 0)
        std::memcpy(message.data() + at + RTA_LENGTH(0), payload, length);
    return at;
}

// closeAttribute makes the nested attribute at `at` span everything after it.
void closeAttribute(std::vector<std::uint8_t>& message, std::size_t at) {
    const auto length = static_cast<std::uint16_t>(message.size() - at);
    std::memcpy(message.data() + at + offsetof(rtattr, rta_len), &length, sizeof length);
}

// stopIPv6Addresses tells the kernel to give the device no IPv6 address of
// its own (address generation mode "none"), over rtnetlink: it needs
// CAP_NET_ADMIN only, where /proc/sys may be read-only or hidden. Without a
// link-local address the device sends no router solicitation either.
std::error_code stopIPv6Addresses(int ifindex) {
    std::vector<std::uint8_t> message(NLMSG_LENGTH(sizeof(ifinfomsg)));
    ifinfomsg link{};
    link.ifi_family = AF_UNSPEC;
    link.ifi_index = ifindex;
    std::memcpy(message.data() + NLMSG_HDRLEN, &link, sizeof link);
    const std::size_t spec = appendAttribute(message, IFLA_AF_SPEC, nullptr, 0);
    const std::size_t inet6 = appendAttribute(message, AF_INET6, nullptr, 0);
    const std::uint8_t mode = IN6_ADDR_GEN_MODE_NONE;
    appendAttribute(message, IFLA_INET6_ADDR_GEN_MODE, &mode, sizeof mode);
    message.resize(NLMSG_ALIGN(message.size()));
    closeAttribute(message, inet6);
    closeAttribute(message, spec);
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(message.size());
    header.nlmsg_type = RTM_SETLINK;
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    header.nlmsg_seq = 1;
    std::memcpy(message.data(), &header, sizeof header);

    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return {errno, std::system_category()};
    auto fail = [fd](int code) {
        ::close(fd);
        return std::error_code(code, std::system_category());
    };
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
        return fail(errno);
    // rtnetlink answers at once; the acknowledgement is the only reply.
    std::array<std::uint8_t, 1024> reply{};
    const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
    if (n < 0)
        return fail(errno);
    nlmsghdr answer{};
    nlmsgerr status{};
    if (static_cast<std::size_t>(n) < NLMSG_LENGTH(sizeof status))
        return fail(EPROTO);
    std::memcpy(&answer, reply.data(), sizeof answer);
    if (answer.nlmsg_type != NLMSG_ERROR)
        return fail(EPROTO);
    std::memcpy(&status, reply.data() + NLMSG_HDRLEN, sizeof status);
    return fail(-status.error);
}

// The kernel would otherwise give the device an IPv6 link-local address and
// send router solicitations into a link that carries IPv4 only. disable_ipv6
// turns IPv6 off on the device altogether; where /proc/sys cannot be written
// (a sandboxed service), the device gets no IPv6 address instead. A kernel
// without IPv6 has nothing to turn off.
void disableIPv6(const TunDevice& device) {
    const std::string path = "/proc/sys/net/ipv6/conf/" + device.name() + "/disable_ipv6";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        const bool written = ::write(fd, "1", 1) == 1;
        ::close(fd);
        if (written)
            return;
    }
    const std::error_code e = stopIPv6Addresses(device.index());
    if (e && e.value() != EAFNOSUPPORT && e.value() != EOPNOTSUPP)
        logService("cannot turn IPv6 off on " + device.name() + ": " + e.message());
}

// enableIPv6 turns IPv6 on for a device that carries it, with no address
// of the kernel's own (the addresses come from IPV6CP and the server's
// Router Advertisements). Where /proc/sys cannot be written, IPv6 was never
// turned off: the device only lost its own addresses.
std::error_code enableIPv6(const TunDevice& device) {
    if (const std::error_code e = stopIPv6Addresses(device.index()))
        return e;
    // The service reads the server's advertisements itself; one that slips
    // past it (behind an extension header) must not give the kernel routes.
    const std::string acceptRA = "/proc/sys/net/ipv6/conf/" + device.name() + "/accept_ra";
    if (const int fd = ::open(acceptRA.c_str(), O_WRONLY | O_CLOEXEC); fd >= 0) {
        if (::write(fd, "0", 1) != 1)
            logService("cannot stop router advertisements on " + device.name());
        ::close(fd);
    }
    const std::string path = "/proc/sys/net/ipv6/conf/" + device.name() + "/disable_ipv6";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        const bool written = ::write(fd, "0", 1) == 1;
        const int error = errno;
        ::close(fd);
        if (!written)
            return {error, std::system_category()};
    }
    return {};
}

} // namespace

LinuxNetworkSettings::LinuxNetworkSettings(std::shared_ptr<AsioScheduler> queue, std::shared_ptr<DNSConfigurator> dns,
                                           std::shared_ptr<TunSlot> slot)
    : queue_(std::move(queue)), dns_(std::move(dns)), slot_(std::move(slot)) {}

LinuxNetworkSettings::~LinuxNetworkSettings() { reset(); }

bool LinuxNetworkSettings::carriesIPv6() const {
    // A kernel booted without IPv6 (ipv6.disable=1) has no such sockets.
    static const bool present = [] {
        const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        ::close(fd);
        return true;
    }();
    return present;
}

void LinuxNetworkSettings::apply(const NetworkSettings& settings, std::function<void(SettingsOutcome)> completion) {
    const std::uint64_t number = ++applyNumber_;
    SettingsOutcome outcome;
    if (auto error = install(settings, outcome.notices)) {
        outcome.error = std::move(error);
        post(std::move(completion), std::move(outcome));
        return;
    }
    const TunDevice& device = *slot_->device();
    outcome.interfaceName = device.name();
    const TunnelLink link{device.index(), device.name()};
    if (dnsLink_ && (!settings.dns || dnsLink_->index != link.index || dnsLink_->name != link.name)) {
        if (dns_)
            dns_->revert(*dnsLink_);
        dnsLink_.reset();
    }
    if (!settings.dns) {
        post(std::move(completion), std::move(outcome));
        return;
    }
    if (!dns_) {
        // The provider applies again within a run (IPv6 coming up): once
        // is enough for the connection log.
        if (!noDNSBackendNoted_)
            outcome.notices.push_back("[!] DNS not applied: this service has no DNS backend");
        noDNSBackendNoted_ = true;
        post(std::move(completion), std::move(outcome));
        return;
    }
    dnsLink_ = link;
    dns_->apply(link, *settings.dns, queue_,
                [weak = weak_from_this(), number, outcome = std::move(outcome),
                 completion = std::move(completion)](std::optional<std::string> notice) mutable {
                    auto self = weak.lock();
                    if (!self || number != self->applyNumber_)
                        return;
                    if (notice)
                        outcome.notices.push_back(std::move(*notice));
                    self->post(std::move(completion), std::move(outcome));
                });
}

void LinuxNetworkSettings::post(std::function<void(SettingsOutcome)> completion, SettingsOutcome outcome) {
    queue_->post([weak = weak_from_this(), number = applyNumber_, completion = std::move(completion),
                  outcome = std::move(outcome)] {
        auto self = weak.lock();
        if (self && number == self->applyNumber_)
            completion(outcome);
    });
}

std::optional<TunnelError> LinuxNetworkSettings::install(const NetworkSettings& settings,
                                                         std::vector<std::string>& notices) {
    if (settings.addresses.empty())
        return posixError(EINVAL, "no tunnel address in the network settings");
    const auto address = parseIPv4(settings.addresses.front());
    if (!address)
        return posixError(EINVAL, "invalid tunnel address " + settings.addresses.front());
    if (settings.mtu <= 0 || settings.mtu > 65535)
        return posixError(EINVAL, "invalid MTU " + std::to_string(settings.mtu));
    if (!netlink_) {
        std::error_code e;
        netlink_ = RouteNetlink::open(e);
        if (!netlink_)
            return posixError(e, "cannot open rtnetlink");
    }

    Undo undo;
    if (auto error = ensureDevice(undo))
        return error;
    auto fail = [&](TunnelError error) {
        this->undo(undo);
        return std::optional<TunnelError>(std::move(error));
    };
    if (auto error = setAddress(*address, undo))
        return fail(*error);
    const TunDevice& device = *slot_->device();
    if (const auto e = netlink_->setMTU(device.index(), static_cast<std::uint32_t>(settings.mtu)))
        return fail(posixError(e, "cannot set MTU " + std::to_string(settings.mtu) + " on " + device.name()));
    if (const auto e = netlink_->setUp(device.index()))
        return fail(posixError(e, "cannot bring up " + device.name()));

    TunnelPrefixes tunnel = tunnelPrefixes(settings.includedRoutes);
    notices.insert(notices.end(), tunnel.notices.begin(), tunnel.notices.end());
    std::optional<RouteSpec> host;
    if (const auto server = parseIPv4(settings.remoteAddress)) {
        const bool covered = std::any_of(tunnel.prefixes.begin(), tunnel.prefixes.end(),
                                         [&](const IPv4Prefix& p) { return covers(p, *server); });
        if (covered)
            host = serverRoute(*server, notices);
    }
    // The host route goes in first, so that no packet to the server takes
    // the tunnel; a tunnel prefix naming exactly the server yields to it.
    std::vector<RouteSpec> wanted;
    if (host)
        wanted.push_back(*host);
    for (const IPv4Prefix& prefix : tunnel.prefixes)
        if (!host || host->destination != prefix)
            wanted.push_back({prefix, std::nullopt, device.index(), tavroRouteProtocol});
    if (auto error = replaceRoutes(wanted, notices, undo))
        return fail(*error);
    // The same for a server reached over IPv6: our IPv6 routes would take
    // its packets into the tunnel, the block nowhere. A zoned (link-local)
    // address does not parse: its socket keeps it on its own link.
    const bool block = settings.blockIPv6;
    std::optional<RouteSpec6> host6;
    if (const auto server = parseIPv6(settings.remoteAddress)) {
        bool covered = block;
        if (settings.ipv6)
            for (const std::string& text : settings.ipv6->includedRoutes)
                if (const auto p = parseIPv6Prefix(text); p && covers(*p, *server))
                    covered = true;
        if (covered)
            host6 = serverRoute6(*server, notices);
    }
    // The block and the IPv6 routes name the same halves, the block at a
    // lower priority: whichever comes goes in before the other goes, so
    // that IPv6 never takes the system's own routes in between. The
    // server's host route comes with the IPv6 routes, in place before the
    // block or the routes through the device.
    if (!block) {
        if (auto error = replaceIPv6(settings.ipv6, host6, notices, undo, nullptr))
            return fail(*error);
        if (auto error = replaceIPv6Block(false, notices, undo))
            return fail(*error);
        return std::nullopt;
    }
    std::vector<RouteSpec6> leaving;
    if (auto error = replaceIPv6(settings.ipv6, host6, notices, undo, &leaving))
        return fail(*error);
    if (auto error = replaceIPv6Block(true, notices, undo))
        return fail(*error);
    for (const RouteSpec6& r : leaving)
        removeRoute6(r);
    return std::nullopt;
}

std::optional<TunnelError> LinuxNetworkSettings::replaceIPv6(const std::optional<IPv6Settings>& ipv6,
                                                             const std::optional<RouteSpec6>& host,
                                                             std::vector<std::string>& notices, Undo& undo,
                                                             std::vector<RouteSpec6>* leaving) {
    const TunDevice& device = *slot_->device();
    std::vector<IPv6Prefix> addresses;
    // The host route first; a prefix naming exactly the server yields to it.
    std::vector<RouteSpec6> routes;
    if (host)
        routes.push_back(*host);
    if (ipv6) {
        for (const std::string& text : ipv6->addresses) {
            if (const auto a = parseIPv6Prefix(text))
                addresses.push_back(*a);
            else
                notices.push_back("[!] IPv6 address " + text + " not installed: not an IPv6 address");
        }
        for (const std::string& text : ipv6->includedRoutes) {
            const auto r = parseIPv6Prefix(text);
            if (!r) {
                notices.push_back("[!] route " + text + " not installed: not an IPv6 prefix");
                continue;
            }
            for (const IPv6Prefix& p : r->length == 0 ? ipv6Halves() : std::vector<IPv6Prefix>{*r}) {
                const RouteSpec6 through{p, std::nullopt, device.index(), tavroRouteProtocol};
                const bool named = host && host->destination == p;
                if (!named && std::find(routes.begin(), routes.end(), through) == routes.end())
                    routes.push_back(through);
            }
        }
    }
    if (ipv6 && !ipv6On_) {
        if (const auto e = enableIPv6(device))
            return posixError(e, "cannot turn IPv6 on for " + device.name());
        ipv6On_ = true;
    }
    // A stale route of a destination still wanted goes first (the server's
    // route through another gateway would collide with its successor); the
    // others only once the new ones are in, or to `leaving` for the caller.
    std::vector<RouteSpec6> later;
    for (const RouteSpec6& r : stale(routes6_, routes)) {
        const bool collides = std::any_of(routes.begin(), routes.end(),
                                          [&](const RouteSpec6& w) { return w.destination == r.destination; });
        if (collides)
            removeRoute6(r);
        else
            later.push_back(r);
    }
    for (const IPv6Prefix& a : stale(addresses6_, addresses))
        removeAddress6(a);
    for (const IPv6Prefix& a : addresses) {
        if (std::find(addresses6_.begin(), addresses6_.end(), a) != addresses6_.end())
            continue;
        const auto e = netlink_->addAddress6(device.index(), a);
        if (e && e.value() != EEXIST)
            return posixError(e, "cannot add address " + ipv6PrefixText(a) + " to " + device.name());
        addresses6_.push_back(a);
        if (!e)
            undo.addedAddresses6.push_back(a);
    }
    for (const RouteSpec6& r : routes) {
        if (std::find(routes6_.begin(), routes6_.end(), r) != routes6_.end())
            continue;
        const auto e = netlink_->addRoute6(r);
        if (e && e.value() == EEXIST) {
            notices.push_back("[!] route " + ipv6PrefixText(r.destination) +
                              " not installed: the system already has a route for it");
            continue;
        }
        if (e)
            return posixError(e,
                              "cannot add route " + ipv6RouteText(r.destination, r.gateway, deviceName(r.ifindex)));
        routes6_.push_back(r);
        undo.addedRoutes6.push_back(r);
    }
    if (leaving)
        *leaving = std::move(later);
    else
        for (const RouteSpec6& r : later)
            removeRoute6(r);
    return std::nullopt;
}

void LinuxNetworkSettings::removeAddress6(const IPv6Prefix& address) {
    if (const auto& device = slot_->device())
        if (const auto e = netlink_->deleteAddress6(device->index(), address);
            e && e.value() != EADDRNOTAVAIL && e.value() != ENODEV)
            logService("cannot remove address " + ipv6PrefixText(address) + " from " + device->name() + ": " +
                       e.message());
    std::erase(addresses6_, address);
}

void LinuxNetworkSettings::removeRoute6(const RouteSpec6& route) {
    if (const auto e = netlink_->deleteRoute6(route); e && e.value() != ESRCH && e.value() != ENODEV)
        logService("cannot remove route " +
                   ipv6RouteText(route.destination, route.gateway, deviceName(route.ifindex)) + ": " + e.message());
    std::erase(routes6_, route);
}

std::optional<TunnelError> LinuxNetworkSettings::replaceIPv6Block(bool block, std::vector<std::string>& notices,
                                                                  Undo& undo) {
    if (!block) {
        while (!blocks_.empty())
            removeBlock(blocks_.back());
        return std::nullopt;
    }
    for (const IPv6Prefix& half : ipv6Halves()) {
        if (std::find(blocks_.begin(), blocks_.end(), half) != blocks_.end())
            continue;
        const auto e = netlink_->addUnreachable(half, tavroRouteProtocol);
        if (!e) {
            blocks_.push_back(half);
            undo.addedBlocks.push_back(half);
            continue;
        }
        // A kernel without IPv6 has nothing to leak.
        if (e.value() == EAFNOSUPPORT)
            return std::nullopt;
        if (e.value() == EEXIST) {
            notices.push_back("[!] route " + ipv6PrefixText(half) +
                              " not installed: the system already has a route for it");
            continue;
        }
        return posixError(e, "cannot add unreachable route " + ipv6PrefixText(half));
    }
    return std::nullopt;
}

void LinuxNetworkSettings::removeBlock(const IPv6Prefix& prefix) {
    if (const auto e = netlink_->deleteUnreachable(prefix, tavroRouteProtocol);
        e && e.value() != ESRCH && e.value() != EAFNOSUPPORT)
        logService("cannot remove unreachable route " + ipv6PrefixText(prefix) + ": " + e.message());
    std::erase(blocks_, prefix);
}

std::optional<TunnelError> LinuxNetworkSettings::ensureDevice(Undo& undo) {
    if (const auto device = slot_->device()) {
        std::string name;
        const auto e = device->closed() ? std::error_code(ENODEV, std::system_category())
                                        : netlink_->linkName(device->index(), name);
        if (!e)
            return std::nullopt;
        if (e.value() != ENODEV)
            return posixError(e, "cannot look up " + device->name());
        // Deleted under us: its address and routes went with it.
        forgetDevice();
    }
    std::error_code e;
    auto device = TunDevice::open(queue_->executor(), e);
    if (!device)
        return posixError(e, "cannot create a TUN device");
    disableIPv6(*device);
    undo.createdDevice = true;
    slot_->set(std::move(device));
    return std::nullopt;
}

void LinuxNetworkSettings::forgetDevice() {
    const auto device = slot_->device();
    if (!device)
        return;
    device->close();
    slot_->set(nullptr);
    address_.reset();
    addresses6_.clear();
    ipv6On_ = false;
    std::erase_if(routes_, [&](const RouteSpec& r) { return r.ifindex == device->index(); });
    std::erase_if(routes6_, [&](const RouteSpec6& r) { return r.ifindex == device->index(); });
}

std::optional<TunnelError> LinuxNetworkSettings::setAddress(std::uint32_t address, Undo& undo) {
    const TunDevice& device = *slot_->device();
    if (address_ == address)
        return std::nullopt;
    const auto e = netlink_->addAddress(device.index(), address, hostLength);
    if (e && e.value() != EEXIST)
        return posixError(e, "cannot add address " + ipv4Text(address) + "/32 to " + device.name());
    if (!e)
        undo.addedAddress = address;
    // The old address goes after the new one is in place: the kernel drops
    // every route of a device when its last IPv4 address goes.
    if (address_)
        if (const auto d = netlink_->deleteAddress(device.index(), *address_, hostLength);
            d && d.value() != EADDRNOTAVAIL)
            logService("cannot remove address " + ipv4Text(*address_) + "/32 from " + device.name() + ": " +
                       d.message());
    address_ = address;
    return std::nullopt;
}

template <class Address, class Lookup>
std::optional<LinuxNetworkSettings::ServerPath<Address>>
LinuxNetworkSettings::pathToServer(std::error_code lookupError, const Lookup& found,
                                   std::optional<ServerPath<Address>>& first, const std::string& named,
                                   std::vector<std::string>& notices) {
    if (lookupError) {
        // Also the IPv6 block's answer to a reconnect to another address.
        if (!first)
            notices.push_back(named + lookupError.message());
        return first;
    }
    if (found.type == RTN_LOCAL)
        return std::nullopt; // the server is this host: its packets never take a route of main
    ServerPath<Address> now{found.gateway, found.ifindex, deviceName(found.ifindex)};
    if (!isTunnelDeviceName(now.device)) {
        if (!first)
            first = now;
        return now;
    }
    // A reconnect to another address, looked up through our own routes:
    // the way out is the one found before the tunnel.
    if (!first)
        notices.push_back(named + "its only route leads through " + now.device);
    return first;
}

std::optional<RouteSpec> LinuxNetworkSettings::serverRoute(std::uint32_t server, std::vector<std::string>& notices) {
    RouteLookup found;
    const std::error_code e = netlink_->lookup(server, found);
    const auto path =
        pathToServer(e, found, firstPath_, "[!] no host route for the server " + ipv4Text(server) + ": ", notices);
    if (!path)
        return std::nullopt;
    return RouteSpec{{server, hostLength}, path->gateway, path->ifindex, tavroRouteProtocol};
}

std::optional<RouteSpec6> LinuxNetworkSettings::serverRoute6(const IPv6Address& server,
                                                              std::vector<std::string>& notices) {
    RouteLookup6 found;
    const std::error_code e = netlink_->lookup6(server, found);
    const auto path =
        pathToServer(e, found, firstPath6_, "[!] no host route for the server " + ipv6Text(server) + ": ", notices);
    if (!path)
        return std::nullopt;
    return RouteSpec6{{server, hostLength6}, path->gateway, path->ifindex, tavroRouteProtocol};
}

std::optional<TunnelError> LinuxNetworkSettings::replaceRoutes(const std::vector<RouteSpec>& wanted,
                                                               std::vector<std::string>& notices, Undo& undo) {
    std::vector<RouteSpec> stale;
    for (const RouteSpec& r : routes_)
        if (!contains(wanted, r))
            stale.push_back(r);
    // A stale route to a destination that is wanted again (the server's
    // route through another gateway) would collide with its successor.
    for (const RouteSpec& w : wanted) {
        if (contains(routes_, w))
            continue;
        for (const RouteSpec& s : stale)
            if (s.destination == w.destination && contains(routes_, s))
                removeRoute(s);
    }
    for (const RouteSpec& w : wanted) {
        if (contains(routes_, w))
            continue;
        const auto e = netlink_->addRoute(w);
        if (!e) {
            routes_.push_back(w);
            undo.addedRoutes.push_back(w);
            continue;
        }
        if (e.value() == EEXIST) {
            notices.push_back("[!] route " + prefixText(w.destination) +
                              " not installed: the system already has a route for it");
            continue;
        }
        return posixError(e, "cannot add route " + routeText(w.destination, w.gateway, deviceName(w.ifindex)));
    }
    for (const RouteSpec& s : stale)
        if (contains(routes_, s))
            removeRoute(s);
    return std::nullopt;
}

void LinuxNetworkSettings::removeRoute(const RouteSpec& route) {
    if (const auto e = netlink_->deleteRoute(route); e && e.value() != ESRCH && e.value() != ENODEV)
        logService("cannot remove route " + routeText(route.destination, route.gateway, deviceName(route.ifindex)) +
                   ": " + e.message());
    std::erase(routes_, route);
}

void LinuxNetworkSettings::undo(const Undo& undo) {
    for (auto r = undo.addedRoutes6.rbegin(); r != undo.addedRoutes6.rend(); ++r)
        removeRoute6(*r);
    for (auto a = undo.addedAddresses6.rbegin(); a != undo.addedAddresses6.rend(); ++a)
        removeAddress6(*a);
    for (auto b = undo.addedBlocks.rbegin(); b != undo.addedBlocks.rend(); ++b)
        removeBlock(*b);
    for (auto r = undo.addedRoutes.rbegin(); r != undo.addedRoutes.rend(); ++r)
        removeRoute(*r);
    const auto& device = slot_->device();
    if (undo.addedAddress && device && address_ == undo.addedAddress) {
        netlink_->deleteAddress(device->index(), *undo.addedAddress, hostLength);
        address_.reset();
    }
    if (undo.createdDevice)
        forgetDevice();
}

void LinuxNetworkSettings::reset() {
    ++applyNumber_;
    noDNSBackendNoted_ = false;
    if (netlink_) {
        while (!routes_.empty())
            removeRoute(routes_.back());
        while (!blocks_.empty())
            removeBlock(blocks_.back());
        while (!routes6_.empty())
            removeRoute6(routes6_.back());
        while (!addresses6_.empty())
            removeAddress6(addresses6_.back());
        if (const auto& device = slot_->device(); device && address_)
            netlink_->deleteAddress(device->index(), *address_, hostLength);
    }
    address_.reset();
    if (dnsLink_) {
        if (dns_)
            dns_->revert(*dnsLink_);
        dnsLink_.reset();
    }
    forgetDevice();
}

std::string LinuxNetworkSettings::deviceName(int ifindex) {
    if (const auto& device = slot_->device(); device && device->index() == ifindex)
        return device->name();
    std::string name;
    if (netlink_ && !netlink_->linkName(ifindex, name))
        return name;
    return "ifindex " + std::to_string(ifindex);
}

} // namespace tavro
