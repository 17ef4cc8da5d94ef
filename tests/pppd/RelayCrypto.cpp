#include "RelayCrypto.h"

#include <nettle/md4.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace tavro::pppd {

namespace {

const EVP_MD* md(Hash h) { return h == Hash::sha1 ? EVP_sha1() : EVP_sha256(); }

Bytes concat(std::initializer_list<View> parts) {
    Bytes out;
    for (const View p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

View text(const char* s) { return View(reinterpret_cast<const std::uint8_t*>(s), std::char_traits<char>::length(s)); }

// utf16le is the password as MS-CHAP hashes it: UTF-16, little-endian
// (RFC 2759 NtPasswordHash takes "Unicode"). Empty on a malformed UTF-8
// sequence.
std::optional<Bytes> utf16le(const std::string& s) {
    Bytes out;
    auto unit = [&](std::uint32_t u) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<std::uint8_t>(s[i]);
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (b < 0x80) {
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            extra = 1;
            cp = b & 0x1Fu;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2;
            cp = b & 0x0Fu;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3;
            cp = b & 0x07u;
        } else {
            return std::nullopt;
        }
        if (i + extra >= s.size() && extra > 0)
            return std::nullopt;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto c = static_cast<std::uint8_t>(s[i + k]);
            if ((c & 0xC0) != 0x80)
                return std::nullopt;
            cp = cp << 6 | (c & 0x3Fu);
        }
        i += extra + 1;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

Bytes md4(View data) {
    md4_ctx ctx;
    md4_init(&ctx);
    md4_update(&ctx, data.size(), data.data());
    Bytes out(MD4_DIGEST_SIZE);
    md4_digest(&ctx, out.size(), out.data());
    return out;
}

// asymmetricStartKey is RFC 3079 GetAsymmetricStartKey for a 16-byte key.
Bytes asymmetricStartKey(View masterKey, const char* magic) {
    const Bytes pad1(40, 0x00), pad2(40, 0xF2);
    Bytes key = digest(Hash::sha1, concat({masterKey, pad1, text(magic), pad2}));
    key.resize(16);
    return key;
}

constexpr const char* magic1 = "This is the MPPE Master Key";
constexpr const char* magic2 = "On the client side, this is the send key; on the server side, it is the receive key.";
constexpr const char* magic3 = "On the client side, this is the receive key; on the server side, it is the send key.";

} // namespace

std::size_t hashSize(Hash h) { return h == Hash::sha1 ? 20 : 32; }

const char* hashName(Hash h) { return h == Hash::sha1 ? "SHA-1" : "SHA-256"; }

Bytes digest(Hash h, View data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &size, md(h), nullptr) != 1)
        throw std::runtime_error("digest failed");
    out.resize(size);
    return out;
}

Bytes hmac(Hash h, View key, View data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (!HMAC(md(h), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &size))
        throw std::runtime_error("HMAC failed");
    out.resize(size);
    return out;
}

Bytes randomBytes(std::size_t n) {
    Bytes out(n);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1)
        throw std::runtime_error("no random bytes");
    return out;
}

Bytes serverHLAK(const std::string& password, View ntResponse) {
    const std::optional<Bytes> unicode = utf16le(password);
    if (!unicode)
        return {};
    const Bytes passwordHash = md4(*unicode);
    const Bytes passwordHashHash = md4(passwordHash);
    Bytes masterKey = digest(Hash::sha1, concat({passwordHashHash, ntResponse, text(magic1)}));
    masterKey.resize(16);
    // The server receives with the client's send key (Magic2) and sends
    // with its receive key (Magic3); its HLAK puts the receive key first,
    // which gives the same bytes as the client's send | receive.
    const Bytes receive = asymmetricStartKey(masterKey, magic2);
    const Bytes send = asymmetricStartKey(masterKey, magic3);
    return concat({receive, send});
}

Bytes compoundMacKey(Hash h, View hlak) {
    const std::size_t length = hashSize(h);
    const std::uint8_t tail[] = {static_cast<std::uint8_t>(length & 0xFF), static_cast<std::uint8_t>(length >> 8), 0x01};
    Bytes cmk = hmac(h, hlak, concat({text("SSTP inner method derived CMK"), tail}));
    cmk.resize(length);
    return cmk;
}

BindingCheck checkBinding(View packet, std::uint8_t offered, View nonce, View certificate, View hlak) {
    BindingCheck c;
    std::string error;
    const auto message = parseControlMessage(packet, error);
    if (!message || message->attributes.size() != 1 ||
        message->attributes[0].id != static_cast<std::uint8_t>(Attribute::cryptoBinding)) {
        c.detail = "not one Crypto Binding attribute" + (error.empty() ? "" : ": " + error);
        return c;
    }
    const auto binding = parseCryptoBinding(message->attributes[0].value);
    if (!binding) {
        c.detail = "Crypto Binding of " + std::to_string(message->attributes[0].value.size()) + " bytes";
        return c;
    }
    if (binding->hashProtocol != hashSHA1 && binding->hashProtocol != hashSHA256) {
        c.detail = "hash protocol " + std::to_string(binding->hashProtocol);
        return c;
    }
    if (!(binding->hashProtocol & offered)) {
        c.detail = "hash protocol " + std::to_string(binding->hashProtocol) + " not offered (bitmask " +
                   std::to_string(offered) + ")";
        return c;
    }
    const Hash h = binding->hashProtocol == hashSHA1 ? Hash::sha1 : Hash::sha256;
    // A 20-byte value fills the front of its 32-byte field; the rest is zero.
    auto field = [&](View value) {
        Bytes f(value.begin(), value.end());
        f.resize(32, 0);
        return f;
    };
    const bool nonceOk = binding->nonce.size() == nonce.size() &&
                         CRYPTO_memcmp(binding->nonce.data(), nonce.data(), nonce.size()) == 0;
    const Bytes certHash = field(digest(h, certificate));
    const bool certOk = CRYPTO_memcmp(binding->certHash.data(), certHash.data(), 32) == 0;
    // The MAC covers the whole packet with the Compound MAC field zeroed.
    Bytes zeroed(packet.begin(), packet.end());
    const std::size_t macAt = zeroed.size() - 32;
    std::fill(zeroed.begin() + static_cast<std::ptrdiff_t>(macAt), zeroed.end(), 0);
    const Bytes mac = field(hmac(h, compoundMacKey(h, hlak), zeroed));
    const bool macOk = !hlak.empty() && CRYPTO_memcmp(binding->compoundMac.data(), mac.data(), 32) == 0;
    c.ok = nonceOk && certOk && macOk;
    c.detail = std::string("hash ") + hashName(h) + ", nonce " + (nonceOk ? "ok" : "WRONG") + ", cert-hash " +
               (certOk ? "ok" : "WRONG") + ", compound-mac " + (macOk ? "ok" : "WRONG");
    return c;
}

} // namespace tavro::pppd
