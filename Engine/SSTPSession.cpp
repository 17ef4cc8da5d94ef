#include "Engine/SSTPSession.h"

#include "Engine/Crypto.h"
#include "Engine/Text.h"

#include <openssl/crypto.h>
#include "Engine/MSCHAPv2.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>

namespace tavro {

namespace P = SSTPProto;

namespace {

// PPP control packet codes shared by LCP and IPCP.
enum : std::uint8_t {
    configureRequest = 1,
    configureAck = 2,
    configureNak = 3,
    configureReject = 4,
    terminateRequest = 5,
    terminateAck = 6,
    codeReject = 7,
    protocolReject = 8,
    echoRequest = 9,
    echoReply = 10,
    discardRequest = 11,
};

// The codes LCP has (RFC 1661), and IPCP (RFC 1332: 1 to 7); the rest get
// a Code-Reject.
bool isLCPCode(std::uint8_t code) { return code >= configureRequest && code <= discardRequest; }
bool isIPCPCode(std::uint8_t code) { return code >= configureRequest && code <= codeReject; }

// CHAP codes.
enum : std::uint8_t { chapChallenge = 1, chapResponse = 2, chapSuccess = 3, chapFailure = 4 };

// Option types.
constexpr std::uint8_t lcpMRU = 1;
constexpr std::uint8_t lcpACCM = 2;
constexpr std::uint8_t lcpAuthProtocol = 3;
constexpr std::uint8_t lcpMagicNumber = 5;
constexpr std::uint8_t lcpPFC = 7;
constexpr std::uint8_t lcpACFC = 8;
constexpr std::uint8_t ipcpAddress = 3;
constexpr std::uint8_t ipcpPrimaryDNS = 0x81;
constexpr std::uint8_t ipcpSecondaryDNS = 0x83;
constexpr std::uint8_t ipv6cpInterfaceId = 1;

// The one authentication protocol this client speaks: CHAP with MS-CHAPv2.
constexpr std::uint8_t msCHAPv2Auth[] = {0xC2, 0x23, 0x81};

constexpr std::size_t callConnectedSize = 112;
constexpr std::size_t certHashOffset = 48;
constexpr std::size_t compoundMACOffset = 80;
constexpr std::size_t hashFieldSize = 32;
// Hash protocols of the crypto binding, as bits of the server's bitmask and
// as the value of the binding's Hash Protocol field.
constexpr std::uint8_t hashSHA1 = 0x01;
constexpr std::uint8_t hashSHA256 = 0x02;

// Status values of the Status Info attribute, and the attribute ID that
// names no attribute.
constexpr std::uint32_t statusNoError = 0;
constexpr std::uint32_t statusInvalidValueLength = 3;
constexpr std::uint32_t statusValueNotSupported = 4;
constexpr std::uint32_t statusRetryCountExceeded = 6;
constexpr std::uint32_t statusRequiredAttributeMissing = 10;
constexpr std::uint8_t attrNoError = 0;

// This end's LCP Terminate-Requests: RFC 1661's default Max-Terminate, and
// their identifier.
constexpr int maxTerminate = 2;
// RFC 1661's Max-Configure: Configure-Requests sent before giving up.
constexpr int maxConfigure = 10;
constexpr std::uint8_t terminateId = 1;

// statusInfo is a Status Info attribute: 3 reserved bytes, the attribute ID
// the status is about, the 32-bit status.
Bytes statusInfo(std::uint8_t attribute, std::uint32_t status) {
    const std::uint8_t value[] = {0,
                                  0,
                                  0,
                                  attribute,
                                  static_cast<std::uint8_t>(status >> 24),
                                  static_cast<std::uint8_t>(status >> 16 & 0xFF),
                                  static_cast<std::uint8_t>(status >> 8 & 0xFF),
                                  static_cast<std::uint8_t>(status & 0xFF)};
    return sstpAttr(P::attrStatus, value);
}

std::string text(ByteView b) { return std::string(b.begin(), b.end()); }

// forEachOption walks PPP options (type, length, value) and calls
// fn(type, value) for each; it stops at the first option whose length is
// below 2 or runs past the end, keeping what came before.
template <class Fn>
void forEachOption(ByteView options, Fn fn) {
    std::size_t pos = 0;
    while (options.size() - pos >= 2) {
        const std::uint8_t type = options[pos];
        const std::size_t len = options[pos + 1];
        if (len < 2 || len > options.size() - pos)
            return;
        fn(type, options.subspan(pos + 2, len - 2));
        pos += len;
    }
}

// controlPacket is code, identifier, 16-bit length, body.
Bytes controlPacket(std::uint8_t code, std::uint8_t id, ByteView body) {
    Bytes out{code, id};
    append(out, be16(4 + body.size()));
    append(out, body);
    return out;
}

// packetLength is the Length field of a PPP control packet, or nothing when
// the bytes do not hold a packet that long (or it is below the header).
std::optional<std::size_t> packetLength(ByteView packet) {
    if (packet.size() < 4)
        return std::nullopt;
    const std::size_t length = static_cast<std::size_t>(packet[2]) << 8 | packet[3];
    if (length < 4 || length > packet.size())
        return std::nullopt;
    return length;
}

// freshMagic draws a magic number: never zero, which RFC 1661 forbids, and
// never `avoid`.
Bytes freshMagic(ByteView avoid) {
    Bytes m = Crypto::randomBytes(4);
    for (int i = 0; i < 8 && (std::ranges::equal(m, avoid) || std::ranges::all_of(m, [](auto b) { return b == 0; })); ++i)
        m = Crypto::randomBytes(4);
    return m;
}

// freshInterfaceId draws an IPV6CP interface identifier: never zero, which
// RFC 5072 keeps for "none", and never `avoid`.
std::array<std::uint8_t, 8> freshInterfaceId(const std::array<std::uint8_t, 8>& avoid) {
    std::array<std::uint8_t, 8> id{};
    for (int i = 0; i < 8 && (id == avoid || std::ranges::all_of(id, [](auto b) { return b == 0; })); ++i) {
        const Bytes r = Crypto::randomBytes(8);
        std::copy(r.begin(), r.end(), id.begin());
    }
    return id;
}

std::uint16_t ipFrameProtocol(ByteView datagram) {
    return !datagram.empty() && datagram[0] >> 4 == 6 ? SSTPProto::pppIPv6 : SSTPProto::pppIP;
}

// withCode is the received packet with only its code byte replaced.
Bytes withCode(std::uint8_t code, ByteView info) {
    Bytes out{code};
    append(out, info.subspan(1));
    return out;
}

// What this end makes of one option of a peer's Configure-Request.
struct Verdict {
    enum Kind { ack, nak, reject } kind = ack;
    Bytes suggestion; // for a nak: the whole option with a value this end accepts
};

Verdict accept() { return {}; }
Verdict reject() { return {Verdict::reject, {}}; }

// configureReply answers a peer's Configure-Request as RFC 1661 has it:
// the options not recognised or not acceptable for negotiation, all of them
// and nothing else, go back in a Configure-Reject; failing those, the ones
// whose values are not acceptable go back in a Configure-Nak with values
// that are; failing those, a Configure-Ack carries the whole request.
// `judge(type, value)` decides each option. A request that is not one (a
// Length below 4 or past the bytes, options that do not parse) gets
// nothing; bytes past its Length are padding.
template <class Judge>
std::optional<Bytes> configureReply(ByteView packet, Judge judge) {
    if (packet.size() < 4)
        return std::nullopt;
    const std::size_t length = static_cast<std::size_t>(packet[2]) << 8 | packet[3];
    if (length < 4 || length > packet.size())
        return std::nullopt;
    const ByteView options = packet.subspan(4, length - 4);
    Bytes rejected;
    Bytes naked;
    for (std::size_t pos = 0; pos < options.size();) {
        if (options.size() - pos < 2 || options[pos + 1] < 2 || options[pos + 1] > options.size() - pos)
            return std::nullopt;
        const ByteView option = options.subspan(pos, options[pos + 1]);
        const Verdict v = judge(option[0], option.subspan(2));
        if (v.kind == Verdict::reject)
            append(rejected, option);
        else if (v.kind == Verdict::nak)
            append(naked, v.suggestion);
        pos += option.size();
    }
    Bytes reply{configureAck, packet[1]};
    append(reply, be16(length));
    append(reply, options);
    if (!rejected.empty())
        return controlPacket(configureReject, packet[1], rejected);
    if (!naked.empty())
        return controlPacket(configureNak, packet[1], naked);
    return reply;
}

// statusText is what a Status Info status means, in words.
std::string statusText(std::uint32_t status) {
    static const char* const texts[] = {
        "no error",
        "duplicate attribute",
        "unrecognized attribute",
        "invalid attribute value length",
        "value not supported",
        "unaccepted frame received",
        "retry count exceeded",
        "invalid frame received",
        "negotiation timeout",
        "attribute not supported in message",
        "required attribute missing",
        "status info not supported in message",
    };
    if (status < std::size(texts))
        return texts[status];
    return "status " + std::to_string(status);
}

// printableText is `data` as text for the log: empty unless it is UTF-8 of
// at most 200 bytes without control characters.
std::string printableText(ByteView data) {
    if (data.size() > 200 || !isValidUTF8(data) ||
        std::ranges::any_of(data, [](std::uint8_t b) { return b < 0x20 || b == 0x7F; }))
        return {};
    return text(data);
}

// correlationID is a random version-4 UUID, upper case, in braces.
std::string correlationID() {
    Bytes u = Crypto::randomBytes(16);
    u[6] = static_cast<std::uint8_t>((u[6] & 0x0F) | 0x40);
    u[8] = static_cast<std::uint8_t>((u[8] & 0x3F) | 0x80);
    const ByteView v(u);
    return "{" + hexString(v.subspan(0, 4), true) + "-" + hexString(v.subspan(4, 2), true) + "-" +
           hexString(v.subspan(6, 2), true) + "-" + hexString(v.subspan(8, 2), true) + "-" +
           hexString(v.subspan(10), true) + "}";
}

} // namespace

std::string ipv4String(ByteView bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i)
            out.push_back('.');
        out += std::to_string(bytes[i]);
    }
    return out;
}

