#include "Engine/SSTPSession.h"

#include "CaseName.h"
#include "Engine/Crypto.h"
#include "Engine/MSCHAPv2.h"
#include "Hex.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <deque>
#include <regex>
#include <sstream>

namespace tavro {
namespace {

using test::ascii;
using test::hex;
using test::toHex;
using Session = SSTPSession;
namespace P = SSTPProto;

// Handed to every session built here and hashed again in callConnected, so both uses must see the
// same bytes or the certificate hash comparison fails.
const Bytes serverCert = ascii("0\x82 stand-in DER of the server's leaf certificate");
// 32 bytes long, which the layout in callConnected relies on: the nonce fills bytes 16 to 47 of
// that packet and the certificate hash starts at 48.
const Bytes defaultNonce = hex("a0786d3b7fa24a7068d825af9fb70f9e25257cbe3a2865bed5a7fb7d7b809674");
const Bytes authChal = hex("5B5D7C7D7B3F2F3E3C2C602132262628");

// username and hashUser differ, which lets chapResponse tell which one went into the Name field
// and which one was hashed. The mtu of 1400 is 0x0578, the value lcpRequest1 expects, so the two
// have to change together.
Session::Config defaultConfig() {
    return {.username = "DOMAIN\\alice", .hashUser = "alice", .password = "пароль-Secret1",
            .routes = {"10.1.0.0/16"}, .mtu = 1400};
}

// An ipPacket event's datagram, copied: the event's view ends with the feed.
struct Delivered {
    Bytes packet;
};

// What the session did, in the order it did it.
using Happening = std::variant<Bytes, Session::Event, Delivered>;

std::string describe(const Happening& h) {
    if (auto* b = std::get_if<Bytes>(&h))
        return "out " + toHex(*b);
    if (auto* d = std::get_if<Delivered>(&h))
        return "ipPacket " + toHex(d->packet);
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, Session::Log>)
                return "log \"" + e.text + "\"";
            else if constexpr (std::is_same_v<E, Session::Connected>)
                return "connected " + e.ip;
            else if constexpr (std::is_same_v<E, Session::IPPacket>)
                return "ipPacket " + toHex(e.packet);
            else if constexpr (std::is_same_v<E, Session::AuthFailed>)
                return "authFailed \"" + e.message + "\"";
            else if constexpr (std::is_same_v<E, Session::Aborted>)
                return "aborted \"" + e.message + "\"";
            else if constexpr (std::is_same_v<E, Session::Refused>)
                return "refused \"" + e.message + "\"";
            else if constexpr (std::is_same_v<E, Session::Closing>)
                return "closing " + std::to_string(static_cast<int>(e.wait));
            else if constexpr (std::is_same_v<E, Session::IPv6Up>)
                return "ipv6Up";
            else if constexpr (std::is_same_v<E, Session::IPv6Unavailable>)
                return "ipv6Unavailable";
            else
                return "terminated";
        },
        std::get<Session::Event>(h));
}

// A call between the session and a scripted server. The server side keeps
// what it needs to answer like a real one: its challenge, and the client's
// peer challenge and NT response once they arrive.
struct Call {
    // The session is built from the member cfg, not from the parameter c, which has already been
    // moved from; this works because cfg is declared before session. Both callbacks capture this,
    // so a Call must stay where it was constructed and not be copied or moved while its session is
    // in use.
    explicit Call(Session::Config c = defaultConfig(), bool byteByByte = false)
        : cfg(std::move(c)), oneByteAtATime(byteByByte), session(std::make_shared<Session>(cfg, serverCert)) {
        session->onOutput = [this](const Bytes& b) { seen.emplace_back(b); };
        session->onEvent = [this](Session::Event e) {
            // The datagram has to be copied here, inside the callback, because the steps look at
            // it long after the feed that delivered it has returned.
            if (auto* p = std::get_if<Session::IPPacket>(&e))
                seen.emplace_back(Delivered{Bytes(p->packet.begin(), p->packet.end())});
            else
                seen.emplace_back(std::move(e));
        };
    }

    // With oneByteAtATime set, every server message is cut at every possible place, so a script
    // that passes both ways shows that the session's parsing does not depend on how the stream was
    // split into reads.
    void feed(ByteView bytes) {
        if (!oneByteAtATime)
            return session->feed(bytes);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            session->feed(bytes.subspan(i, 1));
    }

    // Failure is an exception rather than a GoogleTest assertion, so a step stops at once and
    // Conversation can put the step's index in front of the message.
    Happening pop() {
        if (seen.empty())
            throw std::runtime_error("expected more from the session, got nothing");
        Happening h = std::move(seen.front());
        seen.pop_front();
        return h;
    }

    // Looks only at the front of the queue: an event that came before the packet is a failure, not
    // something to skip. The entry is gone from the queue even when the check throws. popEvent
    // follows the same rules.
    Bytes popOut() {
        Happening h = pop();
        if (!std::holds_alternative<Bytes>(h))
            throw std::runtime_error("expected a packet, got " + describe(h));
        return std::get<Bytes>(h);
    }

    template <class E>
    E popEvent() {
        Happening h = pop();
        auto* e = std::get_if<Session::Event>(&h);
        if (!e || !std::holds_alternative<E>(*e))
            throw std::runtime_error("expected another event, got " + describe(h));
        return std::get<E>(*e);
    }

    Session::Config cfg;
    bool oneByteAtATime;
    std::shared_ptr<Session> session;
    std::deque<Happening> seen;
    // Empty until chapResponse has run. A success() or callConnected() step placed before it would
    // compute with missing values.
    Bytes peerChal;
    Bytes ntResp;
};

// One step of a script: the server sends something, or the test expects
// something of the session.
using Step = std::function<void(Call&)>;
using Script = std::vector<Step>;

