#pragma once

// TunPacketFlow is a run's PacketFlow on its TUN device: the packets the
// system routes into the tunnel are read from the device, the packets from
// the server are written to it. It follows the run's TunSlot: a read asked
// for before the device exists waits for it, and when the device is
// replaced the flow goes on with the new one.

#include "Tunnel/TunnelPlatform.h"
#include "platform/AsioScheduler.h"
#include "platform/TunDevice.h"

#include <cstddef>
#include <memory>
#include <span>

namespace tavro {

class TunPacketFlow : public PacketFlow, public std::enable_shared_from_this<TunPacketFlow> {
public:
    // A batch holds at most this many packets: those ready after one wake-up.
    static constexpr std::size_t maxBatch = 64;
    // Large enough for any packet the device can hand over.
    static constexpr std::size_t readBufferSize = 65536;

    // create makes the flow and makes it follow `slot`. `queue` and `slot`
    // belong to the same run; the flow is used on that queue only.
    static std::shared_ptr<TunPacketFlow> create(std::shared_ptr<AsioScheduler> queue, std::shared_ptr<TunSlot> slot);

    // readPackets runs `handler` once, as a task on the queue, with the next
    // batch: what the device holds when it wakes the flow, up to maxBatch
    // packets, read straight into the flow's one batch. The batch is lent
    // for the call; the next read starts after the handler returns. A second
    // call while one is outstanding replaces the handler.
    void readPackets(std::function<void(const PacketBatch&)> handler) override;

    // writePackets writes each packet to the device at once. A packet the
    // device cannot take now (its queue is full) or refuses is dropped;
    // without a device every packet is dropped. Never blocks.
    void writePackets(std::span<const ByteView> packets) override;

private:
    TunPacketFlow(std::shared_ptr<AsioScheduler> queue, std::shared_ptr<TunSlot> slot);

    void deviceChanged();
    void arm();
    void readDone(const std::shared_ptr<TunDevice>& device, const std::error_code& error, std::size_t size);
    // drain reads until the device has nothing more or the batch is full.
    void drain(TunDevice& device);
    void deliver();

    std::shared_ptr<AsioScheduler> queue_;
    std::shared_ptr<TunSlot> slot_;
    // The batch being read, shared with the outstanding read that writes
    // into it; a read abandoned on a replaced device keeps the old one.
    std::shared_ptr<PacketBatch> batch_;
    std::function<void(const PacketBatch&)> handler_;
    // Whether a read is outstanding, and its number: the completion of an
    // older one is ignored.
    bool armed_ = false;
    std::uint64_t readNumber_ = 0;
    // Set while the handler has the batch: a read it asks for waits until it
    // returns, so that nothing is read into the batch under it.
    bool delivering_ = false;
    // A device that failed a read (it was deleted under us) is not read
    // again; the next apply replaces it.
    std::weak_ptr<TunDevice> failed_;
};

} // namespace tavro