std::optional<Bytes> ipv4Bytes(const std::optional<std::string>& textValue) {
    if (!textValue)
        return std::nullopt;
    Bytes out;
    std::string_view rest = *textValue;
    while (!rest.empty()) {
        const std::size_t dot = rest.find('.');
        const std::string_view piece = rest.substr(0, dot);
        rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (piece.empty() || ec != std::errc{} || end != piece.data() + piece.size() || value > 255)
            continue;
        out.push_back(static_cast<std::uint8_t>(value));
    }
    if (out.size() != 4)
        return std::nullopt;
    return out;
}

SSTPSession::SSTPSession(Config config, Bytes serverCertDER)
    : cfg_(std::move(config)), certDER_(std::move(serverCertDER)), magic_(freshMagic({})),
      ipv6Id_(freshInterfaceId({})) {}

namespace {

// scrub overwrites a password or a key derived from it, all of its
// capacity, before the memory goes back to the allocator.
template <class Buffer>
void scrub(Buffer& b) {
    b.resize(b.capacity());
    OPENSSL_cleanse(b.data(), b.size());
    b.clear();
}

} // namespace

SSTPSession::~SSTPSession() {
    scrub(cfg_.password);
    if (hlak_)
        scrub(*hlak_);
}

Bytes SSTPSession::httpRequest(const std::string& host) const {
    const std::string request = "SSTP_DUPLEX_POST /sra_{BA195980-CD49-458b-9E23-C84EE0ADCD75}/ HTTP/1.1\r\n"
                                "Host: " + host + "\r\n"
                                "SSTPCORRELATIONID: " + correlationID() + "\r\n"
                                "Content-Length: 18446744073709551615\r\n"
                                "\r\n";
    return Bytes(request.begin(), request.end());
}

