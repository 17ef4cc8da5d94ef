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
// verification callback belong to each connection's SSL object. At most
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
