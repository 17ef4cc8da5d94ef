// tavro-pppd-relay: an SSTP server made of this relay and a real pppd.
//
// The relay takes one SSTP call at a time over TLS: the HTTP request, the
// control messages of [MS-SSTP] (Call Connect Request and Ack with a crypto
// binding request, Call Connected with the binding checked, Echo, Call
// Disconnect and its Ack, Call Abort), and carries the PPP frames of the
// data packets to and from pppd on a serial line in async HDLC framing
// (RFC 1662). The PPP endpoint is pppd; the relay only looks at the frames
// it carries to learn what a server's SSTP layer learns from its own PPP:
// the MS-CHAPv2 exchange (for the crypto binding) and the terminations.
//
// The serial line belongs to the boot script of tests/pppd/uml-pppd: it
// writes "@ready" between flags while it waits for a line "start OPTIONS"
// and runs pppd with those options when it gets one, then writes
// "@exit STATUS" when pppd has ended. The relay starts pppd with a call's
// first PPP frame, so every call meets a fresh pppd.
//
// Every control message seen and sent goes to the log (--log), one line
// each, with the PPP terminations and authentication results between them:
// the tests read it. The test user's password comes on standard input (one
// line) and never appears in the log.

#include "RelayCrypto.h"
#include "RelayWire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tavro::pppd {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

volatile sig_atomic_t stopRequested = 0;
void onStop(int) { stopRequested = 1; }

struct Config {
    std::string listenAddress = "0.0.0.0";
    std::uint16_t port = 443;
    std::string certFile, keyFile, logFile;
    int serialFd = 3;
    std::uint8_t hashBitmask = hashSHA256;
    std::string pppdOptions;
    int echoInterval = 0; // seconds of silence before the relay sends an Echo Request; 0: never
    std::string password;
};

// How long each step may take; the relay never waits without a bound.
constexpr auto handshakeLimit = 10s;     // TLS and the HTTP request
constexpr auto negotiationLimit = 60s;   // Call Connect Request, then Call Connected ([MS-SSTP] 3.2.1)
constexpr auto disconnectAckLimit = 5s;  // our Call Disconnect answered
constexpr auto lingerLimit = 1s;         // after the last message, for the client to close first
constexpr auto abortGrace = 1s;          // pppd gave up during negotiation: the client's own Call Abort first
constexpr auto lineResetLimit = 45s;     // the serial line back to "@ready" (a pppd left negotiating gives up in 30 s)
constexpr auto terminateGrace = 500ms;   // a pppd left without a call: its own Terminate-Request may be on the way
constexpr auto terminateRetry = 3s;      // our own LCP Terminate-Request, again
constexpr auto endingLimit = 10s;        // a pppd that is ending its link by itself (its Stopping lasts 3 s)
constexpr int maxOwnTerminates = 4;
constexpr auto stopLimit = 8s;           // at SIGTERM, for pppd to end and the line to be ready again
constexpr std::size_t maxHeld = 64;      // client frames waiting for pppd to take the line
constexpr std::size_t maxHttpRequest = 8192;
constexpr std::size_t maxQueued = 1 << 20; // bytes waiting for pppd or for the client

const char* const sstpPath = "/sra_{BA195980-CD49-458b-9E23-C84EE0ADCD75}/";

std::string hex(View v) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : v) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

// printable is text from the wire, quoted, with anything else as \xNN.
std::string printable(View v) {
    std::string out = "\"";
    for (const std::uint8_t b : v) {
        if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
            out.push_back(static_cast<char>(b));
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", b);
            out += buf;
        }
    }
    return out + "\"";
}

std::string opensslError() {
    const unsigned long e = ERR_get_error();
    if (!e)
        return "no OpenSSL error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

class Log {
public:
    explicit Log(const std::string& path) : start_(Clock::now()) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    ~Log() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    // line writes one line at once, so that a reader never sees half of it.
    void line(const std::string& text) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
        const std::string l = "+" + std::to_string(ms) + "ms " + text + "\n";
        const ssize_t ignored = ::write(fd_, l.data(), l.size());
        (void)ignored;
    }

private:
    int fd_ = -1;
    Clock::time_point start_;
};

