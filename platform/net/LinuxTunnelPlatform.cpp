#include "platform/net/LinuxTunnelPlatform.h"

#include "platform/net/LinuxNetworkSettings.h"
#include "platform/net/Netlink.h"
#include "platform/net/NetlinkPathMonitor.h"
#include "platform/net/NftOutsideBlock.h"
#include "platform/net/TunDevice.h"
#include "platform/net/TunPacketFlow.h"

#include <cerrno>

namespace tavro {

LinuxRunPlatform makeLinuxRunPlatform(std::shared_ptr<AsioScheduler> queue, std::shared_ptr<DNSConfigurator> dns) {
    auto slot = std::make_shared<TunSlot>();
    LinuxRunPlatform platform;
    platform.settings = std::make_shared<LinuxNetworkSettings>(queue, std::move(dns), slot);
    platform.packetFlow = TunPacketFlow::create(queue, slot);
    platform.pathMonitor = std::make_shared<NetlinkPathMonitor>(queue);
    platform.outsideBlock = std::make_shared<NftOutsideBlock>();
    return platform;
}

std::vector<std::string> removeLeftoverRoutes() {
    std::error_code error;
    auto netlink = RouteNetlink::open(error);
    if (!netlink)
        return {"cannot look for leftover routes: " + error.message()};
    std::vector<KernelRoute> routes;
    if (const auto e = netlink->dumpRoutes(routes))
        return {"cannot look for leftover routes: " + e.message()};
    std::vector<std::string> lines;
    for (const KernelRoute& r : routes) {
        if (r.protocol != tavroRouteProtocol)
            continue;
        std::string device = "no device";
        std::optional<std::uint32_t> gateway;
        if (!r.hops.empty()) {
            gateway = r.hops.front().gateway;
            if (netlink->linkName(r.hops.front().ifindex, device))
                device = "ifindex " + std::to_string(r.hops.front().ifindex);
        }
        const std::string text = routeText(r.destination, gateway, device);
        if (const auto e = netlink->deleteRoute(r))
            lines.push_back("cannot remove leftover route " + text + ": " + e.message());
        else
            lines.push_back("removed leftover route " + text);
    }
    // IPv6: the routes through a device, the server's host route and the
    // unreachable halves, all of our protocol.
    std::vector<std::string> removed;
    const auto e = netlink->removeIPv6Routes(tavroRouteProtocol, removed);
    for (const std::string& text : removed)
        lines.push_back("removed leftover route " + text);
    if (e && e.value() != EAFNOSUPPORT)
        lines.push_back("cannot remove leftover IPv6 routes: " + e.message());
    return lines;
}

} // namespace tavro
