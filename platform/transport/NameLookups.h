#pragma once

// NameLookups resolves server names for every tunnel of the service without
// letting one user's lookups delay another's. getaddrinfo cannot be
// cancelled, so each lookup runs on a thread of its own; a lookup still
// counts against its owner until that thread returns, even after its
// caller gave up on it.
//
//   - An address literal ("192.0.2.7", "2001:db8::1") is answered without a
//     lookup.
//   - Each owner (uid) has at most `perOwner` lookups under way, and the
//     service at most `total`; beyond them a lookup fails at once.
//   - A lookup without an answer after `timeout` fails; its late answer is
//     dropped.
//
// Thread safety: lookUp may be called from any thread; the handler and the
// handle's cancel belong to the executor given to lookUp.

#include "Shared/Result.h"
#include "Tunnel/SSTPError.h"

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavro {

struct NameLookupLimits {
    std::size_t perOwner = 4;
    std::size_t total = 64;
    std::chrono::milliseconds timeout{10000};
};

// LookupAnswer is what one lookup found: addresses, or the error.
struct LookupAnswer {
    std::vector<asio::ip::address> addresses;
    std::optional<TunnelError> error;
};

// systemResolve asks the system's resolver (getaddrinfo) for the TCP
// addresses of `host`. Blocks; runs on a lookup thread.
LookupAnswer systemResolve(const std::string& host);

// NameLookup is a lookup under way; cancel it (on its executor) and its
// handler never runs.
class NameLookup {
public:
    virtual ~NameLookup() = default;
    virtual void cancel() = 0;
};

class NameLookups {
public:
    using Endpoints = std::vector<asio::ip::tcp::endpoint>;
    // Called once on the lookup's executor: the endpoints, or the error.
    using Handler = std::function<void(Endpoints, std::optional<TunnelError>)>;
    using Resolve = std::function<LookupAnswer(const std::string& host)>;

    explicit NameLookups(NameLookupLimits limits = {}, Resolve resolve = systemResolve);
    ~NameLookups();
    NameLookups(const NameLookups&) = delete;
    NameLookups& operator=(const NameLookups&) = delete;

    // lookUp finds the endpoints of host:port for `owner`. The handler
    // never runs inside this call.
    std::shared_ptr<NameLookup> lookUp(std::uint32_t owner, const std::string& host, std::uint16_t port,
                                       asio::any_io_executor executor, Handler handler);

    // underWay counts the lookup threads of `owner` that have not returned.
    std::size_t underWay(std::uint32_t owner) const;

private:
    struct Shared;
    struct Pending;
    NameLookupLimits limits_;
    std::shared_ptr<Shared> shared_;
};

} // namespace tavro
