#pragma once

// The byte layer of the protocol: SSTP packets and attributes, PPP frames,
// and the reassembler that cuts the TLS byte stream into SSTP packets.
// Everything here is pure and never fails; malformed input yields empty
// results that the session ignores.

#include "Engine/Bytes.h"

#include <cstdint>
#include <optional>

namespace tavro {

// Protocol numbers of SSTP and of the PPP protocols carried inside it.
namespace SSTPProto {
inline constexpr std::uint8_t ver = 0x10; // version 1.0, first byte of every packet

// Control message types.
inline constexpr std::uint16_t callConnectRequest = 1;
inline constexpr std::uint16_t callConnectAck = 2;
inline constexpr std::uint16_t callConnectNak = 3;
inline constexpr std::uint16_t callConnected = 4;
inline constexpr std::uint16_t callAbort = 5;
inline constexpr std::uint16_t callDisconnect = 6;
inline constexpr std::uint16_t callDisconnectAck = 7; // defined; never built or recognised
inline constexpr std::uint16_t echoRequest = 8;
inline constexpr std::uint16_t echoResponse = 9;

// Attribute IDs.
inline constexpr std::uint8_t attrEncap = 1;
inline constexpr std::uint8_t attrStatus = 2; // defined; never built or read
inline constexpr std::uint8_t attrCryptoBind = 3;
inline constexpr std::uint8_t attrCryptoBindReq = 4;

// PPP protocol numbers.
inline constexpr std::uint16_t pppLCP = 0xC021;
inline constexpr std::uint16_t pppCHAP = 0xC223;
inline constexpr std::uint16_t pppIPCP = 0x8021;
inline constexpr std::uint16_t pppIP = 0x0021;
inline constexpr std::uint16_t pppIPV6CP = 0x8057;
inline constexpr std::uint16_t pppIPv6 = 0x0057;
} // namespace SSTPProto

// sstpLength reads the length of a packet or attribute from its two bytes:
// the low 12 bits, the 4 above being reserved (ignored on receipt).
constexpr std::size_t sstpLength(std::uint8_t high, std::uint8_t low) {
    return static_cast<std::size_t>(high & 0x0F) << 8 | low;
}

// be16 is the low 16 bits of `v`, big-endian; higher bits are dropped.
Bytes be16(std::uint64_t v);

// sstpCtrl builds a control packet from already-encoded attributes. `count`
// is written as given, not derived from `attrs`.
Bytes sstpCtrl(std::uint16_t type, ByteView attrs, std::uint16_t count);

// sstpData builds a data packet whose body is `payload` (one PPP frame).
Bytes sstpData(ByteView payload);

// sstpAttr encodes one attribute: reserved byte, ID, 16-bit length, value.
Bytes sstpAttr(std::uint8_t id, ByteView value);

// pppFrame builds a PPP frame with address, control and a two-byte protocol.
Bytes pppFrame(std::uint16_t proto, ByteView info);

// One PPP frame taken apart: a view into the frame it was taken from.
// Protocol 0 stands for an empty or unusable frame.
struct PPPFrame {
    std::uint16_t proto = 0;
    ByteView info;
};

// sstpPPPData is sstpData(pppFrame(proto, info)) built in one buffer: the
// data path's packet, one allocation and one copy of the datagram.
Bytes sstpPPPData(std::uint16_t proto, ByteView info);

// The bytes in front of the information field in sstpPPPData: the SSTP
// header and the PPP address, control and protocol fields.
constexpr std::size_t sstpPPPFraming = 8;

// frameSSTPPPPData makes `frame` the packet sstpPPPData(proto, info) in
// place: its first sstpPPPFraming bytes get the framing, the rest is the
// information field already. A frame too short for the framing or too
// long for the 16-bit Length field is left as it is; the result is then
// false.
bool frameSSTPPPPData(std::span<std::uint8_t> frame, std::uint16_t proto);

// parsePPP splits a frame into protocol and information field, accepting
// address-and-control and protocol-field compression.
PPPFrame parsePPP(ByteView frame);

// One whole SSTP packet, header included, as a view; SSTPReader says how
// long it lasts.
struct SSTPPacket {
    ByteView pkt;
    bool isControl = false; // bit 0 of the flags byte
};

// SSTPReader reassembles SSTP packets from a byte stream delivered in
// arbitrary pieces. Use: feed, then next until it returns nothing; or read,
// which does both without copying the packets that arrive whole.
//
// Packets come out as views, into the reader's buffer or the bytes given to
// read, valid until the next feed or read.
//
// A Length field below 4 cannot be skipped over, so it blocks the stream for
// good: `next` yields nothing from then on and `blocked` reports it. A blocked
// reader discards further input, so its memory stays bounded.
class SSTPReader {
public:
    // feed appends a copy of received bytes.
    void feed(ByteView bytes);

    // next removes and returns the first whole packet, or nothing while the
    // buffer holds only part of one (or the stream is blocked).
    std::optional<SSTPPacket> next();

    // read takes received bytes and calls fn(const SSTPPacket&) for every
    // whole packet, in order, as next would return them. Packets that lie
    // whole in `bytes` are views into it; only the start of a packet at its
    // end is copied, to be completed by later input. `fn` must not feed this
    // reader.
    template <class Fn>
    void read(ByteView bytes, Fn&& fn) {
        lend(bytes);
        // Whatever of `bytes` is still unread when this returns (fn threw)
        // is kept, so that the reader never holds on to them.
        struct Keep {
            SSTPReader& reader;
            ~Keep() { reader.keepLent(); }
        } keep{*this};
        while (auto p = next())
            fn(*p);
    }

    // blocked is true once a Length below 4 has been seen.
    bool blocked() const { return blocked_; }

    // buffered is the number of bytes received and not yet returned.
    std::size_t buffered() const { return buf_.size() - head_ + lent_.size(); }

private:
    void compact();
    void lend(ByteView bytes);
    void keepLent();
    void take(std::size_t n);
    void block();
    std::optional<SSTPPacket> nextKept();
    std::optional<SSTPPacket> nextLent();

    Bytes buf_;             // received bytes kept; the unread ones start at head_
    std::size_t head_ = 0;  // bytes at the front already returned as packets
    ByteView lent_;         // the unread rest of the bytes given to read, while it runs
    bool blocked_ = false;
};

} // namespace tavro
