#pragma once

// NetlinkPathMonitor is a run's PathMonitor on Linux: the path is satisfied
// while table main holds an IPv4 default route with a next hop through a
// device that is not one of our tunnels and not marked link-down. It
// listens to rtnetlink's link and IPv4 route notifications and, after each
// batch of them, looks again with a route dump.

#include "Tunnel/TunnelPlatform.h"
#include "platform/base/AsioScheduler.h"
#include "platform/net/Netlink.h"

#include <asio/posix/stream_descriptor.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavro {

// outsideDefaultRoute is the monitor's verdict on a route dump. `deviceName`
// names a next hop's device, or nothing when it has gone.
bool outsideDefaultRoute(const std::vector<KernelRoute>& routes,
                         const std::function<std::optional<std::string>(int ifindex)>& deviceName);

class NetlinkPathMonitor : public PathMonitor, public std::enable_shared_from_this<NetlinkPathMonitor> {
public:
    explicit NetlinkPathMonitor(std::shared_ptr<AsioScheduler> queue);
    ~NetlinkPathMonitor() override;

    // start opens the monitor's sockets in the calling thread's network
    // namespace and reports the first state in a task of its own, then each
    // change. When the sockets cannot be had, it says so in the service log
    // and reports the path satisfied, once. Starting again restarts.
    void start(std::function<void(bool satisfied)> handler) override;

    // cancel stops every report at once, also one already due; callable
    // from inside the handler.
    void cancel() override;

private:
    void listen();
    void notified(const std::error_code& error);
    void evaluate();
    void report(bool satisfied);
    void closeSockets();

    std::shared_ptr<AsioScheduler> queue_;
    std::function<void(bool)> handler_;
    ::nl_sock* events_ = nullptr;
    std::unique_ptr<asio::posix::stream_descriptor> watch_; // a duplicate of events_'s descriptor
    std::unique_ptr<RouteNetlink> requests_;
    std::shared_ptr<std::vector<std::uint8_t>> buffer_;
    std::optional<bool> reported_;
    // Advanced by start and cancel: a task or completion of an earlier
    // start does nothing.
    std::uint64_t number_ = 0;
};

} // namespace tavro
