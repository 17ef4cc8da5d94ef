#include "platform/RecordSealer.h"

#include "Shared/Wipe.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace tavro {

namespace {

struct SuiteInfo {
    std::uint16_t id;
    const char* cipher;
    const char* digest;
    std::size_t keySize;
    std::size_t secretSize; // the digest's length
};

constexpr SuiteInfo suites[] = {
    {0x1301, "AES-128-GCM", "SHA256", 16, 32},
    {0x1302, "AES-256-GCM", "SHA384", 32, 48},
    {0x1303, "ChaCha20-Poly1305", "SHA256", 32, 32},
};

constexpr std::size_t tagSize = 16;
constexpr std::size_t ivSize = 12;

// The TLS 1.3 record header of a protected record: always application
// data with the legacy version 0x0303, whatever the content inside.
void putHeader(std::uint8_t* at, std::size_t length) {
    at[0] = RecordSealer::applicationData;
    at[1] = 0x03;
    at[2] = 0x03;
    at[3] = static_cast<std::uint8_t>(length >> 8);
    at[4] = static_cast<std::uint8_t>(length);
}

// expandLabel is HKDF-Expand-Label(secret, label, "", out.size()).
bool expandLabel(const SuiteInfo& suite, ByteView secret, std::string_view label, std::span<std::uint8_t> out) {
    static EVP_KDF* const hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!hkdf)
        return false;
    const std::string full = "tls13 " + std::string(label);
    Bytes info{static_cast<std::uint8_t>(out.size() >> 8), static_cast<std::uint8_t>(out.size()),
               static_cast<std::uint8_t>(full.size())};
    info.insert(info.end(), full.begin(), full.end());
    info.push_back(0); // no context
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(suite.digest), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(secret.data()),
                                          secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_end(),
    };
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(hkdf);
    const bool done = ctx && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
    return done;
}

} // namespace

struct RecordSealer::Cipher {
    explicit Cipher(const SuiteInfo& s) : suite(s) {}
    ~Cipher() {
        EVP_CIPHER_CTX_free(sealing);
        EVP_CIPHER_CTX_free(opening);
    }
    Cipher(const Cipher&) = delete;
    Cipher& operator=(const Cipher&) = delete;

    const SuiteInfo& suite;
    EVP_CIPHER_CTX* sealing = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* opening = EVP_CIPHER_CTX_new();
};

std::unique_ptr<RecordSealer> RecordSealer::make(std::uint16_t suite, ByteView secret) {
    for (const SuiteInfo& s : suites) {
        if (s.id != suite)
            continue;
        if (secret.size() != s.secretSize)
            return nullptr;
        auto cipher = std::make_unique<Cipher>(s);
        if (!cipher->sealing || !cipher->opening)
            return nullptr;
        std::unique_ptr<RecordSealer> sealer(new RecordSealer(std::move(cipher)));
        sealer->secret_.assign(secret.begin(), secret.end());
        if (!sealer->deriveKeys())
            return nullptr;
        return sealer;
    }
    return nullptr;
}

RecordSealer::RecordSealer(std::unique_ptr<Cipher> cipher) : cipher_(std::move(cipher)) {}

RecordSealer::~RecordSealer() {
    wipe(secret_);
    OPENSSL_cleanse(iv_, sizeof iv_);
}

bool RecordSealer::deriveKeys() {
    const SuiteInfo& suite = cipher_->suite;
    // One fetch per suite for the process; the contexts keep their own
    // reference.
    static EVP_CIPHER* const ciphers[] = {
        EVP_CIPHER_fetch(nullptr, suites[0].cipher, nullptr),
        EVP_CIPHER_fetch(nullptr, suites[1].cipher, nullptr),
        EVP_CIPHER_fetch(nullptr, suites[2].cipher, nullptr),
    };
    const EVP_CIPHER* evp = ciphers[&suite - suites];
    std::uint8_t key[32];
    const std::span<std::uint8_t> keySpan(key, suite.keySize);
    const bool keyed = evp && expandLabel(suite, secret_, "key", keySpan) && expandLabel(suite, secret_, "iv", iv_) &&
                       EVP_EncryptInit_ex(cipher_->sealing, evp, nullptr, key, nullptr) == 1 &&
                       EVP_DecryptInit_ex(cipher_->opening, evp, nullptr, key, nullptr) == 1;
    OPENSSL_cleanse(key, sizeof key);
    sequence_ = 0;
    return keyed;
}