void SSTPSession::begin() {
    begun_ = true;
    onOutput(sstpCtrl(P::callConnectRequest, sstpAttr(P::attrEncap, be16(1)), 1));
}

void SSTPSession::feed(ByteView bytes) {
    if (feeding_) {
        append(queued_, bytes); // the running feed below takes them next
        return;
    }
    // A callback may drop the owner's last reference; stay alive until done.
    const auto self = weak_from_this().lock();
    struct Feeding {
        bool& flag;
        explicit Feeding(bool& f) : flag(f) { flag = true; }
        ~Feeding() { flag = false; }
    } feeding(feeding_);
    const auto handle = [this](const SSTPPacket& p) { handlePacket(p); };
    reader_.read(bytes, handle);
    while (!queued_.empty()) {
        const Bytes more = std::exchange(queued_, {});
        reader_.read(more, handle);
    }
}

Bytes SSTPSession::encapsulate(ByteView ipPacket) const { return sstpPPPData(ipFrameProtocol(ipPacket), ipPacket); }

bool SSTPSession::encapsulateInPlace(std::span<std::uint8_t> frame) const {
    const ByteView datagram = frame.size() > sstpPPPFraming ? ByteView(frame).subspan(sstpPPPFraming) : ByteView{};
    return frameSSTPPPPData(frame, ipFrameProtocol(datagram));
}

Bytes SSTPSession::keepalive(std::uint64_t id) const {
    Bytes echo{echoRequest, static_cast<std::uint8_t>(id & 0xFF), 0x00, 0x08};
    append(echo, magic_);
    return sstpPPPData(P::pppLCP, echo);
}

// This end's ending ------------------------------------------------------

void SSTPSession::disconnect() {
    if (closing_)
        return;
    if (abortAnswered_) {
        // The answer to the server's Call Abort still has its timer to wait.
        closing_ = Closing::Wait::abortTimer;
        emit(Closing{Closing::Wait::abortTimer});
        return;
    }
    if (ended_ || !begun_) {
        ended_ = true;
        closing_ = Closing::Wait::none;
        emit(Closing{Closing::Wait::none});
        return;
    }
    if (lcpStarted_ && !peerTerminated_) {
        terminatesLeft_ = maxTerminate;
        sendTerminateRequest();
        return;
    }
    sendCallDisconnect();
}

void SSTPSession::closingTimedOut() {
    if (!closing_ || *closing_ == Closing::Wait::none)
        return;
    if (*closing_ == Closing::Wait::abortTimer)
        closed();
    else if (*closing_ == Closing::Wait::terminateAck && terminatesLeft_ > 0)
        sendTerminateRequest();
    else if (*closing_ == Closing::Wait::terminateAck)
        sendCallDisconnect();
    else
        closed();
}

void SSTPSession::sendTerminateRequest() {
    // A retransmission keeps its identifier (RFC 1661 5.5).
    const std::uint8_t request[] = {terminateRequest, terminateId, 0x00, 0x04};
    --terminatesLeft_;
    closing_ = Closing::Wait::terminateAck;
    sendPPP(P::pppLCP, request);
    emit(Closing{Closing::Wait::terminateAck});
}

void SSTPSession::sendCallDisconnect() {
    closing_ = Closing::Wait::disconnectAck;
    onOutput(sstpCtrl(P::callDisconnect, statusInfo(attrNoError, statusNoError), 1));
    emit(Closing{Closing::Wait::disconnectAck});
}

void SSTPSession::closed() {
    ended_ = true;
    closing_ = Closing::Wait::none;
    emit(Closing{Closing::Wait::none});
}

void SSTPSession::handleControlWhileClosing(std::uint16_t type) {
    switch (type) {
    case P::callDisconnect:
        // The server ends the call too: acknowledged, and that is the end.
        onOutput(sstpCtrl(P::callDisconnectAck, {}, 0));
        closed();
        break;
    case P::callDisconnectAck:
        if (*closing_ == Closing::Wait::disconnectAck)
            closed();
        break;
    case P::callAbort:
        answerAbort();
        closing_ = Closing::Wait::abortTimer;
        emit(Closing{Closing::Wait::abortTimer});
        break;
    case P::callConnectNak:
        closed();
        break;
    case P::echoRequest:
        // The call is up until the Call Disconnect; after it the protocol
        // document ignores echoes.
        if (*closing_ == Closing::Wait::terminateAck)
            onOutput(sstpCtrl(P::echoResponse, {}, 0));
        break;
    default:
        break;
    }
}

