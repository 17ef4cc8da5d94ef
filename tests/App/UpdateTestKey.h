#pragma once

// A maker's Ed25519 key pair made afresh for one test: no private key is
// kept anywhere, and no build trusts the public half.

#include "App/UpdateSignature.h"

#include <QByteArray>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace tavro::test {

struct MakerKey {
    QByteArray privatePem;
    QByteArray publicKey; // raw, base64

    static MakerKey generate() {
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                                 EVP_PKEY_free);
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio.get(), &data);
        MakerKey out;
        out.privatePem = QByteArray(data, static_cast<qsizetype>(size));
        out.publicKey = app::ed25519PublicKey(out.privatePem);
        return out;
    }

    // sign answers the Ed25519 signature of `message`.
    QByteArray sign(const QByteArray& message) const {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(privatePem.constData(),
                                                                      static_cast<int>(privatePem.size())),
                                                      BIO_free);
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
            PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        QByteArray signature(64, '\0');
        std::size_t length = 64;
        if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
            EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                           reinterpret_cast<const unsigned char*>(message.constData()),
                           static_cast<std::size_t>(message.size())) != 1)
            return {};
        return signature.left(static_cast<qsizetype>(length));
    }
};

} // namespace tavro::test
