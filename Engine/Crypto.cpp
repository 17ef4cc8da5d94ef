#include "Engine/Crypto.h"

#include <nettle/des.h>
#include <nettle/md4.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace tavro::Crypto {

namespace {

[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "SSTP Tavro: fatal: %s failed (%s)\n", what,
                 ERR_error_string(ERR_get_error(), nullptr));
    std::abort();
}

Bytes evpDigest(const EVP_MD* md, ByteView data) {
    Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != out.size())
        fatal("digest");
    return out;
}

} // namespace

Bytes md4(ByteView data) {
    md4_ctx ctx;
    md4_init(&ctx);
    md4_update(&ctx, data.size(), data.data());
    Bytes out(MD4_DIGEST_SIZE);
    md4_digest(&ctx, out.size(), out.data());
    return out;
}

Bytes sha1(ByteView data) { return evpDigest(EVP_sha1(), data); }

Bytes sha256(ByteView data) { return evpDigest(EVP_sha256(), data); }

namespace {

Bytes hmac(const EVP_MD* md, ByteView key, ByteView data) {
    if (key.size() > INT_MAX)
        fatal("HMAC key size");
    Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int len = 0;
    // HMAC() refuses a null key pointer, which an empty vector may give.
    static const std::uint8_t noKey = 0;
    const std::uint8_t* keyPtr = key.empty() ? &noKey : key.data();
    if (!HMAC(md, keyPtr, static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) ||
        len != out.size())
        fatal("HMAC");
    return out;
}

} // namespace

Bytes hmacSHA256(ByteView key, ByteView data) { return hmac(EVP_sha256(), key, data); }

Bytes hmacSHA1(ByteView key, ByteView data) { return hmac(EVP_sha1(), key, data); }

Bytes desEncryptBlock(ByteView key8, ByteView block8) {
    if (key8.size() != DES_KEY_SIZE || block8.size() != DES_BLOCK_SIZE)
        std::abort();
    des_ctx ctx;
    // The result flags weak keys only; MS-CHAPv2 must use whatever key the
    // password hash gives, weak or not, and the schedule is set either way.
    (void)des_set_key(&ctx, key8.data());
    Bytes out(DES_BLOCK_SIZE);
    des_encrypt(&ctx, out.size(), out.data(), block8.data());
    return out;
}

Bytes randomBytes(std::size_t n) {
    Bytes out(n);
    if (n > INT_MAX || (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1))
        fatal("system random source");
    return out;
}

} // namespace tavro::Crypto