void SSTPSession::handleLCPWhileClosing(ByteView info) {
    // RFC 1661's Closing state: a Terminate-Request is answered, a
    // Terminate-Ack ends it, the rest is dropped.
    if (info.size() < 2)
        return;
    if (info[0] == terminateRequest)
        sendPPP(P::pppLCP, withCode(terminateAck, info));
    else if (info[0] == terminateAck && *closing_ == Closing::Wait::terminateAck)
        sendCallDisconnect();
    else if (lcpStarted_ && !isLCPCode(info[0]))
        rejectCode(P::pppLCP, info);
}

void SSTPSession::emit(Event event) { onEvent(std::move(event)); }

void SSTPSession::sendPPP(std::uint16_t proto, ByteView packet) { onOutput(sstpPPPData(proto, packet)); }

void SSTPSession::handlePacket(const SSTPPacket& p) {
    // While the abort's timer runs, everything is ignored.
    if (ended_ || closing_ == Closing::Wait::abortTimer)
        return;
    if (p.isControl) {
        if (p.pkt.size() < 8)
            return;
        if (closing_)
            handleControlWhileClosing(static_cast<std::uint16_t>(p.pkt[4] << 8 | p.pkt[5]));
        else
            handleControl(p.pkt);
        return;
    }
    if (p.pkt.size() <= 4)
        return;
    const PPPFrame frame = parsePPP(p.pkt.subspan(4));
    if (!closing_)
        handlePPP(frame.proto, frame.info);
    else if (frame.proto == P::pppLCP)
        handleLCPWhileClosing(frame.info);
}

void SSTPSession::handleControl(ByteView pkt) {
    const auto type = static_cast<std::uint16_t>(pkt[4] << 8 | pkt[5]);
    std::size_t count = static_cast<std::size_t>(pkt[6]) << 8 | pkt[7];

    std::optional<std::uint32_t> status; // of the first Status Info attribute
    bool bindingShort = false;           // a Crypto Binding Request too short to hold its fields
    std::size_t pos = 8;
    while (count > 0 && pkt.size() - pos >= 4) {
        const std::size_t len = sstpLength(pkt[pos + 2], pkt[pos + 3]);
        if (len < 4 || len > pkt.size() - pos)
            break;
        const ByteView value = pkt.subspan(pos + 4, len - 4);
        // Value: 3 reserved bytes, the hash bitmask, then the 32-byte nonce.
        if (pkt[pos + 1] == P::attrCryptoBindReq && value.size() >= 36) {
            nonce_ = Bytes(value.begin() + 4, value.begin() + 36);
            hashes_ = value[3];
        } else if (pkt[pos + 1] == P::attrCryptoBindReq) {
            bindingShort = true;
        }
        // Value: 3 reserved bytes, the attribute ID it is about, the status.
        if (pkt[pos + 1] == P::attrStatus && value.size() >= 8 && !status)
            status = static_cast<std::uint32_t>(value[4]) << 24 | static_cast<std::uint32_t>(value[5]) << 16 |
                     static_cast<std::uint32_t>(value[6]) << 8 | value[7];
        --count;
        pos += len;
    }

    switch (type) {
    case P::callConnectAck:
        // The client must find the Crypto Binding Request here, or abort.
        if (!nonce_) {
            abortCall(P::attrCryptoBindReq, bindingShort ? statusInvalidValueLength : statusRequiredAttributeMissing);
            emit(Refused{"the server's Call Connect Ack carries no crypto binding request"});
            break;
        }
        startLCP(true);
        break;
    case P::echoRequest:
        onOutput(sstpCtrl(P::echoResponse, {}, 0));
        break;
    case P::callDisconnect: {
        // Acknowledged whatever the state, as the protocol document asks;
        // the call is over then.
        ended_ = true;
        onOutput(sstpCtrl(P::callDisconnectAck, {}, 0));
        std::string message = "server disconnected the call";
        if (!peerTermReason_.empty())
            message += " (" + peerTermReason_ + ")";
        if (status && *status != 0)
            message += ": " + statusText(*status);
        emit(Aborted{std::move(message)});
        break;
    }
    case P::callAbort:
    case P::callConnectNak: {
        ended_ = true;
        const bool answer = type == P::callAbort;
        if (answer)
            answerAbort();
        std::string message = "server aborted (code " + std::to_string(type) + ")";
        if (status)
            message += ": " + statusText(*status);
        emit(Aborted{std::move(message), answer});
        break;
    }
    default:
        // Some servers put the Crypto Binding Request in another message
        // than the Ack; its arrival is enough to start PPP.
        if (nonce_)
            startLCP(false);
        break;
    }
}

void SSTPSession::startLCP(bool logIt) {
    if (lcpStarted_)
        return;
    // The binding needs a hash both ends know; without one no login here
    // could be bound to this connection.
    if (nonce_ && !(hashes_ & (hashSHA256 | hashSHA1))) {
        abortCall(P::attrCryptoBindReq, statusValueNotSupported);
        char mask[8];
        std::snprintf(mask, sizeof mask, "0x%02X", hashes_);
        emit(Refused{std::string("the server offers neither SHA-256 nor SHA-1 for the crypto binding (hash bitmask ") +
                     mask + ")"});
        return;
    }
    if (logIt)
        emit(Log{"[+] SSTP call connected, negotiating PPP"});
    sendLCPRequest();
    lcpStarted_ = true;
}

void SSTPSession::abortCall(std::uint8_t attribute, std::uint32_t status) {
    ended_ = true;
    onOutput(sstpCtrl(P::callAbort, statusInfo(attribute, status), 1));
}