std::string describeAttributes(const ControlMessage& m) {
    std::string out;
    for (const auto& a : m.attributes) {
        out += " ";
        switch (static_cast<Attribute>(a.id)) {
        case Attribute::encapsulatedProtocolId:
            out += "encapsulated-protocol=" + hex(a.value);
            break;
        case Attribute::statusInfo:
            if (const auto s = parseStatusInfo(a.value)) {
                char buf[96];
                std::snprintf(buf, sizeof buf, "status-info(attribute=%u status=%u value=", s->attribute, s->status);
                out += buf + hex(s->value) + ")";
            } else {
                out += "status-info(malformed " + hex(a.value) + ")";
            }
            break;
        case Attribute::cryptoBinding:
            if (const auto b = parseCryptoBinding(a.value))
                out += "crypto-binding(hash-protocol=" + std::to_string(b->hashProtocol) + ")";
            else
                out += "crypto-binding(malformed, " + std::to_string(a.value.size()) + " bytes)";
            break;
        case Attribute::cryptoBindingRequest:
            out += "crypto-binding-request(" + std::to_string(a.value.size()) + " bytes)";
            break;
        default:
            out += "attribute-" + std::to_string(a.id) + "(" + std::to_string(a.value.size()) + " bytes)";
            break;
        }
    }
    return out;
}

std::string lcpName(std::uint8_t code) {
    switch (code) {
    case 1: return "Configure-Request";
    case 2: return "Configure-Ack";
    case 3: return "Configure-Nak";
    case 4: return "Configure-Reject";
    case 5: return "Terminate-Request";
    case 6: return "Terminate-Ack";
    case 7: return "Code-Reject";
    case 8: return "Protocol-Reject";
    case 9: return "Echo-Request";
    case 10: return "Echo-Reply";
    case 11: return "Discard-Request";
    }
    return "code " + std::to_string(code);
}

class Relay {
public:
    explicit Relay(Config config) : config_(std::move(config)), log_(config_.logFile) {}

    int run() {
        if (!log_.ok()) {
            std::fprintf(stderr, "tavro-pppd-relay: cannot open the log %s\n", config_.logFile.c_str());
            return 1;
        }
        if (!::isatty(config_.serialFd)) {
            std::fprintf(stderr, "tavro-pppd-relay: descriptor %d is not the serial line\n", config_.serialFd);
            return 1;
        }
        if (!setUpTLS() || !listen())
            return 1;
        ::fcntl(config_.serialFd, F_SETFL, ::fcntl(config_.serialFd, F_GETFL) | O_NONBLOCK);
        resetLine();

        sigset_t blocked, waiting;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTERM);
        sigaddset(&blocked, SIGINT);
        ::sigprocmask(SIG_BLOCK, &blocked, &waiting);
        sigdelset(&waiting, SIGTERM);
        sigdelset(&waiting, SIGINT);

        for (;;) {
            if (stopRequested && !stopping_) {
                // Leave the line as we found it: pppd ended, the script ready.
                stopping_ = Clock::now() + stopLimit;
                log_.line("relay stopping");
                if (call_)
                    closeCall("the relay stops");
            }
            if (stopping_ && (line_ == Line::ready || Clock::now() >= *stopping_ || failed_))
                break;
            std::vector<pollfd> fds;
            fds.push_back({config_.serialFd, static_cast<short>(POLLIN | (serialOut_.empty() ? 0 : POLLOUT)), 0});
            const bool accepting = !call_ && line_ == Line::ready && !stopping_;
            fds.push_back({accepting ? listenFd_ : -1, POLLIN, 0});
            fds.push_back({call_ ? call_->fd : -1, static_cast<short>(POLLIN | (call_ && call_->wantsWrite() ? POLLOUT : 0)), 0});
            const timespec timeout = untilNextDeadline();
            const int ready = ::ppoll(fds.data(), fds.size(), &timeout, &waiting);
            if (ready < 0 && errno != EINTR) {
                std::perror("tavro-pppd-relay: ppoll");
                return 1;
            }
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR))
                readLine();
            if (fds[0].revents & POLLOUT)
                flushLine();
            if (fds[1].revents & POLLIN)
                acceptCall();
            if (call_ && (fds[2].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR)))
                pumpCall();
            onTimers();
            flushLine();
        }
        flushLine();
        return failed_ ? 1 : 0;
    }

