#pragma once

// TLSContexts shares one OpenSSL client context per trust policy among all
// connections of the service, so a connection attempt neither builds a
// context nor reads the system's CA bundle again:
//
//   system   the system's roots, read once (again only after a read failed)
//   pinned   one context per set of pinned certificates (their DER bytes)
//   insecure no trust anchors; the connection does not verify
//
// Only trust lives in the context; the server name, its check and the
// verification callback belong to each connection's SSL object. Each
// context hands a TLS 1.3 connection its application traffic secrets (see
// trafficSecretSlot), so the connection can seal and open its own records. At most
// `capacity` contexts are kept, the least recently used dropped first;
// connections keep theirs alive. Thread-safe.

#include "Engine/Bytes.h"
#include "Shared/Result.h"
#include "Tunnel/Connection.h"

#include <asio/ssl/context.hpp>

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace tavro {

// TrafficSecrets are a TLS 1.3 connection's first application traffic
// secrets, one for each direction.
struct TrafficSecrets {
    Bytes client;
    Bytes server;
};

// trafficSecretSlot is the SSL ex_data index where a connection may put a
// TrafficSecrets*: the contexts fill it when the handshake derives the
// secrets. -1 when OpenSSL has no index to give.
int trafficSecretSlot();

class TLSContexts {
public:
    explicit TLSContexts(std::size_t capacity = 32) : capacity_(capacity) {}

    // contextFor is the context for `policy`'s trust; a failure names what
    // could not be read.
    Result<std::shared_ptr<asio::ssl::context>> contextFor(const TLSPolicy& policy);

    // size is the number of contexts kept.
    std::size_t size() const;

private:
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::list<std::pair<std::string, std::shared_ptr<asio::ssl::context>>> recent_; // most recent first
};

} // namespace tavro