void SSTPSession::answerAbort() {
    // The protocol document's Call_Abort_In_Progress_2: the server's Call
    // Abort gets this end's own, then the second abort timer runs with
    // everything ignored.
    ended_ = true;
    abortAnswered_ = true;
    onOutput(sstpCtrl(P::callAbort, statusInfo(attrNoError, statusNoError), 1));
}

void SSTPSession::authFailed(std::string message) {
    // The call ends with the Call Abort, not a bare close: the server
    // would go on sending into a dead call. The login is not tried again.
    abortCall(attrNoError, statusRetryCountExceeded);
    emit(AuthFailed{std::move(message)});
}

void SSTPSession::handlePPP(std::uint16_t proto, ByteView info) {
    // The protocols this end speaks; a protocol added here is no longer
    // rejected.
    using Handler = void (SSTPSession::*)(ByteView);
    static constexpr std::pair<std::uint16_t, Handler> spoken[] = {
        {P::pppLCP, &SSTPSession::handleLCP},
        {P::pppCHAP, &SSTPSession::handleCHAP},
        {P::pppIPCP, &SSTPSession::handleIPCP},
        {P::pppIP, &SSTPSession::handleIPv4},
        {P::pppIPV6CP, &SSTPSession::handleIPV6CP},
        {P::pppIPv6, &SSTPSession::handleIPv6},
    };
    if (info.empty())
        return;
    // Nothing rides on a link the server has terminated.
    if (peerTerminated_ && proto != P::pppLCP)
        return;
    const bool ipv6Protocol = proto == P::pppIPV6CP || proto == P::pppIPv6;
    for (const auto& [p, handle] : spoken)
        if (p == proto && (cfg_.ipv6 || !ipv6Protocol))
            return (this->*handle)(info);
    if (proto != 0)
        rejectProtocol(proto, info);
}

void SSTPSession::handleIPv4(ByteView info) {
    // Only IPv4 is negotiated: whatever else a server puts in these frames
    // (IPv6 above all) must not reach a host that would answer it.
    if (connected_ && info[0] >> 4 == 4)
        emit(IPPacket{info});
}

void SSTPSession::rejectProtocol(std::uint16_t proto, ByteView info) {
    // RFC 1661 allows a Protocol-Reject in the Opened state only; before it
    // such packets are dropped.
    if (!lcpOpened())
        return;
    constexpr std::size_t head = 6; // code, identifier, length, rejected protocol
    Bytes body = be16(proto);
    append(body, info.first(std::min(info.size(), peerMRU_ > head ? peerMRU_ - head : 0)));
    sendPPP(P::pppLCP, controlPacket(protocolReject, ++protocolRejectId_, body));
}

void SSTPSession::rejectCode(std::uint16_t proto, ByteView info) {
    // RFC 1661 5.6: the packet goes back up to its Length, cut to what the
    // server's MRU takes, under a new identifier each time. A packet whose
    // Length its bytes do not hold is no packet and is dropped.
    const auto length = packetLength(info);
    if (!length)
        return;
    constexpr std::size_t head = 4; // code, identifier, length
    const ByteView packet = info.first(std::min(*length, peerMRU_ > head ? peerMRU_ - head : 0));
    sendPPP(proto, controlPacket(codeReject, ++codeRejectId_, packet));
}

// LCP ---------------------------------------------------------------------

void SSTPSession::sendLCPRequest() {
    // Leave out what the server objected to: it never accepts a request that
    // repeats a rejected option, and after any objection the MRU is dropped.
    Bytes options;
    if (!lcpObjected_ && !lcpRejected_.contains(lcpMRU)) {
        options = {lcpMRU, 4};
        append(options, be16(static_cast<std::uint64_t>(cfg_.mtu)));
    }
    if (!lcpRejected_.contains(lcpMagicNumber)) {
        options.push_back(lcpMagicNumber);
        options.push_back(6);
        append(options, magic_);
    }
    // The options change with every objection, so each request needs a new
    // identifier.
    ++lcpId_;
    lcpAcked_ = false;
    sendPPP(P::pppLCP, controlPacket(configureRequest, lcpId_, options));
}

void SSTPSession::answerLCPConfigureRequest(ByteView info) {
    const bool magicSent = !lcpRejected_.contains(lcpMagicNumber);
    const auto reply = configureReply(info, [&](std::uint8_t type, ByteView value) -> Verdict {
        switch (type) {
        case lcpMRU:
            return value.size() == 2 ? accept() : reject();
        case lcpACCM:
            return value.size() == 4 ? accept() : reject();
        case lcpMagicNumber: {
            if (value.size() != 4)
                return reject();
            // RFC 1661 6.4: this end's own number may be its request looped
            // back, and zero is not legal; either gets a Nak with another.
            if (!std::ranges::all_of(value, [](auto b) { return b == 0; }) &&
                !(magicSent && std::ranges::equal(value, magic_)))
                return accept();
            Bytes option{lcpMagicNumber, 6};
            append(option, freshMagic(magic_));
            return {Verdict::nak, option};
        }
        case lcpPFC:
        case lcpACFC:
            // Compressed frames from the server are read as well as full ones.
            return value.empty() ? accept() : reject();
        case lcpAuthProtocol: {
            if (std::ranges::equal(value, msCHAPv2Auth))
                return accept();
            if (value.size() < 2)
                return reject();
            // Acknowledging an authentication protocol this end cannot speak
            // (EAP, CHAP-MD5, PAP) would leave the login waiting forever; ask
            // for MS-CHAPv2 instead and let the server send a new request.
            Bytes option{lcpAuthProtocol, 5};
            append(option, msCHAPv2Auth);
            return {Verdict::nak, option};
        }
        default:
            return reject();
        }
    });
    if (!reply)
        return;
    lcpAcking_ = (*reply)[0] == configureAck;
    if (lcpAcking_) {
        peerMRU_ = 1500; // RFC 1661's default, unless the request names another
        forEachOption(ByteView(*reply).subspan(4), [&](std::uint8_t type, ByteView value) {
            if (type == lcpMRU)
                peerMRU_ = static_cast<std::size_t>(value[0]) << 8 | value[1];
        });
    }
    sendPPP(P::pppLCP, *reply);
}