private:
    enum class Line { resetting, ready, running, exited };
    enum class Phase { tls, http, awaitConnectRequest, negotiating, connected, disconnectAckPending, closing };

    struct Call {
        int fd = -1;
        SSL* ssl = nullptr;
        Phase phase = Phase::tls;
        Bytes in, out;
        bool sslWantsWrite = false;
        bool peerClosed = false;
        std::optional<Clock::time_point> deadline;
        Clock::time_point lastReceived = Clock::now();
        std::optional<Clock::time_point> echoSent;
        std::optional<Clock::time_point> abortAt; // our Call Abort, unless the client's comes first
        Bytes nonce;
        Bytes certificate;
        Bytes ntResponse;
        Bytes hlak;
        bool pppdTerminating = false; // pppd sent an LCP Terminate-Request
        bool ended = false;           // a Call Disconnect or Call Abort was seen or sent
        bool pppdStarted = false;

        bool wantsWrite() const { return !out.empty() || sslWantsWrite; }
        ~Call() {
            if (ssl)
                SSL_free(ssl);
            if (fd >= 0)
                ::close(fd);
        }
    };

    // --- set-up

    bool setUpTLS() {
        ctx_.reset(SSL_CTX_new(TLS_server_method()));
        if (!ctx_ || SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION) != 1 ||
            SSL_CTX_use_certificate_chain_file(ctx_.get(), config_.certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_.get(), config_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(ctx_.get()) != 1) {
            std::fprintf(stderr, "tavro-pppd-relay: TLS set-up: %s\n", opensslError().c_str());
            return false;
        }
        SSL_CTX_set_mode(ctx_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        X509* cert = SSL_CTX_get0_certificate(ctx_.get());
        unsigned char* der = nullptr;
        const int size = i2d_X509(cert, &der);
        if (size <= 0) {
            std::fprintf(stderr, "tavro-pppd-relay: cannot encode the certificate\n");
            return false;
        }
        certificate_.assign(der, der + size);
        OPENSSL_free(der);
        return true;
    }

    bool listen() {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(config_.port);
        if (::inet_pton(AF_INET, config_.listenAddress.c_str(), &at.sin_addr) != 1) {
            std::fprintf(stderr, "tavro-pppd-relay: not an IPv4 address: %s\n", config_.listenAddress.c_str());
            return false;
        }
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
            ::listen(listenFd_, 8) != 0) {
            std::fprintf(stderr, "tavro-pppd-relay: listen on %s:%u: %s\n", config_.listenAddress.c_str(), config_.port,
                         std::strerror(errno));
            return false;
        }
        log_.line("listening on " + config_.listenAddress + ":" + std::to_string(config_.port) +
                  ", hash bitmask " + std::to_string(config_.hashBitmask));
        return true;
    }

    // --- the serial line

    // resetLine brings the line to the script's "@ready" whatever state an
    // earlier relay left it in: a pppd still running takes our Terminate-
    // Request and ends; the script, waiting for a line, reads it and the
    // newline as a line that is not a start request.
    void resetLine() {
        line_ = Line::resetting;
        lineDeadline_ = Clock::now() + lineResetLimit;
        sendOwnTerminate();
        queueLine(Bytes{'\n'});
    }

    void sendOwnTerminate() {
        const std::string reason = "tavro-relay: no SSTP call";
        const Bytes frame = pppControl(protoLCP, 5, ownTerminateId_++,
                                       View(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
        queueLine(hdlcFrame(frame));
        ++terminatesSent_;
    }

    // endPppd ends a pppd that has no call any more: with our own LCP
    // Terminate-Request, unless it is ending its link by itself.
    void endPppd() { nextTerminate_ = Clock::now() + terminateGrace; }

    void onTerminateTimer(Clock::time_point now) {
        if (line_ != Line::running || call_ || !nextTerminate_ || now < *nextTerminate_)
            return;
        if (linkEnding_ && !endingWaited_) {
            endingWaited_ = true;
            nextTerminate_ = now + endingLimit;
            return;
        }
        if (terminatesSent_ >= maxOwnTerminates) {
            nextTerminate_.reset();
            return;
        }
        sendOwnTerminate();
        nextTerminate_ = now + terminateRetry;
    }

    void queueLine(const Bytes& bytes) {
        // A pppd that stops reading loses frames, as a full line would.
        if (serialOut_.size() + bytes.size() > maxQueued) {
            log_.line("line: pppd does not read; a frame dropped");
            return;
        }
        serialOut_.insert(serialOut_.end(), bytes.begin(), bytes.end());
    }

    void flushLine() {
        while (!serialOut_.empty()) {
            const ssize_t n = ::write(config_.serialFd, serialOut_.data(), serialOut_.size());
            if (n <= 0)
                return; // EAGAIN: the rest at the next POLLOUT
            serialOut_.erase(serialOut_.begin(), serialOut_.begin() + n);
        }
    }

    void readLine() {
        std::uint8_t buffer[4096];
        for (;;) {
            const ssize_t n = ::read(config_.serialFd, buffer, sizeof buffer);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                return;
            if (n <= 0) {
                // The pty's other side is gone: UML has ended.
                log_.line("line: the serial line is gone");
                std::fprintf(stderr, "tavro-pppd-relay: the serial line is gone\n");
                failed_ = true;
                stopRequested = 1;
                return;
            }
            deframer_.feed(View(buffer, static_cast<std::size_t>(n)),
                           [&](Deframer::Kind kind, View body) { onLineFrame(kind, body); });
        }
    }

    void onLineFrame(Deframer::Kind kind, View body) {
        switch (kind) {
        case Deframer::Kind::marker:
            onMarker(std::string(body.begin(), body.end()));
            return;
        case Deframer::Kind::frame:
            onPppdFrame(body);
            return;
        case Deframer::Kind::badFcs:
        case Deframer::Kind::tooShort:
        case Deframer::Kind::tooLong:
        case Deframer::Kind::aborted:
            // Noise while the script owns the line is expected (the reset's
            // frame, a start line); from pppd it is a framing fault.
            if (line_ == Line::running)
                log_.line("line: dropped a bad frame from pppd (" + std::to_string(body.size()) + " bytes)");
            return;
        }
    }

    void onMarker(const std::string& text) {
        if (text == "@ready") {
            // While pppd runs the script is not reading: a "@ready" then is
            // one written before our start request was read.
            if (line_ == Line::running)
                return;
            if (line_ != Line::ready)
                log_.line("line: ready for pppd");
            line_ = Line::ready;
            lineDeadline_.reset();
            if (!announced_) {
                announced_ = true;
                const ssize_t ignored = ::write(STDOUT_FILENO, "ready\n", 6);
                (void)ignored;
                ::close(STDOUT_FILENO);
            }
            return;
        }
        if (text.rfind("@exit ", 0) == 0) {
            log_.line("line: pppd exited with status " + text.substr(6));
            line_ = Line::exited;
            lineDeadline_ = Clock::now() + lineResetLimit;
            if (call_)
                onPppdGone();
            return;
        }
        log_.line("line: unknown script line " + printable(View(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    }

    void startPppd() {
        std::string request = "start " + config_.pppdOptions + "\n";
        queueLine(Bytes(request.begin(), request.end()));
        line_ = Line::running;
        pppdSpoke_ = false;
        linkEnding_ = false;
        endingWaited_ = false;
        nextTerminate_.reset();
        held_.clear();
        terminatesSent_ = 0;
        log_.line("line: pppd started with: " + config_.pppdOptions);
    }

    void onPppdFrame(View frame) {
        if (line_ != Line::running)
            return;
        if (!pppdSpoke_) {
            // pppd owns the line now: what the client sent meanwhile goes in.
            pppdSpoke_ = true;
            for (const auto& f : held_)
                queueLine(hdlcFrame(f));
            held_.clear();
        }
        if (!call_ || call_->ended || call_->phase < Phase::negotiating) {
            // A pppd left without a call may be ending its link by itself.
            const auto f = parsePPP(frame);
            const auto p = f ? parseControl(f->info) : std::nullopt;
            if (f && p && f->protocol == protoLCP && p->code == 5)
                linkEnding_ = true;
            return;
        }
        peekFromPppd(frame);
        if (const auto packet = dataPacket(frame))
            send(*packet);
        else
            log_.line("ppp: a frame of " + std::to_string(frame.size()) + " bytes from pppd does not fit a data packet");
    }

    // --- PPP as the server's SSTP layer sees it

    void peekFromPppd(View frame) {
        const auto f = parsePPP(frame);
        if (!f)
            return;
        const auto p = parseControl(f->info);
        if (!p)
            return;
        if (f->protocol == protoLCP && (p->code == 5 || p->code == 6)) {
            log_.line("ppp pppd->client LCP " + lcpName(p->code) + " id=" + std::to_string(p->id) +
                      (p->data.empty() ? "" : " " + printable(p->data)));
            if (p->code == 5) {
                call_->pppdTerminating = true;
                linkEnding_ = true;
            }
        } else if (f->protocol == protoCHAP && p->code == 3) {
            log_.line("ppp pppd->client CHAP Success");
            if (call_->ntResponse.empty())
                log_.line("ppp: CHAP Success without a Response before it");
            else
                call_->hlak = serverHLAK(config_.password, call_->ntResponse);
        } else if (f->protocol == protoCHAP && p->code == 4) {
            log_.line("ppp pppd->client CHAP Failure " + printable(p->data));
        }
    }

    // peekFromClient answers whether the frame ended the link pppd asked
    // to end: the client's Terminate-Ack after pppd's Terminate-Request.
    bool peekFromClient(View frame) {
        const auto f = parsePPP(frame);
        if (!f)
            return false;
        const auto p = parseControl(f->info);
        if (!p)
            return false;
        if (f->protocol == protoLCP && (p->code == 5 || p->code == 6 || p->code == 8)) {
            std::string line = "ppp client->pppd LCP " + lcpName(p->code) + " id=" + std::to_string(p->id);
            if (p->code == 8 && p->data.size() >= 2)
                line += " protocol=0x" + hex(p->data.first(2));
            else if (!p->data.empty())
                line += " " + printable(p->data);
            log_.line(line);
            if (p->code == 5)
                linkEnding_ = true;
            return p->code == 6 && call_->pppdTerminating;
        }
        if (f->protocol == protoCHAP && p->code == 2) {
            if (const auto r = parseChapResponse(*p)) {
                call_->ntResponse.assign(r->ntResponse.begin(), r->ntResponse.end());
                log_.line("ppp client->pppd CHAP Response name=" +
                          printable(View(reinterpret_cast<const std::uint8_t*>(r->name.data()), r->name.size())));
            } else {
                log_.line("ppp client->pppd CHAP Response, malformed");
            }
        }
        return false;
    }

    // --- calls

    void acceptCall() {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        call_ = std::make_unique<Call>();
        call_->fd = fd;
        call_->ssl = SSL_new(ctx_.get());
        SSL_set_fd(call_->ssl, fd);
        call_->deadline = Clock::now() + handshakeLimit;
        log_.line("call: connection accepted");
    }

    void pumpCall() {
        Call& c = *call_;
        if (c.phase == Phase::tls) {
            const int r = SSL_accept(c.ssl);
            if (r != 1) {
                const int e = SSL_get_error(c.ssl, r);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                    c.sslWantsWrite = e == SSL_ERROR_WANT_WRITE;
                    return;
                }
                log_.line("call: TLS handshake failed: " + opensslError());
                dropCall();
                return;
            }
            c.sslWantsWrite = false;
            log_.line(std::string("call: TLS established, ") + SSL_get_version(c.ssl) + " " +
                      SSL_CIPHER_get_name(SSL_get_current_cipher(c.ssl)));
            c.phase = Phase::http;
        }
        flushCall();
        if (!call_)
            return;
        std::uint8_t buffer[16384];
        for (;;) {
            const int n = SSL_read(c.ssl, buffer, sizeof buffer);
            if (n > 0) {
                c.in.insert(c.in.end(), buffer, buffer + n);
                c.lastReceived = Clock::now();
                if (c.in.size() >= sizeof buffer * 4)
                    break; // what came so far first; the rest at the next turn
                continue;
            }
            const int e = SSL_get_error(c.ssl, n);
            if (e == SSL_ERROR_WANT_READ)
                break;
            if (e == SSL_ERROR_WANT_WRITE) {
                c.sslWantsWrite = true;
                break;
            }
            c.peerClosed = true;
            break;
        }
        process();
        if (!call_)
            return;
        if (call_->peerClosed) {
            if (!call_->ended && call_->phase != Phase::closing)
                log_.line("call: the client closed the connection without Call Disconnect or Call Abort");
            else
                log_.line("call: the client closed the connection");
            dropCall();
            return;
        }
        flushCall();
    }

    void flushCall() {
        Call& c = *call_;
        c.sslWantsWrite = false;
        while (!c.out.empty()) {
            const int n = SSL_write(c.ssl, c.out.data(), static_cast<int>(c.out.size()));
            if (n > 0) {
                c.out.erase(c.out.begin(), c.out.begin() + n);
                continue;
            }
            const int e = SSL_get_error(c.ssl, n);
            if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
                c.sslWantsWrite = e == SSL_ERROR_WANT_WRITE;
                return;
            }
            log_.line("call: sending failed: " + opensslError());
            c.out.clear();
            c.peerClosed = true;
            return;
        }
    }

    void send(const Bytes& packet) {
        if (call_->out.size() + packet.size() > maxQueued) {
            log_.line("call: the client does not read; a packet dropped");
            return;
        }
        call_->out.insert(call_->out.end(), packet.begin(), packet.end());
    }

    void sendControl(Message type, const std::vector<AttributeOut>& attributes, const std::string& note = "") {
        send(controlPacket(type, attributes));
        log_.line("sent " + messageName(static_cast<std::uint16_t>(type)) + (note.empty() ? "" : " " + note));
    }

    void process() {
        Call& c = *call_;
        if (c.phase == Phase::http && !processHttp())
            return;
        if (!call_ || c.phase == Phase::http)
            return;
        Bytes packet;
        std::string error;
        while (call_ && takePacket(c.in, packet, error)) {
            if (isControl(packet))
                onControl(packet);
            else
                onData(View(packet).subspan(4));
        }
        if (call_ && !error.empty()) {
            log_.line("call: " + error + ", ending the call");
            abortCall(statusInvalidFrame);
        }
    }

    bool processHttp() {
        Call& c = *call_;
        static const std::string end = "\r\n\r\n";
        const auto at = std::search(c.in.begin(), c.in.end(), end.begin(), end.end());
        if (at == c.in.end()) {
            if (c.in.size() > maxHttpRequest) {
                log_.line("call: HTTP request longer than " + std::to_string(maxHttpRequest) + " bytes");
                dropCall();
            }
            return false;
        }
        const std::string request(c.in.begin(), at);
        c.in.erase(c.in.begin(), at + static_cast<std::ptrdiff_t>(end.size()));
        std::istringstream lines(request);
        std::string first;
        std::getline(lines, first);
        if (!first.empty() && first.back() == '\r')
            first.pop_back();
        log_.line("http " + printable(View(reinterpret_cast<const std::uint8_t*>(first.data()), first.size())));
        std::string headers;
        for (std::string l; std::getline(lines, l);) {
            const auto colon = l.find(':');
            if (colon != std::string::npos)
                headers += (headers.empty() ? "" : ",") + l.substr(0, colon);
        }
        log_.line("http headers " + headers);
        if (first != std::string("SSTP_DUPLEX_POST ") + sstpPath + " HTTP/1.1") {
            const std::string reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            send(Bytes(reply.begin(), reply.end()));
            log_.line("http answered 400");
            closeAfterLinger();
            return false;
        }
        char date[64];
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        ::gmtime_r(&now, &utc);
        std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
        const std::string reply = std::string("HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n") +
                                  "Server: Microsoft-HTTPAPI/2.0\r\nDate: " + date + "\r\n\r\n";
        send(Bytes(reply.begin(), reply.end()));
        log_.line("http answered 200");
        c.phase = Phase::awaitConnectRequest;
        c.deadline = Clock::now() + negotiationLimit;
        return true;
    }

    void onData(View frame) {
        Call& c = *call_;
        if (c.phase < Phase::negotiating || c.ended) {
            log_.line("call: a data packet outside the call, dropped");
            return;
        }
        const bool linkEnded = peekFromClient(frame);
        // pppd starts with the client's first frame, as the call's PPP
        // does: a call that ends before it never meets a pppd (which,
        // negotiating, would take no Terminate-Request for an ending).
        if (!c.pppdStarted && line_ == Line::ready) {
            c.pppdStarted = true;
            startPppd();
        }
        if (line_ == Line::running && pppdSpoke_) {
            queueLine(hdlcFrame(frame));
        } else if (line_ == Line::running && held_.size() < maxHeld) {
            held_.emplace_back(frame.begin(), frame.end());
        }
        if (linkEnded) {
            // The client acknowledged pppd's Terminate-Request: the link is
            // down, and the call with it.
            endFromServer();
        }
    }

    void onControl(const Bytes& packet) {
        Call& c = *call_;
        std::string error;
        const auto m = parseControlMessage(packet, error);
        if (!m) {
            log_.line("recv a malformed control packet: " + error);
            abortCall(statusInvalidFrame);
            return;
        }
        log_.line("recv " + messageName(m->type) + describeAttributes(*m));
        switch (static_cast<Message>(m->type)) {
        case Message::callConnectRequest:
            onConnectRequest(*m);
            return;
        case Message::callConnected:
            onConnected(packet);
            return;
        case Message::echoRequest:
            sendControl(Message::echoResponse, {});
            return;
        case Message::echoResponse:
            c.echoSent.reset();
            return;
        case Message::callDisconnect:
            c.ended = true;
            sendControl(Message::callDisconnectAck, {});
            closeAfterLinger();
            return;
        case Message::callDisconnectAck:
            if (c.phase == Phase::disconnectAckPending) {
                closeAfterLinger();
            } else {
                log_.line("call: Call Disconnect Ack without a Call Disconnect, ignored");
            }
            return;
        case Message::callAbort:
            c.ended = true;
            closeAfterLinger();
            return;
        case Message::callConnectAck:
        case Message::callConnectNak:
            log_.line("call: a server's message from the client");
            abortCall(statusUnacceptedFrame);
            return;
        }
        log_.line("call: unknown message type, ignored");
    }

    void onConnectRequest(const ControlMessage& m) {
        Call& c = *call_;
        if (c.phase != Phase::awaitConnectRequest) {
            log_.line("call: Call Connect Request in the middle of a call");
            abortCall(statusUnacceptedFrame);
            return;
        }
        const bool ppp = m.attributes.size() == 1 &&
                         m.attributes[0].id == static_cast<std::uint8_t>(Attribute::encapsulatedProtocolId) &&
                         m.attributes[0].value.size() == 2 && m.attributes[0].value[0] == 0 &&
                         m.attributes[0].value[1] == 1;
        if (!ppp) {
            // One Status Info per attribute not accepted, then the protocol
            // the relay speaks ([MS-SSTP] 2.2.10).
            std::vector<AttributeOut> attributes;
            for (const auto& a : m.attributes)
                attributes.push_back({Attribute::statusInfo, statusInfo(a.id, statusValueNotSupported, a.value)});
            attributes.push_back({Attribute::encapsulatedProtocolId, {0x00, 0x01}});
            sendControl(Message::callConnectNak, attributes);
            return;
        }
        c.nonce = randomBytes(32);
        c.certificate = certificate_;
        Bytes request = {0, 0, 0, config_.hashBitmask};
        request.insert(request.end(), c.nonce.begin(), c.nonce.end());
        sendControl(Message::callConnectAck, {{Attribute::cryptoBindingRequest, request}},
                    "crypto-binding-request(hash-bitmask=" + std::to_string(config_.hashBitmask) + ")");
        c.phase = Phase::negotiating;
        c.deadline = Clock::now() + negotiationLimit;
    }

    void onConnected(const Bytes& packet) {
        Call& c = *call_;
        if (c.phase != Phase::negotiating) {
            log_.line("call: Call Connected out of order");
            abortCall(statusUnacceptedFrame);
            return;
        }
        if (c.hlak.empty()) {
            log_.line("call: Call Connected before the authentication succeeded");
            abortCall(statusUnacceptedFrame);
            return;
        }
        const BindingCheck check = checkBinding(packet, config_.hashBitmask, c.nonce, c.certificate, c.hlak);
        log_.line(std::string("call: crypto binding ") + (check.ok ? "verified: " : "REFUSED: ") + check.detail);
        if (!check.ok) {
            abortCall(statusValueNotSupported, static_cast<std::uint8_t>(Attribute::cryptoBinding));
            return;
        }
        c.phase = Phase::connected;
        c.deadline.reset();
    }

    // endFromServer ends the call because pppd ended the link: a Call
    // Disconnect once the call is up; during negotiation a Call Abort,
    // unless the client's own ending comes first.
    void endFromServer() {
        Call& c = *call_;
        if (c.ended)
            return;
        if (c.phase == Phase::connected) {
            c.ended = true;
            sendControl(Message::callDisconnect, {});
            c.phase = Phase::disconnectAckPending;
            c.deadline = Clock::now() + disconnectAckLimit;
        } else if (c.phase == Phase::negotiating && !c.abortAt) {
            c.abortAt = Clock::now() + abortGrace;
        }
    }

    void onPppdGone() {
        if (call_->phase >= Phase::negotiating)
            endFromServer();
    }

    void abortCall(std::uint32_t status, std::uint8_t attribute = 0) {
        call_->ended = true;
        sendControl(Message::callAbort, {{Attribute::statusInfo, statusInfo(attribute, status)}});
        closeAfterLinger();
    }

    void closeAfterLinger() {
        call_->phase = Phase::closing;
        call_->deadline = Clock::now() + lingerLimit;
    }

    void closeCall(const std::string& why) {
        log_.line("call: closing (" + why + ")");
        flushCall();
        SSL_shutdown(call_->ssl);
        dropCall();
    }

    void dropCall() {
        call_.reset();
        log_.line("call: ended");
        if (line_ == Line::running)
            endPppd();
    }

    // --- time

    timespec untilNextDeadline() const {
        std::optional<Clock::time_point> next = lineDeadline_;
        auto consider = [&](std::optional<Clock::time_point> t) {
            if (t && (!next || *t < *next))
                next = t;
        };
        if (line_ == Line::running && !call_)
            consider(nextTerminate_);
        consider(stopping_);
        if (call_) {
            consider(call_->deadline);
            consider(call_->abortAt);
            if (config_.echoInterval > 0 && call_->phase == Phase::connected)
                consider((call_->echoSent ? *call_->echoSent : call_->lastReceived) +
                         std::chrono::seconds(config_.echoInterval));
        }
        auto left = next ? std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()) : 1000ms;
        left = std::clamp(left, 0ms, 1000ms);
        return timespec{static_cast<time_t>(left.count() / 1000), static_cast<long>(left.count() % 1000) * 1000000L};
    }

    void onTimers() {
        const auto now = Clock::now();
        if (lineDeadline_ && now >= *lineDeadline_) {
            log_.line("line: the boot script did not get ready in time");
            std::fprintf(stderr, "tavro-pppd-relay: the serial line did not become ready\n");
            lineDeadline_.reset();
            failed_ = true;
            stopRequested = 1;
        }
        onTerminateTimer(now);
        if (!call_)
            return;
        Call& c = *call_;
        if (c.abortAt && now >= *c.abortAt && !c.ended) {
            log_.line("call: pppd ended the link during negotiation");
            abortCall(statusNoError);
            return;
        }
        if (c.deadline && now >= *c.deadline) {
            switch (c.phase) {
            case Phase::tls:
            case Phase::http:
                log_.line("call: no HTTP request in time");
                dropCall();
                return;
            case Phase::awaitConnectRequest:
            case Phase::negotiating:
                log_.line("call: negotiation timed out");
                abortCall(statusNegotiationTimeout);
                return;
            case Phase::disconnectAckPending:
                log_.line("call: no Call Disconnect Ack in time");
                closeCall("no Call Disconnect Ack");
                return;
            case Phase::closing:
                closeCall(c.out.empty() ? "linger over" : "could not send everything");
                return;
            case Phase::connected:
                break;
            }
        }
        if (c.phase == Phase::closing && c.out.empty() && c.peerClosed) {
            dropCall();
            return;
        }
        if (config_.echoInterval > 0 && c.phase == Phase::connected) {
            const auto since = c.echoSent ? *c.echoSent : c.lastReceived;
            if (now >= since + std::chrono::seconds(config_.echoInterval)) {
                sendControl(Message::echoRequest, {});
                c.echoSent = now;
            }
        }
        flushCall();
    }

    Config config_;
    Log log_;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{nullptr, SSL_CTX_free};
    Bytes certificate_;
    int listenFd_ = -1;
    Line line_ = Line::resetting;
    std::optional<Clock::time_point> lineDeadline_;
    Deframer deframer_;
    Bytes serialOut_;
    bool pppdSpoke_ = false;
    bool linkEnding_ = false; // a Terminate-Request went over the link of this pppd
    std::optional<Clock::time_point> stopping_;
    bool failed_ = false;
    std::deque<Bytes> held_;
    std::uint8_t ownTerminateId_ = 0xE0;
    std::optional<Clock::time_point> nextTerminate_;
    bool endingWaited_ = false;
    int terminatesSent_ = 0;
    bool announced_ = false;
    std::unique_ptr<Call> call_;
};

int usage() {
    std::fprintf(stderr,
                 "usage: tavro-pppd-relay --listen ADDRESS:PORT --cert PEM --key PEM --log FILE\n"
                 "                        [--serial-fd N] [--hash-bitmask N] [--pppd-options WORDS]\n"
                 "                        [--echo-interval SECONDS]   (the test user's password on stdin)\n");
    return 2;
}

} // namespace
} // namespace tavro::pppd

