#include "Engine/SSTPWire.h"

#include <cstring>

namespace tavro {

namespace {
constexpr std::size_t headerSize = 4;
constexpr std::size_t ctrlHeaderSize = 8;

constexpr std::size_t maxPacketSize = 0xFFFF; // the most a 16-bit Length field can say

void putBE16(Bytes& out, std::uint64_t v) {
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// putSSTPPPPHeader writes the SSTP data header and the PPP address,
// control and protocol fields of a packet whose information field has
// `infoSize` bytes.
void putSSTPPPPHeader(std::uint8_t* at, std::uint16_t proto, std::size_t infoSize) {
    static_assert(sstpPPPFraming == headerSize + 4);
    const std::size_t length = sstpPPPFraming + infoSize;
    const std::uint8_t header[sstpPPPFraming] = {
        SSTPProto::ver,
        0x00,
        static_cast<std::uint8_t>((length >> 8) & 0xFF),
        static_cast<std::uint8_t>(length & 0xFF),
        0xFF,
        0x03,
        static_cast<std::uint8_t>(proto >> 8),
        static_cast<std::uint8_t>(proto & 0xFF),
    };
    std::memcpy(at, header, sizeof header);
}
} // namespace

Bytes be16(std::uint64_t v) {
    Bytes out;
    putBE16(out, v);
    return out;
}

Bytes sstpCtrl(std::uint16_t type, ByteView attrs, std::uint16_t count) {
    Bytes out;
    out.reserve(ctrlHeaderSize + attrs.size());
    out.push_back(SSTPProto::ver);
    out.push_back(0x01);
    putBE16(out, ctrlHeaderSize + attrs.size());
    putBE16(out, type);
    putBE16(out, count);
    append(out, attrs);
    return out;
}

Bytes sstpData(ByteView payload) {
    Bytes out;
    out.reserve(headerSize + payload.size());
    out.push_back(SSTPProto::ver);
    out.push_back(0x00);
    putBE16(out, headerSize + payload.size());
    append(out, payload);
    return out;
}

Bytes sstpAttr(std::uint8_t id, ByteView value) {
    Bytes out;
    out.reserve(4 + value.size());
    out.push_back(0x00);
    out.push_back(id);
    putBE16(out, 4 + value.size());
    append(out, value);
    return out;
}

Bytes pppFrame(std::uint16_t proto, ByteView info) {
    Bytes out;
    out.reserve(4 + info.size());
    out.push_back(0xFF);
    out.push_back(0x03);
    putBE16(out, proto);
    append(out, info);
    return out;
}

Bytes sstpPPPData(std::uint16_t proto, ByteView info) {
    Bytes out(sstpPPPFraming + info.size());
    putSSTPPPPHeader(out.data(), proto, info.size());
    if (!info.empty())
        std::memcpy(out.data() + sstpPPPFraming, info.data(), info.size());
    return out;
}

bool frameSSTPPPPData(std::span<std::uint8_t> frame, std::uint16_t proto) {
    if (frame.size() < sstpPPPFraming || frame.size() > maxPacketSize)
        return false;
    putSSTPPPPHeader(frame.data(), proto, frame.size() - sstpPPPFraming);
    return true;
}

PPPFrame parsePPP(ByteView frame) {
    if (frame.size() >= 2 && frame[0] == 0xFF && frame[1] == 0x03)
        frame = frame.subspan(2);
    if (frame.empty())
        return {};
    // Protocol numbers end in an odd byte, so an odd first byte is a
    // compressed one-byte protocol field.
    if (frame[0] & 0x01)
        return {frame[0], frame.subspan(1)};
    if (frame.size() == 1)
        return {};
    auto proto = static_cast<std::uint16_t>(frame[0] << 8 | frame[1]);
    return {proto, frame.subspan(2)};
}

namespace {
// The Length is the low 12 bits; the 4 above are reserved, ignored on receipt.
std::size_t lengthAt(const std::uint8_t* p) { return sstpLength(p[2], p[3]); }
} // namespace

void SSTPReader::feed(ByteView bytes) {
    if (blocked_)
        return;
    compact();
    append(buf_, bytes);
}

// compact drops the consumed prefix, once per feed or read rather than once
// per packet: a large read holding many packets then costs one move, not
// many.
void SSTPReader::compact() {
    if (head_ > 0) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

void SSTPReader::lend(ByteView bytes) {
    if (blocked_)
        return;
    compact();
    // While read runs, kept bytes grow by at most the rest of one packet and
    // the start of another; with that room reserved the buffer never moves,
    // so packets already handed out from it stay where they are.
    if (!buf_.empty() && buf_.capacity() - buf_.size() < 2 * maxPacketSize)
        buf_.reserve(buf_.size() + 2 * maxPacketSize);
    lent_ = bytes;
}

void SSTPReader::keepLent() {
    append(buf_, lent_);
    lent_ = {};
}

// take moves up to `n` lent bytes to the kept ones.
void SSTPReader::take(std::size_t n) {
    const std::size_t k = std::min(n, lent_.size());
    append(buf_, lent_.first(k));
    lent_ = lent_.subspan(k);
}

void SSTPReader::block() {
    blocked_ = true;
    buf_.clear();
    buf_.shrink_to_fit();
    head_ = 0;
    lent_ = {};
}

std::optional<SSTPPacket> SSTPReader::next() {
    if (blocked_)
        return std::nullopt;
    if (head_ < buf_.size())
        return nextKept();
    return nextLent();
}

// nextKept completes the packet that starts in the kept bytes, from the lent
// ones as far as they reach.
std::optional<SSTPPacket> SSTPReader::nextKept() {
    if (buf_.size() - head_ < headerSize)
        take(headerSize - (buf_.size() - head_));
    if (buf_.size() - head_ < headerSize)
        return std::nullopt;
    const std::size_t length = lengthAt(buf_.data() + head_);
    if (length < headerSize) {
        block();
        return std::nullopt;
    }
    if (buf_.size() - head_ < length)
        take(length - (buf_.size() - head_));
    if (buf_.size() - head_ < length)
        return std::nullopt;
    const std::uint8_t* p = buf_.data() + head_;
    head_ += length;
    return SSTPPacket{ByteView(p, length), (p[1] & 0x01) != 0};
}

// nextLent returns a packet that lies whole in the lent bytes; the start of
// one that does not is kept.
std::optional<SSTPPacket> SSTPReader::nextLent() {
    if (lent_.size() < headerSize) {
        keepLent();
        return std::nullopt;
    }
    const std::size_t length = lengthAt(lent_.data());
    if (length < headerSize) {
        block();
        return std::nullopt;
    }
    if (lent_.size() < length) {
        keepLent();
        return std::nullopt;
    }
    const SSTPPacket out{lent_.first(length), (lent_[1] & 0x01) != 0};
    lent_ = lent_.subspan(length);
    return out;
}

} // namespace tavro