bool RecordSealer::update() {
    const SuiteInfo& suite = cipher_->suite;
    Bytes next(suite.secretSize);
    if (!expandLabel(suite, secret_, "traffic upd", next)) {
        wipe(next);
        return false;
    }
    wipe(secret_);
    secret_ = std::move(next);
    return deriveKeys();
}

void RecordSealer::nonce(std::uint8_t (&out)[12]) const {
    std::memcpy(out, iv_, ivSize);
    for (std::size_t i = 0; i < 8; ++i)
        out[ivSize - 1 - i] ^= static_cast<std::uint8_t>(sequence_ >> (8 * i));
}

bool RecordSealer::seal(std::uint8_t type, ByteView plaintext, GrowBuffer& out) {
    EVP_CIPHER_CTX* ctx = cipher_->sealing;
    const std::size_t before = out.size();
    const std::uint64_t firstSequence = sequence_;
    std::size_t at = 0;
    do {
        const std::size_t n = std::min(plaintext.size() - at, maxPlaintext);
        std::uint8_t* record = out.extend(overhead + n);
        putHeader(record, n + 1 + tagSize);
        std::uint8_t iv[ivSize];
        nonce(iv);
        std::uint8_t* body = record + headerSize;
        int len = 0;
        const bool sealed =
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &len, record, headerSize) == 1 &&
            (n == 0 || EVP_EncryptUpdate(ctx, body, &len, plaintext.data() + at, static_cast<int>(n)) == 1) &&
            EVP_EncryptUpdate(ctx, body + n, &len, &type, 1) == 1 && EVP_EncryptFinal_ex(ctx, body + n + 1, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, tagSize, body + n + 1) == 1;
        if (!sealed) {
            out.shrink(before);
            sequence_ = firstSequence;
            return false;
        }
        ++sequence_;
        at += n;
    } while (at < plaintext.size());
    return true;
}

std::size_t RecordSealer::openedRoom(ByteView record) {
    return record.size() >= headerSize + 1 + tagSize ? record.size() - headerSize - tagSize : 0;
}

std::optional<RecordSealer::Opened> RecordSealer::openInto(ByteView record, std::uint8_t* out) {
    if (record.size() < headerSize + 1 + tagSize || record.size() > headerSize + maxPlaintext + 256 + tagSize ||
        record[0] != applicationData)
        return std::nullopt;
    const std::size_t length = static_cast<std::size_t>(record[3]) << 8 | record[4];
    if (length != record.size() - headerSize)
        return std::nullopt;
    EVP_CIPHER_CTX* ctx = cipher_->opening;
    const std::size_t inner = length - tagSize;
    std::uint8_t iv[ivSize];
    nonce(iv);
    std::uint8_t tag[tagSize];
    std::memcpy(tag, record.data() + headerSize + inner, tagSize);
    int len = 0;
    const bool opened = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1 &&
                        EVP_DecryptUpdate(ctx, nullptr, &len, record.data(), headerSize) == 1 &&
                        EVP_DecryptUpdate(ctx, out, &len, record.data() + headerSize, static_cast<int>(inner)) == 1 &&
                        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, tagSize, tag) == 1 &&
                        EVP_DecryptFinal_ex(ctx, out + inner, &len) == 1;
    // The content type is the last byte that is not padding.
    std::size_t end = inner;
    while (opened && end > 0 && out[end - 1] == 0)
        --end;
    if (!opened || end == 0) {
        OPENSSL_cleanse(out, inner);
        return std::nullopt;
    }
    ++sequence_;
    return Opened{out[end - 1], end - 1};
}

std::optional<std::uint8_t> RecordSealer::open(ByteView record, Bytes& out) {
    const std::size_t before = out.size();
    out.resize(before + openedRoom(record));
    const std::optional<Opened> opened = openInto(record, out.data() + before);
    out.resize(opened ? before + opened->length : before);
    if (!opened)
        return std::nullopt;
    return opened->type;
}

} // namespace tavro
