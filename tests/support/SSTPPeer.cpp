#include "SSTPPeer.h"

#include "Engine/Crypto.h"
#include "Engine/MSCHAPv2.h"
#include "Engine/SSTPSession.h"

#include <algorithm>
#include <utility>

namespace tavro::test {

namespace P = SSTPProto;

namespace {

Bytes data(std::uint16_t proto, Bytes info) { return sstpData(pppFrame(proto, info)); }

Bytes control(std::uint8_t code, std::uint8_t id, ByteView body) {
    Bytes out{code, id};
    append(out, be16(4 + body.size()));
    append(out, body);
    return out;
}

// The server's side of IPv6: its interface identifier and link-local
// address, and a Router Advertisement from it.
const Bytes serverId = {0x02, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55};

void put16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v >> 16);
    put16(b, at + 2, v & 0xFFFF);
}

Bytes routerAdvertisement() {
    Bytes m(16, 0);
    m[0] = 134;
    m[4] = 64;            // cur hop limit
    put16(m, 6, 1800);    // router lifetime
    Bytes prefix(32, 0);
    prefix[0] = 3;
    prefix[1] = 4;
    prefix[2] = 64;
    prefix[3] = 0xC0;     // on-link, autonomous
    put32(prefix, 4, 3600);
    put32(prefix, 8, 1800);
    const std::uint8_t p[] = {0x20, 0x01, 0x0D, 0xB8, 0x00, 0x01};
    std::copy(std::begin(p), std::end(p), prefix.begin() + 16);
    append(m, prefix);
    Bytes rdnss(24, 0);
    rdnss[0] = 25;
    rdnss[1] = 3;
    put32(rdnss, 4, 600);
    std::copy(std::begin(p), std::end(p), rdnss.begin() + 8);
    rdnss[23] = 0x53;
    append(m, rdnss);

    Bytes packet(40, 0);
    packet[0] = 0x60;
    put16(packet, 4, static_cast<std::uint32_t>(m.size()));
    packet[6] = 58;
    packet[7] = 255;
    packet[8] = 0xFE;
    packet[9] = 0x80;
    std::copy(serverId.begin(), serverId.end(), packet.begin() + 16);
    packet[24] = 0xFF;
    packet[25] = 0x02;
    packet[39] = 0x01;
    std::uint32_t sum = 58 + static_cast<std::uint32_t>(m.size());
    for (std::size_t i = 8; i < 40; i += 2)
        sum += static_cast<std::uint32_t>(packet[i] << 8 | packet[i + 1]);
    for (std::size_t i = 0; i < m.size(); i += 2)
        sum += static_cast<std::uint32_t>(m[i] << 8 | m[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    put16(m, 2, ~sum & 0xFFFF);
    append(packet, m);
    return packet;
}

} // namespace

SSTPPeer::SSTPPeer(Options options) : opt_(std::move(options)) {
    for (std::uint8_t i = 0; i < 16; ++i)
        authChal_.push_back(static_cast<std::uint8_t>(0xA0 + i));
    nonce_ = Crypto::randomBytes(32);
}

Bytes SSTPPeer::ipPacket(ByteView datagram) { return sstpData(pppFrame(P::pppIP, datagram)); }

Bytes SSTPPeer::callAbort() { return sstpCtrl(P::callAbort, {}, 0); }

Bytes SSTPPeer::callDisconnect() { return sstpCtrl(P::callDisconnect, {}, 0); }

Bytes SSTPPeer::lcpTerminateRequest(const std::string& reason) {
    return data(P::pppLCP, control(5, 9, Bytes(reason.begin(), reason.end())));
}

Bytes SSTPPeer::releaseLogin() { return std::exchange(heldLogin_, {}); }

bool SSTPPeer::checkBinding(ByteView pkt) const {
    if (pkt.size() != 112 || ntResp_.empty())
        return false;
    // SHA-256 when offered, else SHA-1 with its values zero-padded to 32.
    const bool sha256 = (opt_.hashes & 0x02) != 0;
    Bytes expected = {0x10, 0x01, 0x00, 0x70, 0x00, 0x04, 0x00, 0x01, 0x00, 0x03, 0x00, 0x68, 0x00, 0x00, 0x00};
    expected.push_back(sha256 ? 0x02 : 0x01);
    append(expected, nonce_);
    Bytes certHash = sha256 ? Crypto::sha256(opt_.certDER) : Crypto::sha1(opt_.certDER);
    certHash.resize(32, 0x00);
    append(expected, certHash);
    if (!std::equal(expected.begin(), expected.end(), pkt.begin()))
        return false;
    const Bytes hlak = MSCHAP::clientHLAK(opt_.password, ntResp_);
    Bytes zeroed(pkt.begin(), pkt.end());
    std::fill(zeroed.begin() + 80, zeroed.end(), 0);
    Bytes mac = sha256 ? Crypto::hmacSHA256(MSCHAP::deriveCMK(hlak), zeroed)
                       : Crypto::hmacSHA1(MSCHAP::deriveCMKSHA1(hlak), zeroed);
    mac.resize(32, 0x00);
    return mac == Bytes(pkt.begin() + 80, pkt.end());
}

Bytes SSTPPeer::receive(ByteView bytes) {
    Bytes out;
    if (!httpDone_) {
        header_.append(bytes.begin(), bytes.end());
        const auto end = header_.find("\r\n\r\n");
        if (end == std::string::npos)
            return out;
        httpDone_ = true;
        bytes = {};
        const std::string rest = header_.substr(end + 4);
        out.assign(opt_.httpAnswer.begin(), opt_.httpAnswer.end());
        reader_.feed(Bytes(rest.begin(), rest.end()));
    }
    reader_.feed(bytes);
    while (auto p = reader_.next())
        handle(*p, out);
    if (silent_)
        return {};
    return out;
}

void SSTPPeer::handle(const SSTPPacket& p, Bytes& out) {
    if (p.isControl) {
        const auto type = static_cast<std::uint16_t>(p.pkt[4] << 8 | p.pkt[5]);
        controlTypes_.push_back(type);
        if (type == P::callConnectRequest) {
            Bytes value{0, 0, 0, opt_.hashes};
            append(value, nonce_);
            append(out, sstpCtrl(P::callConnectAck, sstpAttr(P::attrCryptoBindReq, value), 1));
        } else if (type == P::callConnected) {
            callConnectedSeen_ = true;
            callConnectedValid_ = checkBinding(p.pkt);
        } else if (type == P::callDisconnect) {
            disconnectSeen_ = true;
            append(out, sstpCtrl(P::callDisconnectAck, {}, 0));
        }
        return;
    }
    const PPPFrame f = parsePPP(ByteView(p.pkt).subspan(4));
    if (!f.info.empty())
        handlePPP(f.proto, f.info, out);
}

void SSTPPeer::handlePPP(std::uint16_t proto, ByteView info, Bytes& out) {
    if (proto == P::pppLCP && info.size() >= 4) {
        if (info[0] != 9)
            lcpCodes_.push_back(info[0]);
        if (info[0] == 1) { // the client's request: accept it, then ask for MS-CHAPv2
            Bytes ack(info.begin(), info.end());
            ack[0] = 2;
            append(out, data(P::pppLCP, ack));
            const std::uint8_t auth[] = {3, 5, 0xC2, 0x23, 0x81};
            append(out, data(P::pppLCP, control(1, 1, auth)));
        } else if (info[0] == 2 && !challengeSent_) { // our request accepted: challenge
            challengeSent_ = true;
            Bytes value{16};
            append(value, authChal_);
            append(value, Bytes{'p', 'e', 'e', 'r'});
            append(out, data(P::pppCHAP, control(1, 7, value)));
        } else if (info[0] == 5) { // the client ends the link: agree
            Bytes ack(info.begin(), info.end());
            ack[0] = 6;
            append(out, data(P::pppLCP, ack));
        } else if (info[0] == 9) {
            echoIds_.push_back(info[1]);
            Bytes reply(info.begin(), info.end());
            reply[0] = 10;
            append(out, data(P::pppLCP, reply));
        }
    } else if (proto == P::pppCHAP && info.size() >= 54 && info[0] == 2) {
        const Bytes peerChal(info.begin() + 5, info.begin() + 21);
        const Bytes ntResp(info.begin() + 29, info.begin() + 53);
        ntResp_ = ntResp;
        loginChecked_ = true;
        if (ntResp == MSCHAP::generateNTResponse(authChal_, peerChal, opt_.hashUser, opt_.password)) {
            const std::string s =
                MSCHAP::authenticatorResponse(authChal_, peerChal, opt_.hashUser, opt_.password, ntResp);
            append(opt_.holdLogin ? heldLogin_ : out, data(P::pppCHAP, control(3, info[1], Bytes(s.begin(), s.end()))));
        } else {
            const std::string m = "E=691 R=0 V=3";
            append(out, data(P::pppCHAP, control(4, info[1], Bytes(m.begin(), m.end()))));
        }
    } else if (proto == P::pppIPCP && info.size() >= 10 && info[0] == 1 && opt_.answerIPCP) {
        Bytes opts(info.begin() + 4, info.end());
        const bool unset = opts.size() >= 6 && opts[2] == 0 && opts[3] == 0 && opts[4] == 0 && opts[5] == 0;
        if (unset) {
            Bytes nak{3, 6};
            append(nak, *ipv4Bytes(opt_.ip));
            append(nak, Bytes{0x81, 6});
            append(nak, *ipv4Bytes(opt_.dns));
            append(out, data(P::pppIPCP, control(3, info[1], nak)));
        } else {
            Bytes ack(info.begin(), info.end());
            ack[0] = 2;
            append(out, data(P::pppIPCP, ack));
        }
    } else if (proto == P::pppIP) {
        datagrams_.emplace_back(info.begin(), info.end());
    } else if (proto == P::pppIPV6CP && info.size() >= 4 && info[0] == 1) {
        ++ipv6cpRequests_;
        if (opt_.ipv6 == Options::IPv6::reject) {
            Bytes body = be16(P::pppIPV6CP);
            append(body, info);
            append(out, data(P::pppLCP, control(8, 0x41, body)));
        } else if (opt_.ipv6 == Options::IPv6::carry) {
            Bytes ack(info.begin(), info.end());
            ack[0] = 2;
            append(out, data(P::pppIPV6CP, ack));
            if (!std::exchange(ipv6cpAsked_, true)) {
                Bytes option{1, 10};
                append(option, serverId);
                append(out, data(P::pppIPV6CP, control(1, 1, option)));
            }
        }
    } else if (proto == P::pppIPv6 && info.size() > 40 && info[6] == 58 && info[40] == 133) {
        ++solicitations_;
        if (opt_.ipv6 == Options::IPv6::carry)
            append(out, data(P::pppIPv6, routerAdvertisement()));
    }
}

} // namespace tavro::test
