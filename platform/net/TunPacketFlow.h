#pragma once

// TunPacketFlow is a run's PacketFlow on its TUN device: the packets the
// system routes into the tunnel are read from the device, the packets from
// the server are written to it. It follows the run's TunSlot: a read asked
// for before the device exists waits for it, and when the device is
// replaced the flow goes on with the new one.

#include "Tunnel/TunnelPlatform.h"
#include "platform/base/AsioScheduler.h"
#include "platform/net/Coalescing.h"
#include "platform/net/Segmentation.h"
#include "platform/net/TunDevice.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace tavro {

class TunPacketFlow : public PacketFlow, public std::enable_shared_from_this<TunPacketFlow> {
public:
    // A batch holds at most this many packets: those ready after one wake-up.
    static constexpr std::size_t maxBatch = 64;
    // Large enough for any packet the device can hand over, a segmentation
    // offload's 64 KiB included.
    static constexpr std::size_t readBufferSize = 65536;

    // What the flow has seen so far, for tests and measurements.
    struct Counters {
        std::uint64_t reads = 0;   // reads that returned a packet
        std::uint64_t packets = 0; // packets delivered in batches
        std::uint64_t dropped = 0; // reads refused as malformed
        std::uint64_t merged = 0;  // packets written as part of a coalesced write
    };

    // create makes the flow and makes it follow `slot`. `queue` and `slot`
    // belong to the same run; the flow is used on that queue only.
    static std::shared_ptr<TunPacketFlow> create(std::shared_ptr<AsioScheduler> queue, std::shared_ptr<TunSlot> slot);

    // readPackets runs `handler` once, as a task on the queue, with the next
    // batch: what the device holds when it wakes the flow, up to maxBatch
    // packets, each one the tunnel's own size. A large read the device
    // offloads is cut into such packets in the flow's one batch; what does
    // not fit goes first into the next batch, which then comes without
    // waiting for the device. A read that cannot be cut is dropped and
    // counted. The batch is lent for the call; the next read starts after
    // the handler returns. A second call while one is outstanding replaces
    // the handler.
    void readPackets(std::function<void(PacketBatch&)> handler) override;

    // writePackets writes the packets to the device at once. On a device
    // that took TCP segmentation, the in-order TCP segments of a flow go as
    // one large packet the kernel cuts again only where it must (Coalescer);
    // other packets go one per write. A write the device cannot take now
    // (its queue is full) or refuses is dropped; without a device every
    // packet is dropped. Never blocks.
    void writePackets(std::span<const ByteView> packets) override;

    const Counters& counters() const { return counters_; }

private:
    // One read from the device: its offload header and its packet.
    struct ReadBuffer {
        std::array<std::uint8_t, OffloadHeader::size + readBufferSize> bytes;
    };

    TunPacketFlow(std::shared_ptr<AsioScheduler> queue, std::shared_ptr<TunSlot> slot);

    void deviceChanged();
    void arm();
    void readDone(const std::shared_ptr<TunDevice>& device, const std::error_code& error, std::size_t size);
    // drain reads until the device has nothing more or the batch is full.
    void drain(TunDevice& device);
    // take cuts a read of `size` bytes in the read buffer into the batch,
    // as far as it fits.
    void take(std::size_t size);
    // cut appends the rest of the pending read's packets while they fit.
    void cut();
    void deliver();

    std::shared_ptr<AsioScheduler> queue_;
    std::shared_ptr<TunSlot> slot_;
    PacketBatch batch_;
    // Where reads go, shared with an outstanding read; a read abandoned on a
    // replaced device keeps the old one.
    std::shared_ptr<ReadBuffer> buffer_;
    // The read in buffer_ whose packets did not all fit in the last batch,
    // and the next of them.
    std::optional<SegmentPlan> pending_;
    ByteView pendingPacket_;
    std::size_t nextSegment_ = 0;
    std::function<void(PacketBatch&)> handler_;
    Coalescer coalescer_;
    // Whether a read is outstanding, and its number: the completion of an
    // older one is ignored.
    bool armed_ = false;
    std::uint64_t readNumber_ = 0;
    // Whether the rest of a pending read is queued for delivery.
    bool scheduled_ = false;
    // Set while the handler has the batch: a read it asks for waits until it
    // returns, so that nothing is read into the batch under it.
    bool delivering_ = false;
    // A device that failed a read (it was deleted under us) is not read
    // again; the next apply replaces it.
    std::weak_ptr<TunDevice> failed_;
    Counters counters_;
};

} // namespace tavro
