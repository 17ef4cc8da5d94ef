#pragma once

// TunDevice is one TUN interface of this process, and TunSlot the place
// where a run keeps its current one.

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace tavro {

// TunDevice is /dev/net/tun opened non-blocking and close-on-exec as an
// IPv4 tunnel interface without packet information (IFF_TUN | IFF_NO_PI),
// named "tavro" plus the first number the kernel finds free. The kernel
// deletes the interface, with its addresses and routes, when the
// descriptor closes. Used on its executor only.
//
// Every packet read or written starts with an offload header
// (IFF_VNET_HDR, OffloadHeader in platform/Segmentation.h). The device
// takes what offloads the kernel grants of: checksums left to us, TCP
// segmentation and UDP segmentation, so that one read can hand over up to
// 64 KiB of a stream, cut at the segment size the MTU gives. The MTU itself
// stays as set.
class TunDevice {
public:
    // Offload bits (TUN_F_*) the device asks for, best first; some older
    // kernels lack UDP segmentation.
    static constexpr unsigned offloadChecksum = 0x01; // TUN_F_CSUM
    static constexpr unsigned offloadTCPv4 = 0x02;    // TUN_F_TSO4
    // TUN_F_USO4 | TUN_F_USO6: the kernel grants UDP segmentation for both
    // IP versions or for none. IPv6 is off on our devices, so only IPv4
    // comes of it.
    static constexpr unsigned offloadUDP = 0x20 | 0x40;


    // open creates the interface in the calling thread's network namespace,
    // its descriptor driven on `executor`; nothing on failure, with the
    // reason in `error`.
    static std::shared_ptr<TunDevice> open(const asio::any_io_executor& executor, std::error_code& error);

    ~TunDevice();
    TunDevice(const TunDevice&) = delete;
    TunDevice& operator=(const TunDevice&) = delete;

    const std::string& name() const { return name_; }
    int index() const { return index_; }
    // offloads is the TUN_F_* bits the kernel took, possibly none.
    unsigned offloads() const { return offloads_; }

    // descriptor is for waiting on the device; reads and writes go to fd().
    asio::posix::stream_descriptor& descriptor() { return descriptor_; }
    int fd() { return descriptor_.native_handle(); }

    // close deletes the interface; an outstanding read ends with
    // operation_aborted. Idempotent.
    void close();
    bool closed() const { return !descriptor_.is_open(); }

private:
    TunDevice(asio::posix::stream_descriptor descriptor, std::string name, int index, unsigned offloads);

    asio::posix::stream_descriptor descriptor_;
    std::string name_;
    int index_;
    unsigned offloads_;
};

// TunSlot holds a run's current device. The settings applier creates,
// replaces and closes it; the packet flow follows it. Used on the run's
// queue only.
class TunSlot {
public:
    const std::shared_ptr<TunDevice>& device() const { return device_; }

    // set makes `device` (or none) the current one and then tells the
    // follower, from inside the call.
    void set(std::shared_ptr<TunDevice> device);

    // follow installs the one follower, called after every set.
    void follow(std::function<void()> changed) { changed_ = std::move(changed); }

private:
    std::shared_ptr<TunDevice> device_;
    std::function<void()> changed_;
};

} // namespace tavro
