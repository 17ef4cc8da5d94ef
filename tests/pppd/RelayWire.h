#pragma once

// The wire formats of the pppd relay, with no I/O and nothing but the
// standard library, so that the fuzz target can take this header alone:
//
//  - async HDLC-like framing (RFC 1662 section 4) as pppd speaks it on its
//    serial line: flag 0x7e, control escape 0x7d, the ACCM, FCS-16;
//  - a view of a PPP frame with or without address/control and protocol
//    field compression (RFC 1661 section 6.5 and 6.6);
//  - SSTP packets, control messages and attributes ([MS-SSTP] 2.2).
//
// Every parser takes bytes from outside (pppd, or the client under test)
// and answers "not valid" rather than reading past what it was given.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavro::pppd {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// --- FCS-16 (RFC 1662 appendix C.2), bit by bit: the table saves nothing
// at the rates a test line carries.

inline constexpr std::uint16_t fcsInitial = 0xFFFF;
inline constexpr std::uint16_t fcsGood = 0xF0B8; // the residue over a frame and its own FCS

inline std::uint16_t fcs16(std::uint16_t fcs, View data) {
    for (const std::uint8_t byte : data) {
        fcs = static_cast<std::uint16_t>(fcs ^ byte);
        for (int bit = 0; bit < 8; ++bit)
            fcs = (fcs & 1u) ? static_cast<std::uint16_t>((fcs >> 1) ^ 0x8408u) : static_cast<std::uint16_t>(fcs >> 1);
    }
    return fcs;
}

inline constexpr std::uint8_t hdlcFlag = 0x7E;
inline constexpr std::uint8_t hdlcEscape = 0x7D;

// hdlcFrame is `frame` as it goes onto the line: a flag, the frame and its
// FCS (least significant byte first) with the flag, the escape and every
// character below 0x20 escaped, and a closing flag. Escaping every control
// character is what an ACCM of all ones asks for, the default before LCP
// agrees on another, and any receiver removes the escapes whatever its own
// map says.
inline Bytes hdlcFrame(View frame) {
    Bytes out;
    out.reserve(frame.size() * 2 + 6);
    out.push_back(hdlcFlag);
    auto put = [&](std::uint8_t b) {
        if (b == hdlcFlag || b == hdlcEscape || b < 0x20) {
            out.push_back(hdlcEscape);
            out.push_back(static_cast<std::uint8_t>(b ^ 0x20));
        } else {
            out.push_back(b);
        }
    };
    for (const std::uint8_t b : frame)
        put(b);
    const auto fcs = static_cast<std::uint16_t>(~fcs16(fcsInitial, frame));
    put(static_cast<std::uint8_t>(fcs & 0xFF));
    put(static_cast<std::uint8_t>(fcs >> 8));
    out.push_back(hdlcFlag);
    return out;
}

// Deframer cuts the byte stream read from the serial line into frames.
//
// What lies between two flags is one frame: escapes removed, a 0x7d 0x7e
// pair aborting it (RFC 1662 4.2). Control characters that arrive
// unescaped are kept: the relay's receiving map is all zeros, since no
// equipment on a pty inserts characters, and pppd sends them raw when the
// client's LCP asked for that. A frame whose FCS checks out is handed over
// without its FCS; one that does not is "bad", unless it is a line of the
// boot script: text starting with '@' (no PPP frame starts so: 0x40 is
// neither an address nor a valid protocol field) between flags, written by
// the script while pppd does not own the line.
class Deframer {
public:
    static constexpr std::size_t maxFrame = 8192; // far above pppd's MRU; longer is cut off as bad

    enum class Kind { frame, marker, badFcs, tooShort, tooLong, aborted };

    struct Counts {
        std::uint64_t frames = 0, markers = 0, badFcs = 0, tooShort = 0, tooLong = 0, aborted = 0;
    };

    // feed hands each complete frame to `sink(Kind, View)` (the view is
    // valid for the call only); bytes of an unfinished frame wait for the
    // next call.
    template <class Sink>
    void feed(View bytes, Sink&& sink) {
        for (const std::uint8_t b : bytes) {
            if (b == hdlcFlag) {
                if (escaped_) {
                    finish(Kind::aborted, sink);
                } else {
                    finish(std::nullopt, sink);
                }
                continue;
            }
            if (b == hdlcEscape && !escaped_) {
                escaped_ = true;
                continue;
            }
            const auto value = escaped_ ? static_cast<std::uint8_t>(b ^ 0x20) : b;
            escaped_ = false;
            if (frame_.size() < maxFrame)
                frame_.push_back(value);
            else
                overflow_ = true;
        }
    }

