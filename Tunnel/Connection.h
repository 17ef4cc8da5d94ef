#pragma once

// The provider's transport, one connection per attempt: TCP plus TLS to the
// server, with the server-certificate policy decided inside the TLS
// handshake. Implemented over Asio and OpenSSL in platform/.

#include "Engine/Bytes.h"
#include "Tunnel/HTTPProxy.h"
#include "Tunnel/SSTPError.h"
#include "Tunnel/TunnelPlatform.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavro {

class Connection {
public:
    enum class State { setup, preparing, waiting, ready, failed, cancelled };

    // Called on the provider's queue for every change of state; waiting and
    // failed carry the error.
    using StateHandler = std::function<void(State, std::optional<TunnelError>)>;
    // Called on the provider's queue with the bytes of one read (possibly
    // none), whether the peer ended the stream, and the error if the read
    // failed. The bytes are the connection's read buffer, lent for the call:
    // valid until the handler returns or asks for the next read.
    using ReceiveHandler = std::function<void(ByteView, bool endOfStream, std::optional<TunnelError>)>;

    virtual ~Connection() = default;

    // start begins connecting; state changes go to `handler`.
    virtual void start(StateHandler handler) = 0;

    // receive asks for one read of 1 to `maxBytes` bytes.
    virtual void receive(std::size_t maxBytes, ReceiveHandler handler) = 0;

    // send queues a copy of `bytes`, sent in call order; the outcome is not
    // reported. The caller may reuse its buffer once send returns. Sends
    // made in one task of the queue may go out together.
    virtual void send(ByteView bytes) = 0;

    // congested says whether so much is queued that the caller should wait
    // for whenDrained before sending more; a connection that never says so
    // takes everything at once.
    virtual bool congested() const { return false; }

    // whenDrained runs `handler` once, on the provider's queue, when the
    // connection is no longer congested; it replaces an earlier handler, and
    // a cancelled connection runs none.
    virtual void whenDrained(std::function<void()> handler) { (void)handler; }

    // cancel closes the connection; no handler runs after it returns.
    // Callable from inside the connection's own handlers.
    virtual void cancel() = 0;

    // peerAddress is the address the connection reached, as text ("192.0.2.7"
    // or an IPv6 address); nothing before the TCP connection is up.
    virtual std::optional<std::string> peerAddress() const = 0;
};

// TLSPolicy is the server-certificate policy of one connection.
struct TLSPolicy {
    std::vector<Bytes> caCerts; // pinned CA certificates (DER); not empty means pinned mode
    bool insecureTLS = false;   // with no pinned CA: accept any certificate

    // Runs on the provider's queue during the handshake with the DER of the
    // server's leaf certificate and, when the certificate was refused, the
    // evaluator's reason.
    std::function<void(const Bytes& leafDER, std::optional<std::string> rejection)> verified;
    // Runs on the provider's queue with the endpoints the link is about to
    // reach, before any packet goes to them; an answer fails the connection
    // with it. Connections through a proxy name the proxy here.
    std::function<std::optional<std::string>(const std::vector<LinkEndpoint>&)> beforeConnect;
    // Reached instead when the server's name cannot be looked up: what an
    // earlier attempt of the run reached. A block of traffic outside the
    // tunnel keeps a reconnect's lookup from leaving.
    std::vector<LinkEndpoint> fallbackEndpoints;
};

class ConnectionFactory {
public:
    virtual ~ConnectionFactory() = default;

    // make creates an unstarted connection to host:port under `policy`;
    // with a proxy, TCP goes to the proxy and TLS to host:port through its
    // CONNECT tunnel (the certificate and the name checked are the
    // server's), and peerAddress is the proxy's address.
    virtual std::shared_ptr<Connection> make(const std::string& host, std::uint16_t port, TLSPolicy policy,
                                             std::optional<HTTPProxy> proxy) = 0;
};

} // namespace tavro