void SSTPSession::handleLCP(ByteView info) {
    if (info.size() < 2)
        return;
    // Once the server terminated the link (RFC 1661's Stopping state), a
    // repeated Terminate-Request is answered, an unknown code rejected, and
    // the rest dropped.
    if (peerTerminated_ && info[0] != terminateRequest) {
        if (!isLCPCode(info[0]))
            rejectCode(P::pppLCP, info);
        return;
    }
    switch (info[0]) {
    case configureRequest:
        answerLCPConfigureRequest(info);
        break;
    case configureAck:
        if (info[1] == lcpId_)
            lcpAcked_ = true;
        break;
    case configureReject:
        if (info.size() >= 4)
            forEachOption(info.subspan(4), [&](std::uint8_t type, ByteView) { lcpRejected_.insert(type); });
        lcpObjected_ = true;
        sendLCPRequest();
        break;
    case configureNak:
        // A Nak of the magic number may be this end's own Nak looped back
        // (RFC 1661 6.4): the next request carries a new number.
        if (info.size() >= 4)
            forEachOption(info.subspan(4), [&](std::uint8_t type, ByteView value) {
                if (type == lcpMagicNumber)
                    magic_ = freshMagic(value.size() == 4 ? value : ByteView(magic_));
            });
        lcpObjected_ = true;
        sendLCPRequest();
        break;
    case terminateRequest: {
        sendPPP(P::pppLCP, withCode(terminateAck, info));
        if (std::exchange(peerTerminated_, true))
            break;
        const std::size_t length = info.size() >= 4 ? static_cast<std::size_t>(info[2]) << 8 | info[3] : 0;
        const ByteView data = length > 4 && length <= info.size() ? info.subspan(4, length - 4) : ByteView{};
        peerTermReason_ = printableText(data);
        emit(Terminated{peerTermReason_});
        break;
    }
    case echoRequest: {
        // Answered in the Opened state only (RFC 1661 5.8).
        if (!lcpOpened())
            break;
        const ByteView data = info.size() > 8 ? info.subspan(8) : ByteView{};
        Bytes reply{echoReply, info[1]};
        append(reply, be16(8 + data.size()));
        append(reply, magic_);
        append(reply, data);
        sendPPP(P::pppLCP, reply);
        break;
    }
    case protocolReject:
        // The server does not speak IPV6CP: the link stays IPv4 only.
        if (info.size() >= 6 && (info[4] << 8 | info[5]) == P::pppIPV6CP && cfg_.ipv6 && ipv6cpStarted_ &&
            !ipv6cpStopped_)
            stopIPV6CP("[*] the server does not offer IPv6");
        break;
    case codeReject:
    case echoReply:
    case discardRequest:
        break;
    default:
        // Codes LCP does not have, once LCP has begun (RFC 1661 5.6).
        if (lcpStarted_)
            rejectCode(P::pppLCP, info);
        break;
    }
}

// CHAP (MS-CHAPv2) ----------------------------------------------------------

void SSTPSession::handleCHAP(ByteView info) {
    if (info.size() < 2)
        return;
    switch (info[0]) {
    case chapChallenge: {
        if (info.size() < 5 || info.size() < 5u + info[4])
            return;
        const ByteView authChal = info.subspan(5, info[4]);
        const Bytes peerChal = Crypto::randomBytes(16);
        const Bytes ntResp = MSCHAP::generateNTResponse(authChal, peerChal, cfg_.hashUser, cfg_.password);
        hlak_ = MSCHAP::clientHLAK(cfg_.password, ntResp);
        expectedAuthResponse_ =
            MSCHAP::authenticatorResponse(authChal, peerChal, cfg_.hashUser, cfg_.password, ntResp);

        Bytes value{49};
        append(value, peerChal);
        value.insert(value.end(), 8, 0x00);
        append(value, ntResp);
        value.push_back(0x00); // flags
        append(value, ByteView(reinterpret_cast<const std::uint8_t*>(cfg_.username.data()), cfg_.username.size()));
        sendPPP(P::pppCHAP, controlPacket(chapResponse, info[1], value));
        emit(Log{"[+] MS-CHAPv2 response sent as '" + cfg_.username + "'"});
        break;
    }
    case chapSuccess: {
        const ByteView message = info.size() > 4 ? info.subspan(4) : ByteView{};
        if (!expectedAuthResponse_ || message.size() < expectedAuthResponse_->size() ||
            text(message.first(expectedAuthResponse_->size())) != *expectedAuthResponse_) {
            authFailed("authentication failed: the server did not prove it knows the password");
            return;
        }
        emit(Log{"[+] authentication OK"});
        if (auto packet = buildCallConnected())
            onOutput(*packet);
        sendIPCPRequest();
        break;
    }
    case chapFailure: {
        const ByteView message = info.size() >= 5 ? info.subspan(4) : ByteView{};
        authFailed("authentication failed: " + (isValidUTF8(message) ? text(message) : std::string()));
        break;
    }
    default:
        break;
    }
}