Script operator+(Script a, const Script& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// --- what the server sends ---

Step raw(std::string h) {
    // Feeds the bytes exactly as written, with no framing or length added, which is what lets a
    // script send malformed or unusually encoded packets.
    return [h](Call& c) { c.feed(hex(h)); };
}

// info starts at the PPP code byte; the protocol number and the SSTP data header are put in front
// of it here. Any length inside info is the script's own business.
Step ppp(std::uint16_t proto, std::string info) {
    return [=](Call& c) { c.feed(sstpData(pppFrame(proto, hex(info)))); };
}

// connectAck is the Call Connect Ack, with a Crypto Binding Request that
// offers the hashes of `hashes` (bit 0 SHA-1, bit 1 SHA-256) when there is a
// nonce.
Step connectAck(std::optional<Bytes> nonce = defaultNonce, std::uint8_t hashes = 0x02) {
    return [=](Call& c) {
        Bytes attrs;
        std::uint16_t count = 0;
        if (nonce) {
            Bytes value = {0x00, 0x00, 0x00, hashes};
            append(value, *nonce);
            attrs = sstpAttr(P::attrCryptoBindReq, value);
            count = 1;
        }
        c.feed(sstpCtrl(P::callConnectAck, attrs, count));
    };
}

// The length 0x17 is 23: 4 bytes of header, 1 for the value size, 16 of challenge and 2 for "vm".
// A change to authChal's size or the name has to be carried into both length bytes. The identifier
// 2 comes back in the response that chapResponse checks.
Step challenge() {
    return [](Call& c) {
        Bytes info = hex("01 02 00 17 10");
        append(info, authChal);
        append(info, ascii("vm"));
        c.feed(sstpData(pppFrame(P::pppCHAP, info)));
    };
}

// success answers with the authenticator response a server holding
// `password` computes from the client's last CHAP Response.
Step success(std::optional<std::string> password = std::nullopt) {
    // Must follow chapResponse, whose saved peer challenge and NT response go into the answer.
    // Giving another password yields a well-formed Success message whose proof is wrong, so it
    // exercises the session's check of the server. The usual text is 42 characters long, making
    // the length 46, or 0x2E.
    return [=](Call& c) {
        const std::string s = MSCHAP::authenticatorResponse(authChal, c.peerChal, c.cfg.hashUser,
                                                            password.value_or(c.cfg.password), c.ntResp);
        Bytes info = hex("03 02");
        append(info, be16(4 + s.size()));
        append(info, ascii(s));
        c.feed(sstpData(pppFrame(P::pppCHAP, info)));
    };
}

// --- what the session must do ---

// out matches the next packet against hex with ".." for any byte and MAGIC
// for this end's magic number.
Step out(std::string pattern) {
    return [pattern](Call& c) {
        Bytes expected;
        std::vector<bool> wild;
        std::istringstream in(pattern);
        for (std::string tok; in >> tok;) {
            if (tok == "..") {
                expected.push_back(0), wild.push_back(true);
            } else if (tok == "MAGIC") {
                for (auto b : c.session->magicNumber())
                    expected.push_back(b), wild.push_back(false);
            } else if (tok == "IFID") {
                for (auto b : c.session->interfaceIdentifier())
                    expected.push_back(b), wild.push_back(false);
            } else {
                for (auto b : hex(tok))
                    expected.push_back(b), wild.push_back(false);
            }
        }
        const Bytes got = c.popOut();
        bool match = got.size() == expected.size();
        for (std::size_t i = 0; match && i < got.size(); ++i)
            match = wild[i] || got[i] == expected[i];
        if (!match)
            throw std::runtime_error("packet " + toHex(got) + " does not match " + pattern);
    };
}

// outPPP matches the next packet as a data packet carrying one PPP frame
// whose information field matches `info` (a pattern as for out).
Step outPPP(std::uint16_t proto, std::string info) {
    std::size_t n = 0;
    std::istringstream in(info);
    for (std::string tok; in >> tok;)
        n += tok == "MAGIC" ? 4 : tok == "IFID" ? 8 : tok == ".." ? 1 : tok.size() / 2;
    return out(toHex(be16(0x1000)) + " " + toHex(be16(8 + n)) + " ff 03 " + toHex(be16(proto)) + " " + info);
}

Step outLCP(std::string info) { return outPPP(P::pppLCP, std::move(info)); }
Step outIPCP(std::string info) { return outPPP(P::pppIPCP, std::move(info)); }
Step outIPV6CP(std::string info) { return outPPP(P::pppIPV6CP, std::move(info)); }

// serverWithId sends a PPP packet with IFID in `info` standing for this
// end's interface identifier.
Step serverWithId(std::uint16_t proto, std::string info) {
    return [proto, info](Call& c) {
        Bytes packet;
        std::istringstream in(info);
        for (std::string tok; in >> tok;) {
            if (tok == "IFID") {
                const auto& id = c.session->interfaceIdentifier();
                packet.insert(packet.end(), id.begin(), id.end());
            } else {
                append(packet, hex(tok));
            }
        }
        c.feed(sstpData(pppFrame(proto, packet)));
    };
}

// idUsable: this end's interface identifier is neither zero nor `avoid`.
Step idUsable(std::string avoid) {
    return [avoid](Call& c) {
        const auto& id = c.session->interfaceIdentifier();
        const Bytes now(id.begin(), id.end());
        if (now == Bytes(8, 0) || now == hex(avoid))
            throw std::runtime_error("interface identifier " + toHex(now));
    };
}

// nakedId matches an IPV6CP Configure-Nak with identifier `id` suggesting
// one Interface-Identifier, neither zero nor this end's.
Step nakedId(std::string id) {
    return [id](Call& c) {
        const Bytes got = c.popOut();
        const std::string head = "10 00 00 16 ff 03 80 57 03 " + id + " 00 0e 01 0a";
        if (got.size() != 22 || toHex(ByteView(got).first(14)) != head)
            throw std::runtime_error("packet " + toHex(got) + " is no Configure-Nak of an Interface-Identifier");
        const Bytes value(got.begin() + 14, got.end());
        const auto& ours = c.session->interfaceIdentifier();
        if (value == Bytes(8, 0) || value == Bytes(ours.begin(), ours.end()))
            throw std::runtime_error("the Nak suggests " + toHex(value));
    };
}

Step ipv6Up(std::string peer) {
    return [peer](Call& c) {
        auto e = c.popEvent<Session::IPv6Up>();
        const Bytes peerId(e.peerIdentifier.begin(), e.peerIdentifier.end());
        if (e.identifier != c.session->interfaceIdentifier() || peerId != hex(peer))
            throw std::runtime_error("IPv6 up with other identifiers");
    };
}

Step log(std::string text) {
    return [text](Call& c) {
        auto e = c.popEvent<Session::Log>();
        if (e.text != text)
            throw std::runtime_error("log \"" + e.text + "\" instead of \"" + text + "\"");
    };
}

// chapResponse checks the CHAP Response to challenge() field by field, with
// the NT response recomputed from the hash user name, and keeps the values a
// server needs for its answer.
Step chapResponse() {
    // The fixed part of the response is 54 bytes: 4 of header, 1 value size, 16 peer challenge, 8
    // reserved, 24 NT response and 1 flags byte; the name follows. For the 12 characters of
    // DOMAIN\alice the CHAP length is 66 and the whole packet 74 bytes.
    return [](Call& c) {
        const Bytes pkt = c.popOut();
        const std::string& name = c.cfg.username;
        const std::size_t chapLen = 54 + name.size();
        // This check also guards what follows: the header comparison and the fixed offsets below
        // read the packet without testing its size again.
        if (pkt.size() != 8 + chapLen)
            throw std::runtime_error("CHAP Response of " + std::to_string(pkt.size()) + " bytes");
        Bytes head = hex("10 00");
        append(head, be16(pkt.size()));
        append(head, hex("FF 03 C2 23 02 02"));
        append(head, be16(chapLen));
        append(head, hex("31"));
        if (!std::equal(head.begin(), head.end(), pkt.begin()))
            throw std::runtime_error("CHAP Response header " + toHex(ByteView(pkt).first(head.size())));
        const ByteView chap = ByteView(pkt).subspan(8);
        // The peer challenge is chosen by the session, so it can only be taken from the packet. It
        // has to be stored before the NT response is recomputed below, since that computation uses
        // it.
        c.peerChal.assign(chap.begin() + 5, chap.begin() + 21);
        c.ntResp.assign(chap.begin() + 29, chap.begin() + 53);
        if (!std::all_of(chap.begin() + 21, chap.begin() + 29, [](auto b) { return b == 0; }) || chap[53] != 0)
            throw std::runtime_error("reserved bytes or flags not zero");
        if (Bytes(chap.begin() + 54, chap.end()) != ascii(name))
            throw std::runtime_error("Name field is not the user name");
        if (c.ntResp != MSCHAP::generateNTResponse(authChal, c.peerChal, c.cfg.hashUser, c.cfg.password))
            throw std::runtime_error("NT response not computed with the hash user name");
        // The log entry is queued after the packet, so the step consumes both, and a script must
        // not add a log step of its own for it.
        log("[+] MS-CHAPv2 response sent as '" + name + "'")(c);
    };
}

// The hash of a crypto binding and its layout: SHA-1's 20-byte values sit
// in the 32-byte fields, zero-padded.
struct BindingHash {
    std::uint8_t protocol; // the Hash Protocol field
    const EVP_MD* (*md)();
    std::size_t size;
};
const BindingHash sha256Binding{0x02, EVP_sha256, 32};
const BindingHash sha1Binding{0x01, EVP_sha1, 20};

Bytes referenceHMAC(const BindingHash& h, ByteView key, ByteView data) {
    Bytes mac(h.size);
    unsigned len = 0;
    HMAC(h.md(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac.data(), &len);
    return mac;
}

Bytes padded(Bytes b) {
    b.resize(32, 0x00);
    return b;
}

// callConnected checks the crypto binding: layout, nonce, certificate hash,
// and the MAC under a CMK derived here from the HLAK without the session:
// T1 = HMAC(HLAK, label || output length, 16 bits little-endian || 01), cut
// to the hash's size.
Step callConnected(Bytes nonce = defaultNonce, BindingHash h = sha256Binding) {
    return [nonce, h](Call& c) {
        const Bytes pkt = c.popOut();
        if (pkt.size() != 112)
            throw std::runtime_error("Call Connected of " + std::to_string(pkt.size()) + " bytes: " + toHex(pkt));
        Bytes expected = hex("10 01 00 70 00 04 00 01 00 03 00 68 00 00 00");
        expected.push_back(h.protocol);
        append(expected, nonce);
        Bytes certHash(h.size);
        EVP_Digest(serverCert.data(), serverCert.size(), certHash.data(), nullptr, h.md(), nullptr);
        append(expected, padded(certHash));
        if (!std::equal(expected.begin(), expected.end(), pkt.begin()))
            throw std::runtime_error("Call Connected fields " + toHex(ByteView(pkt).first(80)));
        Bytes label = ascii("SSTP inner method derived CMK");
        append(label, Bytes{static_cast<std::uint8_t>(h.size), 0x00, 0x01});
        const Bytes cmk = referenceHMAC(h, MSCHAP::clientHLAK(c.cfg.password, c.ntResp), label);
        Bytes zeroed = pkt;
        std::fill(zeroed.begin() + 80, zeroed.end(), 0);
        if (padded(referenceHMAC(h, cmk, zeroed)) != Bytes(pkt.begin() + 80, pkt.end()))
            throw std::runtime_error("compound MAC does not verify");
    };
}

// dns is compared as a whole and in order. The routes are expected to be those of the
// configuration, unchanged, so they are not a parameter.
Step connected(std::string ip, std::vector<std::string> dns) {
    return [=](Call& c) {
        auto e = c.popEvent<Session::Connected>();
        if (e.ip != ip || e.dns != dns || e.routes != c.cfg.routes)
            throw std::runtime_error("connected " + e.ip + " with other DNS or routes");
    };
}

Step ipPacket(std::string h) {
    return [h](Call& c) {
        Happening got = c.pop();
        auto* d = std::get_if<Delivered>(&got);
        if (!d || d->packet != hex(h))
            throw std::runtime_error("expected ipPacket " + h + ", got " + describe(got));
    };
}

// Works for events that have a message member, such as AuthFailed and Aborted, and compares the
// whole text.
template <class E>
Step event(std::string message) {
    return [message](Call& c) {
        auto e = c.popEvent<E>();
        if (e.message != message)
            throw std::runtime_error("event message \"" + e.message + "\"");
    };
}

// abortAnswered expects the Aborted event of a server's Call Abort that
// this end answered with its own.
Step abortAnswered(std::string message) {
    return [message](Call& c) {
        auto e = c.popEvent<Session::Aborted>();
        if (e.message != message || !e.answered)
            throw std::runtime_error("aborted \"" + e.message + "\", answered " + std::to_string(e.answered));
    };
}

// serverLCP sends an LCP packet, with MAGIC in `info` standing for this
// end's magic number.
Step serverLCP(std::string info) {
    return [info](Call& c) {
        Bytes packet;
        std::istringstream in(info);
        for (std::string tok; in >> tok;)
            append(packet, tok == "MAGIC" ? c.session->magicNumber() : hex(tok));
        c.feed(sstpData(pppFrame(P::pppLCP, packet)));
    };
}

// keepMagic notes this end's magic number; magicRenewed checks that it has
// changed since, to a legal value other than `avoid`.
Step keepMagic(std::shared_ptr<Bytes> kept) {
    return [kept](Call& c) { *kept = c.session->magicNumber(); };
}

Step magicRenewed(std::shared_ptr<Bytes> kept, std::string avoid) {
    return [kept, avoid](Call& c) {
        const Bytes& now = c.session->magicNumber();
        if (now == *kept || now == hex(avoid) || now == Bytes(4, 0) || now.size() != 4)
            throw std::runtime_error("magic number " + toHex(now) + " after " + toHex(*kept));
    };
}

// nakedMagic matches a Configure-Nak with identifier `id` that names one
// Magic-Number, legal and unlike this end's and `avoid`.
Step nakedMagic(std::string id, std::string avoid) {
    return [id, avoid](Call& c) {
        const Bytes got = c.popOut();
        const std::string head = "10 00 00 12 ff 03 c0 21 03 " + id + " 00 0a 05 06";
        if (got.size() != 18 || toHex(ByteView(got).first(14)) != head)
            throw std::runtime_error("packet " + toHex(got) + " is no Configure-Nak of a Magic-Number");
        const Bytes value(got.begin() + 14, got.end());
        if (value == Bytes(4, 0) || value == c.session->magicNumber() || value == hex(avoid))
            throw std::runtime_error("the Nak suggests " + toHex(value));
    };
}

Step terminated(std::string reason = {}) {
    return [reason](Call& c) {
        auto e = c.popEvent<Session::Terminated>();
        if (e.reason != reason)
            throw std::runtime_error("terminated with reason \"" + e.reason + "\"");
    };
}

// --- what the owner does ---

Step disconnect() {
    return [](Call& c) { c.session->disconnect(); };
}

Step timeout() {
    return [](Call& c) { c.session->closingTimedOut(); };
}

Step ipv6cpTimeout() {
    return [](Call& c) { c.session->ipv6cpTimedOut(); };
}

Step ipv6Unavailable() {
    return [](Call& c) { c.popEvent<Session::IPv6Unavailable>(); };
}

Step closing(Session::Closing::Wait wait) {
    return [wait](Call& c) {
        auto e = c.popEvent<Session::Closing>();
        if (e.wait != wait)
            throw std::runtime_error("closing waits for " + std::to_string(static_cast<int>(e.wait)));
    };
}

// Removes nothing, it only requires an empty queue. No waiting is needed, since whatever a feed
// causes is expected to be in the queue by the time the feed returns.
Step quiet() {
    return [](Call& c) {
        if (!c.seen.empty())
            throw std::runtime_error("unexpected " + describe(c.seen.front()));
    };
}

// --- the conversation and its variations ---

const std::string lcpRequest1 = "01 01 00 0E 01 04 05 78 05 06 MAGIC";
const std::string ipcpRequest1 = "01 01 00 16 03 06 00 00 00 00 81 06 00 00 00 00 83 06 00 00 00 00";
const std::string dataIP = "45 00 00 14 00 01 00 00 40 01 00 00 0A 00 00 01 0A 00 00 05";
// The Call Disconnect of this end's ending: a Status Info of no error.
const std::string callDisconnect = "10 01 00 14 00 06 00 01 00 02 00 0C 00 00 00 00 00 00 00 00";
const std::string disconnectAck = "10 01 00 08 00 07 00 00";
// The Call Abort after a failed login: the login is not tried again.
const std::string loginAbort = "10 01 00 14 00 05 00 01 00 02 00 0C 00 00 00 00 00 00 00 06";
// This end's answer to the server's Call Abort.
const std::string abortAnswer = "10 01 00 14 00 05 00 01 00 02 00 0C 00 00 00 00 00 00 00 00";
const std::string serverAbort = "10 01 00 08 00 05 00 00";
using Wait = Session::Closing::Wait;

Script callSetUp(std::optional<Bytes> nonce = defaultNonce, std::uint8_t hashes = 0x02) {
    return {connectAck(nonce, hashes), log("[+] SSTP call connected, negotiating PPP"), outLCP(lcpRequest1)};
}

Script lcpFromServer() {
    return {ppp(P::pppLCP, "01 00 00 13 01 04 05 DC 03 05 C2 23 81 05 06 11 22 33 44"),
            outLCP("02 00 00 13 01 04 05 DC 03 05 C2 23 81 05 06 11 22 33 44"),
            ppp(P::pppLCP, "02 01 00 0E 01 04 05 78 05 06 00 00 00 00"), quiet()};
}

// The order is fixed: the response answers the challenge, and success() computes from what
// chapResponse stored.
Script login() { return {challenge(), chapResponse(), success(), log("[+] authentication OK")}; }

// ipcpAnswered: IPCP from the server's answers to this end's first request
// on.
Script ipcpAnswered() {
    return {ppp(P::pppIPCP, "01 01 00 0A 03 06 0A 00 00 01"),
            outIPCP("02 01 00 0A 03 06 0A 00 00 01"),
            ppp(P::pppIPCP, "03 01 00 16 03 06 0A 00 00 05 81 06 0A 00 00 01 83 06 00 00 00 00"),
            outIPCP("01 02 00 16 03 06 0A 00 00 05 81 06 0A 00 00 01 83 06 00 00 00 00"),
            ppp(P::pppIPCP, "02 02 00 16 03 06 0A 00 00 05 81 06 0A 00 00 01 83 06 00 00 00 00"),
            connected("10.0.0.5", {"10.0.0.1"})};
}

Script ipcpToConnected() { return Script{outIPCP(ipcpRequest1)} + ipcpAnswered(); }

const std::string dataIPv6 = "60 00 00 00 00 00 3B 40";
const std::string ipv6cpRequest1 = "01 01 00 0E 01 0A IFID";
const std::string serverId = "02 11 22 FF FE 33 44 55";

// With IPv6 asked for, IPV6CP begins once IPCP is open.
Script ipv6Connected() { return login() + Script{callConnected()} + ipcpToConnected() + Script{outIPV6CP(ipv6cpRequest1)}; }

// The binding goes out after authentication succeeds and before the first IPCP request, hence
// callConnected between login and ipcpToConnected.
Script wholeCall() {
    return callSetUp() + lcpFromServer() + login() + Script{callConnected()} + ipcpToConnected() +
           Script{ppp(P::pppIP, dataIP), ipPacket(dataIP), quiet()};
}

struct CallCase {
    std::string name;
    Script script;
    bool oneByteAtATime = false;
    bool ipv6 = false; // Config::ipv6
    // GoogleTest finds this through argument-dependent lookup. Without it, a failing case would be
    // printed as a dump of the object's bytes.
    friend void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }
};

class Conversation : public testing::TestWithParam<CallCase> {};

TEST_P(Conversation, Plays) {
    Session::Config config = defaultConfig();
    config.ipv6 = GetParam().ipv6;
    Call call(config, GetParam().oneByteAtATime);
    call.session->begin();
    out("10 01 00 0E 00 01 00 01 00 01 00 06 00 01")(call);
    const auto& script = GetParam().script;
    for (std::size_t i = 0; i < script.size(); ++i) {
        try {
            script[i](call);
        } catch (const std::exception& e) {
            FAIL() << "step " << i << ": " << e.what();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Server, Conversation,
    testing::Values(
        CallCase{"WholeCall", wholeCall()},
        CallCase{"WholeCallOneByteAtATime", wholeCall(), true},
        // The client must find a usable Crypto Binding Request in the Call
        // Connect Ack, or abort the call: Status Info "required attribute
        // missing", or "invalid attribute value length" for a short one.
        CallCase{"AckWithoutBindingRequestRefused",
                 Script{connectAck(std::nullopt), out("10 01 00 14 00 05 00 01 00 02 00 0C 00 00 00 04 00 00 00 0A"),
                        event<Session::Refused>("the server's Call Connect Ack carries no crypto binding request"),
                        ppp(P::pppLCP, "01 01 00 04"), raw(serverAbort), quiet()}},
        // SHA-256 when the server offers it, SHA-1 when that is all it offers.
        CallCase{"SHA1OnlyServer",
                 callSetUp(defaultNonce, 0x01) + login() + Script{callConnected(defaultNonce, sha1Binding)} +
                     ipcpToConnected()},
        CallCase{"BothHashesOfferedTakesSHA256",
                 callSetUp(defaultNonce, 0x03) + login() + Script{callConnected(defaultNonce, sha256Binding)}},
        // A server that offers neither is refused with the Call Abort the
        // protocol document prescribes: Status Info "value not supported"
        // for the Crypto Binding Request. PPP never starts.
        CallCase{"NoUsableHashRefused",
                 Script{connectAck(defaultNonce, 0x04), out("10 01 00 14 00 05 00 01 00 02 00 0C 00 00 00 04 00 00 00 04"),
                        event<Session::Refused>("the server offers neither SHA-256 nor SHA-1 for the crypto binding "
                                                "(hash bitmask 0x04)"),
                        ppp(P::pppLCP, "01 01 00 04"), raw("10 01 00 08 00 08 00 00"), quiet()}},
        CallCase{"ShortBindingRequestRefused",
                 Script{raw("10 01 00 2F 00 02 00 01 00 04 00 27 00 00 00 02" + toHex(ByteView(defaultNonce).first(31))),
                        out("10 01 00 14 00 05 00 01 00 02 00 0C 00 00 00 04 00 00 00 03"),
                        event<Session::Refused>("the server's Call Connect Ack carries no crypto binding request"),
                        quiet()}},
        // The top four bits of every length are reserved: a server that
        // sets them still means the low twelve.
        CallCase{"ReservedLengthBitsIgnored",
                 Script{raw("10 01 F0 30 00 02 00 01 00 04 F0 28 00 00 00 02" + toHex(defaultNonce)),
                        log("[+] SSTP call connected, negotiating PPP"), outLCP(lcpRequest1)} +
                     login() + Script{callConnected(), outIPCP(ipcpRequest1),
                                      raw("10 01 F0 08 00 08 00 00 10 01 00 08 00 08 00 00"),
                                      out("10 01 00 08 00 09 00 00"), out("10 01 00 08 00 09 00 00"), quiet()}},
        CallCase{"SecondAckDoesNothing",
                 callSetUp() + Script{connectAck(), quiet()} + lcpFromServer()},
        CallCase{"NonceInOtherMessageStartsLCPWithoutLog",
                 Script{raw("10 01 00 30 00 09 00 01 00 04 00 28 00 00 00 02" + toHex(defaultNonce)),
                        outLCP(lcpRequest1), connectAck(), quiet()}},
        CallCase{"NakDropsMRUAndTakesNewIdentifiers",
                 callSetUp() + Script{ppp(P::pppLCP, "03 01 00 08 01 04 05 DC"),
                                      outLCP("01 02 00 0A 05 06 MAGIC"),
                                      ppp(P::pppLCP, "03 02 00 08 01 04 05 DC"),
                                      outLCP("01 03 00 0A 05 06 MAGIC"), quiet()}},
        CallCase{"RejectedMagicLeftOutForGood",
                 callSetUp() + Script{ppp(P::pppLCP, "04 01 00 0A 05 06 11 22 33 44"),
                                      outLCP("01 02 00 04"),
                                      ppp(P::pppLCP, "03 02 00 08 01 04 05 DC"),
                                      outLCP("01 03 00 04"), quiet()}},
        CallCase{"RejectedMRUKeepsMagic",
                 callSetUp() + Script{ppp(P::pppLCP, "04 01 00 08 01 04 05 78"),
                                      outLCP("01 02 00 0A 05 06 MAGIC")}},
        CallCase{"ProposedEAPGetsNakForMSCHAPv2",
                 callSetUp() + Script{ppp(P::pppLCP, "01 00 00 08 03 04 C2 27"),
                                      outLCP("03 00 00 09 03 05 C2 23 81"),
                                      ppp(P::pppLCP, "01 07 00 0D 01 04 05 DC 03 05 C2 23 05"),
                                      outLCP("03 07 00 09 03 05 C2 23 81"),
                                      ppp(P::pppLCP, "01 01 00 09 03 05 C2 23 81"),
                                      outLCP("02 01 00 09 03 05 C2 23 81"), quiet()} +
                     login()},
        // What pppd asks for by default is all accepted, byte for byte.
        CallCase{"AsyncLinkOptionsAcked",
                 callSetUp() + Script{ppp(P::pppLCP, "01 01 00 19 02 06 00 00 00 00 03 05 C2 23 81 05 06 11 22 33 44 "
                                                     "07 02 08 02"),
                                      outLCP("02 01 00 19 02 06 00 00 00 00 03 05 C2 23 81 05 06 11 22 33 44 07 02 08 02"),
                                      quiet()}},
        // Options not recognised, or of a length their type does not have,
        // are rejected, all of them and only them; a Reject goes before a
        // Nak, which follows when the server asks again without them.
        CallCase{"LCPUnknownOptionsRejectedFirst",
                 callSetUp() + Script{ppp(P::pppLCP, "01 05 00 1E 03 04 C2 27 04 08 C0 25 00 00 00 0A 01 04 05 DC "
                                                     "11 04 05 DC 13 03 00 05 03 01"),
                                      outLCP("04 05 00 16 04 08 C0 25 00 00 00 0A 11 04 05 DC 13 03 00 05 03 01"),
                                      ppp(P::pppLCP, "01 06 00 0C 03 04 C2 27 01 04 05 DC"),
                                      outLCP("03 06 00 09 03 05 C2 23 81"),
                                      ppp(P::pppLCP, "01 07 00 0D 03 05 C2 23 81 01 04 05 DC"),
                                      outLCP("02 07 00 0D 03 05 C2 23 81 01 04 05 DC"), quiet()}},
        // Bytes past the Length field are padding, not options; a request
        // whose Length is past its bytes, or whose options do not parse, is
        // not one.
        CallCase{"LCPRequestByItsLength",
                 callSetUp() + Script{ppp(P::pppLCP, "01 01 00 08 01 04 05 DC 00 00"),
                                      outLCP("02 01 00 08 01 04 05 DC"),
                                      ppp(P::pppLCP, "01 02 00 0C 01 04 05 DC"),
                                      ppp(P::pppLCP, "01 03 00 08 01 01 05 DC"), quiet()}},
        // pppd asks for Van Jacobson compression, which this end does not
        // do, and may ask for DNS servers this end does not have.
        CallCase{"IPCPCompressionAndDNSRequestsRejected",
                 callSetUp() + login() +
                     Script{callConnected(), outIPCP(ipcpRequest1),
                            ppp(P::pppIPCP, "01 01 00 16 02 06 00 2D 0F 01 03 06 0A 00 00 01 81 06 00 00 00 00"),
                            outIPCP("04 01 00 10 02 06 00 2D 0F 01 81 06 00 00 00 00"),
                            ppp(P::pppIPCP, "01 02 00 0A 03 06 0A 00 00 01"),
                            outIPCP("02 02 00 0A 03 06 0A 00 00 01"), quiet()}},
        CallCase{"IPCPRejectLeavesOptionOut",
                 callSetUp() + login() + Script{callConnected(), outIPCP(ipcpRequest1),
                                                ppp(P::pppIPCP, "04 01 00 0A 83 06 00 00 00 00"),
                                                outIPCP("01 02 00 10 03 06 00 00 00 00 81 06 00 00 00 00"),
                                                ppp(P::pppIPCP, "03 02 00 10 03 06 C0 A8 1E 0A 81 06 C0 A8 1E 01"),
                                                outIPCP("01 03 00 10 03 06 C0 A8 1E 0A 81 06 C0 A8 1E 01"),
                                                ppp(P::pppIPCP, "02 03 00 10 03 06 C0 A8 1E 0A 81 06 C0 A8 1E 01"),
                                                connected("192.168.30.10", {"192.168.30.1"}),
                                                ppp(P::pppIPCP, "02 03 00 10 03 06 C0 A8 1E 0B 81 06 C0 A8 1E 02"),
                                                quiet()}},
        // One address for both slots: the request repeats it in both, and the
        // list reported holds it once.
        CallCase{"SameDNSNakedForBothSlots",
                 callSetUp() + login() +
                     Script{callConnected(), outIPCP(ipcpRequest1),
                            ppp(P::pppIPCP, "03 01 00 16 03 06 0A 00 00 05 81 06 0A 00 00 01 83 06 0A 00 00 01"),
                            outIPCP("01 02 00 16 03 06 0A 00 00 05 81 06 0A 00 00 01 83 06 0A 00 00 01"),
                            ppp(P::pppIPCP, "02 02 00 16 03 06 0A 00 00 05 81 06 0A 00 00 01 83 06 0A 00 00 01"),
                            connected("10.0.0.5", {"10.0.0.1"}), quiet()}},
        CallCase{"DNSKeptPerSlot",
                 callSetUp() + login() +
                     Script{callConnected(), outIPCP(ipcpRequest1),
                            ppp(P::pppIPCP, "03 01 00 10 83 06 0A 00 00 02 81 06 0A 00 00 01"),
                            outIPCP("01 02 00 16 03 06 00 00 00 00 81 06 0A 00 00 01 83 06 0A 00 00 02"),
                            ppp(P::pppIPCP, "03 02 00 0A 03 06 0A 00 00 05"),
                            outIPCP("01 03 00 16 03 06 0A 00 00 05 81 06 0A 00 00 01 83 06 0A 00 00 02"),
                            ppp(P::pppIPCP, "02 03 00 16 03 06 0A 00 00 05 81 06 0A 00 00 01 83 06 0A 00 00 02"),
                            connected("10.0.0.5", {"10.0.0.1", "10.0.0.2"}), quiet()}},
        CallCase{"EchoesAtBothLayers",
                 callSetUp() + lcpFromServer() + Script{raw("10 01 00 08 00 08 00 00"), out("10 01 00 08 00 09 00 00"),
                                      ppp(P::pppLCP, "09 07 00 0C 00 00 00 00 41 42 43 44"),
                                      outLCP("0A 07 00 0C MAGIC 41 42 43 44"),
                                      ppp(P::pppLCP, "09 08 00 08 00 00 00 00"),
                                      outLCP("0A 08 00 08 MAGIC"),
                                      ppp(P::pppLCP, "0A 01 00 08 00 00 00 00"), quiet()}},
        // The LCP echo only once LCP is open: before this end's request is
        // acknowledged, and before it acknowledged the server's, the
        // request goes unanswered.
        CallCase{"LCPEchoOnlyWhenLCPIsOpen",
                 callSetUp() + Script{ppp(P::pppLCP, "09 01 00 08 00 00 00 00"),
                                      ppp(P::pppLCP, "02 01 00 0E 01 04 05 78 05 06 00 00 00 00"),
                                      ppp(P::pppLCP, "09 02 00 08 00 00 00 00"),
                                      ppp(P::pppLCP, "01 01 00 08 03 04 C0 23"), outLCP("03 01 00 09 03 05 C2 23 81"),
                                      ppp(P::pppLCP, "09 03 00 08 00 00 00 00"), quiet(),
                                      ppp(P::pppLCP, "01 02 00 04"), outLCP("02 02 00 04"),
                                      ppp(P::pppLCP, "09 04 00 08 00 00 00 00"), outLCP("0A 04 00 08 MAGIC"), quiet()}},
        CallCase{"TerminateRequest",
                 callSetUp() + Script{ppp(P::pppLCP, "05 03 00 04"), outLCP("06 03 00 04"),
                                      terminated(), quiet()}},
        // The server's text in the request is its reason. After it the link
        // is down: only a repeated request is answered, once more.
        CallCase{"TerminateRequestWithReasonThenCallDisconnect",
                 wholeCall() +
                     Script{ppp(P::pppLCP, "05 03 00 18 " + toHex(ascii("Connect time expired"))),
                            outLCP("06 03 00 18 " + toHex(ascii("Connect time expired"))),
                            terminated("Connect time expired"), ppp(P::pppIP, dataIP),
                            ppp(P::pppIPCP, "01 05 00 0A 03 06 0A 00 00 01"), ppp(P::pppLCP, "09 01 00 08 00 00 00 00"),
                            ppp(P::pppLCP, "05 04 00 04"), outLCP("06 04 00 04"), quiet(),
                            raw("10 01 00 08 00 06 00 00"), out("10 01 00 08 00 07 00 00"),
                            event<Session::Aborted>("server disconnected the call (Connect time expired)"), quiet()}},
        // Text that is not printable UTF-8 is no reason to show.
        CallCase{"TerminateRequestWithUnprintableData",
                 callSetUp() + Script{ppp(P::pppLCP, "05 03 00 07 41 0A 42"), outLCP("06 03 00 07 41 0A 42"),
                                      terminated(), quiet()}},
        // A Call Disconnect is acknowledged whatever the state, here before
        // the call was even acknowledged; after it the call is over.
        CallCase{"CallDisconnectAcknowledgedAtOnce",
                 Script{raw("10 01 00 08 00 06 00 00"), out("10 01 00 08 00 07 00 00"),
                        event<Session::Aborted>("server disconnected the call"), connectAck(),
                        raw("10 01 00 08 00 08 00 00"), ppp(P::pppLCP, "05 03 00 04"), quiet()}},
        CallCase{"CallDisconnectWithStatusInfo",
                 wholeCall() + Script{raw("10 01 00 14 00 06 00 01 00 02 00 0C 00 00 00 00 00 00 00 00"),
                                      out("10 01 00 08 00 07 00 00"),
                                      event<Session::Aborted>("server disconnected the call"), quiet()}},
        // The server's Call Abort gets this end's own, once, in any state;
        // after it nothing is handled.
        CallCase{"CallAbort",
                 callSetUp() + Script{raw(serverAbort), out(abortAnswer), abortAnswered("server aborted (code 5)"),
                                      raw("10 01 00 08 00 06 00 00"), raw(serverAbort), quiet()}},
        CallCase{"CallAbortBeforeTheCallConnectAck",
                 Script{raw(serverAbort), out(abortAnswer), abortAnswered("server aborted (code 5)"), connectAck(),
                        quiet()}},
        CallCase{"CallAbortWithStatusInfo",
                 callSetUp() + Script{raw("10 01 00 14 00 05 00 01 00 02 00 0C 00 00 00 00 00 00 00 08"), out(abortAnswer),
                                      abortAnswered("server aborted (code 5): negotiation timeout"), quiet()}},
        // While this end ends the call, the server's Call Abort is answered
        // too, and the ending waits the abort's timer instead of what it
        // waited for.
        CallCase{"CallAbortWhileTerminating",
                 wholeCall() + Script{disconnect(), outLCP("05 01 00 04"), closing(Wait::terminateAck), raw(serverAbort),
                                      out(abortAnswer), closing(Wait::abortTimer), ppp(P::pppLCP, "06 01 00 04"),
                                      raw("10 01 00 08 00 08 00 00"), raw(serverAbort), quiet(), timeout(),
                                      closing(Wait::none), timeout(), quiet()}},
        CallCase{"CallAbortAwaitingTheDisconnectAck",
                 wholeCall() + Script{disconnect(), outLCP("05 01 00 04"), closing(Wait::terminateAck),
                                      ppp(P::pppLCP, "06 01 00 04"), out(callDisconnect), closing(Wait::disconnectAck),
                                      raw(serverAbort), out(abortAnswer), closing(Wait::abortTimer), raw(disconnectAck),
                                      quiet(), timeout(), closing(Wait::none), quiet()}},
        // Stopped while the answered abort waits: the owner waits out the
        // abort's timer.
        CallCase{"DisconnectAfterAnsweringAnAbort",
                 wholeCall() + Script{raw(serverAbort), out(abortAnswer), abortAnswered("server aborted (code 5)"),
                                      disconnect(), closing(Wait::abortTimer), timeout(), closing(Wait::none), quiet()}},
        CallCase{"CallConnectNakWithStatusInfo",
                 Script{raw("10 01 00 16 00 03 00 01 00 02 00 0E 00 00 00 01 00 00 00 04 00 01"),
                        event<Session::Aborted>("server aborted (code 3): value not supported"),
                        connectAck(), quiet()}},
        CallCase{"StatusOutsideTheTable",
                 callSetUp() + Script{raw("10 01 00 14 00 05 00 01 00 02 00 0C 00 00 00 00 00 00 01 00"), out(abortAnswer),
                                      abortAnswered("server aborted (code 5): status 256"), quiet()}},
        // A failed login ends the call with a Call Abort; what the server
        // sends after it (SoftEther's Terminate-Request) goes unanswered.
        CallCase{"FailureE691",
                 callSetUp() + Script{challenge(), chapResponse(),
                                      ppp(P::pppCHAP, "04 02 00 0F " + toHex(ascii("E=691 R=0 V=3"))), out(loginAbort),
                                      event<Session::AuthFailed>("authentication failed: E=691 R=0 V=3"),
                                      ppp(P::pppLCP, "05 03 00 04"), raw(serverAbort), quiet(), disconnect(), closing(Wait::none),
                                      quiet()}},
        CallCase{"FailureNotUTF8",
                 callSetUp() + Script{ppp(P::pppCHAP, "04 02 00 06 C3 28"), out(loginAbort),
                                      event<Session::AuthFailed>("authentication failed: "), quiet()}},
        CallCase{"WrongAuthenticatorResponse",
                 callSetUp() + Script{challenge(), chapResponse(), success("another password")} +
                     Script{out(loginAbort),
                            [](Call& c) {
                                auto e = c.popEvent<Session::AuthFailed>();
                                if (e.message.rfind("authentication failed: ", 0) != 0)
                                    throw std::runtime_error(e.message);
                            },
                            quiet()}},
        CallCase{"SuccessBeforeChallenge",
                 callSetUp() + Script{ppp(P::pppCHAP, "03 02 00 2E " + toHex(ascii("S=407A5589115FD0D6209F510FE9C04566932CDA56"))),
                                      out(loginAbort), [](Call& c) { c.popEvent<Session::AuthFailed>(); }, quiet()}},
        // This end's ending: Terminate-Request, its Ack, the Call Disconnect
        // with its Status Info, its Ack; then the call is over.
        CallCase{"DisconnectInOrder",
                 wholeCall() + Script{disconnect(), outLCP("05 01 00 04"), closing(Wait::terminateAck),
                                      ppp(P::pppLCP, "06 01 00 04"), out(callDisconnect), closing(Wait::disconnectAck),
                                      raw(disconnectAck), closing(Wait::none), ppp(P::pppIP, dataIP),
                                      raw("10 01 00 08 00 08 00 00"), disconnect(), timeout(), quiet()}},
        // RFC 1661's restart counter (Max-Terminate 2): one more request on
        // the first timeout, the Call Disconnect on the second, and the end
        // on the third.
        CallCase{"DisconnectWithASilentServer",
                 wholeCall() + Script{disconnect(), outLCP("05 01 00 04"), closing(Wait::terminateAck), timeout(),
                                      outLCP("05 01 00 04"), closing(Wait::terminateAck), timeout(), out(callDisconnect),
                                      closing(Wait::disconnectAck), timeout(), closing(Wait::none), timeout(), quiet()}},
        // While the link closes it carries nothing and answers only what
        // ends it; the SSTP echo is answered until the Call Disconnect.
        CallCase{"WhileClosing",
                 wholeCall() + Script{disconnect(), outLCP("05 01 00 04"), closing(Wait::terminateAck),
                                      ppp(P::pppIP, dataIP), ppp(P::pppLCP, "09 07 00 08 00 00 00 00"),
                                      ppp(P::pppLCP, "01 08 00 08 01 04 05 DC"), ppp(0x8057, "01 01 00 04"),
                                      ppp(P::pppLCP, "05 09 00 04"), outLCP("06 09 00 04"),
                                      raw("10 01 00 08 00 08 00 00"), out("10 01 00 08 00 09 00 00"), quiet(),
                                      ppp(P::pppLCP, "06 01 00 04"), out(callDisconnect), closing(Wait::disconnectAck),
                                      raw("10 01 00 08 00 08 00 00"), quiet()}},
        // The server's Call Disconnect during this end's ending is
        // acknowledged and ends it.
        CallCase{"DisconnectMeetsTheServers",
                 wholeCall() + Script{disconnect(), outLCP("05 01 00 04"), closing(Wait::terminateAck),
                                      raw("10 01 00 08 00 06 00 00"), out(disconnectAck), closing(Wait::none), quiet()}},
        // A link the server terminated, or a call PPP never started on, goes
        // straight to the Call Disconnect.
        CallCase{"DisconnectAfterTheServerTerminated",
                 wholeCall() + Script{ppp(P::pppLCP, "05 03 00 04"), outLCP("06 03 00 04"), terminated(), disconnect(),
                                      out(callDisconnect), closing(Wait::disconnectAck), raw(disconnectAck),
                                      closing(Wait::none), quiet()}},
        CallCase{"DisconnectBeforeTheCallConnectAck",
                 Script{disconnect(), out(callDisconnect), closing(Wait::disconnectAck), connectAck(), quiet(),
                        raw(disconnectAck), closing(Wait::none), quiet()}},
        CallCase{"DisconnectAfterTheServersDisconnect",
                 wholeCall() + Script{raw("10 01 00 08 00 06 00 00"), out(disconnectAck),
                                      event<Session::Aborted>("server disconnected the call"), disconnect(),
                                      closing(Wait::none), quiet()}},
        CallCase{"ShortChallengeIgnored",
                 callSetUp() + Script{ppp(P::pppCHAP, "01 02 00 14 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E"),
                                      quiet()}},
        CallCase{"DataBeforeIPCPDropped",
                 callSetUp() + Script{ppp(P::pppIP, dataIP), raw("10 00 00 04"), raw("10 00 00 05 21"), quiet()} +
                     login() + Script{callConnected()} + ipcpToConnected() +
                     Script{raw("10 00 00 04"), raw("10 00 00 19 21 " + dataIP), ipPacket(dataIP), quiet()}},
        // IPv4 frames carrying anything but IPv4 (IPv6 among them, which
        // the host would answer) never leave the session.
        CallCase{"NonIPv4InIPv4FramesDropped",
                 wholeCall() + Script{ppp(P::pppIP, "60 00 00 00 00 00 3B 40"), ppp(P::pppIP, "00"),
                                      ppp(P::pppIP, "5F 00 00 14"), ppp(P::pppIP, "F4"), ppp(P::pppIP, ""), quiet(),
                                      ppp(P::pppIP, dataIP), ipPacket(dataIP), quiet()}},
        // Once LCP is open, every packet of a protocol this end does not
        // speak gets a Protocol-Reject with a new identifier, IPV6CP and
        // IPv6 among them; the frames that carry no protocol do not.
        CallCase{"UnknownProtocolsRejectedOnceLCPIsOpen",
                 callSetUp() + lcpFromServer() +
                     Script{ppp(0x8057, "01 01 00 0E 01 0A 00 00 00 00 00 00 00 01"),
                            outLCP("08 01 00 14 80 57 01 01 00 0E 01 0A 00 00 00 00 00 00 00 01"),
                            ppp(0x80FD, "01 02 00 04"), outLCP("08 02 00 0A 80 FD 01 02 00 04"),
                            ppp(0x0057, "60 00"), outLCP("08 03 00 08 00 57 60 00"),
                            raw("10 00 00 06 FF 03"), raw("10 00 00 07 FF 03 00"), quiet()} +
                     login()},
        // With IPv6 asked for, IPV6CP (RFC 5072) begins once IPCP is open:
        // the server's request that came earlier is answered then, this
        // end's identifier acknowledged, and IPv6 frames carried from then on.
        CallCase{"IPV6CPOpensAfterIPCPAndCarriesIPv6",
                 callSetUp() + lcpFromServer() + login() +
                     Script{callConnected(), outIPCP(ipcpRequest1),
                            ppp(P::pppIPV6CP, "01 01 00 0E 01 0A " + serverId), ppp(P::pppIPv6, dataIPv6), quiet()} +
                     ipcpAnswered() +
                     Script{outIPV6CP(ipv6cpRequest1), outIPV6CP("02 01 00 0E 01 0A " + serverId),
                            ppp(P::pppIPv6, dataIPv6), quiet(),
                            serverWithId(P::pppIPV6CP, "02 01 00 0E 01 0A IFID"), ipv6Up(serverId),
                            ppp(P::pppIPv6, dataIPv6), ipPacket(dataIPv6), ppp(P::pppIPv6, dataIP), quiet(),
                            ppp(P::pppIP, dataIP), ipPacket(dataIP), ipv6cpTimeout(), quiet()},
                 false, true},
        // A server without IPV6CP rejects the protocol: the link stays IPv4
        // only, and IPV6CP and IPv6 are heard no more.
        CallCase{"AServerThatRejectsIPV6CPLeavesTheLinkIPv4Only",
                 callSetUp() + lcpFromServer() + ipv6Connected() +
                     Script{serverWithId(P::pppLCP, "08 05 00 14 80 57 " + ipv6cpRequest1),
                            log("[*] the server does not offer IPv6"), ipv6Unavailable(), ipv6cpTimeout(),
                            ppp(P::pppIPV6CP, "01 01 00 0E 01 0A " + serverId), ppp(P::pppIPv6, dataIPv6),
                            serverWithId(P::pppLCP, "08 06 00 14 80 57 " + ipv6cpRequest1), quiet(),
                            ppp(P::pppIP, dataIP), ipPacket(dataIP), quiet()},
                 false, true},
        // A server that never answers: the request goes out again, under
        // its identifier, every restart time, ten in all; then IPV6CP gives
        // up and the link goes on IPv4 only.
        CallCase{"AnUnansweredIPV6CPGivesUpAfterTenRequests",
                 callSetUp() + lcpFromServer() + ipv6Connected() +
                     Script{ipv6cpTimeout(), outIPV6CP(ipv6cpRequest1), ipv6cpTimeout(), outIPV6CP(ipv6cpRequest1),
                            ipv6cpTimeout(), outIPV6CP(ipv6cpRequest1), ipv6cpTimeout(), outIPV6CP(ipv6cpRequest1),
                            ipv6cpTimeout(), outIPV6CP(ipv6cpRequest1), ipv6cpTimeout(), outIPV6CP(ipv6cpRequest1),
                            ipv6cpTimeout(), outIPV6CP(ipv6cpRequest1), ipv6cpTimeout(), outIPV6CP(ipv6cpRequest1),
                            ipv6cpTimeout(), outIPV6CP(ipv6cpRequest1), ipv6cpTimeout(),
                            log("[*] the server did not answer IPV6CP: IPv4 only"), ipv6Unavailable(),
                            ipv6cpTimeout(), serverWithId(P::pppIPV6CP, "02 01 00 0E 01 0A IFID"), quiet(),
                            ppp(P::pppIP, dataIP), ipPacket(dataIP), quiet()},
                 false, true},
        // RFC 1661: the server's request on an open IPV6CP renegotiates;
        // this end asks again, and IPv6 is carried once both are agreed.
        CallCase{"ARequestOnAnOpenIPV6CPRenegotiates",
                 callSetUp() + lcpFromServer() + ipv6Connected() +
                     Script{ppp(P::pppIPV6CP, "01 01 00 0E 01 0A " + serverId),
                            outIPV6CP("02 01 00 0E 01 0A " + serverId),
                            serverWithId(P::pppIPV6CP, "02 01 00 0E 01 0A IFID"), ipv6Up(serverId),
                            ppp(P::pppIPV6CP, "01 02 00 0E 01 0A " + serverId), outIPV6CP("01 02 00 0E 01 0A IFID"),
                            outIPV6CP("02 02 00 0E 01 0A " + serverId), ppp(P::pppIPv6, dataIPv6), quiet(),
                            serverWithId(P::pppIPV6CP, "02 02 00 0E 01 0A IFID"), ipv6Up(serverId),
                            ppp(P::pppIPv6, dataIPv6), ipPacket(dataIPv6), quiet()},
                 false, true},
        // IPv6 needs 1280 bytes each way: a server's smaller MRU keeps the
        // link IPv4 only, without a request.
        CallCase{"AServerMRUBelow1280LeavesTheLinkIPv4Only",
                 callSetUp() +
                     Script{ppp(P::pppLCP, "01 00 00 13 01 04 04 FF 03 05 C2 23 81 05 06 11 22 33 44"),
                            outLCP("02 00 00 13 01 04 04 FF 03 05 C2 23 81 05 06 11 22 33 44"),
                            ppp(P::pppLCP, "02 01 00 0E 01 04 05 78 05 06 00 00 00 00"), quiet()} +
                     login() + Script{callConnected()} + ipcpToConnected() +
                     Script{log("[*] the server's MRU is below IPv6's 1280 bytes: IPv4 only"), ipv6Unavailable(),
                            ipv6cpTimeout(), quiet()},
                 false, true},
        // Identifiers the two ends must not share (zero, or the same) are
        // Naked with a suggestion; the server's suggestion is taken unless
        // it is zero; a rejected identifier leaves the request empty;
        // other options are rejected, other codes Code-Rejected.
        CallCase{"IPV6CPIdentifiersAreNegotiated",
                 callSetUp() + lcpFromServer() + ipv6Connected() +
                     Script{ppp(P::pppIPV6CP, "03 01 00 0E 01 0A 00 00 00 00 00 00 00 07"),
                            outIPV6CP("01 02 00 0E 01 0A 00 00 00 00 00 00 00 07"),
                            ppp(P::pppIPV6CP, "01 04 00 0E 01 0A 00 00 00 00 00 00 00 00"), nakedId("04"),
                            serverWithId(P::pppIPV6CP, "01 05 00 0E 01 0A IFID"), nakedId("05"),
                            ppp(P::pppIPV6CP, "01 06 00 12 01 0A " + serverId + " 02 04 00 4F"),
                            outIPV6CP("04 06 00 08 02 04 00 4F"),
                            ppp(P::pppIPV6CP, "03 01 00 0E 01 0A 00 00 00 00 00 00 00 09"), quiet(),
                            ppp(P::pppIPV6CP, "03 02 00 0E 01 0A 00 00 00 00 00 00 00 00"),
                            idUsable("00 00 00 00 00 00 00 07"), outIPV6CP("01 03 00 0E 01 0A IFID"),
                            serverWithId(P::pppIPV6CP, "04 03 00 0E 01 0A IFID"), outIPV6CP("01 04 00 04"),
                            ppp(P::pppIPV6CP, "0C 07 00 04"), outIPV6CP("07 01 00 08 0C 07 00 04"),
                            ppp(P::pppIPV6CP, "05 08 00 04"), outIPV6CP("06 08 00 04"),
                            log("[*] the server closed IPv6"), ipv6Unavailable(), ipv6cpTimeout(), quiet()},
                 false, true},
        // The rejected packet is cut to what the server's MRU takes.
        CallCase{"ProtocolRejectCutToTheServersMRU",
                 callSetUp() + Script{ppp(P::pppLCP, "01 01 00 08 01 04 00 10"), outLCP("02 01 00 08 01 04 00 10"),
                                      ppp(P::pppLCP, "02 01 00 0E 01 04 05 78 05 06 00 00 00 00"),
                                      ppp(0x8057, "01 01 00 0E 01 0A 00 00 00 00 00 00 00 01"),
                                      outLCP("08 01 00 10 80 57 01 01 00 0E 01 0A 00 00 00 00"), quiet()}},
        // Not while only one direction is agreed: here the server's request
        // was refused.
        CallCase{"NoProtocolRejectBeforeLCPIsOpen",
                 callSetUp() + Script{ppp(P::pppLCP, "02 01 00 0E 01 04 05 78 05 06 00 00 00 00"),
                                      ppp(P::pppLCP, "01 01 00 08 03 04 C0 23"),
                                      outLCP("03 01 00 09 03 05 C2 23 81"),
                                      ppp(0x8057, "01 01 00 04"), quiet()}},
        // An LCP packet of a code LCP does not have gets a Code-Reject
        // carrying it up to its Length, with a new identifier each time;
        // the codes it has but does not act on (Code-Reject,
        // Protocol-Reject, Echo-Reply, Discard-Request) are dropped.
        CallCase{"UnknownLCPCodesCodeRejected",
                 callSetUp() + Script{ppp(P::pppLCP, "0C 05 00 08 11 22 33 44"), outLCP("07 01 00 0C 0C 05 00 08 11 22 33 44"),
                                      ppp(P::pppLCP, "00 06 00 04 AA BB"), outLCP("07 02 00 08 00 06 00 04"),
                                      ppp(P::pppLCP, "07 01 00 08 0C 05 00 04"), ppp(P::pppLCP, "08 01 00 06 80 57"),
                                      ppp(P::pppLCP, "0A 01 00 08 00 00 00 00"), ppp(P::pppLCP, "0B 01 00 08 00 00 00 00"),
                                      ppp(P::pppLCP, "0C 07 00 09 11"), quiet()} +
                     lcpFromServer() + login()},
        CallCase{"CodeRejectCutToTheServersMRU",
                 callSetUp() + Script{ppp(P::pppLCP, "01 01 00 08 01 04 00 10"), outLCP("02 01 00 08 01 04 00 10"),
                                      ppp(P::pppLCP, "0E 01 00 14 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"),
                                      outLCP("07 01 00 10 0E 01 00 14 00 01 02 03 04 05 06 07"), quiet()}},
        // IPCP has codes 1 to 7; the rest is rejected once IPCP has begun.
        CallCase{"UnknownIPCPCodesCodeRejected",
                 callSetUp() + Script{ppp(P::pppIPCP, "09 01 00 08 00 00 00 00"), quiet()} + login() +
                     Script{callConnected(), outIPCP(ipcpRequest1), ppp(P::pppIPCP, "09 01 00 08 00 00 00 00"),
                            outIPCP("07 01 00 0C 09 01 00 08 00 00 00 00"), ppp(P::pppIPCP, "07 02 00 08 0C 01 00 04"),
                            ppp(P::pppIPCP, "06 03 00 04"), quiet()}},
        // IPCP's Terminate-Request is acknowledged like LCP's.
        CallCase{"IPCPTerminateRequestAcked",
                 wholeCall() + Script{ppp(P::pppIPCP, "05 07 00 06 41 42"), outIPCP("06 07 00 06 41 42"), quiet()}},
        // Not before PPP began (LCP in its Starting state), but in every
        // state after: while this end terminates the link, and after the
        // server terminated it (where IPCP is down).
        CallCase{"NoCodeRejectBeforeLCPBegins",
                 Script{ppp(P::pppLCP, "0C 01 00 04"), quiet()} + callSetUp()},
        CallCase{"CodeRejectWhileTerminating",
                 wholeCall() + Script{disconnect(), outLCP("05 01 00 04"), closing(Wait::terminateAck),
                                      ppp(P::pppLCP, "0C 02 00 04"), outLCP("07 01 00 08 0C 02 00 04"), quiet()}},
        CallCase{"CodeRejectAfterTheServerTerminated",
                 wholeCall() + Script{ppp(P::pppLCP, "05 03 00 04"), outLCP("06 03 00 04"), terminated(),
                                      ppp(P::pppLCP, "0C 02 00 04"), outLCP("07 01 00 08 0C 02 00 04"),
                                      ppp(P::pppIPCP, "0C 02 00 04"), quiet()}},
        // A request with this end's own magic number may be this end's own,
        // looped back, and one with zero is not legal: both get a Nak with
        // another value, and this end sends no new request for it.
        CallCase{"LoopedBackMagicNaked",
                 callSetUp() + Script{serverLCP("01 01 00 0A 05 06 MAGIC"), nakedMagic("01", "00000000"),
                                      ppp(P::pppLCP, "01 02 00 0A 05 06 00 00 00 00"), nakedMagic("02", "00000000"),
                                      ppp(P::pppLCP, "01 03 00 0A 05 06 11 22 33 44"),
                                      outLCP("02 03 00 0A 05 06 11 22 33 44"), quiet()}},
        // A Nak of this end's magic number may be its own Nak looped back:
        // the next request carries a new one.
        [] {
            auto kept = std::make_shared<Bytes>();
            return CallCase{"NakedMagicDrawnAgain",
                            callSetUp() + Script{keepMagic(kept), ppp(P::pppLCP, "03 01 00 0A 05 06 11 22 33 44"),
                                                 magicRenewed(kept, "11223344"), outLCP("01 02 00 0A 05 06 MAGIC"),
                                                 quiet()}};
        }(),
        CallCase{"UnknownProtocolsAndControlTypesIgnored",
                 callSetUp() + Script{ppp(0x8057, "01 01 00 04"), ppp(0xC025, "01 01 00 04"),
                                      raw("10 01 00 08 00 0F 00 00"), raw("10 01 00 07 00 02 00"),
                                      raw("10 01 00 0C 00 09 00 03 00 04 00 02"), quiet()}}),
    test::CaseName{});

// regex_match has to cover the whole request, so an added, missing or reordered header fails. The
// 4 and the [89AB] in the pattern are the version and variant digits of a random UUID, and the
// content length is 2^64 - 1.
TEST(SSTPSession, HTTPRequest) {
    Session s(defaultConfig(), serverCert);
    const Bytes a = s.httpRequest("vpn.example.org");
    const std::string text(a.begin(), a.end());
    const std::regex shape("SSTP_DUPLEX_POST /sra_\\{BA195980-CD49-458b-9E23-C84EE0ADCD75\\}/ HTTP/1\\.1\r\n"
                           "Host: vpn\\.example\\.org\r\n"
                           "SSTPCORRELATIONID: \\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}\r\n"
                           "Content-Length: 18446744073709551615\r\n"
                           "\r\n");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
    EXPECT_NE(s.httpRequest("vpn.example.org"), a) << "each request draws a new correlation identifier";
}

TEST(SSTPSession, PacketsForTheOwner) {
    Session s(defaultConfig(), serverCert);
    const Bytes m = s.magicNumber();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(toHex(s.keepalive(256)), "10 00 00 10 ff 03 c0 21 09 00 00 08 " + toHex(m));
    EXPECT_EQ(toHex(s.keepalive(7)), "10 00 00 10 ff 03 c0 21 09 07 00 08 " + toHex(m));
    EXPECT_EQ(toHex(s.encapsulate(hex("45 00"))), "10 00 00 0a ff 03 00 21 45 00");
}

// Before begin there is no call to end: the owner may close at once.
TEST(SSTPSession, DisconnectBeforeBeginSendsNothing) {
    Call c;
    disconnect()(c);
    closing(Wait::none)(c);
    quiet()(c);
}

// A datagram with room in front becomes, in place, the data packet that
// encapsulate builds; one too long for a 16-bit Length, or without the
// room, is left untouched rather than sent with a length that would wreck
// the stream.
TEST(SSTPSession, EncapsulateInPlaceFramesTheDatagramInItsRoom) {
    Session s(defaultConfig(), serverCert);
    // 0xFFFF - 8 is the longest datagram that fits: with the 8 header bytes the packet is 65535
    // long, the largest 16-bit Length. An empty datagram is accepted too.
    for (const std::size_t size : {std::size_t{0}, std::size_t{2}, std::size_t{0xFFFF - 8}}) {
        Bytes frame(8 + size, 0x45);
        // Makes the room differ from the datagram's bytes, as old contents would, so the
        // comparison shows that the header is written over whatever was there.
        frame[0] = 0xAA;
        ASSERT_TRUE(s.encapsulateInPlace(frame)) << size;
        EXPECT_EQ(frame, s.encapsulate(Bytes(size, 0x45))) << size;
    }
    // 23 characters are the first 8 bytes as text: 16 digits and 7 spaces.
    EXPECT_EQ(toHex(s.encapsulate(Bytes(0xFFFF - 8, 0x45))).substr(0, 23), "10 00 ff ff ff 03 00 21");
    // 0x10000 is one byte more than a 16-bit Length can express, 7 is one byte less than the
    // header needs, and 0 offers no room at all.
    for (const std::size_t size : {std::size_t{0x10000}, std::size_t{7}, std::size_t{0}}) {
        const Bytes before(size, 0xAA);
        Bytes frame = before;
        EXPECT_FALSE(s.encapsulateInPlace(frame)) << size;
        EXPECT_EQ(frame, before) << size;
    }
}

// IPv6 datagrams go out in IPv6 frames, built whole or in place.
TEST(SSTPSession, IPv6DatagramsGoInIPv6Frames) {
    Session s(defaultConfig(), serverCert);
    EXPECT_EQ(toHex(s.encapsulate(hex("60 00 00 00"))), "10 00 00 0c ff 03 00 57 60 00 00 00");
    EXPECT_EQ(toHex(s.encapsulate(hex("45 00 00 00"))), "10 00 00 0c ff 03 00 21 45 00 00 00");
    Bytes frame = hex("00 00 00 00 00 00 00 00 60 00 00 00");
    ASSERT_TRUE(s.encapsulateInPlace(frame));
    EXPECT_EQ(toHex(frame), "10 00 00 0c ff 03 00 57 60 00 00 00");
}

// The owner collects the datagrams of one feed as views and uses them after
// feed returns. Whatever the cuts between reads (inside a header, inside a
// datagram, several datagrams whole), each view must still hold its
// datagram then, and the session must not hold on to the bytes fed: the
// read buffer is reused and scribbled over after each feed.
TEST(SSTPSession, IPPacketsStayValidUntilFeedReturns) {
    // Brings the session to the connected state first, because datagrams arriving earlier are
    // dropped.
    Call c;
    for (const Step& step : wholeCall())
        ASSERT_NO_THROW(step(c));

    std::vector<Bytes> datagrams;
    Bytes stream;
    for (std::size_t i = 0; i < 40; ++i) {
        // The sizes range from 20 bytes (i = 0) to 1475 (i = 15) and wrap after that, with i = 16
        // giving 20 + 1552 % 1500 = 72. The fill byte is the index, so a mixed-up or shifted
        // datagram is noticed.
        Bytes d(20 + i * 97 % 1500, static_cast<std::uint8_t>(i));
        d[0] = 0x45;
        append(stream, sstpData(pppFrame(P::pppIP, d)));
        datagrams.push_back(std::move(d));
    }
    std::vector<ByteView> views;
    // Replaces the recorder set by Call, so from here on events no longer reach c.seen, and the
    // views are kept uncopied on purpose of the check below.
    c.session->onEvent = [&](Session::Event e) {
        if (auto* p = std::get_if<Session::IPPacket>(&e))
            views.push_back(p->packet);
    };
    // The stream ends on a packet boundary, so each round starts with nothing left over from the
    // previous one and the same session can serve all sizes.
    for (const std::size_t readSize : {std::size_t{1}, std::size_t{3}, std::size_t{700}, std::size_t{5000},
                                       stream.size()}) {
        SCOPED_TRACE("reads of " + std::to_string(readSize));
        std::vector<Bytes> got;
        Bytes readBuffer;
        for (std::size_t off = 0; off < stream.size(); off += readSize) {
            const ByteView piece = ByteView(stream).subspan(off, std::min(readSize, stream.size() - off));
            readBuffer.assign(piece.begin(), piece.end());
            // Views from the previous feed are no longer valid and must be dropped before the next
            // one.
            views.clear();
            c.session->feed(readBuffer);
            // The copies are made after feed has returned but before the buffer is overwritten,
            // which is exactly the span in which the views have to hold.
            for (const ByteView v : views)
                got.emplace_back(v.begin(), v.end());
            // If the session kept a pointer to a partly received packet instead of its bytes, the
            // next feed would complete it with 0xEE and the comparison would fail.
            std::fill(readBuffer.begin(), readBuffer.end(), 0xEE);
        }
        EXPECT_EQ(got, datagrams);
    }
}

// 65536 + 1400 is 0x10578, whose low 16 bits are 0x0578, so both values must lead to the same LCP
// request.
TEST(SSTPSession, MRUSendsLow16Bits) {
    for (std::int64_t mtu : {1400, 65536 + 1400}) {
        Call c({.username = "u", .hashUser = "u", .password = "p", .routes = {}, .mtu = mtu});
        connectAck()(c);
        log("[+] SSTP call connected, negotiating PPP")(c);
        EXPECT_NO_THROW(out("10 00 00 16 FF 03 C0 21 " + lcpRequest1)(c)) << mtu;
    }
}

// 54 + 5 gives a CHAP length of 59, or 0x3b, and the 8 bytes in front make the packet 67. The
// challenge is answered although no acknowledgement came first.
TEST(SSTPSession, ChapResponseForFiveLetterName) {
    Call c({.username = "alice", .hashUser = "alice", .password = "pw", .routes = {}, .mtu = 1400});
    challenge()(c);
    const Bytes pkt = c.popOut();
    EXPECT_EQ(pkt.size(), 67u);
    EXPECT_EQ(toHex(ByteView(pkt).subspan(8, 4)), "02 02 00 3b") << "Length 59";
}

// The Ack carries a DNS option only. The session still connects, with an empty address, and the
// same Ack sent again must not report a second connection.
TEST(SSTPSession, IPCPAckWithoutAddressConnectsWithEmptyIP) {
    Call c;
    ppp(P::pppIPCP, "02 01 00 0A 81 06 0A 00 00 01")(c);
    connected("", {"10.0.0.1"})(c);
    ppp(P::pppIPCP, "02 01 00 0A 81 06 0A 00 00 01")(c);
    quiet()(c);
}

TEST(SSTPSession, IPCPOptionWalkStopsAtBadLength) {
    Call c;
    ppp(P::pppIPCP, "03 01 00 0D 03 06 0A 00 00 05 81 01 0A")(c);
    outIPCP("01 01 00 16 03 06 0A 00 00 05 81 06 00 00 00 00 83 06 00 00 00 00")(c);
}

// The callback captures the pointer by reference; a copy would make the session own itself and
// never be freed. Its reset() drops the only outside reference while feed is still running, so the
// session has to stay alive until both echoes are handled. The second reset() acts on a null
// pointer and does nothing.
TEST(SSTPSession, CallbackMayDropTheLastReference) {
    auto session = std::make_shared<Session>(defaultConfig(), serverCert);
    int answered = 0;
    session->onOutput = [&](const Bytes&) {
        ++answered;
        session.reset();
    };
    const Bytes twoEchoes = hex("10 01 00 08 00 08 00 00 10 01 00 08 00 08 00 00");
    session->feed(twoEchoes);
    EXPECT_EQ(answered, 2) << "the second, already buffered echo is still answered";
    EXPECT_EQ(session, nullptr);
}

TEST(SSTPSession, FeedFromACallbackIsQueued) {
    Call c;
    bool again = true;
    // exchange returns the old value and clears the flag, so only the first answer feeds another
    // echo; otherwise each answer would cause the next without end.
    c.session->onOutput = [&](const Bytes& b) {
        c.seen.emplace_back(b);
        if (std::exchange(again, false))
            c.session->feed(hex("10 01 00 08 00 08 00 00"));
    };
    raw("10 01 00 08 00 08 00 00")(c);
    out("10 01 00 08 00 09 00 00")(c);
    out("10 01 00 08 00 09 00 00")(c);
    quiet()(c);
}

// text is optional because the function also accepts an absent address; an empty bytes means that
// no address is expected.
struct AddressCase {
    std::string name;
    std::optional<std::string> text;
    std::optional<Bytes> bytes;
    friend void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }
};

class IPv4Bytes : public testing::TestWithParam<AddressCase> {};

TEST_P(IPv4Bytes, Reads) { EXPECT_EQ(ipv4Bytes(GetParam().text), GetParam().bytes); }

INSTANTIATE_TEST_SUITE_P(Texts, IPv4Bytes,
                         testing::Values(AddressCase{"Absent", std::nullopt, std::nullopt},
                                         AddressCase{"Quad", "10.0.0.5", hex("0A 00 00 05")},
                                         AddressCase{"EmptyPiecesDropped", "..10..0.0.5.", hex("0A 00 00 05")},
                                         AddressCase{"BadPiecesSkipped", "10.x.0.0.300.5", hex("0A 00 00 05")},
                                         AddressCase{"Three", "10.0.0", std::nullopt},
                                         AddressCase{"Five", "1.2.3.4.5", std::nullopt},
                                         AddressCase{"Signed", "+1.2.3.4", std::nullopt},
                                         AddressCase{"Empty", "", std::nullopt}),
                         test::CaseName{});

// The conversion joins however many bytes it is given and does not insist on four, so one byte
// gives "255" and none gives an empty string.
TEST(SSTPSession, IPv4String) {
    EXPECT_EQ(ipv4String(hex("0A 00 00 05")), "10.0.0.5");
    EXPECT_EQ(ipv4String(hex("FF")), "255");
    EXPECT_EQ(ipv4String({}), "");
}

} // namespace
} // namespace tavro
