#pragma once

// Coalescing turns the IP packets the tunnel received in one batch into the
// writes to a TUN device opened with IFF_VNET_HDR: in-order IPv4 TCP
// segments of one flow become one large packet the kernel takes as a segmentation
// offload (so the receiving TCP sees one segment of up to 64 KiB and
// acknowledges it once), everything else goes as it came, one packet per
// write behind a header that asks for no offload work.

#include "Engine/Bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavro {

// Coalescer merges IPv4 TCP segments only where the kernel's own receive
// coalescing would: same addresses and ports; consecutive sequence numbers;
// the same TTL, TOS, DF bit, acknowledgment, window and TCP options;
// identifications all equal (with DF) or counting up by one; flags ACK
// alone, or ACK and PSH on the last segment; every segment's payload the
// first's size but the last, which may be shorter; valid IPv4 header and
// TCP checksums; no IPv4 options or fragments. Anything else (IPv6, UDP,
// SYN/FIN/RST/URG/ECE/CWR, a gap, a duplicate, a bad checksum, something
// that is not IP at all) goes to the device unchanged, and the kernel
// judges it.
//
// The writes keep the order of each flow's packets: a packet that does not
// join its flow's open merge closes it first. Packets of different flows
// may change places. Empty packets are skipped.
//
// Pure: no I/O. Its buffers are reused from batch to batch, so after the
// first few batches it allocates nothing. The writes refer to the packets
// given and to the coalescer's own headers: valid until the next coalesce
// or until the packets change. Not thread-safe; one instance per writer.
class Coalescer {
public:
    // Segments merged into one write at most, and flows merged at once; a
    // further flow closes the oldest open merge.
    static constexpr std::size_t maxSegments = 64;
    static constexpr std::size_t maxFlows = 8;
    // A write has at most this many pieces: a header, then payloads.
    static constexpr std::size_t maxPieces = 1 + maxSegments;

    // coalesce replaces the writes with those for `packets`, given in the
    // order received.
    void coalesce(std::span<const ByteView> packets);

    // The writes in order; each one's pieces go to the device back to back
    // in one write (the offload header first).
    std::size_t size() const { return writes_.size(); }
    std::span<const ByteView> operator[](std::size_t i) const {
        return {pieces_.data() + writes_[i].first, writes_[i].count};
    }

    // How many of the last batch's packets went into merged writes.
    std::size_t mergedPackets() const { return merged_; }

private:
    // Offload header, IPv4 header without options, TCP header with the
    // longest options.
    static constexpr std::size_t headerRoom = 10 + 20 + 60;

    struct Segment {
        ByteView packet;
        std::size_t headerLength = 0; // IPv4 and TCP header bytes
        std::size_t payload = 0;
        std::uint32_t seq = 0;
        bool push = false;
    };

    struct Run {
        bool open = false;
        std::uint64_t opened = 0; // order of opening, oldest first
        Segment first;
        std::uint32_t nextSeq = 0;
        std::uint16_t lastId = 0;
        int idStep = -1; // 0 or 1 once a second segment joined
        std::size_t payload = 0;
        std::size_t count = 0;
        bool ended = false; // a short or PSH segment: nothing joins after it
        bool push = false;
        std::array<ByteView, maxSegments> payloads;
    };

    struct WriteSpan {
        std::size_t first = 0;
        std::size_t count = 0;
    };

    // parse reads `packet` as a segment that may be merged; false when it
    // may not.
    static bool parse(ByteView packet, Segment& s);
    void passThrough(ByteView packet);
    void open(Run& run, const Segment& s);
    bool joins(const Run& run, const Segment& s) const;
    void close(Run& run);
    // closeFlow closes the open runs `packet` may share a flow with: those
    // of its addresses, or all when it has no IPv4 addresses to read.
    void closeFlow(ByteView packet);
    Run& freeRun();

    std::array<Run, maxFlows> runs_{};
    std::uint64_t opened_ = 0;
    std::vector<ByteView> pieces_;
    std::vector<WriteSpan> writes_;
    std::vector<std::array<std::uint8_t, headerRoom>> headers_;
    std::size_t merged_ = 0;
};

} // namespace tavro
