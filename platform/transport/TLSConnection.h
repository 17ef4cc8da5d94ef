#pragma once

// The provider's connection on Linux: TCP and TLS over Asio and OpenSSL,
// with the server-certificate policy decided in OpenSSL's verification.
//
//   pinned   (policy.caCerts not empty): only the pinned certificates are
//            trust anchors, the system's roots do not count; the host name
//            is still checked.
//   insecure (no CA, insecureTLS): no verification at all.
//   system   (no CA, no insecureTLS): the system's roots from OpenSSL's
//            default paths, which honour SSL_CERT_FILE and SSL_CERT_DIR;
//            the host name is checked.
//
// The leaf certificate's DER is captured in every mode and handed to
// policy.verified before the connection reports ready or failed.
//
// Through a proxy: the proxy's name is looked up as the server's would be
// (the server's never is: the proxy reaches it), the CONNECT request goes
// out, and the reply (at most ProxyReplyReader::maxHeaderBytes, within
// the factory's proxy reply time, 10 s unless set) decides; after a 2xx, TLS runs as without a proxy. A
// failure on the way is a TunnelError of the proxy::errorDomain.
//
// An empty host fails the connection at once, without a lookup; a
// verifying connection never checks an empty name. Trust comes from
// contexts shared by every connection of the factory's TLSContexts, and
// server names are looked up through its NameLookups under the owner's
// share (see those headers).

#include "Tunnel/Connection.h"
#include "platform/transport/NameLookups.h"
#include "platform/transport/TLSContexts.h"

#include <asio/any_io_executor.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>

namespace tavro {

// TLSConnectionFactory makes connections whose handlers all run on
// `executor`: give it the provider's strand. `owner` is the uid whose
// lookup share the connections use; without shared contexts or lookups
// the factory keeps its own.
class TLSConnectionFactory : public ConnectionFactory {
public:
    explicit TLSConnectionFactory(asio::any_io_executor executor, std::uint32_t owner = 0,
                                  std::shared_ptr<TLSContexts> contexts = nullptr,
                                  std::shared_ptr<NameLookups> lookups = nullptr);

    std::shared_ptr<Connection> make(const std::string& host, std::uint16_t port, TLSPolicy policy,
                                     std::optional<HTTPProxy> proxy = std::nullopt) override;

    // How long a proxy has for its whole answer to the CONNECT request.
    static constexpr std::chrono::milliseconds defaultProxyReplyTime{10000};
    void setProxyReplyTime(std::chrono::milliseconds limit) { proxyReplyTime_ = limit; }

    // Over TLS 1.3 a connection moves to new keys (a KeyUpdate) after this
    // many records of its own under one key: below the 2^24.5 records that
    // AES-GCM allows one key.
    static constexpr std::uint64_t defaultRecordsPerKey = std::uint64_t{1} << 24;
    // setRecordsPerKey changes that for the connections made from now on.
    void setRecordsPerKey(std::uint64_t records) { recordsPerKey_ = std::max<std::uint64_t>(records, 1); }

private:
    asio::any_io_executor executor_;
    std::uint32_t owner_;
    std::shared_ptr<TLSContexts> contexts_;
    std::shared_ptr<NameLookups> lookups_;
    std::uint64_t recordsPerKey_ = defaultRecordsPerKey;
    std::chrono::milliseconds proxyReplyTime_ = defaultProxyReplyTime;
};

} // namespace tavro
