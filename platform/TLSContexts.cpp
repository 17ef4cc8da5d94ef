#include "platform/TLSContexts.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <string_view>
#include <utility>

namespace tavro {

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

// keyOf names the trust of `policy`: the mode, and for pinned certificates
// each one's length and bytes, so two sets differ whenever a byte does.
std::string keyOf(const TLSPolicy& policy) {
    if (policy.caCerts.empty())
        return policy.insecureTLS ? "insecure" : "system";
    std::string key = "pinned";
    for (const Bytes& der : policy.caCerts) {
        key += ':' + std::to_string(der.size()) + ':';
        key.append(der.begin(), der.end());
    }
    return key;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// keepTrafficSecret is the contexts' key-log callback. OpenSSL reports each
// secret as a line "LABEL <client random> <secret>", in hex; only the first
// application traffic secrets are kept, and only for a connection that
// asked for them. Nothing is written anywhere else.
void keepTrafficSecret(const SSL* ssl, const char* line) {
    const int slot = trafficSecretSlot();
    auto* secrets = slot >= 0 ? static_cast<TrafficSecrets*>(SSL_get_ex_data(ssl, slot)) : nullptr;
    if (!secrets)
        return;
    Bytes* out = nullptr;
    for (auto [label, to] : {std::pair{std::string_view("CLIENT_TRAFFIC_SECRET_0 "), &secrets->client},
                             std::pair{std::string_view("SERVER_TRAFFIC_SECRET_0 "), &secrets->server}})
        if (std::strncmp(line, label.data(), label.size()) == 0)
            out = to;
    if (!out)
        return;
    const char* hex = std::strrchr(line, ' ') + 1;
    const std::size_t length = std::strlen(hex);
    out->assign(length / 2, 0);
    for (std::size_t i = 0; i < out->size(); ++i) {
        const int high = hexDigit(hex[2 * i]), low = hexDigit(hex[2 * i + 1]);
        if (high < 0 || low < 0 || length % 2 != 0) {
            OPENSSL_cleanse(out->data(), out->size());
            out->clear();
            return;
        }
        (*out)[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
}

Result<std::shared_ptr<asio::ssl::context>> build(const TLSPolicy& policy) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* ctx = context->native_handle();
    SSL_CTX_set_keylog_callback(ctx, keepTrafficSecret);
    if (!policy.caCerts.empty()) {
        X509_STORE* store = X509_STORE_new();
        if (!store)
            return Failure{"cannot make a certificate store"};
        for (const Bytes& der : policy.caCerts) {
            const unsigned char* p = der.data();
            std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
            if (cert)
                X509_STORE_add_cert(store, cert.get());
        }
        SSL_CTX_set_cert_store(ctx, store);
    } else if (!policy.insecureTLS) {
        if (SSL_CTX_set_default_verify_paths(ctx) != 1)
            return Failure{"the system's trusted certificates cannot be read"};
    }
    return context;
}

} // namespace

int trafficSecretSlot() {
    static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return slot;
}

Result<std::shared_ptr<asio::ssl::context>> TLSContexts::contextFor(const TLSPolicy& policy) {
    const std::string key = keyOf(policy);
    const std::lock_guard lock(mutex_);
    for (auto it = recent_.begin(); it != recent_.end(); ++it) {
        if (it->first == key) {
            recent_.splice(recent_.begin(), recent_, it);
            return recent_.front().second;
        }
    }
    // Built under the lock: a burst of first connections reads the bundle
    // once, not once each.
    auto built = build(policy);
    if (!built)
        return built;
    recent_.emplace_front(key, *built);
    while (recent_.size() > capacity_)
        recent_.pop_back();
    return built;
}

std::size_t TLSContexts::size() const {
    const std::lock_guard lock(mutex_);
    return recent_.size();
}

} // namespace tavro
