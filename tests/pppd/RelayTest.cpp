// The relay's own pieces against published values and hand-made frames: if
// the relay misframes or miscomputes, the pppd tests would blame the client.

#include "RelayCrypto.h"
#include "RelayWire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro::pppd {
namespace {

Bytes fromHex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (const char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits.push_back(c);
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Deframed {
    Deframer::Kind kind;
    Bytes body;
};

std::vector<Deframed> deframe(const Bytes& line, std::size_t chunk = 0) {
    Deframer d;
    std::vector<Deframed> out;
    auto sink = [&](Deframer::Kind k, View body) { out.push_back({k, Bytes(body.begin(), body.end())}); };
    if (chunk == 0) {
        d.feed(line, sink);
    } else {
        for (std::size_t at = 0; at < line.size(); at += chunk)
            d.feed(View(line).subspan(at, std::min(chunk, line.size() - at)), sink);
    }
    return out;
}

TEST(RelayFraming, FcsIsTheX25CheckValue) {
    // RFC 1662's FCS-16 is CRC-16/X-25: the check value of "123456789" is 0x906E.
    EXPECT_EQ(static_cast<std::uint16_t>(~fcs16(fcsInitial, bytes("123456789"))), 0x906E);
}

TEST(RelayFraming, AnLcpRequestGoesOnTheLineAsPppdWouldSendIt) {
    // LCP Configure-Request with an ACCM of zero: every control character
    // and the FCS escaped, flags at both ends.
    const Bytes frame = fromHex("ff03c021 01010008 02060000 0000");
    const Bytes line = hdlcFrame(frame);
    EXPECT_EQ(line.front(), hdlcFlag);
    EXPECT_EQ(line.back(), hdlcFlag);
    for (std::size_t i = 1; i + 1 < line.size(); ++i) {
        EXPECT_NE(line[i], hdlcFlag) << i;
        EXPECT_TRUE(line[i] >= 0x20 || line[i - 1] == hdlcEscape) << "unescaped control character at " << i;
    }
    const auto got = deframe(line);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, Deframer::Kind::frame);
    EXPECT_EQ(got[0].body, frame);
}

TEST(RelayFraming, EveryByteValueSurvivesTheRoundTripInAnyCut) {
    Bytes frame = {0xFF, 0x03, 0x00, 0x21};
    for (int b = 0; b < 256; ++b)
        frame.push_back(static_cast<std::uint8_t>(b));
    Bytes line = hdlcFrame(frame);
    const Bytes second = hdlcFrame(fromHex("c021 09020008 01020304"));
    line.insert(line.end(), second.begin() + 1, second.end()); // frames may share a flag
    for (const std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
        const auto got = deframe(line, chunk);
        ASSERT_EQ(got.size(), 2u) << chunk;
        EXPECT_EQ(got[0].body, frame) << chunk;
        EXPECT_EQ(got[1].body, fromHex("c021 09020008 01020304")) << chunk;
    }
}

// Lines as pppd may send them, built by hand (escapes where RFC 1662 allows
// or needs them), and what the deframer must make of each.
struct LineCase {
    const char* name;
    Bytes line;
    Deframer::Kind kind;
    Bytes body; // for frames
};

Bytes withFcs(Bytes frame) {
    const auto fcs = static_cast<std::uint16_t>(~fcs16(fcsInitial, frame));
    frame.push_back(static_cast<std::uint8_t>(fcs & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(fcs >> 8));
    return frame;
}

Bytes flagged(const Bytes& inner) {
    Bytes out = {hdlcFlag};
    out.insert(out.end(), inner.begin(), inner.end());
    out.push_back(hdlcFlag);
    return out;
}

// raw puts the frame and its FCS on the line escaping only flag and
// escape: what pppd sends once the peer asked for an ACCM of zero.
Bytes raw(const Bytes& frame) {
    Bytes inner;
    for (const std::uint8_t b : withFcs(frame)) {
        if (b == hdlcFlag || b == hdlcEscape) {
            inner.push_back(hdlcEscape);
            inner.push_back(static_cast<std::uint8_t>(b ^ 0x20));
        } else {
            inner.push_back(b);
        }
    }
    return flagged(inner);
}

std::vector<LineCase> lineCases() {
    const Bytes ip = fromHex("0021 4500001c 00000000 40017e7d 0a4d0701 0a4d0702 0800f7ff 00000000");
    Bytes escapedLetter = raw(fromHex("ff03c021 0a010004"));
    escapedLetter.erase(escapedLetter.begin() + 1); // the 0xff, sent as an escape instead: allowed
    escapedLetter.insert(escapedLetter.begin() + 1, {hdlcEscape, 0xDF});
    Bytes badFcs = withFcs(fromHex("ff03c021 0a010004"));
    badFcs.back() ^= 0x01;
    Bytes aborted = fromHex("ff03c021 0a01");
    aborted.insert(aborted.end(), {hdlcEscape, hdlcFlag});
    Bytes tooLong(Deframer::maxFrame + 10, 0x41);
    tooLong[0] = 0x21;
    return {
        {"AddressAndControlPresent", raw(fromHex("ff03c021 09010008 00000000")), Deframer::Kind::frame,
         fromHex("ff03c021 09010008 00000000")},
        {"AddressAndControlCompressed", raw(ip), Deframer::Kind::frame, ip},
        {"ProtocolCompressed", raw(fromHex("21 45000014")), Deframer::Kind::frame, fromHex("21 45000014")},
        {"UnneededEscapeOfAPrintableByte", escapedLetter, Deframer::Kind::frame, fromHex("ff03c021 0a010004")},
        {"BadFcs", flagged(badFcs), Deframer::Kind::badFcs, {}},
        {"AbortSequence", flagged(aborted), Deframer::Kind::aborted, {}},
        {"TooShortForAnFcs", flagged(fromHex("2100")), Deframer::Kind::tooShort, {}},
        {"TooLong", flagged(tooLong), Deframer::Kind::tooLong, {}},
        {"BootScriptLine", bytes("~@exit 5~"), Deframer::Kind::marker, bytes("@exit 5")},
    };
}

class RelayLines : public testing::TestWithParam<LineCase> {};

TEST_P(RelayLines, Deframe) {
    const auto got = deframe(GetParam().line);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, GetParam().kind);
    if (GetParam().kind == Deframer::Kind::frame || GetParam().kind == Deframer::Kind::marker) {
        EXPECT_EQ(got[0].body, GetParam().body);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayLines, testing::ValuesIn(lineCases()),
                         [](const testing::TestParamInfo<LineCase>& p) { return p.param.name; });

TEST(RelayFraming, IdleFlagsAndAFrameAfterGarbageCountRight) {
    Bytes line = {hdlcFlag, hdlcFlag, hdlcFlag, 'x', 'y'};
    const Bytes frame = hdlcFrame(fromHex("c021 0a010004"));
    line.insert(line.end(), frame.begin(), frame.end());
    const auto got = deframe(line);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].kind, Deframer::Kind::tooShort);
    EXPECT_EQ(got[1].kind, Deframer::Kind::frame);
}