int main(int argc, char** argv) {
    using namespace tavro::pppd;
    Config config;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return usage();
        const std::string value = argv[++i];
        if (arg == "--listen") {
            const auto colon = value.rfind(':');
            if (colon == std::string::npos)
                return usage();
            config.listenAddress = value.substr(0, colon);
            config.port = static_cast<std::uint16_t>(std::atoi(value.c_str() + colon + 1));
        } else if (arg == "--cert") {
            config.certFile = value;
        } else if (arg == "--key") {
            config.keyFile = value;
        } else if (arg == "--log") {
            config.logFile = value;
        } else if (arg == "--serial-fd") {
            config.serialFd = std::atoi(value.c_str());
        } else if (arg == "--hash-bitmask") {
            const int bitmask = std::atoi(value.c_str());
            if (bitmask < 0 || bitmask > 255)
                return usage();
            config.hashBitmask = static_cast<std::uint8_t>(bitmask);
        } else if (arg == "--pppd-options") {
            config.pppdOptions = value;
        } else if (arg == "--echo-interval") {
            config.echoInterval = std::atoi(value.c_str());
        } else {
            return usage();
        }
    }
    if (config.certFile.empty() || config.keyFile.empty() || config.logFile.empty() ||
        config.pppdOptions.find('\n') != std::string::npos)
        return usage();
    if (!std::getline(std::cin, config.password)) {
        std::fprintf(stderr, "tavro-pppd-relay: no password on standard input\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction stop {};
    stop.sa_handler = onStop;
    ::sigaction(SIGTERM, &stop, nullptr);
    ::sigaction(SIGINT, &stop, nullptr);
    return Relay(std::move(config)).run();
}
