#pragma once

// Segmentation turns what a TUN device with offloads hands over into the
// IPv4 packets the tunnel carries: every read starts with an offload header
// (the kernel's virtio_net_hdr) that says whether the packet behind it still
// needs its transport checksum, or is one large TCP or UDP packet to be cut
// into segments of a given size. Pure functions: no I/O, no state, no
// allocation beyond the output batch's own growth.

#include "Engine/Bytes.h"
#include "Shared/Result.h"
#include "Tunnel/TunnelPlatform.h"

#include <cstddef>
#include <cstdint>

namespace tavro {

// OffloadHeader is the 10-byte header in front of every packet read from or
// written to a device opened with IFF_VNET_HDR, fields in host byte order
// (the kernel's order for a device of the host's own endianness).
struct OffloadHeader {
    static constexpr std::size_t size = 10;

    // flags
    static constexpr std::uint8_t needsChecksum = 1; // VIRTIO_NET_HDR_F_NEEDS_CSUM
    // gsoType
    static constexpr std::uint8_t gsoNone = 0;
    static constexpr std::uint8_t gsoTCPv4 = 1;
    static constexpr std::uint8_t gsoUDPv4 = 5;   // VIRTIO_NET_HDR_GSO_UDP_L4
    static constexpr std::uint8_t gsoECN = 0x80;  // only offered with TUN_F_TSO_ECN, which we never ask for

    std::uint8_t flags = 0;
    std::uint8_t gsoType = gsoNone;
    // The kernel's linear length of the packet: a hint, not the length of
    // the headers, which are taken from the packet itself.
    std::uint16_t headerLength = 0;
    std::uint16_t segmentSize = 0;    // payload bytes per segment
    std::uint16_t checksumStart = 0;  // where the checksummed range starts
    std::uint16_t checksumOffset = 0; // where the checksum lies, from checksumStart

    // read takes the header from the first `size` bytes of `bytes` (at least
    // that many).
    static OffloadHeader read(ByteView bytes);
};

// SegmentPlan is a packet found sound by planSegments, and how it is cut.
struct SegmentPlan {
    enum class Kind {
        whole, // one packet as it is, its checksum completed when asked
        tcp,   // TCP segments of segmentSize payload bytes
        udp,   // UDP datagrams of segmentSize payload bytes
    };
    Kind kind = Kind::whole;
    std::size_t ipHeaderLength = 0;
    // IPv4 and TCP or UDP header: copied into every segment.
    std::size_t headerLength = 0;
    std::size_t segmentSize = 0;
    // Packets it yields, at least one.
    std::size_t count = 1;
    // For a whole packet that needs its checksum: where it is summed from,
    // and where it goes.
    bool completeChecksum = false;
    std::size_t checksumStart = 0;
    std::size_t checksumAt = 0;
};

// planSegments checks `packet` (what follows the header in one read) against
// `header`. A cut packet must be an unfragmented IPv4 packet of the
// protocol its type names, its total length that of the read, its header
// lengths inside it, and its segment size not zero; ECN segmentation and
// unknown types are refused. The failure names what is wrong.
Result<SegmentPlan> planSegments(const OffloadHeader& header, ByteView packet);

// writeSegment appends the packet number `index` (below plan.count) of
// `packet` to `out`, with its lengths, IPv4 identification, TCP sequence
// number and flags, and checksums of its own: FIN and PSH stay on the last
// segment only, CWR on the first only.
void writeSegment(const SegmentPlan& plan, ByteView packet, std::size_t index, PacketBatch& out);

// The Internet checksum's ones'-complement sum, for other packet work:
// checksumAdd adds `bytes` to `sum` (a range that starts on an even offset
// of what is summed), checksumFold reduces a sum to 16 bits in host-order
// word form: stored with memcpy, it lands in network order.
std::uint64_t checksumAdd(std::uint64_t sum, ByteView bytes);
std::uint16_t checksumFold(std::uint64_t sum);

// segmentPacket is planSegments and then every writeSegment: it answers how
// many packets it appended, or why it appended none.
Result<std::size_t> segmentPacket(const OffloadHeader& header, ByteView packet, PacketBatch& out);

} // namespace tavro
