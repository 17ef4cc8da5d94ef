#pragma once

// LinuxNetworkSettings is a run's NetworkSettingsApplier on Linux. One apply
// makes the system match the settings:
//
//   device   the run's TUN device, created at the first apply (or when it
//            vanished), IPv6 off on it so that the kernel sends nothing of
//            its own into an IPv4-only link;
//   address  the /32 address, MTU, link up;
//   routes   in table main, route protocol tavroRouteProtocol: first the
//            server's host route through the gateway and device that
//            carried it before the tunnel (when an included route covers
//            the server), then one route per tunnel prefix through the
//            device (a default route as its two halves, 0.0.0.0/1 and
//            128.0.0.0/1, so the system's default route stays); when
//            the settings block IPv6, unreachable routes for ::/1 and
//            8000::/1, so IPv6 fails at once while the link-local and
//            on-link routes stay more specific;
//   IPv6     when the settings carry it: IPv6 on for the device (with
//            no address of the kernel's own), the given addresses without
//            duplicate address detection, and the IPv6 routes through the
//            device ("::/0" as ::/1 and 8000::/1); a server reached over
//            IPv6 gets its /128 host route through the path it had before
//            the tunnel, ahead of them, whenever they or the block cover it;
//   DNS      through the DNSConfigurator, on the device's link.
//
// It keeps a record of what it installed. A later apply replaces that set
// in place (same device, routes no longer wanted removed, new ones added);
// reset removes all of it and closes the device. A route the system
// already has is left to the system, with a notice; any other refusal
// fails the apply with a TunnelError (domain "POSIX", the errno), after
// undoing what that apply installed.
//
// Used on the run's queue only. Netlink and the device are opened at the
// first apply, in the calling thread's network namespace.

#include "Tunnel/TunnelPlatform.h"
#include "platform/base/AsioScheduler.h"
#include "platform/net/DNSConfigurator.h"
#include "platform/net/Netlink.h"
#include "platform/net/TunDevice.h"

#include <memory>
#include <optional>
#include <vector>

namespace tavro {

class LinuxNetworkSettings : public NetworkSettingsApplier,
                             public std::enable_shared_from_this<LinuxNetworkSettings> {
public:
    // `dns` may be empty: DNS settings are then left out, with a notice at
    // the first apply after construction or reset.
    LinuxNetworkSettings(std::shared_ptr<AsioScheduler> queue, std::shared_ptr<DNSConfigurator> dns,
                         std::shared_ptr<TunSlot> slot);
    // Resets: nothing the applier installed outlives it.
    ~LinuxNetworkSettings() override;

    // apply reports through `completion`, posted on the queue, never run
    // inside the call. A completion still waiting for DNS when reset or a
    // newer apply comes is never run.
    void apply(const NetworkSettings& settings, std::function<void(SettingsOutcome)> completion) override;

    void reset() override;
    // True when this kernel has IPv6 at all.
    bool carriesIPv6() const override;

private:
    // The way to the server outside the tunnel, of either family. Always
    // made whole; a default member initializer here crashes clang 14.
    template <class Address>
    struct ServerPath {
        std::optional<Address> gateway;
        int ifindex;
        std::string device;
    };
    // What one apply changed, to undo it when a later step fails.
    struct Undo {
        bool createdDevice = false;
        std::optional<std::uint32_t> addedAddress;
        std::vector<RouteSpec> addedRoutes;
        std::vector<IPv6Prefix> addedBlocks;
        std::vector<IPv6Prefix> addedAddresses6;
        std::vector<RouteSpec6> addedRoutes6;
    };

    std::optional<TunnelError> install(const NetworkSettings& settings, std::vector<std::string>& notices);
    std::optional<TunnelError> ensureDevice(Undo& undo);
    std::optional<TunnelError> setAddress(std::uint32_t address, Undo& undo);
    std::optional<RouteSpec> serverRoute(std::uint32_t server, std::vector<std::string>& notices);
    std::optional<RouteSpec6> serverRoute6(const IPv6Address& server, std::vector<std::string>& notices);
    // pathToServer picks the server's way out from the route lookup's
    // answer, or the first one found when the lookup now answers through
    // our own routes (a notice when there is none); nothing for this host.
    template <class Address, class Lookup>
    std::optional<ServerPath<Address>> pathToServer(std::error_code lookupError, const Lookup& found,
                                                    std::optional<ServerPath<Address>>& first,
                                                    const std::string& named, std::vector<std::string>& notices);
    std::optional<TunnelError> replaceRoutes(const std::vector<RouteSpec>& wanted, std::vector<std::string>& notices,
                                             Undo& undo);
    std::optional<TunnelError> replaceIPv6Block(bool block, std::vector<std::string>& notices, Undo& undo);
    void removeBlock(const IPv6Prefix& prefix);
    // replaceIPv6 installs the addresses and routes; the routes no longer
    // wanted go after the new ones are in, or to `leaving` when given.
    std::optional<TunnelError> replaceIPv6(const std::optional<IPv6Settings>& ipv6,
                                           const std::optional<RouteSpec6>& host, std::vector<std::string>& notices,
                                           Undo& undo, std::vector<RouteSpec6>* leaving);
    void removeAddress6(const IPv6Prefix& address);
    void removeRoute6(const RouteSpec6& route);
    void undo(const Undo& undo);
    void forgetDevice();
    void removeRoute(const RouteSpec& route);
    std::string deviceName(int ifindex);
    void post(std::function<void(SettingsOutcome)> completion, SettingsOutcome outcome);

    std::shared_ptr<AsioScheduler> queue_;
    std::shared_ptr<DNSConfigurator> dns_;
    std::shared_ptr<TunSlot> slot_;
    std::unique_ptr<RouteNetlink> netlink_;

    // The record of what is installed now.
    std::optional<std::uint32_t> address_; // on the slot's device
    std::vector<RouteSpec> routes_;        // in the order they were added
    std::vector<IPv6Prefix> blocks_;       // unreachable IPv6 routes
    std::vector<IPv6Prefix> addresses6_;   // on the slot's device
    std::vector<RouteSpec6> routes6_;      // the server's and the slot device's, as added
    bool ipv6On_ = false;                  // IPv6 turned on for the slot's device
    std::optional<TunnelLink> dnsLink_;
    // The missing DNS backend was told since the last reset.
    bool noDNSBackendNoted_ = false;

    // The server's path found by the first lookup that did not answer
    // through one of our own devices, for each family.
    std::optional<ServerPath<std::uint32_t>> firstPath_;
    std::optional<ServerPath<IPv6Address>> firstPath6_;
    // Advanced by every apply and reset: a DNS answer for an older number
    // is stale.
    std::uint64_t applyNumber_ = 0;
};

} // namespace tavro