    const Counts& counts() const { return counts_; }

private:
    template <class Sink>
    void finish(std::optional<Kind> forced, Sink&& sink) {
        const bool overflow = overflow_;
        escaped_ = false;
        overflow_ = false;
        if (frame_.empty() && !forced && !overflow)
            return; // back-to-back flags: an idle line
        Kind kind;
        View body(frame_);
        if (forced) {
            kind = *forced;
        } else if (overflow) {
            kind = Kind::tooLong;
        } else if (!frame_.empty() && frame_[0] == '@') {
            kind = Kind::marker;
        } else if (frame_.size() < 4) {
            kind = Kind::tooShort; // not even a protocol and an FCS
        } else if (fcs16(fcsInitial, body) != fcsGood) {
            kind = Kind::badFcs;
        } else {
            kind = Kind::frame;
            body = body.first(body.size() - 2);
        }
        switch (kind) {
        case Kind::frame: ++counts_.frames; break;
        case Kind::marker: ++counts_.markers; break;
        case Kind::badFcs: ++counts_.badFcs; break;
        case Kind::tooShort: ++counts_.tooShort; break;
        case Kind::tooLong: ++counts_.tooLong; break;
        case Kind::aborted: ++counts_.aborted; break;
        }
        sink(kind, body);
        frame_.clear();
    }

    Bytes frame_;
    bool escaped_ = false;
    bool overflow_ = false;
    Counts counts_;
};

// --- PPP frames

inline constexpr std::uint16_t protoIPv4 = 0x0021;
inline constexpr std::uint16_t protoIPv6 = 0x0057;
inline constexpr std::uint16_t protoIPCP = 0x8021;
inline constexpr std::uint16_t protoIPV6CP = 0x8057;
inline constexpr std::uint16_t protoCCP = 0x80FD;
inline constexpr std::uint16_t protoLCP = 0xC021;
inline constexpr std::uint16_t protoCHAP = 0xC223;

// PPPFrame is a frame's protocol and information field. With address and
// control field compression the frame starts at the protocol; with
// protocol field compression the protocol is one byte (odd).
struct PPPFrame {
    bool addressControl = false;
    std::uint16_t protocol = 0;
    View info;
};

inline std::optional<PPPFrame> parsePPP(View frame) {
    PPPFrame f;
    if (frame.size() >= 2 && frame[0] == 0xFF && frame[1] == 0x03) {
        f.addressControl = true;
        frame = frame.subspan(2);
    }
    if (frame.empty())
        return std::nullopt;
    if (frame[0] & 1u) {
        f.protocol = frame[0];
        f.info = frame.subspan(1);
        return f;
    }
    // Two bytes: the first even, the last odd (RFC 1661 section 2).
    if (frame.size() < 2 || !(frame[1] & 1u))
        return std::nullopt;
    f.protocol = static_cast<std::uint16_t>(frame[0] << 8 | frame[1]);
    f.info = frame.subspan(2);
    return f;
}

// ControlPacket is an LCP, NCP or CHAP packet: code, identifier, and the
// data its length field covers (padding after it is dropped, RFC 1661 5).
struct ControlPacket {
    std::uint8_t code = 0;
    std::uint8_t id = 0;
    View data;
};

inline std::optional<ControlPacket> parseControl(View info) {
    if (info.size() < 4)
        return std::nullopt;
    const std::size_t length = static_cast<std::size_t>(info[2] << 8 | info[3]);
    if (length < 4 || length > info.size())
        return std::nullopt;
    return ControlPacket{info[0], info[1], info.subspan(4, length - 4)};
}

// pppControl is a full frame (address and control fields, protocol) of a
// control packet.
inline Bytes pppControl(std::uint16_t protocol, std::uint8_t code, std::uint8_t id, View data) {
    const std::size_t length = data.size() + 4;
    Bytes f = {0xFF, 0x03, static_cast<std::uint8_t>(protocol >> 8), static_cast<std::uint8_t>(protocol & 0xFF), code,
               id, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF)};
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

