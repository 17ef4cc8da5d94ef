#include "platform/transport/TLSConnection.h"

#include "Engine/GrowBuffer.h"
#include "platform/transport/NameLookups.h"
#include "platform/transport/ProxyHandshake.h"
#include "Shared/Wipe.h"
#include "platform/transport/TLSContexts.h"

#include <asio/connect.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <utility>

namespace tavro {

namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// How long a cancelled connection may spend sending what was queued before
// it (the disconnect packets) and closing TLS politely.
constexpr auto closeGrace = 2s;

// While TCP is stalled, what the system sends into the tunnel would pile up
// here; beyond this many queued bytes a packet is dropped, as IP allows.
constexpr std::size_t maxQueuedBytes = 256 * 1024;

// waitText writes a bound as "10 s", or "250 ms" when not whole seconds.
std::string waitText(std::chrono::milliseconds wait) {
    const auto ms = wait.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

TunnelError errorFrom(const asio::error_code& ec) {
    std::string domain = "POSIX";
    if (ec.category() == asio::error::get_ssl_category() || ec.category() == asio::ssl::error::get_stream_category())
        domain = "TLS";
    else if (ec.category() == asio::error::get_netdb_category() || ec.category() == asio::error::get_addrinfo_category())
        domain = "DNS";
    return {domain, ec.value(), ec.message()};
}

Bytes derOf(X509* cert) {
    if (!cert)
        return {};
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    if (len <= 0)
        return {};
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

// OpenSSL writes its records straight into a buffer of the connection (the
// BIO's data, a GrowBuffer), which then goes to the socket in one write
// however many records it holds, instead of one write per record.
int appendSealed(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    static_cast<GrowBuffer*>(BIO_get_data(bio))->append({reinterpret_cast<const std::uint8_t*>(data), size});
    *written = size;
    return 1;
}

long sealedControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int sealedCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// sealedOutput is the method of such BIOs, made once for the process;
// nothing when OpenSSL could not make it.
const BIO_METHOD* sealedOutput() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tavro sealed records");
        if (m && (BIO_meth_set_write_ex(m, appendSealed) != 1 || BIO_meth_set_ctrl(m, sealedControl) != 1 ||
                  BIO_meth_set_create(m, sealedCreate) != 1)) {
            BIO_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

// Beyond this many queued bytes the connection says it is congested: the
// provider then leaves the system's packets in the TUN device's queue,
// where the kernel holds back their senders, instead of reading packets
// that the bound above would drop.
constexpr std::size_t congestedBytes = maxQueuedBytes / 2;

// A read that has brought this many bytes is part of a bulk transfer:
// more is likely in the socket already, worth a read that may find none.
constexpr std::size_t bulkRead = 4096;

// Plaintext handed to one SSL_write at most: its length is an int.
constexpr std::size_t maxSealChunk = 1 << 20;

// The plaintext of one full record, as OpenSSL cuts what it is given.
constexpr std::size_t maxRecordPlaintext = SSL3_RT_MAX_PLAIN_LENGTH;

struct SSLFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// How much one receive takes from the socket into OpenSSL's buffer (it
// reads ahead): a download's records come in with one receive per 64 KiB
// instead of one per record.
constexpr std::size_t recordReadBuffer = 64 * 1024;

// TLSConnection runs OpenSSL on its own socket: the engine reads the socket
// itself, ahead, 64 KiB at a time, and one read of the connection takes
// as many records as have arrived. What the engine writes, records of
// what is sent and its own (a key update, an alert, close_notify), goes
// into a buffer of the connection that goes to the socket in one write
// per turn of the queue, however many records it holds.
class TLSConnection final : public Connection, public std::enable_shared_from_this<TLSConnection> {
    // (Defined first: the handlers below deduce their types from it.)
    // guard wraps a completion handler: the connection stays alive until it
    // runs, and nothing happens once the connection was cancelled.
    template <class Fn>
    auto guard(Fn fn) {
        return [self = shared_from_this(), fn = std::move(fn)](auto&&... args) mutable {
            if (!self->cancelled_)
                fn(*self, std::forward<decltype(args)>(args)...);
        };
    }

    template <class Fn>
    void post(Fn fn) {
        asio::post(socket_.get_executor(), guard([fn = std::move(fn)](TLSConnection& c) { fn(c); }));
    }


public:
    // `context` carries the policy's trust, or why it could not be had;
    // lookups of `owner` count against that uid's share.
    TLSConnection(asio::any_io_executor executor, std::string host, std::uint16_t port, TLSPolicy policy,
                  std::optional<HTTPProxy> proxy, Result<std::shared_ptr<asio::ssl::context>> context,
                  std::shared_ptr<NameLookups> lookups, std::uint32_t owner, std::uint64_t recordsPerKey,
                  std::chrono::milliseconds proxyReplyTime)
        : host_(std::move(host)), port_(port), policy_(std::move(policy)), proxy_(std::move(proxy)),
          ctx_(context ? *context : nullptr), contextProblem_(context.error()), lookups_(std::move(lookups)),
          owner_(owner), recordsPerKey_(recordsPerKey), proxyReplyTime_(proxyReplyTime), socket_(executor), closeTimer_(executor),
          proxyTimer_(executor) {}

    ~TLSConnection() override { wipe(proxyRequest_); }

    void start(StateHandler handler) override {
        state_ = std::move(handler);
        if (host_.empty()) {
            // Never a lookup: the resolver takes an empty name for this host.
            post([](TLSConnection& c) { c.fail({"DNS", EAI_NONAME, "no server name is given"}); });
            return;
        }
        std::string error;
        if (!configure(error)) {
            post([error](TLSConnection& c) { c.fail({"TLS", 0, error}); });
            return;
        }
        report(State::preparing, std::nullopt);
        // Through a proxy only the proxy's name is looked up: the server's
        // may not even resolve from here.
        const std::string& lookupHost = proxy_ ? proxy_->host : host_;
        const std::uint16_t lookupPort = proxy_ ? proxy_->port : port_;
        lookup_ = lookups_->lookUp(owner_, lookupHost, lookupPort, socket_.get_executor(),
                                   guard([](TLSConnection& c, NameLookups::Endpoints endpoints,
                                            std::optional<TunnelError> problem) {
                                       c.lookup_.reset();
                                       if (problem && !c.fallBack(endpoints))
                                           return c.fail(c.proxy_ ? c.proxyUnreachable(*problem) : *problem);
                                       c.connect(std::move(endpoints));
                                   }));
    }

    void receive(std::size_t maxBytes, ReceiveHandler handler) override {
        if (cancelled_ || !ready_)
            return;
        // One buffer for every read; its size changes only with maxBytes.
        readBuffer_.resize(std::max<std::size_t>(maxBytes, 1));
        reader_ = std::move(handler);
        // What has arrived already needs no wait for the socket, and a
        // broken link none for its end.
        if (broken_ || SSL_has_pending(ssl_.get()) == 1)
            post([](TLSConnection& c) { c.readArrived(); });
        else
            awaitRecords();
    }

    void send(ByteView bytes) override {
        if (!admits(bytes.size()))
            return;
        // A record's worth or more (a batch of packets) is sealed at once,
        // straight from the caller's bytes. Smaller sends are gathered until
        // the write, so that those of one task share full records.
        std::size_t sealed = 0;
        if (bytes.size() >= maxRecordPlaintext && sealPending())
            sealed = seal(bytes);
        if (!broken_)
            append(pending_, bytes.subspan(sealed));
        flushSoon();
    }

    bool congested() const override { return queued() >= congestedBytes; }

    void whenDrained(std::function<void()> handler) override {
        drained_ = std::move(handler);
        reportDrained();
    }

    std::optional<std::string> peerAddress() const override { return peer_; }

    void cancel() override {
        if (cancelled_)
            return;
        cancelled_ = true;
        state_ = nullptr;
        drained_ = nullptr;
        reader_ = nullptr;
        if (lookup_)
            std::exchange(lookup_, nullptr)->cancel();
        if (!ready_) {
            closeSocket();
            return;
        }
        // Let queued packets (the disconnect packets) go out, then close
        // TLS politely; the timer bounds the whole goodbye. The flush posted
        // for them no longer runs, so the write starts here.
        closeTimer_.expires_after(closeGrace);
        closeTimer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            if (!ec)
                self->closeSocket();
        });
        if (!writeBusy_)
            writeNext();
    }

private:
    // recordLeaf is the verification callback: it keeps the first leaf
    // certificate it is shown, also of a chain that fails.
    static int recordLeaf(int preverified, X509_STORE_CTX* store) {
        auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        auto* self = ssl ? static_cast<TLSConnection*>(SSL_get_app_data(ssl)) : nullptr;
        if (X509* leaf = X509_STORE_CTX_get0_cert(store); self && leaf && self->leaf_.empty())
            self->leaf_ = derOf(leaf);
        return preverified;
    }

    // failureOf turns a failed engine call, made after ERR_clear_error,
    // into an error code: `kind` is SSL_get_error's answer, `sysError`
    // errno right after the call. OpenSSL's own error, the system's, or a
    // truncated stream when the socket ended without a word.
    static asio::error_code failureOf(int kind, int sysError) {
        const unsigned long code = ERR_get_error();
        if (code != 0 && (kind == SSL_ERROR_SSL || kind == SSL_ERROR_SYSCALL))
            return {static_cast<int>(code), asio::error::get_ssl_category()};
        if (kind == SSL_ERROR_SYSCALL && sysError != 0)
            return {sysError, asio::error::get_system_category()};
        return asio::ssl::error::stream_truncated;
    }

    // awaitRecords waits until the socket has something to read.
    void awaitRecords() {
        socket_.async_wait(tcp::socket::wait_read, guard([](TLSConnection& c, const asio::error_code& ec) {
                               if (ec && !c.broken_)
                                   return c.deliver(0, false, errorFrom(ec));
                               c.readArrived();
                           }));
    }

    // What one read brought: the bytes in readBuffer_, and how the stream
    // ended, if it did.
    struct Arrival {
        std::size_t filled = 0;
        bool ended = false;
        std::optional<TunnelError> error;
    };

    // readArrived fills the read buffer with what has arrived, never
    // waiting for more (the socket does not block): the records already
    // read from the socket and, once the read is a bulk one, those in the
    // socket. A download thus reaches the provider as a few large reads
    // instead of one per record, while a trickle of small records (the
    // acknowledgements of an upload) costs no read that finds nothing. A
    // wake-up that brings no whole record waits again.
    void readArrived() {
        if (broken_)
            return deliver(0, false, broken_);
        Arrival arrival = readRecords();
        // A server that asked for new keys of ours gets them now: OpenSSL
        // would wait for the next record sent.
        if (SSL_get_key_update_type(ssl_.get()) != SSL_KEY_UPDATE_NONE) {
            ERR_clear_error();
            if (SSL_key_update(ssl_.get(), SSL_KEY_UPDATE_NOT_REQUESTED) == 1 && SSL_do_handshake(ssl_.get()) == 1)
                recordsUnderKey_ = 0;
        }
        // Reading can make records of the engine's own (a key update's
        // answer, an alert), or end the wait of what is pending for a
        // renegotiation: they go out at once.
        if (!writeBusy_ && (!sealed_.empty() || !pending_.empty()))
            writeNext();
        if (arrival.filled == 0 && !arrival.ended && !arrival.error)
            return awaitRecords();
        deliver(arrival.filled, arrival.ended, std::move(arrival.error));
    }

    // readRecords takes what the engine has opened, and what it opens of
    // the socket's bytes, into the read buffer.
    Arrival readRecords() {
        SSL* ssl = ssl_.get();
        Arrival arrival;
        while (arrival.filled < readBuffer_.size()) {
            std::size_t n = 0;
            ERR_clear_error();
            const int result =
                SSL_read_ex(ssl, readBuffer_.data() + arrival.filled, readBuffer_.size() - arrival.filled, &n);
            const int sysError = errno;
            if (result == 1) {
                arrival.filled += n;
                if (arrival.filled < bulkRead && SSL_has_pending(ssl) != 1)
                    break;
                continue;
            }
            const int kind = SSL_get_error(ssl, result);
            if (kind == SSL_ERROR_WANT_READ)
                break;
            // close_notify, or (unexpected EOFs being ignored) a peer that
            // closed without it: the stream has ended either way, and
            // nothing was lost that the peer meant to send.
            if (kind == SSL_ERROR_ZERO_RETURN)
                arrival.ended = true;
            else
                arrival.error = errorFrom(failureOf(kind, sysError));
            break;
        }
        return arrival;
    }

    void deliver(std::size_t filled, bool ended, std::optional<TunnelError> error) {
        if (auto handler = std::exchange(reader_, nullptr))
            handler(ByteView(readBuffer_.data(), filled), ended, std::move(error));
    }

    // admits says whether `size` more bytes may be queued now.
    bool admits(std::size_t size) const {
        if (cancelled_ || !ready_ || broken_ || size == 0)
            return false;
        const std::size_t now = queued();
        return now == 0 || now + size <= maxQueuedBytes;
    }

    std::size_t queued() const { return writing_.size() + sealed_.size() + pending_.size(); }

    // reportDrained runs the drained handler, as a task of its own, once
    // the queue is below the mark.
    void reportDrained() {
        if (!drained_ || congested())
            return;
        post([handler = std::exchange(drained_, nullptr)](TLSConnection&) { handler(); });
    }

    // flushSoon starts a write after this task of the queue: what is sent
    // in one task goes out in one write, and what comes while a write is
    // under way goes with the next.
    void flushSoon() {
        if (writeBusy_ || flushPosted_)
            return;
        flushPosted_ = true;
        post([](TLSConnection& c) {
            c.flushPosted_ = false;
            if (!c.writeBusy_)
                c.writeNext();
        });
    }

    bool isIPLiteral() const {
        asio::error_code ec;
        asio::ip::make_address(host_, ec);
        return !ec;
    }

    // configure makes the engine with what belongs to this connection; the
    // trust anchors come with the shared context.
    bool configure(std::string& error) {
        if (!contextProblem_.empty()) {
            error = contextProblem_;
            return false;
        }
        ssl_.reset(ctx_ ? SSL_new(ctx_->native_handle()) : nullptr);
        if (!ssl_) {
            error = "cannot set up TLS";
            return false;
        }
        SSL* ssl = ssl_.get();
        SSL_set_app_data(ssl, this);
        SSL_set_connect_state(ssl);
        SSL_set_read_ahead(ssl, 1);
        SSL_set_default_read_buffer_len(ssl, recordReadBuffer);
        SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
        const bool pinned = !policy_.caCerts.empty();
        const bool address = isIPLiteral();
        if (pinned) {
            // A pinned intermediate or server certificate is an anchor of its own.
            X509_VERIFY_PARAM_set_flags(SSL_get0_param(ssl), X509_V_FLAG_PARTIAL_CHAIN);
        }
        if (!address) {
            // Server name indication is for names, never for addresses.
            SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host_.c_str()));
        }
        if (pinned || !policy_.insecureTLS) {
            // OpenSSL takes an empty name as "check no name"; a certificate
            // for any host would pass.
            if (host_.empty()) {
                error = "no server name to check the certificate against";
                return false;
            }
            const int ok = address ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host_.c_str())
                                         : SSL_set1_host(ssl, host_.c_str());
            if (ok != 1) {
                error = "cannot check the server name " + host_;
                return false;
            }
            verifying_ = true;
            SSL_set_verify(ssl, SSL_VERIFY_PEER, &TLSConnection::recordLeaf);
        } else {
            SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
        }
        return true;
    }

    // fallBack fills `endpoints` with the policy's fallback endpoints, if
    // it has any that are addresses.
    bool fallBack(NameLookups::Endpoints& endpoints) const {
        endpoints.clear();
        for (const LinkEndpoint& e : policy_.fallbackEndpoints) {
            asio::error_code ec;
            const auto address = asio::ip::make_address(e.address, ec);
            if (!ec)
                endpoints.emplace_back(address, e.port);
        }
        return !endpoints.empty();
    }

    void connect(NameLookups::Endpoints endpoints) {
        if (policy_.beforeConnect) {
            std::vector<LinkEndpoint> reached;
            for (const tcp::endpoint& e : endpoints)
                reached.push_back({e.address().to_string(), e.port()});
            if (auto refused = policy_.beforeConnect(reached))
                return fail({"POSIX", EPERM, *refused});
        }
        asio::async_connect(socket_, endpoints,
                            guard([](TLSConnection& c, const asio::error_code& ec, const tcp::endpoint& peer) {
                                if (ec)
                                    return c.fail(c.proxy_ ? c.proxyUnreachable(errorFrom(ec)) : errorFrom(ec));
                                c.peer_ = peer.address().to_string();
                                // Writes are gathered here already; holding back a
                                // small one until earlier data is acknowledged would
                                // only delay the acknowledgements of the connections
                                // inside the tunnel.
                                asio::error_code ignored;
                                c.socket_.set_option(tcp::no_delay(true), ignored);
                                asio::error_code blocking;
                                c.socket_.non_blocking(true, blocking);
                                if (blocking)
                                    return c.fail(errorFrom(blocking));
                                if (c.proxy_)
                                    return c.askProxy();
                                c.beginTLS();
                            }));
    }

    void beginTLS() {
        // The engine reads the socket itself; what it writes, the handshake
        // included, goes out through sealed_.
        if (SSL_set_fd(ssl_.get(), socket_.native_handle()) != 1 || !sealIntoBuffer())
            return fail({"TLS", 0, "cannot set up TLS on the connection"});
        handshake();
    }

    // --- the way through a proxy

    TunnelError proxyError(proxy::Code code, const std::string& text) const {
        return {proxy::errorDomain, code, "proxy " + proxy_->endpoint() + " " + text};
    }

    TunnelError proxyUnreachable(const TunnelError& why) const {
        return proxyError(proxy::unreachable, "unreachable: " + why.description);
    }

    // askProxy sends the CONNECT request and reads the reply, all of it
    // within proxyReplyTime_.
    void askProxy() {
        proxyTimer_.expires_after(proxyReplyTime_);
        proxyTimer_.async_wait(guard([](TLSConnection& c, const asio::error_code& ec) {
            if (!ec && !c.proxyDone_)
                c.fail(c.proxyError(proxy::timeout, "gave no whole answer to the CONNECT request within " +
                                                     waitText(c.proxyReplyTime_)));
        }));
        proxyRequest_ = connectRequest(host_, port_, *proxy_);
        asio::async_write(socket_, asio::buffer(proxyRequest_),
                          guard([](TLSConnection& c, const asio::error_code& ec, std::size_t) {
                              wipe(c.proxyRequest_);
                              if (ec)
                                  return c.fail(c.proxyError(proxy::closed, "dropped the connection: " +
                                                                                errorFrom(ec).description));
                              c.awaitProxyReply();
                          }));
    }

    void awaitProxyReply() {
        socket_.async_wait(tcp::socket::wait_read, guard([](TLSConnection& c, const asio::error_code& ec) {
                               if (ec)
                                   return c.fail(c.proxyError(proxy::closed, "dropped the connection: " +
                                                                                 errorFrom(ec).description));
                               c.readProxyReply();
                           }));
    }

    // readProxyReply looks at what has arrived and takes from the socket
    // only the reply's header: what follows a 2xx is the server's, and
    // stays in the socket for the TLS engine.
    void readProxyReply() {
        std::array<std::uint8_t, 4096> peeked;
        const int fd = socket_.native_handle();
        const ssize_t n = ::recv(fd, peeked.data(), peeked.size(), MSG_PEEK);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return awaitProxyReply();
        if (n < 0)
            return fail(proxyError(proxy::closed, "dropped the connection: " +
                                                      errorFrom({errno, asio::error::get_system_category()}).description));
        if (n == 0)
            return fail(proxyError(proxy::closed, proxyReader_.taken() == 0 && !proxyStarted_
                                                      ? "closed the connection without an answer"
                                                      : "closed the connection in the middle of its answer"));
        proxyStarted_ = true;
        const auto outcome = proxyReader_.feed(ByteView(peeked.data(), static_cast<std::size_t>(n)));
        const ssize_t taken = ::recv(fd, peeked.data(), proxyReader_.taken(), 0);
        if (taken != static_cast<ssize_t>(proxyReader_.taken()))
            return fail(proxyError(proxy::closed, "dropped the connection in the middle of its answer"));
        using Outcome = ProxyReplyReader::Outcome;
        switch (outcome) {
        case Outcome::more:
            return awaitProxyReply();
        case Outcome::malformed:
            return fail(proxyError(proxy::malformed, "sent no valid HTTP answer (" + proxyReader_.problem() + ")"));
        case Outcome::tooLong:
            return fail(proxyError(proxy::tooLong, "sent an answer whose header exceeds " +
                                                       std::to_string(ProxyReplyReader::maxHeaderBytes) + " bytes"));
        case Outcome::done:
            break;
        }
        const ProxyReply& reply = proxyReader_.reply();
        if (reply.status >= 200 && reply.status < 300) {
            proxyDone_ = true;
            proxyTimer_.cancel();
            return beginTLS();
        }
        // tinyproxy answers wrong credentials with a 401 instead of a 407.
        if (reply.status == 407 || reply.status == 401)
            return fail(authFailure(reply));
        fail(proxyError(proxy::refused, "refused the way to " + host_ + ":" + std::to_string(port_) + " (" +
                                            reply.statusLine + ")"));
    }

    TunnelError authFailure(const ProxyReply& reply) const {
        if (proxy_->hasCredentials())
            return proxyError(proxy::authRefused, "refused the credentials of proxy user " + proxy_->user + " (" +
                                                      reply.statusLine + "): check the proxy user and password");
        if (reply.offersBasic() || reply.schemes.empty())
            return proxyError(proxy::authRequired, "requires authentication (" + reply.statusLine +
                                                       "): set a proxy user and password");
        std::string schemes;
        for (const auto& s : reply.schemes)
            schemes += (schemes.empty() ? "" : ", ") + s;
        return proxyError(proxy::authRequired, "requires authentication by " + schemes + " (" + reply.statusLine +
                                                   "), of which SSTP Tavro speaks none (only Basic)");
    }

    // handshake takes the handshake as far as the input allows: what the
    // engine made goes out, then the answer is awaited.
    void handshake() {
        SSL* ssl = ssl_.get();
        ERR_clear_error();
        const int result = SSL_do_handshake(ssl);
        const int sysError = errno;
        if (result == 1)
            return handshakeDone({});
        if (const int kind = SSL_get_error(ssl, result); kind != SSL_ERROR_WANT_READ)
            return handshakeDone(failureOf(kind, sysError));
        if (sealed_.empty()) {
            socket_.async_wait(tcp::socket::wait_read, guard([](TLSConnection& c, const asio::error_code& ec) {
                                   if (ec)
                                       return c.handshakeDone(ec);
                                   c.handshake();
                               }));
            return;
        }
        writing_.swap(sealed_);
        asio::async_write(socket_, asio::buffer(writing_.data(), writing_.size()),
                          guard([](TLSConnection& c, const asio::error_code& ec, std::size_t) {
                              c.writing_.clear();
                              if (ec)
                                  return c.handshakeDone(ec);
                              c.handshake();
                          }));
    }

    void handshakeDone(const asio::error_code& ec) {
        SSL* ssl = ssl_.get();
        std::unique_ptr<X509, X509Free> peer(SSL_get1_peer_certificate(ssl));
        if (peer)
            leaf_ = derOf(peer.get());
        std::optional<std::string> rejection;
        const long verify = SSL_get_verify_result(ssl);
        if (ec && verifying_ && verify != X509_V_OK)
            rejection = X509_verify_cert_error_string(verify);
        if (policy_.verified)
            policy_.verified(leaf_, rejection);
        if (cancelled_)
            return;
        if (ec) {
            // The alert that says why, if the socket takes it now.
            asio::error_code ignored;
            socket_.send(asio::buffer(sealed_.data(), sealed_.size()), 0, ignored);
            return fail(errorFrom(ec));
        }
        ready_ = true;
        // The handshake's last message, if it is still here.
        if (!sealed_.empty())
            writeNext();
        report(State::ready, std::nullopt);
    }

    // sealIntoBuffer makes OpenSSL write its records into sealed_ from now
    // on; false when OpenSSL cannot.
    bool sealIntoBuffer() {
        const BIO_METHOD* method = sealedOutput();
        BIO* out = method ? BIO_new(method) : nullptr;
        if (!out)
            return false;
        BIO_set_data(out, &sealed_);
        // The socket's BIO stays the read side, with its own reference.
        SSL_set0_wbio(ssl_.get(), out);
        return true;
    }

    // seal hands `bytes` to the engine as application data, sealed into
    // sealed_, and says how much it took: all of it, unless the engine waits
    // for the server's part of a TLS 1.2 renegotiation first. Over TLS 1.3
    // the connection moves to new keys (a KeyUpdate) every recordsPerKey_
    // records of its own. A failed seal breaks the link: the stream must not
    // go on with a gap in it.
    std::size_t seal(ByteView bytes) {
        SSL* ssl = ssl_.get();
        const bool updatesKeys = SSL_version(ssl) == TLS1_3_VERSION;
        std::size_t at = 0;
        while (at < bytes.size() && !broken_) {
            std::size_t chunk = std::min(bytes.size() - at, maxSealChunk);
            if (updatesKeys)
                chunk = std::min<std::uint64_t>(chunk, (recordsPerKey_ - recordsUnderKey_) * maxRecordPlaintext);
            std::size_t written = 0;
            ERR_clear_error();
            const int result = SSL_write_ex(ssl, bytes.data() + at, chunk, &written);
            const int sysError = errno;
            if (result != 1) {
                if (const int kind = SSL_get_error(ssl, result); kind != SSL_ERROR_WANT_READ)
                    breakLink(errorFrom(failureOf(kind, sysError)), "cannot seal what is sent");
                break;
            }
            at += chunk;
            if (!updatesKeys)
                continue;
            recordsUnderKey_ += (chunk + maxRecordPlaintext - 1) / maxRecordPlaintext;
            if (recordsUnderKey_ >= recordsPerKey_) {
                // The KeyUpdate goes out at once, under the old keys.
                ERR_clear_error();
                if (SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED) != 1 || SSL_do_handshake(ssl) != 1)
                    breakLink(errorFrom(failureOf(SSL_ERROR_SSL, 0)), "cannot move to new keys");
                recordsUnderKey_ = 0;
            }
        }
        return at;
    }

    // breakLink ends a connection that can send no more: nothing more is
    // queued or written, the read under way (or the next one) reports
    // `error`, and the socket's wait for input ends.
    void breakLink(TunnelError error, const char* what) {
        error.description = std::string(what) + ": " + error.description;
        broken_ = std::move(error);
        pending_.clear();
        sealed_.clear();
        asio::error_code ignored;
        socket_.cancel(ignored);
    }

    // sealPending turns what is pending into TLS records in sealed_: full
    // records, as the output never pushes back. True once nothing is left.
    bool sealPending() {
        if (pending_.empty())
            return true;
        const std::size_t taken = seal(pending_);
        if (broken_)
            return false; // pending_ is gone already
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
        return pending_.empty();
    }

    // writeNext seals everything pending and writes it, with any records
    // reading made, as one buffer. Once the connection is cancelled and
    // everything went out, the goodbye (close_notify) goes last, and then
    // the socket closes.
    void writeNext() {
        writing_.clear();
        sealPending();
        if (sealed_.empty() && cancelled_ && !goodbyeSealed_) {
            goodbyeSealed_ = true;
            ERR_clear_error();
            SSL_shutdown(ssl_.get());
        }
        if (sealed_.empty()) {
            writeBusy_ = false;
            if (cancelled_)
                finish();
            return;
        }
        writeBusy_ = true;
        // The buffers trade places, so none is allocated again.
        writing_.swap(sealed_);
        asio::async_write(socket_, asio::buffer(writing_.data(), writing_.size()),
                          [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                              if (ec) {
                                  // The receive side reports the broken link.
                                  self->writing_.clear();
                                  self->sealed_.clear();
                                  self->pending_.clear();
                                  self->writeBusy_ = false;
                                  if (self->cancelled_)
                                      self->closeSocket();
                                  return;
                              }
                              self->writeNext();
                              if (!self->cancelled_)
                                  self->reportDrained();
                          });
    }

    // finish ends a cancelled connection whose last bytes were written:
    // the sending side closes, and what the peer still sends is read and
    // dropped until it closes too (bounded by the close timer). Closing at
    // once with unread input would reset the connection, which may cost
    // the peer the last bytes sent.
    void finish() {
        asio::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        drainInput();
    }

    void drainInput() {
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
            if (ec)
                return self->closeSocket();
            std::array<std::uint8_t, 4096> discard;
            for (;;) {
                asio::error_code readError;
                const std::size_t n = self->socket_.read_some(asio::buffer(discard), readError);
                if (readError == asio::error::would_block || readError == asio::error::try_again)
                    return self->drainInput();
                if (readError || n == 0)
                    return self->closeSocket();
            }
        });
    }

    void closeSocket() {
        asio::error_code ignored;
        closeTimer_.cancel();
        proxyTimer_.cancel();
        socket_.close(ignored);
    }

    void fail(const TunnelError& error) {
        closeSocket();
        report(State::failed, error);
    }

    void report(State state, std::optional<TunnelError> error) {
        if (cancelled_ || !state_)
            return;
        // The handler may cancel this connection, which clears state_, while
        // it runs; it runs from a copy of its own.
        const StateHandler handler = state_;
        handler(state, std::move(error));
    }

    std::string host_;
    std::uint16_t port_;
    TLSPolicy policy_;
    std::optional<HTTPProxy> proxy_;
    std::string proxyRequest_;       // the CONNECT request while it is written; wiped then
    ProxyReplyReader proxyReader_;
    bool proxyStarted_ = false;      // the proxy's answer has begun
    bool proxyDone_ = false;         // the proxy opened the way
    std::shared_ptr<asio::ssl::context> ctx_; // shared; only trust lives in it
    std::string contextProblem_;              // why there is no context for the policy
    std::shared_ptr<NameLookups> lookups_;
    std::uint32_t owner_;
    std::uint64_t recordsPerKey_;             // own records sealed before a KeyUpdate
    std::chrono::milliseconds proxyReplyTime_;
    std::uint64_t recordsUnderKey_ = 0;       // own records sealed under the current key
    std::shared_ptr<NameLookup> lookup_;      // the lookup under way
    tcp::socket socket_;
    asio::steady_timer closeTimer_;
    asio::steady_timer proxyTimer_;
    StateHandler state_;
    ReceiveHandler reader_;          // the read under way
    std::function<void()> drained_; // runs when the queue is below the mark
    Bytes leaf_;
    Bytes readBuffer_;
    GrowBuffer writing_;       // the records of the write under way
    GrowBuffer sealed_;        // records made since, to go out with the next write
    Bytes pending_;            // plaintext sent since; sealed for the next write
    // Declared after the buffers its output BIO writes to: freed first.
    std::unique_ptr<SSL, SSLFree> ssl_;
    bool writeBusy_ = false;   // a write is under way
    bool flushPosted_ = false; // a task to start the write is queued
    bool goodbyeSealed_ = false; // close_notify is made
    std::optional<TunnelError> broken_; // why nothing more can be sent
    std::optional<std::string> peer_;
    bool verifying_ = false;
    bool ready_ = false;
    bool cancelled_ = false;
};

} // namespace

TLSConnectionFactory::TLSConnectionFactory(asio::any_io_executor executor, std::uint32_t owner,
                                           std::shared_ptr<TLSContexts> contexts, std::shared_ptr<NameLookups> lookups)
    : executor_(std::move(executor)), owner_(owner),
      contexts_(contexts ? std::move(contexts) : std::make_shared<TLSContexts>()),
      lookups_(lookups ? std::move(lookups) : std::make_shared<NameLookups>()) {}

std::shared_ptr<Connection> TLSConnectionFactory::make(const std::string& host, std::uint16_t port, TLSPolicy policy,
                                                      std::optional<HTTPProxy> proxy) {
    auto context = contexts_->contextFor(policy);
    return std::make_shared<TLSConnection>(executor_, host, port, std::move(policy), std::move(proxy),
                                           std::move(context), lookups_, owner_, recordsPerKey_,
                                           proxyReplyTime_);
}

} // namespace tavro
