#include "platform/net/TunPacketFlow.h"

#include "platform/base/SysLog.h"

#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>

#include <sys/uio.h>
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
    : queue_(std::move(queue)), slot_(std::move(slot)), buffer_(std::make_shared<ReadBuffer>()) {}

void TunPacketFlow::readPackets(std::function<void(PacketBatch&)> handler) {
    handler_ = std::move(handler);
    if (!delivering_)
        arm();
}

void TunPacketFlow::writePackets(std::span<const ByteView> packets) {
    const auto& device = slot_->device();
    if (!device || device->closed())
        return;
    const int fd = device->fd();
    // writeOne sends one write's pieces; a refusal (EAGAIN when the device's
    // queue is full, EINVAL for something that is not IP) drops it.
    auto writeOne = [fd](std::span<const ByteView> pieces) {
        std::array<iovec, Coalescer::maxPieces> parts;
        std::size_t n = 0;
        for (const ByteView piece : pieces)
            parts[n++] = {const_cast<std::uint8_t*>(piece.data()), piece.size()};
        ssize_t written;
        do
            written = ::writev(fd, parts.data(), static_cast<int>(n));
        while (written < 0 && errno == EINTR);
    };
    if ((device->offloads() & TunDevice::offloadTCPv4) != 0) {
        coalescer_.coalesce(packets);
        counters_.merged += coalescer_.mergedPackets();
        for (std::size_t i = 0; i < coalescer_.size(); ++i)
            writeOne(coalescer_[i]);
        return;
    }
    // Everything written is a finished packet: a zero header asks the
    // kernel for no checksum or segmentation work.
    static constexpr std::uint8_t noOffload[OffloadHeader::size] = {};
    for (const ByteView p : packets)
        if (!p.empty()) {
            const ByteView pieces[2] = {ByteView(noOffload, sizeof noOffload), p};
            writeOne(pieces);
        }
}

void TunPacketFlow::deviceChanged() {
    // A read on the device that went away ends with its close; the one on
    // the new device replaces it, in a buffer of its own.
    if (armed_) {
        armed_ = false;
        ++readNumber_;
        buffer_ = std::make_shared<ReadBuffer>();
    }
    if (!delivering_)
        arm();
}

void TunPacketFlow::arm() {
    if (!handler_ || armed_ || scheduled_)
        return;
    if (pending_) {
        // The rest of the last batch's read is ready now: it goes without
        // waiting for the device, with whatever the device has by then.
        scheduled_ = true;
        queue_->post([weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self)
                return;
            self->scheduled_ = false;
            self->batch_.clear();
            self->cut();
            const std::shared_ptr<TunDevice> device = self->slot_->device();
            if (device && device != self->failed_.lock())
                self->drain(*device);
            self->deliver();
        });
        return;
    }
    std::shared_ptr<TunDevice> device = slot_->device();
    if (!device || device->closed() || device == failed_.lock())
        return;
    armed_ = true;
    batch_.clear();
    // A read, not a readiness wait: Asio tries a read on the descriptor
    // first, so packets left over from a full batch, or arrived since the
    // last one, are picked up without waiting for another wake-up (its epoll
    // registration is edge-triggered).
    device->descriptor().async_read_some(
        asio::buffer(buffer_->bytes),
        asio::bind_executor(queue_->executor(), [weak = weak_from_this(), weakDevice = std::weak_ptr(device),
                                                 number = ++readNumber_, buffer = buffer_](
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
    take(size);
    drain(*device);
    if (batch_.empty()) {
        // Only malformed reads: nothing to hand over yet.
        arm();
        return;
    }
    deliver();
}

void TunPacketFlow::drain(TunDevice& device) {
    if (device.closed())
        return;
    while (!pending_ && batch_.size() < maxBatch) {
        const ssize_t n = ::read(device.fd(), buffer_->bytes.data(), buffer_->bytes.size());
        if (n > 0) {
            take(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return;
    }
}

void TunPacketFlow::take(std::size_t size) {
    ++counters_.reads;
    const ByteView read(buffer_->bytes.data(), size);
    if (size < OffloadHeader::size) {
        ++counters_.dropped;
        return;
    }
    const ByteView packet = read.subspan(OffloadHeader::size);
    Result<SegmentPlan> plan = planSegments(OffloadHeader::read(read), packet);
    if (!plan) {
        ++counters_.dropped;
        return;
    }
    pending_ = *plan;
    pendingPacket_ = packet;
    nextSegment_ = 0;
    cut();
}

void TunPacketFlow::cut() {
    while (pending_ && batch_.size() < maxBatch) {
        writeSegment(*pending_, pendingPacket_, nextSegment_, batch_);
        if (++nextSegment_ == pending_->count)
            pending_.reset();
    }
}

void TunPacketFlow::deliver() {
    auto handler = std::exchange(handler_, nullptr);
    if (!handler)
        return;
    counters_.packets += batch_.size();
    delivering_ = true;
    try {
        handler(batch_);
    } catch (const std::exception& e) {
        logService(std::string("a packet batch handler failed: ") + e.what());
    } catch (...) {
        logService("a packet batch handler failed");
    }
    delivering_ = false;
    arm();
}

} // namespace tavro