std::optional<Bytes> SSTPSession::buildCallConnected() const {
    if (!nonce_ || !hlak_)
        return std::nullopt;
    // SHA-256 when the server offers it; the protocol document lets a
    // client that has both choose only that. Otherwise SHA-1, whose 20-byte
    // values sit zero-padded in the 32-byte fields.
    const bool sha256 = (hashes_ & hashSHA256) != 0;
    Bytes certHash = sha256 ? Crypto::sha256(certDER_) : Crypto::sha1(certDER_);
    Bytes cmk = sha256 ? MSCHAP::deriveCMK(*hlak_) : MSCHAP::deriveCMKSHA1(*hlak_);

    Bytes value{0x00, 0x00, 0x00, sha256 ? hashSHA256 : hashSHA1};
    append(value, *nonce_);
    certHash.resize(hashFieldSize, 0x00);
    append(value, certHash);
    value.insert(value.end(), hashFieldSize, 0x00); // compound MAC and padding, filled in below
    Bytes packet = sstpCtrl(P::callConnected, sstpAttr(P::attrCryptoBind, value), 1);
    static_assert(certHashOffset + hashFieldSize == compoundMACOffset);
    static_assert(compoundMACOffset + hashFieldSize == callConnectedSize);

    const Bytes mac = sha256 ? Crypto::hmacSHA256(cmk, packet) : Crypto::hmacSHA1(cmk, packet);
    scrub(cmk);
    std::copy(mac.begin(), mac.end(), packet.begin() + compoundMACOffset);
    return packet;
}

// IPCP ----------------------------------------------------------------------

void SSTPSession::sendIPCPRequest() {
    ++ipcpId_;
    auto address = [](const std::optional<std::string>& ip) {
        return ipv4Bytes(ip).value_or(Bytes(4, 0x00));
    };
    const std::pair<std::uint8_t, Bytes> wanted[] = {
        {ipcpAddress, address(myIP_)},
        {ipcpPrimaryDNS, address(dnsSlots_[0])},
        {ipcpSecondaryDNS, address(dnsSlots_[1])},
    };
    // A rejected option is left out for good; asking for it again would
    // only be rejected again.
    Bytes options;
    for (const auto& [type, value] : wanted) {
        if (ipcpRejected_.contains(type))
            continue;
        options.push_back(type);
        options.push_back(6);
        append(options, value);
    }
    sendPPP(P::pppIPCP, controlPacket(configureRequest, static_cast<std::uint8_t>(ipcpId_ & 0xFF), options));
}

void SSTPSession::parseIPCPOpts(ByteView packet) {
    if (packet.size() < 5)
        return;
    forEachOption(packet.subspan(4), [&](std::uint8_t type, ByteView value) {
        if (value.size() != 4)
            return;
        if (type == ipcpAddress)
            myIP_ = ipv4String(value);
        else if (type == ipcpPrimaryDNS)
            dnsSlots_[0] = ipv4String(value);
        else if (type == ipcpSecondaryDNS)
            dnsSlots_[1] = ipv4String(value);
    });
}

std::vector<std::string> SSTPSession::dnsList() const {
    // Two slots holding one server are one server to the resolver.
    std::vector<std::string> out;
    for (const auto& server : dnsSlots_)
        if (server && *server != "0.0.0.0" && std::ranges::find(out, *server) == out.end())
            out.push_back(*server);
    return out;
}

void SSTPSession::handleIPCP(ByteView info) {
    switch (info[0]) {
    case configureRequest:
        // The server's own address is accepted as proposed; this end
        // compresses nothing and has no DNS servers to offer.
        if (const auto reply = configureReply(info, [](std::uint8_t type, ByteView value) {
                return type == ipcpAddress && value.size() == 4 ? accept() : reject();
            }))
            sendPPP(P::pppIPCP, *reply);
        break;
    case configureAck:
        parseIPCPOpts(info);
        if (!connected_) {
            connected_ = true;
            emit(Connected{myIP_.value_or(""), dnsList(), cfg_.routes});
            if (cfg_.ipv6)
                startIPV6CP();
        }
        break;
    case configureNak:
        parseIPCPOpts(info);
        sendIPCPRequest();
        break;
    case configureReject:
        if (info.size() >= 4)
            forEachOption(info.subspan(4), [&](std::uint8_t type, ByteView) { ipcpRejected_.insert(type); });
        sendIPCPRequest();
        break;
    case terminateRequest:
        // Always acknowledged (RFC 1661 5.5); the link itself ends with
        // LCP's terminate or the call's disconnect, which follow.
        sendPPP(P::pppIPCP, withCode(terminateAck, info));
        break;
    default:
        // Codes IPCP does not have, once it has begun (RFC 1332, 2).
        if (!isIPCPCode(info[0]) && ipcpId_ > 0)
            rejectCode(P::pppIPCP, info);
        break;
    }
}

// IPV6CP --------------------------------------------------------------------

// IPV6CP waits for IPCP: a server may take seconds over IPCP once IPV6CP is
// open (SoftEther does), and the tunnel is up on IPv4 alone. The server's
// request that comes earlier is answered then.
void SSTPSession::startIPV6CP() {
    if (ipv6cpStarted_ || ipv6cpStopped_)
        return;
    ipv6cpStarted_ = true;
    // IPv6 needs 1280 bytes both ways (RFC 8200 5).
    if (peerMRU_ < 1280) {
        stopIPV6CP("[*] the server's MRU is below IPv6's 1280 bytes: IPv4 only");
        return;
    }
    ipv6cpRequestsLeft_ = maxConfigure;
    sendIPV6CPRequest();
    if (!ipv6cpEarly_.empty()) {
        const Bytes early = std::exchange(ipv6cpEarly_, {});
        handleIPV6CP(early);
    }
}