struct PPPCase {
    const char* name;
    Bytes frame;
    std::optional<std::uint16_t> protocol;
};

TEST(RelayPPP, FramesWithAndWithoutCompression) {
    const std::vector<PPPCase> cases = {
        {"Full", fromHex("ff03c021 05010004"), protoLCP},
        {"NoAddressControl", fromHex("c021 05010004"), protoLCP},
        {"OneByteProtocol", fromHex("21 4500"), protoIPv4},
        {"EvenLastProtocolByte", fromHex("c020 0501"), std::nullopt},
        {"AddressControlOnly", fromHex("ff03"), std::nullopt},
        {"Empty", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto f = parsePPP(c.frame);
        EXPECT_EQ(f.has_value(), c.protocol.has_value()) << c.name;
        if (f && c.protocol) {
            EXPECT_EQ(f->protocol, *c.protocol) << c.name;
        }
    }
    // The length field bounds the data; bytes after it are padding.
    const Bytes padded = fromHex("05 07 0006 abcd eeee");
    const auto p = parseControl(padded);
    ASSERT_TRUE(p);
    EXPECT_EQ(Bytes(p->data.begin(), p->data.end()), fromHex("abcd"));
    const Bytes beyond = fromHex("05 07 0009 abcd"), belowHeader = fromHex("05 07 0003");
    EXPECT_FALSE(parseControl(beyond));
    EXPECT_FALSE(parseControl(belowHeader));
}

TEST(RelaySSTP, CallConnectRequestAsClientsSendIt) {
    Bytes stream = fromHex("1001000e 0001 0001 00 01 0006 0001  1000");
    Bytes packet;
    std::string error;
    ASSERT_TRUE(takePacket(stream, packet, error)) << error;
    EXPECT_EQ(stream, fromHex("1000")); // the next packet's start waits
    EXPECT_FALSE(takePacket(stream, packet, error));
    EXPECT_TRUE(error.empty());
    ASSERT_TRUE(isControl(packet));
    const auto m = parseControlMessage(packet, error);
    ASSERT_TRUE(m) << error;
    EXPECT_EQ(m->type, static_cast<std::uint16_t>(Message::callConnectRequest));
    ASSERT_EQ(m->attributes.size(), 1u);
    EXPECT_EQ(m->attributes[0].id, static_cast<std::uint8_t>(Attribute::encapsulatedProtocolId));
    EXPECT_EQ(Bytes(m->attributes[0].value.begin(), m->attributes[0].value.end()), fromHex("0001"));
}

TEST(RelaySSTP, MalformedPacketsAreRefusedWithAReason) {
    const std::vector<std::pair<const char*, Bytes>> streams = {
        {"version", fromHex("2001 0008 0001 0000")},
        {"length below the header", fromHex("1001 0002")},
    };
    for (const auto& [name, bytes] : streams) {
        Bytes stream = bytes, packet;
        std::string error;
        EXPECT_FALSE(takePacket(stream, packet, error)) << name;
        EXPECT_FALSE(error.empty()) << name;
    }
    const std::vector<std::pair<const char*, Bytes>> messages = {
        {"attribute beyond the packet", fromHex("10010010 0004 0001 0003 0068 00000002")},
        {"fewer attributes than counted", fromHex("1001000e 0001 0002 0001 0006 0001")},
        {"bytes after the attributes", fromHex("1001000f 0001 0001 0001 0006 0001 00")},
        {"attribute length below its header", fromHex("1001000c 0001 0001 0001 0002")},
        {"shorter than a control header", fromHex("10010006 0001")},
    };
    for (const auto& [name, packet] : messages) {
        std::string error;
        EXPECT_FALSE(parseControlMessage(packet, error)) << name;
        EXPECT_FALSE(error.empty()) << name;
    }
}

TEST(RelaySSTP, BuiltMessagesCarryTheirLengths) {
    const Bytes ack = controlPacket(Message::callConnectAck,
                                    {{Attribute::cryptoBindingRequest, Bytes{0, 0, 0, 3, 9, 9}}});
    EXPECT_EQ(ack, fromHex("10010012 0002 0001 00 04 000a 00000003 0909"));
    EXPECT_EQ(controlPacket(Message::callDisconnectAck, {}), fromHex("10010008 0007 0000"));
    EXPECT_EQ(*dataPacket(fromHex("ff03c021")), fromHex("10000008 ff03c021"));
    EXPECT_FALSE(dataPacket(Bytes(sstpMaxPacket - 3, 0)));
}

// RFC 2759 section 9.2 and RFC 3079 section 3.5.3: user "User", password
// "clientPass".
const char* const rfcNtResponse = "82309ECD8D708B5EA08FAA3981CD83544233114A3D85D6DF";

TEST(RelayCrypto, ServerKeysFollowRfc3079) {
    const Bytes hlak = serverHLAK("clientPass", fromHex(rfcNtResponse));
    ASSERT_EQ(hlak.size(), 32u);
    // The server's send key is the second half (Magic3, "on the server
    // side, it is the send key"); RFC 3079's sample derives that key.
    EXPECT_EQ(Bytes(hlak.begin() + 16, hlak.end()), fromHex("8B7CDC149B993A1BA118CB153F56DCCB"));
}

TEST(RelayCrypto, CompoundMacKeyTakesItsLengthLittleEndian) {
    const Bytes hlak(32, 0x11);
    const Bytes seed = bytes("SSTP inner method derived CMK");
    Bytes input = seed;
    input.insert(input.end(), {0x20, 0x00, 0x01});
    EXPECT_EQ(compoundMacKey(Hash::sha256, hlak), hmac(Hash::sha256, hlak, input));
    input = seed;
    input.insert(input.end(), {0x14, 0x00, 0x01});
    EXPECT_EQ(compoundMacKey(Hash::sha1, hlak), hmac(Hash::sha1, hlak, input));
}

// callConnected builds the client's Call Connected for `hash`, as the
// protocol document lays it out, with `spoil` applied to the packet before
// (or, for the MAC, after) the MAC is computed.
Bytes callConnected(Hash hash, View nonce, View cert, View hlak, int spoil) {
    Bytes value = {0, 0, 0, hash == Hash::sha1 ? hashSHA1 : hashSHA256};
    value.insert(value.end(), nonce.begin(), nonce.end());
    Bytes certHash = digest(hash, cert);
    certHash.resize(32, 0);
    value.insert(value.end(), certHash.begin(), certHash.end());
    value.resize(value.size() + 32, 0);
    Bytes packet = controlPacket(Message::callConnected, {{Attribute::cryptoBinding, value}});
    if (spoil == 1)
        packet[20] ^= 1; // nonce
    if (spoil == 2)
        packet[50] ^= 1; // certificate hash
    Bytes mac = hmac(hash, compoundMacKey(hash, hlak), packet);
    mac.resize(32, 0);
    std::copy(mac.begin(), mac.end(), packet.end() - 32);
    if (spoil == 3)
        packet[100] ^= 1; // compound MAC
    if (spoil == 4)
        packet.back() ^= 1; // the padding after a 20-byte MAC, or the MAC's end
    return packet;
}

TEST(RelayCrypto, BindingIsVerifiedAndEachSpoiledFieldRefused) {
    const Bytes nonce = randomBytes(32), cert = bytes("certificate DER"),
                hlak = serverHLAK("clientPass", fromHex(rfcNtResponse));
    for (const Hash hash : {Hash::sha256, Hash::sha1}) {
        const std::uint8_t offered = hashSHA1 | hashSHA256;
        const BindingCheck good = checkBinding(callConnected(hash, nonce, cert, hlak, 0), offered, nonce, cert, hlak);
        EXPECT_TRUE(good.ok) << good.detail;
        EXPECT_NE(good.detail.find(hashName(hash)), std::string::npos) << good.detail;
        for (const int spoil : {1, 2, 3, 4}) {
            const BindingCheck bad = checkBinding(callConnected(hash, nonce, cert, hlak, spoil), offered, nonce, cert, hlak);
            EXPECT_FALSE(bad.ok) << hashName(hash) << " spoil " << spoil << ": " << bad.detail;
        }
        const std::uint8_t other = hash == Hash::sha1 ? hashSHA256 : hashSHA1;
        const BindingCheck notOffered = checkBinding(callConnected(hash, nonce, cert, hlak, 0), other, nonce, cert, hlak);
        EXPECT_FALSE(notOffered.ok) << notOffered.detail;
        EXPECT_NE(notOffered.detail.find("not offered"), std::string::npos) << notOffered.detail;
    }
}

} // namespace
} // namespace tavro::pppd