// MS-CHAPv2 (RFC 2759 section 4): the Response packet's value.
struct ChapResponse {
    View peerChallenge; // 16 bytes
    View ntResponse;    // 24 bytes
    std::string name;
};

inline std::optional<ChapResponse> parseChapResponse(const ControlPacket& p) {
    constexpr std::size_t valueSize = 49;
    if (p.code != 2 || p.data.size() < 1 + valueSize || p.data[0] != valueSize)
        return std::nullopt;
    const View value = p.data.subspan(1, valueSize);
    ChapResponse r;
    r.peerChallenge = value.subspan(0, 16);
    r.ntResponse = value.subspan(24, 24);
    const View name = p.data.subspan(1 + valueSize);
    r.name.assign(name.begin(), name.end());
    return r;
}

// --- SSTP ([MS-SSTP] 2.2)

inline constexpr std::uint8_t sstpVersion = 0x10;
inline constexpr std::size_t sstpMaxPacket = 0x0FFF; // a 12-bit length

enum class Message : std::uint16_t {
    callConnectRequest = 0x0001,
    callConnectAck = 0x0002,
    callConnectNak = 0x0003,
    callConnected = 0x0004,
    callAbort = 0x0005,
    callDisconnect = 0x0006,
    callDisconnectAck = 0x0007,
    echoRequest = 0x0008,
    echoResponse = 0x0009,
};

enum class Attribute : std::uint8_t {
    noError = 0x00,
    encapsulatedProtocolId = 0x01,
    statusInfo = 0x02,
    cryptoBinding = 0x03,
    cryptoBindingRequest = 0x04,
};

inline constexpr std::uint8_t hashSHA1 = 0x01;   // CERT_HASH_PROTOCOL_SHA1
inline constexpr std::uint8_t hashSHA256 = 0x02; // CERT_HASH_PROTOCOL_SHA256

// Status values of the Status Info attribute (2.2.7).
inline constexpr std::uint32_t statusNoError = 0x00;
inline constexpr std::uint32_t statusValueNotSupported = 0x04;
inline constexpr std::uint32_t statusUnacceptedFrame = 0x05;
inline constexpr std::uint32_t statusInvalidFrame = 0x07;
inline constexpr std::uint32_t statusNegotiationTimeout = 0x08;

inline std::string messageName(std::uint16_t type) {
    switch (static_cast<Message>(type)) {
    case Message::callConnectRequest: return "Call Connect Request";
    case Message::callConnectAck: return "Call Connect Ack";
    case Message::callConnectNak: return "Call Connect Nak";
    case Message::callConnected: return "Call Connected";
    case Message::callAbort: return "Call Abort";
    case Message::callDisconnect: return "Call Disconnect";
    case Message::callDisconnectAck: return "Call Disconnect Ack";
    case Message::echoRequest: return "Echo Request";
    case Message::echoResponse: return "Echo Response";
    }
    return "message type " + std::to_string(type);
}

// takePacket removes the first whole SSTP packet from the front of
// `stream` (the TLS plain text received so far) into `packet`. It answers
// false when the packet is not complete yet, and sets `error` when the
// stream can never become valid (wrong version, a length below the header).
inline bool takePacket(Bytes& stream, Bytes& packet, std::string& error) {
    if (stream.size() < 4)
        return false;
    if (stream[0] != sstpVersion) {
        error = "SSTP version byte " + std::to_string(stream[0]);
        return false;
    }
    const std::size_t length = static_cast<std::size_t>((stream[2] & 0x0F) << 8 | stream[3]);
    if (length < 4) {
        error = "SSTP packet length " + std::to_string(length);
        return false;
    }
    if (stream.size() < length)
        return false;
    packet.assign(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(length));
    stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(length));
    return true;
}

inline bool isControl(View packet) { return packet.size() >= 4 && (packet[1] & 0x01); }

struct AttributeView {
    std::uint8_t id = 0;
    View value;
};

struct ControlMessage {
    std::uint16_t type = 0;
    std::vector<AttributeView> attributes;
};

