#pragma once

// What one tunnel run gets from Linux: the TUN device with its packet flow,
// the network settings (device, address, MTU, routes over rtnetlink, DNS
// through the DNSConfigurator) and the path monitor. Every handler runs on
// the run's queue (its AsioScheduler strand).

#include "Tunnel/TunnelPlatform.h"
#include "platform/base/AsioScheduler.h"
#include "platform/net/DNSConfigurator.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

// Routes the service installs carry this route-protocol number, so that
// leftovers of a crashed run can be found ("proto 157" in `ip route`).
inline constexpr std::uint8_t tavroRouteProtocol = 157;

// Our tunnel devices are named this prefix plus a number ("tavro0").
inline constexpr std::string_view tunnelDevicePrefix = "tavro";

// isTunnelDeviceName: whether `name` is one of ours by its form, prefix and
// number only; another device merely starting with the prefix is not.
inline bool isTunnelDeviceName(std::string_view name) {
    if (!name.starts_with(tunnelDevicePrefix) || name.size() == tunnelDevicePrefix.size())
        return false;
    for (const char c : name.substr(tunnelDevicePrefix.size()))
        if (c < '0' || c > '9')
            return false;
    return true;
}

struct LinuxRunPlatform {
    std::shared_ptr<NetworkSettingsApplier> settings;
    std::shared_ptr<PacketFlow> packetFlow;
    std::shared_ptr<PathMonitor> pathMonitor;
    std::shared_ptr<OutsideBlock> outsideBlock;
};

// makeLinuxRunPlatform makes the platform of one run on `queue`. Nothing
// touches the system until the provider applies settings or starts the
// path monitor; both open what they need in the network namespace of the
// thread that calls them. Without `dns`, DNS settings are left out with a
// notice.
LinuxRunPlatform makeLinuxRunPlatform(std::shared_ptr<AsioScheduler> queue, std::shared_ptr<DNSConfigurator> dns);

// removeLeftoverRoutes deletes the routes carrying tavroRouteProtocol in the
// service's network namespace: after a crash the TUN devices are gone with
// the process, but a server's host route through the real gateway stays,
// and so do the unreachable IPv6 halves of a full tunnel.
// Answers one line per removed route for the service log ("removed leftover
// route 198.51.100.7/32 via 192.0.2.1 dev eth0"), or the failure.
std::vector<std::string> removeLeftoverRoutes();

} // namespace tavro
