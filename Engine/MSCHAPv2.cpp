#include "Engine/MSCHAPv2.h"

#include "Engine/Crypto.h"
#include "Engine/Text.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>

namespace tavro::MSCHAP {

namespace {

// scrub overwrites a buffer that held the password or a key derived from
// it, all of its capacity, before it goes back to the allocator.
void scrub(Bytes& b) {
    b.resize(b.capacity());
    OPENSSL_cleanse(b.data(), b.size());
    b.clear();
}

Bytes ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView p : parts)
        append(out, p);
    return out;
}

Bytes first(Bytes b, std::size_t n) {
    b.resize(std::min(n, b.size()));
    return b;
}

ByteView text(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void putUnit(Bytes& out, char32_t unit) {
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>((unit >> 8) & 0xFF));
}

} // namespace

const Bytes& magicMaster() {
    static const Bytes v = ascii("This is the MPPE Master Key");
    return v;
}

const Bytes& magicSend() {
    static const Bytes v =
        ascii("On the client side, this is the send key; on the server side, it is the receive key.");
    return v;
}

const Bytes& magicRecv() {
    static const Bytes v =
        ascii("On the client side, this is the receive key; on the server side, it is the send key.");
    return v;
}

const Bytes& pad1() {
    static const Bytes v(40, 0x00);
    return v;
}

const Bytes& pad2() {
    static const Bytes v(40, 0xF2);
    return v;
}

const Bytes& sstpLabel() {
    static const Bytes v = ascii("SSTP inner method derived CMK");
    return v;
}

Bytes utf16le(std::string_view s) {
    Bytes out;
    out.reserve(s.size() * 2);
    const ByteView bytes = text(s);
    for (std::size_t i = 0; i < bytes.size();) {
        // A byte that does not start a valid sequence stands for U+FFFD.
        char32_t cp = U'\uFFFD';
        if (auto decoded = decodeUTF8(bytes, i))
            cp = *decoded;
        else
            ++i;
        if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            putUnit(out, 0xD800 + (v >> 10));
            putUnit(out, 0xDC00 + (v & 0x3FF));
        } else {
            putUnit(out, cp);
        }
    }
    return out;
}

Bytes ntPasswordHash(std::string_view password) {
    Bytes unicode = utf16le(password);
    Bytes hash = Crypto::md4(unicode);
    scrub(unicode);
    return hash;
}

Bytes ntPasswordHashHash(ByteView hash) { return Crypto::md4(hash); }

Bytes challengeHash(ByteView peer, ByteView auth, std::string_view username) {
    return first(Crypto::sha1(cat({peer, auth, text(username)})), 8);
}

Bytes desKeyFrom7(ByteView b) {
    if (b.size() != 7)
        std::abort();
    auto u8 = [](unsigned v) { return static_cast<std::uint8_t>(v & 0xFF); };
    return {
        u8(b[0] & 0xFEu),
        u8(unsigned(b[0]) << 7 | unsigned(b[1]) >> 1),
        u8(unsigned(b[1]) << 6 | unsigned(b[2]) >> 2),
        u8(unsigned(b[2]) << 5 | unsigned(b[3]) >> 3),
        u8(unsigned(b[3]) << 4 | unsigned(b[4]) >> 4),
        u8(unsigned(b[4]) << 3 | unsigned(b[5]) >> 5),
        u8(unsigned(b[5]) << 2 | unsigned(b[6]) >> 6),
        u8(unsigned(b[6]) << 1),
    };
}

Bytes generateNTResponse(ByteView authChal, ByteView peerChal, std::string_view username,
                         std::string_view password) {
    const Bytes c = challengeHash(peerChal, authChal, username);
    Bytes z = ntPasswordHash(password);
    z.resize(21, 0x00);
    const ByteView zv(z);
    Bytes out;
    out.reserve(24);
    for (std::size_t k = 0; k < 3; ++k) {
        Bytes key = desKeyFrom7(zv.subspan(7 * k, 7));
        append(out, Crypto::desEncryptBlock(key, c));
        scrub(key);
    }
    scrub(z);
    return out;
}

std::string authenticatorResponse(ByteView authChal, ByteView peerChal, std::string_view username,
                                  std::string_view password, ByteView ntResp) {
    static constexpr std::string_view magic1 = "Magic server to client signing constant";
    static constexpr std::string_view magic2 = "Pad to make it do more than one iteration";
    Bytes hash = ntPasswordHash(password);
    Bytes p = ntPasswordHashHash(hash);
    Bytes signed1 = cat({p, ntResp, text(magic1)});
    const Bytes d1 = Crypto::sha1(signed1);
    scrub(hash);
    scrub(p);
    scrub(signed1);
    const Bytes c = challengeHash(peerChal, authChal, username);
    const Bytes d2 = Crypto::sha1(cat({d1, c, text(magic2)}));
    return "S=" + hexString(d2, true);
}

Bytes masterKey(ByteView phh, ByteView ntResp) {
    Bytes input = cat({phh, ntResp, magicMaster()});
    Bytes digest = Crypto::sha1(input);
    Bytes key(digest.begin(), digest.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(16, digest.size())));
    scrub(input);
    scrub(digest);
    return key;
}

Bytes asymStartKey(ByteView mk, std::size_t keylen, bool isSend, bool isServer) {
    // The client's send key is the server's receive key and vice versa.
    const Bytes& magic = (isSend != isServer) ? magicSend() : magicRecv();
    Bytes input = cat({mk, pad1(), magic, pad2()});
    Bytes digest = Crypto::sha1(input);
    Bytes key(digest.begin(), digest.begin() + static_cast<std::ptrdiff_t>(std::min(keylen, digest.size())));
    scrub(input);
    scrub(digest);
    return key;
}

Bytes clientHLAK(std::string_view password, ByteView ntResp) {
    Bytes hash = ntPasswordHash(password);
    Bytes p = ntPasswordHashHash(hash);
    Bytes mk = masterKey(p, ntResp);
    Bytes send = asymStartKey(mk, 16, true, false);
    Bytes recv = asymStartKey(mk, 16, false, false);
    Bytes hlak = cat({send, recv});
    for (Bytes* b : {&hash, &p, &mk, &send, &recv})
        scrub(*b);
    return hlak;
}

namespace {

template <Bytes (*hmac)(ByteView, ByteView), std::size_t blockSize>
Bytes prf(ByteView key, ByteView seed, std::size_t n) {
    constexpr std::size_t maxBlocks = 255; // the block counter is one byte
    n = std::min(n, maxBlocks * blockSize);
    const std::uint8_t len[2] = {static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>((n >> 8) & 0xFF)};
    Bytes out;
    out.reserve(n + blockSize);
    Bytes t;
    for (std::uint8_t i = 1; out.size() < n; ++i) {
        const std::uint8_t counter[1] = {i};
        t = hmac(key, cat({t, seed, len, counter}));
        append(out, t);
    }
    out.resize(n);
    return out;
}

} // namespace

Bytes prfPlus(ByteView key, ByteView seed, std::size_t n) { return prf<Crypto::hmacSHA256, 32>(key, seed, n); }

Bytes prfPlusSHA1(ByteView key, ByteView seed, std::size_t n) { return prf<Crypto::hmacSHA1, 20>(key, seed, n); }

Bytes deriveCMK(ByteView hlak) { return prfPlus(hlak, sstpLabel(), 32); }

Bytes deriveCMKSHA1(ByteView hlak) { return prfPlusSHA1(hlak, sstpLabel(), 20); }

} // namespace tavro::MSCHAP
