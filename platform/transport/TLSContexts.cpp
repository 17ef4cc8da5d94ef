#include "platform/transport/TLSContexts.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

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

Result<std::shared_ptr<asio::ssl::context>> build(const TLSPolicy& policy) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* ctx = context->native_handle();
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
