#pragma once

// Small pieces the throughput tools share: their command lines, IPv4
// endpoints and sockets, clocks and CPU time, stopping on a signal, TLS
// contexts from PEM files, and the one-line key=value reports the script
// reads. Failures come back as Failure texts; nothing here exits the
// process. Single-threaded use.

#include "Engine/Bytes.h"
#include "Shared/Result.h"

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavro::bench {

// Args is a command line of the form `MODE --name value ... --flag`.
// Every option takes a value unless it is listed in `flags`.
class Args {
public:
    static Result<Args> parse(int argc, char** argv, const std::vector<std::string>& flags = {});

    const std::string& mode() const { return mode_; }
    bool has(const std::string& name) const { return values_.count(name) != 0; }
    std::string text(const std::string& name, const std::string& fallback = {}) const;
    // number reads an unsigned decimal option within [low, high].
    Result<std::uint64_t> number(const std::string& name, std::uint64_t fallback, std::uint64_t low,
                                 std::uint64_t high) const;

private:
    std::string mode_;
    std::map<std::string, std::string> values_;
};

struct Endpoint {
    std::string address; // IPv4, dotted
    std::uint16_t port = 0;
};

// parseEndpoint reads "a.b.c.d:port".
Result<Endpoint> parseEndpoint(const std::string& text);

// FD closes a descriptor when it goes.
class FD {
public:
    FD() = default;
    explicit FD(int fd) : fd_(fd) {}
    ~FD() { reset(); }
    FD(FD&& other) noexcept : fd_(other.release()) {}
    FD& operator=(FD&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    FD(const FD&) = delete;
    FD& operator=(const FD&) = delete;

    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// listenOn binds and listens (SOCK_STREAM) or binds (SOCK_DGRAM) on the
// endpoint, with SO_REUSEADDR.
Result<FD> listenOn(const Endpoint& at, int type);

// connectTo connects a TCP socket, waiting at most `limit`.
Result<FD> connectTo(const Endpoint& to, std::chrono::milliseconds limit);

// setTimeouts bounds every blocking send and receive on `fd`.
void setTimeouts(int fd, std::chrono::milliseconds limit);

// sendAll writes all of `bytes` or fails; receiveExactly reads exactly
// `size` bytes or fails (end of stream, timeout).
bool sendAll(int fd, ByteView bytes);
bool receiveExactly(int fd, std::uint8_t* into, std::size_t size);

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point start);

// cpuSeconds is this process's user plus system time.
double cpuSeconds();

// stopOnSignals makes SIGINT and SIGTERM set the flag stopRequested reads,
// and interrupt blocking calls (no SA_RESTART); SIGPIPE is ignored.
void stopOnSignals();
bool stopRequested();

// readSecretFile is the first line of a file, without its line end. Its
// contents never appear in a Failure.
Result<std::string> readSecretFile(const std::string& path);

// 64-bit counters travel big-endian in 8 bytes.
Bytes encodeCount(std::uint64_t value);
std::uint64_t decodeCount(const std::uint8_t* bytes);

struct SSLContextFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SSLFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SSLContext = std::unique_ptr<SSL_CTX, SSLContextFree>;
using SSLPtr = std::unique_ptr<SSL, SSLFree>;

// serverContext presents the certificate chain of `certPEM` (leaf first)
// with the private key of `keyPEM`.
Result<SSLContext> serverContext(const std::string& certPEM, const std::string& keyPEM);

// clientContext trusts only the CAs of `caPEM`. With a cipher suite name,
// only that suite is offered: a TLS 1.3 suite (TLS_...) pins TLS 1.3, any
// other name is an OpenSSL cipher list for TLS 1.2.
Result<SSLContext> clientContext(const std::string& caPEM, const std::string& cipherSuite);

// certificateDER is the first certificate of a PEM file, DER-encoded.
Result<Bytes> certificateDER(const std::string& certPEM);

// sslError is OpenSSL's queued error text, emptied, or `fallback`.
std::string sslError(const std::string& fallback);

// Report prints `name key=value key=value ...` as one line on standard
// output, flushed at once.
class Report {
public:
    explicit Report(std::string name) : line_(std::move(name)) {}
    Report& add(const std::string& key, const std::string& value);
    Report& add(const std::string& key, double value, int decimals = 3);
    Report& add(const std::string& key, std::uint64_t value);
    void print() const;

private:
    std::string line_;
};

} // namespace tavro::bench
