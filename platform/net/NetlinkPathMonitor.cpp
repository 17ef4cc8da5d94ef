#include "platform/net/NetlinkPathMonitor.h"

#include "platform/net/LinuxTunnelPlatform.h"
#include "platform/base/SysLog.h"

#include <netlink/netlink.h>
#include <netlink/socket.h>

#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

#include <fcntl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <map>

namespace tavro {

namespace {

constexpr std::size_t notificationBufferSize = 32768;
constexpr int eventsReceiveBuffer = 1 << 20;
constexpr int maxDrain = 1024;

std::error_code systemError(int e) { return {e, std::system_category()}; }

} // namespace

bool outsideDefaultRoute(const std::vector<KernelRoute>& routes,
                         const std::function<std::optional<std::string>(int ifindex)>& deviceName) {
    std::map<int, std::optional<std::string>> names;
    for (const KernelRoute& r : routes) {
        if (r.destination.length != 0 || r.table != RT_TABLE_MAIN || r.type != RTN_UNICAST)
            continue;
        for (const KernelRoute::Hop& hop : r.hops) {
            if (hop.flags & (RTNH_F_LINKDOWN | RTNH_F_DEAD))
                continue;
            auto [entry, fresh] = names.try_emplace(hop.ifindex);
            if (fresh)
                entry->second = deviceName(hop.ifindex);
            if (entry->second && !isTunnelDeviceName(*entry->second))
                return true;
        }
    }
    return false;
}

NetlinkPathMonitor::NetlinkPathMonitor(std::shared_ptr<AsioScheduler> queue)
    : queue_(std::move(queue)), buffer_(std::make_shared<std::vector<std::uint8_t>>(notificationBufferSize)) {}

NetlinkPathMonitor::~NetlinkPathMonitor() { closeSockets(); }

void NetlinkPathMonitor::start(std::function<void(bool)> handler) {
    cancel();
    handler_ = std::move(handler);
    const std::uint64_t number = number_;

    std::error_code error;
    requests_ = RouteNetlink::open(error);
    events_ = requests_ ? nl_socket_alloc() : nullptr;
    if (requests_ && !events_)
        error = systemError(ENOMEM);
    if (events_) {
        nl_socket_disable_seq_check(events_);
        int rc = nl_connect(events_, NETLINK_ROUTE);
        if (rc >= 0)
            rc = nl_socket_add_memberships(events_, RTNLGRP_LINK, RTNLGRP_IPV4_ROUTE, 0);
        if (rc >= 0)
            rc = nl_socket_set_nonblocking(events_);
        if (rc >= 0)
            nl_socket_set_buffer_size(events_, eventsReceiveBuffer, 0);
        const int copy = rc >= 0 ? ::fcntl(nl_socket_get_fd(events_), F_DUPFD_CLOEXEC, 0) : -1;
        if (copy >= 0)
            watch_ = std::make_unique<asio::posix::stream_descriptor>(queue_->executor(), copy);
        else
            error = systemError(rc < 0 ? EIO : errno);
    }
    if (!watch_) {
        logService("the network path monitor cannot listen to rtnetlink (" + error.message() +
                   "); the network counts as available");
        closeSockets();
        asio::post(queue_->executor(), [weak = weak_from_this(), number] {
            auto self = weak.lock();
            if (self && number == self->number_)
                self->report(true);
        });
        return;
    }
    // Listening starts before the first look, so that no change falls
    // between the two.
    listen();
    asio::post(queue_->executor(), [weak = weak_from_this(), number] {
        auto self = weak.lock();
        if (self && number == self->number_)
            self->evaluate();
    });
}

void NetlinkPathMonitor::cancel() {
    ++number_;
    handler_ = nullptr;
    reported_.reset();
    closeSockets();
}

void NetlinkPathMonitor::closeSockets() {
    watch_.reset();
    if (events_) {
        nl_socket_free(events_);
        events_ = nullptr;
    }
    requests_.reset();
}

void NetlinkPathMonitor::listen() {
    // A read rather than a readiness wait: Asio's edge-triggered epoll would
    // not announce notifications that arrived before the wait began.
    watch_->async_read_some(
        asio::buffer(*buffer_), asio::bind_executor(queue_->executor(), [weak = weak_from_this(), number = number_,
                                                                         buffer = buffer_](
                                                                            const std::error_code& error, std::size_t) {
            auto self = weak.lock();
            if (self && number == self->number_)
                self->notified(error);
        }));
}

void NetlinkPathMonitor::notified(const std::error_code& error) {
    // ENOBUFS: notifications were lost to a full receive buffer; the dump
    // below sees the state they described.
    if (error && error.value() != ENOBUFS) {
        logService("the network path monitor stopped listening: " + error.message());
        return;
    }
    // The rest of the batch; bounded, so that a storm of changes cannot hold
    // the queue.
    const int fd = watch_->native_handle();
    for (int i = 0; i < maxDrain; ++i) {
        const ssize_t n = ::recv(fd, buffer_->data(), buffer_->size(), MSG_DONTWAIT);
        if (n < 0 && errno != EINTR && errno != ENOBUFS)
            break;
    }
    const std::uint64_t number = number_;
    evaluate();
    if (number == number_)
        listen();
}

void NetlinkPathMonitor::evaluate() {
    std::vector<KernelRoute> routes;
    if (const auto e = requests_->dumpRoutes(routes)) {
        logService("the network path monitor cannot read the routes: " + e.message());
        return;
    }
    report(outsideDefaultRoute(routes, [this](int ifindex) -> std::optional<std::string> {
        std::string name;
        if (requests_->linkName(ifindex, name))
            return std::nullopt;
        return name;
    }));
}

void NetlinkPathMonitor::report(bool satisfied) {
    if (reported_ == satisfied || !handler_)
        return;
    reported_ = satisfied;
    const auto handler = handler_; // the handler may cancel, which drops handler_
    try {
        handler(satisfied);
    } catch (const std::exception& e) {
        logService(std::string("a network path handler failed: ") + e.what());
    } catch (...) {
        logService("a network path handler failed");
    }
}

} // namespace tavro