// parseControlMessage reads a control packet: the message type, the
// number of attributes and exactly that many attributes filling the rest.
inline std::optional<ControlMessage> parseControlMessage(View packet, std::string& error) {
    if (packet.size() < 8) {
        error = "control packet of " + std::to_string(packet.size()) + " bytes";
        return std::nullopt;
    }
    ControlMessage m;
    m.type = static_cast<std::uint16_t>(packet[4] << 8 | packet[5]);
    const std::size_t count = static_cast<std::size_t>(packet[6] << 8 | packet[7]);
    View rest = packet.subspan(8);
    for (std::size_t i = 0; i < count; ++i) {
        if (rest.size() < 4) {
            error = "attribute " + std::to_string(i + 1) + " of " + std::to_string(count) + " missing";
            return std::nullopt;
        }
        const std::size_t length = static_cast<std::size_t>((rest[2] & 0x0F) << 8 | rest[3]);
        if (length < 4 || length > rest.size()) {
            error = "attribute length " + std::to_string(length);
            return std::nullopt;
        }
        m.attributes.push_back({rest[1], rest.subspan(4, length - 4)});
        rest = rest.subspan(length);
    }
    if (!rest.empty()) {
        error = std::to_string(rest.size()) + " bytes after the attributes";
        return std::nullopt;
    }
    return m;
}

// StatusInfo is the Status Info attribute's value: the attribute it is
// about, the status, and the offending attribute's value.
struct StatusInfo {
    std::uint8_t attribute = 0;
    std::uint32_t status = 0;
    View value;
};

inline std::optional<StatusInfo> parseStatusInfo(View value) {
    if (value.size() < 8)
        return std::nullopt;
    StatusInfo s;
    s.attribute = value[3];
    s.status = static_cast<std::uint32_t>(value[4]) << 24 | static_cast<std::uint32_t>(value[5]) << 16 |
               static_cast<std::uint32_t>(value[6]) << 8 | value[7];
    s.value = value.subspan(8);
    return s;
}

// CryptoBinding is the Crypto Binding attribute's value (2.2.7): 3
// reserved bytes, the hash protocol, then three 32-byte fields.
struct CryptoBinding {
    std::uint8_t hashProtocol = 0;
    View nonce, certHash, compoundMac;
};

inline constexpr std::size_t cryptoBindingValue = 100;

inline std::optional<CryptoBinding> parseCryptoBinding(View value) {
    if (value.size() != cryptoBindingValue)
        return std::nullopt;
    return CryptoBinding{value[3], value.subspan(4, 32), value.subspan(36, 32), value.subspan(68, 32)};
}

struct AttributeOut {
    Attribute id;
    Bytes value;
};

inline Bytes controlPacket(Message type, const std::vector<AttributeOut>& attributes) {
    Bytes p = {sstpVersion, 0x01, 0, 0, static_cast<std::uint8_t>(static_cast<std::uint16_t>(type) >> 8),
               static_cast<std::uint8_t>(static_cast<std::uint16_t>(type) & 0xFF), 0,
               static_cast<std::uint8_t>(attributes.size())};
    for (const auto& a : attributes) {
        const std::size_t length = a.value.size() + 4;
        p.insert(p.end(), {0, static_cast<std::uint8_t>(a.id), static_cast<std::uint8_t>(length >> 8),
                           static_cast<std::uint8_t>(length & 0xFF)});
        p.insert(p.end(), a.value.begin(), a.value.end());
    }
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size() & 0xFF);
    return p;
}

inline Bytes statusInfo(std::uint8_t attribute, std::uint32_t status, View offending = {}) {
    Bytes v = {0, 0, 0, attribute, static_cast<std::uint8_t>(status >> 24), static_cast<std::uint8_t>(status >> 16),
               static_cast<std::uint8_t>(status >> 8), static_cast<std::uint8_t>(status)};
    v.insert(v.end(), offending.begin(), offending.end());
    return v;
}

// dataPacket carries one PPP frame; empty when it does not fit the 12-bit length.
inline std::optional<Bytes> dataPacket(View frame) {
    const std::size_t length = frame.size() + 4;
    if (length > sstpMaxPacket)
        return std::nullopt;
    Bytes p = {sstpVersion, 0x00, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF)};
    p.insert(p.end(), frame.begin(), frame.end());
    return p;
}

} // namespace tavro::pppd