void SSTPSession::sendIPV6CPRequest(bool retransmission) {
    Bytes options;
    if (!ipv6IdRejected_) {
        options = {ipv6cpInterfaceId, 10};
        append(options, ipv6Id_);
    }
    // A retransmission keeps its identifier (RFC 1661 5.1).
    if (!retransmission) {
        ++ipv6cpId_;
        ipv6cpAcked_ = false;
    }
    --ipv6cpRequestsLeft_;
    sendPPP(P::pppIPV6CP, controlPacket(configureRequest, ipv6cpId_, options));
}

void SSTPSession::ipv6cpTimedOut() {
    if (!ipv6cpWaiting() || closing_ || ended_ || peerTerminated_)
        return;
    if (ipv6cpRequestsLeft_ <= 0) {
        stopIPV6CP("[*] the server did not answer IPV6CP: IPv4 only");
        return;
    }
    sendIPV6CPRequest(true);
}

void SSTPSession::stopIPV6CP(std::string why) {
    ipv6cpStopped_ = true;
    ipv6Open_ = false;
    ipv6cpEarly_.clear();
    emit(Log{std::move(why)});
    emit(IPv6Unavailable{});
}

void SSTPSession::handleIPV6CP(ByteView info) {
    // Stopped, IPV6CP hears nothing more.
    if (ipv6cpStopped_)
        return;
    if (!ipv6cpStarted_) {
        // Only the latest request matters; anything else waits for nothing.
        if (info[0] == configureRequest)
            ipv6cpEarly_.assign(info.begin(), info.end());
        return;
    }
    switch (info[0]) {
    case configureRequest: {
        // RFC 5072 4.1: the server's identifier must be non-zero and differ
        // from this end's; otherwise a Nak suggests one that does.
        std::optional<std::array<std::uint8_t, 8>> offered;
        const auto reply = configureReply(info, [&](std::uint8_t type, ByteView value) -> Verdict {
            if (type != ipv6cpInterfaceId || value.size() != 8)
                return reject();
            std::array<std::uint8_t, 8> id{};
            std::copy(value.begin(), value.end(), id.begin());
            if (id == ipv6Id_ || std::ranges::all_of(id, [](auto b) { return b == 0; })) {
                Bytes suggestion{ipv6cpInterfaceId, 10};
                append(suggestion, freshInterfaceId(ipv6Id_));
                return {Verdict::nak, suggestion};
            }
            offered = id;
            return accept();
        });
        if (!reply)
            break;
        // RFC 1661: a request in the Opened state renegotiates; this end
        // asks again too, and IPv6Up comes again once both are agreed.
        if (ipv6Open_) {
            ipv6Open_ = false;
            ipv6cpRequestsLeft_ = maxConfigure;
            sendIPV6CPRequest();
        }
        sendPPP(P::pppIPV6CP, *reply);
        if ((*reply)[0] == configureAck) {
            ipv6PeerId_ = offered.value_or(std::array<std::uint8_t, 8>{});
            ipv6cpAcking_ = true;
        } else {
            ipv6cpAcking_ = false;
        }
        break;
    }
    case configureAck:
        if (info.size() >= 4 && info[1] == ipv6cpId_)
            ipv6cpAcked_ = true;
        break;
    case configureNak:
        // The server's suggestion is taken unless it is zero or its own.
        if (info.size() >= 4 && info[1] == ipv6cpId_) {
            forEachOption(info.subspan(4), [&](std::uint8_t type, ByteView value) {
                if (type != ipv6cpInterfaceId || value.size() != 8)
                    return;
                std::array<std::uint8_t, 8> id{};
                std::copy(value.begin(), value.end(), id.begin());
                const bool usable = id != ipv6PeerId_ && !std::ranges::all_of(id, [](auto b) { return b == 0; });
                ipv6Id_ = usable ? id : freshInterfaceId(ipv6Id_);
            });
            ipv6cpRequestsLeft_ = maxConfigure;
            sendIPV6CPRequest();
        }
        break;
    case configureReject:
        if (info.size() >= 4 && info[1] == ipv6cpId_) {
            forEachOption(info.subspan(4), [&](std::uint8_t type, ByteView) {
                if (type == ipv6cpInterfaceId)
                    ipv6IdRejected_ = true;
            });
            ipv6cpRequestsLeft_ = maxConfigure;
            sendIPV6CPRequest();
        }
        break;
    case terminateRequest:
        // The server closes IPv6 on this call; IPv4 goes on.
        sendPPP(P::pppIPV6CP, withCode(terminateAck, info));
        ipv6cpAcked_ = ipv6cpAcking_ = false;
        stopIPV6CP("[*] the server closed IPv6");
        return;
    case terminateAck:
    case codeReject:
        break;
    default:
        if (!isIPCPCode(info[0]) && ipv6cpId_ > 0)
            rejectCode(P::pppIPV6CP, info);
        break;
    }
    if (ipv6cpAcked_ && ipv6cpAcking_ && !ipv6Open_) {
        ipv6Open_ = true;
        emit(IPv6Up{ipv6Id_, ipv6PeerId_});
    }
}

void SSTPSession::handleIPv6(ByteView info) {
    // Like IPv4, delivered once the owner has its device, after Connected.
    if (connected_ && ipv6Open_ && info[0] >> 4 == 6)
        emit(IPPacket{info});
}

} // namespace tavro
