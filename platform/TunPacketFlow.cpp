#include "platform/TunPacketFlow.h"

#include "platform/SysLog.h"

#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>

namespace tavro {

std::shared_ptr<TunPacketFlow> TunPacketFlow::create(std::shared_ptr<AsioScheduler> queue,
                                                     std::shared_ptr<TunSlot> slot) {
    std::shared_ptr<TunPacketFlow> flow(new TunPacketFlow(std::move(queue), std::move(slot)));
    flow->slot_->follow([w = flow->weak_from_this()] {
        if (auto self = w.lock())
            self->deviceChanged();
    });
    return flow;
}

TunPacketFlow::TunPacketFlow(std::shared_ptr<AsioScheduler> queue, std::shared_ptr<TunSlot> slot)
    : queue_(std::move(queue)), slot_(std::move(slot)), batch_(std::make_shared<PacketBatch>()) {}

void TunPacketFlow::readPackets(std::function<void(const PacketBatch&)> handler) {
    handler_ = std::move(handler);
    if (!delivering_)
        arm();
}

void TunPacketFlow::writePackets(std::span<const ByteView> packets) {
    const auto& device = slot_->device();
    if (!device || device->closed())
        return;
    for (const ByteView p : packets) {
        // One write per packet; a refusal (EAGAIN when the device's queue is
        // full, EINVAL for something that is not IPv4) drops that packet.
        ssize_t n;
        do
            n = ::write(device->fd(), p.data(), p.size());
        while (n < 0 && errno == EINTR);
    }
}

void TunPacketFlow::deviceChanged() {
    // A read on the device that went away ends with its close; the one on
    // the new device replaces it, in a batch of its own.
    if (armed_) {
        armed_ = false;
        ++readNumber_;
        batch_ = std::make_shared<PacketBatch>();
    }
    if (!delivering_)
        arm();
}

void TunPacketFlow::arm() {
    if (!handler_ || armed_)
        return;
    std::shared_ptr<TunDevice> device = slot_->device();
    if (!device || device->closed() || device == failed_.lock())
        return;
    armed_ = true;
    batch_->clear();
    const std::span<std::uint8_t> room = batch_->prepare(readBufferSize);
    // A read, not a readiness wait: Asio tries a read on the descriptor
    // first, so packets left over from a full batch, or arrived since the
    // last one, are picked up without waiting for another wake-up (its epoll
    // registration is edge-triggered).
    device->descriptor().async_read_some(
        asio::buffer(room.data(), room.size()),
        asio::bind_executor(queue_->executor(), [weak = weak_from_this(), weakDevice = std::weak_ptr(device),
                                                 number = ++readNumber_, batch = batch_](
                                                    const std::error_code& error, std::size_t size) {
            auto self = weak.lock();
            if (!self || number != self->readNumber_)
                return;
            self->armed_ = false;
            self->readDone(weakDevice.lock(), error, size);
        }));
}

void TunPacketFlow::readDone(const std::shared_ptr<TunDevice>& device, const std::error_code& error,
                             std::size_t size) {
    if (error || !device) {
        // A deleted device answers every read with an error at once.
        if (device && error != asio::error::operation_aborted)
            failed_ = device;
        arm();
        return;
    }
    batch_->commit(size);
    drain(*device);
    deliver();
}

void TunPacketFlow::drain(TunDevice& device) {
    if (device.closed())
        return;
    while (batch_->size() < maxBatch) {
        const std::span<std::uint8_t> room = batch_->prepare(readBufferSize);
        const ssize_t n = ::read(device.fd(), room.data(), room.size());
        if (n > 0) {
            batch_->commit(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return;
    }
}

void TunPacketFlow::deliver() {
    auto handler = std::exchange(handler_, nullptr);
    if (!handler)
        return;
    delivering_ = true;
    try {
        handler(*batch_);
    } catch (const std::exception& e) {
        logService(std::string("a packet batch handler failed: ") + e.what());
    } catch (...) {
        logService("a packet batch handler failed");
    }
    delivering_ = false;
    arm();
}

} // namespace tavro
