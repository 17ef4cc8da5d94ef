#include "platform/TLSConnection.h"

#include "Shared/Wipe.h"
#include "platform/NameLookups.h"
#include "platform/RecordReader.h"
#include "platform/RecordSealer.h"
#include "platform/TLSContexts.h"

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

struct SSLFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// How much one receive takes from the socket, into the reader's buffer or
// OpenSSL's: a download's records come in with one receive per 64 KiB
// instead of one per record.
constexpr std::size_t recordReadBuffer = 64 * 1024;

// TLSConnection runs OpenSSL on its own socket: the handshake and the reads
// go straight between the socket and the engine's buffers (no copy through
// an intermediate BIO pair), and records are sealed into a buffer of the
// connection that goes out in one write.
//
// Once a TLS 1.3 handshake is done, the connection seals what it sends
// itself (RecordSealer), from the sent bytes straight into that buffer:
// OpenSSL's write path would copy every byte twice more and costs as much
// again per record. It reads what arrives itself too (RecordReader),
// opening records from the socket's bytes straight into the read buffer.
// OpenSSL stays in charge of everything else it writes (a key update's
// answer, alerts, close_notify); those records it seals with the keys it
// had at the handover, and the connection opens them and seals them again
// in line with its own (engineShadow_), following every KeyUpdate among
// them. When its own records near the key's limit, or the server asks for
// new keys, the connection has OpenSSL make the KeyUpdate the same way.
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
                  Result<std::shared_ptr<asio::ssl::context>> context, std::shared_ptr<NameLookups> lookups,
                  std::uint32_t owner, std::uint64_t recordsPerKey)
        : host_(std::move(host)), port_(port), policy_(std::move(policy)),
          ctx_(context ? *context : nullptr), contextProblem_(context.error()), lookups_(std::move(lookups)),
          owner_(owner), recordsPerKey_(recordsPerKey), socket_(executor), closeTimer_(executor) {}

    ~TLSConnection() override { forgetSecrets(); }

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
        lookup_ = lookups_->lookUp(owner_, host_, port_, socket_.get_executor(),
                                   guard([](TLSConnection& c, NameLookups::Endpoints endpoints,
                                            std::optional<TunnelError> problem) {
                                       c.lookup_.reset();
                                       if (problem)
                                           return c.fail(*problem);
                                       c.connect(std::move(endpoints));
                                   }));
    }

    void receive(std::size_t maxBytes, ReceiveHandler handler) override {
        if (cancelled_ || !ready_)
            return;
        // One buffer for every read; its size changes only with maxBytes.
        readBuffer_.resize(std::max<std::size_t>(maxBytes, 1));
        reader_ = std::move(handler);
        // What has arrived already needs no wait for the socket.
        if (records_ ? records_->ready() : SSL_has_pending(ssl_.get()) == 1)
            post([](TLSConnection& c) { c.readArrived(); });
        else
            awaitRecords();
    }

    void send(ByteView bytes) override {
        if (!admits(bytes.size()))
            return;
        // When the connection seals, a record's worth or more is sealed at
        // once, straight from the caller's bytes (a batch of packets).
        // Smaller sends are gathered until the write, so that those of one
        // task share full records.
        if (sealer_ && bytes.size() >= RecordSealer::maxPlaintext) {
            sealPending();
            sealOwn(bytes);
        } else {
            append(pending_, bytes);
        }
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
                               if (ec)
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
        Arrival arrival = records_ ? readRecords() : readThroughEngine();
        // Reading can make records of the engine's own (a key update's
        // answer, an alert): they go out at once.
        resealEngineOutput();
        if (!writeBusy_ && !sealed_.empty())
            writeNext();
        if (arrival.filled == 0 && !arrival.ended && !arrival.error)
            return awaitRecords();
        deliver(arrival.filled, arrival.ended, std::move(arrival.error));
    }

    // readRecords reads with the connection's own RecordReader.
    Arrival readRecords() {
        RecordReader& reader = *records_;
        Arrival arrival;
        for (;;) {
            arrival.filled += reader.read({readBuffer_.data() + arrival.filled, readBuffer_.size() - arrival.filled});
            if (reader.status() != RecordReader::Status::open || arrival.filled == readBuffer_.size() ||
                (arrival.filled > 0 && arrival.filled < bulkRead))
                break;
            const std::span<std::uint8_t> space = reader.space(recordReadBuffer);
            asio::error_code ec;
            const std::size_t n = socket_.read_some(asio::buffer(space.data(), space.size()), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again)
                break;
            if (ec == asio::error::eof) {
                reader.endOfInput();
                continue;
            }
            if (ec) {
                arrival.error = errorFrom(ec);
                break;
            }
            reader.received(n);
        }
        // The server asked for new keys of ours too: OpenSSL makes the
        // KeyUpdate, which is sealed again like any record of its own.
        if (reader.takeUpdateRequest() && SSL_key_update(ssl_.get(), SSL_KEY_UPDATE_NOT_REQUESTED) == 1)
            engineWrites();
        if (reader.status() == RecordReader::Status::ended) {
            arrival.ended = true;
        } else if (reader.status() == RecordReader::Status::failed) {
            const std::optional<std::uint8_t> alert = reader.alert();
            arrival.error = TunnelError{
                "TLS", 0,
                alert ? std::string("the server ended TLS with the alert \"") + SSL_alert_desc_string_long(*alert) + "\""
                      : reader.failure()};
        }
        return arrival;
    }

    // readThroughEngine reads with OpenSSL (TLS 1.2, or a suite the
    // connection does not open itself).
    Arrival readThroughEngine() {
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
        if (cancelled_ || !ready_ || size == 0)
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
        if (trafficSecretSlot() >= 0)
            SSL_set_ex_data(ssl, trafficSecretSlot(), &secrets_);
        SSL_set_connect_state(ssl);
        // The handshake reads one record at a time, so that nothing after it
        // is left in OpenSSL's buffer when the connection reads its own
        // records; OpenSSL reading on reads ahead (see takeOverRecords).
        SSL_set_read_ahead(ssl, 0);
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

    void connect(NameLookups::Endpoints endpoints) {
        asio::async_connect(socket_, endpoints,
                            guard([](TLSConnection& c, const asio::error_code& ec, const tcp::endpoint& peer) {
                                if (ec)
                                    return c.fail(errorFrom(ec));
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
                                // The engine reads the socket itself; what it writes,
                                // the handshake included, goes out through sealed_.
                                if (SSL_set_fd(c.ssl_.get(), c.socket_.native_handle()) != 1 || !c.sealIntoBuffer())
                                    return c.fail({"TLS", 0, "cannot set up TLS on the connection"});
                                c.handshake();
                            }));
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
        takeOverRecords();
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

    // takeOverRecords hands the records of both directions to the
    // connection when the handshake made TLS 1.3 with a suite RecordSealer
    // knows, and left nothing of the server's unread in OpenSSL's buffer;
    // otherwise OpenSSL goes on sealing and opening everything, reading
    // ahead.
    void takeOverRecords() {
        SSL* ssl = ssl_.get();
        const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
        if (SSL_version(ssl) == TLS1_3_VERSION && cipher && SSL_has_pending(ssl) == 0 && !secrets_.client.empty() &&
            !secrets_.server.empty()) {
            const auto suite = static_cast<std::uint16_t>(SSL_CIPHER_get_protocol_id(cipher));
            sealer_ = RecordSealer::make(suite, secrets_.client);
            engineShadow_ = RecordSealer::make(suite, secrets_.client);
            auto opener = RecordSealer::make(suite, secrets_.server);
            if (sealer_ && engineShadow_ && opener) {
                records_ = std::make_unique<RecordReader>(std::move(opener));
                BIO_set_data(SSL_get_wbio(ssl), &engineOut_);
            } else {
                sealer_.reset();
                engineShadow_.reset();
            }
        }
        if (!records_)
            SSL_set_read_ahead(ssl, 1);
        forgetSecrets();
    }

    void forgetSecrets() {
        wipe(secrets_.client);
        wipe(secrets_.server);
    }

    // engineWrites lets OpenSSL write what it has scheduled (a KeyUpdate),
    // which it does only when asked to write.
    void engineWrites() {
        std::size_t written = 0;
        ERR_clear_error();
        SSL_write_ex(ssl_.get(), "", 0, &written);
    }

    // resealEngineOutput opens the records OpenSSL wrote since the handover
    // and seals their content again, in order, after what is sealed
    // already. A KeyUpdate among them moves both to the next keys once its
    // record is sealed. A record that does not open means the two no
    // longer agree: nothing more can be sent, and the link is ended so the
    // receive side reports it.
    void resealEngineOutput() {
        if (!sealer_ || engineOut_.empty())
            return;
        std::size_t at = 0;
        bool agree = true;
        while (agree && engineOut_.size() - at >= RecordSealer::headerSize) {
            const std::uint8_t* head = engineOut_.data() + at;
            const std::size_t size = RecordSealer::headerSize + (static_cast<std::size_t>(head[3]) << 8 | head[4]);
            if (engineOut_.size() - at < size)
                break;
            opened_.clear();
            const std::optional<std::uint8_t> type = engineShadow_->open({head, size}, opened_);
            agree = type && sealer_->seal(*type, opened_, sealed_) &&
                    (!(*type == RecordSealer::handshake && hasKeyUpdate(opened_)) ||
                     (sealer_->update() && engineShadow_->update()));
            at += size;
        }
        engineOut_.erasePrefix(at);
        wipe(opened_);
        if (!agree) {
            sealer_.reset();
            engineOut_.clear();
            asio::error_code ignored;
            socket_.shutdown(tcp::socket::shutdown_both, ignored);
        }
    }

    // hasKeyUpdate says whether the handshake messages in `messages` hold a
    // KeyUpdate.
    static bool hasKeyUpdate(ByteView messages) {
        for (std::size_t at = 0; at + 4 <= messages.size();) {
            if (messages[at] == RecordSealer::keyUpdateMessage)
                return true;
            at += 4 + (std::size_t{messages[at + 1]} << 16 | std::size_t{messages[at + 2]} << 8 | messages[at + 3]);
        }
        return false;
    }

    // sealOwn seals `bytes` into sealed_ as application data: up to the
    // key's limit, then a KeyUpdate, and on with the next keys.
    void sealOwn(ByteView bytes) {
        SSL* ssl = ssl_.get();
        for (ByteView rest = bytes; sealer_ && !rest.empty();) {
            const std::uint64_t used = sealer_->sequence();
            const std::size_t take =
                used < recordsPerKey_ && (recordsPerKey_ - used) < rest.size() / RecordSealer::maxPlaintext + 1
                    ? static_cast<std::size_t>(recordsPerKey_ - used) * RecordSealer::maxPlaintext
                    : rest.size();
            if (!sealer_->seal(RecordSealer::applicationData, rest.first(take), sealed_))
                break;
            rest = rest.subspan(take);
            if (sealer_->sequence() >= recordsPerKey_ && SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED) == 1) {
                engineWrites();
                resealEngineOutput();
            }
        }
    }

    // sealPending turns everything pending into TLS records in sealed_:
    // full records, as the output never pushes back. A stream that can no
    // longer write drops them; the receive side reports the broken link.
    void sealPending() {
        if (pending_.empty())
            return;
        if (sealer_) {
            sealOwn(pending_);
            pending_.clear();
            return;
        }
        SSL* ssl = ssl_.get();
        for (std::size_t at = 0; at < pending_.size();) {
            const std::size_t chunk = std::min(pending_.size() - at, maxSealChunk);
            ERR_clear_error();
            const int n = SSL_write(ssl, pending_.data() + at, static_cast<int>(chunk));
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
        }
        pending_.clear();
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
            resealEngineOutput();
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
    std::shared_ptr<asio::ssl::context> ctx_; // shared; only trust lives in it
    std::string contextProblem_;              // why there is no context for the policy
    std::shared_ptr<NameLookups> lookups_;
    std::uint32_t owner_;
    std::uint64_t recordsPerKey_;             // own records sealed before a KeyUpdate
    std::shared_ptr<NameLookup> lookup_;      // the lookup under way
    tcp::socket socket_;
    asio::steady_timer closeTimer_;
    StateHandler state_;
    ReceiveHandler reader_;          // the read under way
    std::function<void()> drained_; // runs when the queue is below the mark
    Bytes leaf_;
    Bytes readBuffer_;
    GrowBuffer writing_;       // the records of the write under way
    GrowBuffer sealed_;        // records made since, to go out with the next write
    Bytes pending_;            // plaintext sent since; sealed for the next write
    GrowBuffer engineOut_;     // OpenSSL's records since the handover, to seal again
    Bytes opened_;             // the content of one of them
    TrafficSecrets secrets_;   // filled by the contexts during the handshake; wiped at the handover
    std::unique_ptr<RecordSealer> sealer_;       // seals what is sent, after a TLS 1.3 handshake
    std::unique_ptr<RecordSealer> engineShadow_; // opens OpenSSL's records
    std::unique_ptr<RecordReader> records_;      // reads what arrives, with sealer_
    // Declared after the buffers its output BIO writes to: freed first.
    std::unique_ptr<SSL, SSLFree> ssl_;
    bool writeBusy_ = false;   // a write is under way
    bool flushPosted_ = false; // a task to start the write is queued
    bool goodbyeSealed_ = false; // close_notify is made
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

std::shared_ptr<Connection> TLSConnectionFactory::make(const std::string& host, std::uint16_t port, TLSPolicy policy) {
    auto context = contexts_->contextFor(policy);
    return std::make_shared<TLSConnection>(executor_, host, port, std::move(policy), std::move(context), lookups_,
                                           owner_, recordsPerKey_);
}

} // namespace tavro
