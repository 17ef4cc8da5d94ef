#include "BenchSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace tavro::bench {

namespace {

std::atomic<bool> stopFlag{false};

void onStopSignal(int) { stopFlag = true; }

sockaddr_in socketAddress(const Endpoint& e) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(e.port);
    inet_pton(AF_INET, e.address.c_str(), &a.sin_addr);
    return a;
}

Failure systemFailure(const std::string& what) { return Failure{what + ": " + std::strerror(errno)}; }

} // namespace

Result<Args> Args::parse(int argc, char** argv, const std::vector<std::string>& flags) {
    Args a;
    int i = 1;
    if (i < argc && std::strncmp(argv[i], "--", 2) != 0)
        a.mode_ = argv[i++];
    for (; i < argc; ++i) {
        const std::string name = argv[i];
        if (name.size() < 3 || name.compare(0, 2, "--") != 0)
            return Failure{"unexpected argument " + name};
        const std::string key = name.substr(2);
        if (std::find(flags.begin(), flags.end(), key) != flags.end()) {
            a.values_[key] = "1";
            continue;
        }
        if (i + 1 >= argc)
            return Failure{name + " needs a value"};
        a.values_[key] = argv[++i];
    }
    return a;
}

std::string Args::text(const std::string& name, const std::string& fallback) const {
    const auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
}

Result<std::uint64_t> Args::number(const std::string& name, std::uint64_t fallback, std::uint64_t low,
                                   std::uint64_t high) const {
    const auto it = values_.find(name);
    if (it == values_.end())
        return fallback;
    const std::string& s = it->second;
    if (s.empty() || s.size() > 19 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return Failure{"--" + name + ": not a number: " + s};
    const std::uint64_t v = std::stoull(s);
    if (v < low || v > high)
        return Failure{"--" + name + ": " + s + " is outside " + std::to_string(low) + " to " + std::to_string(high)};
    return v;
}

Result<Endpoint> parseEndpoint(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        return Failure{"not ADDRESS:PORT: " + text};
    Endpoint e{text.substr(0, colon), 0};
    in_addr ignored{};
    if (inet_pton(AF_INET, e.address.c_str(), &ignored) != 1)
        return Failure{"not an IPv4 address: " + e.address};
    const std::string port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(port) == 0 || std::stoul(port) > 65535)
        return Failure{"not a port: " + port};
    e.port = static_cast<std::uint16_t>(std::stoul(port));
    return e;
}

void FD::reset() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

Result<FD> listenOn(const Endpoint& at, int type) {
    FD fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!fd)
        return systemFailure("socket");
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in a = socketAddress(at);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        return systemFailure("bind " + at.address + ":" + std::to_string(at.port));
    if (type == SOCK_STREAM && ::listen(fd.get(), 16) != 0)
        return systemFailure("listen");
    return fd;
}

Result<FD> connectTo(const Endpoint& to, std::chrono::milliseconds limit) {
    FD fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return systemFailure("socket");
    const sockaddr_in a = socketAddress(to);
    const std::string where = to.address + ":" + std::to_string(to.port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        if (errno != EINPROGRESS)
            return systemFailure("connect " + where);
        pollfd p{fd.get(), POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0)
            return Failure{"connect " + where + ": no answer"};
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0) {
            errno = error;
            return systemFailure("connect " + where);
        }
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

void setTimeouts(int fd, std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool sendAll(int fd, ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool receiveExactly(int fd, std::uint8_t* into, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::recv(fd, into + done, size - done, 0);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void stopOnSignals() {
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

bool stopRequested() { return stopFlag; }

Result<std::string> readSecretFile(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line))
        return Failure{"cannot read the secret file " + path};
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    if (line.empty())
        return Failure{"the secret file " + path + " is empty"};
    return line;
}

Bytes encodeCount(std::uint64_t value) {
    Bytes out(8);
    for (int i = 7; i >= 0; --i, value >>= 8)
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
    return out;
}

std::uint64_t decodeCount(const std::uint8_t* bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = v << 8 | bytes[i];
    return v;
}

std::string sslError(const std::string& fallback) {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0)
        return fallback;
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return fallback + ": " + text;
}

Result<SSLContext> serverContext(const std::string& certPEM, const std::string& keyPEM) {
    SSLContext ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx)
        return Failure{sslError("SSL_CTX_new")};
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), certPEM.c_str()) != 1)
        return Failure{sslError("cannot use the certificate " + certPEM)};
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyPEM.c_str(), SSL_FILETYPE_PEM) != 1)
        return Failure{sslError("cannot use the key " + keyPEM)};
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Take whatever the socket holds in one read, not a record header and
    // then its body: small records come in runs, and a bulk stream's records
    // come several to a read.
    SSL_CTX_set_read_ahead(ctx.get(), 1);
    SSL_CTX_set_default_read_buffer_len(ctx.get(), 1 << 16);
    return ctx;
}

Result<SSLContext> clientContext(const std::string& caPEM, const std::string& cipherSuite) {
    SSLContext ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx)
        return Failure{sslError("SSL_CTX_new")};
    if (SSL_CTX_load_verify_locations(ctx.get(), caPEM.c_str(), nullptr) != 1)
        return Failure{sslError("cannot load the CA file " + caPEM)};
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (!cipherSuite.empty()) {
        const bool tls13 = cipherSuite.rfind("TLS_", 0) == 0;
        const int ok = tls13 ? SSL_CTX_set_ciphersuites(ctx.get(), cipherSuite.c_str()) &&
                                   SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION)
                             : SSL_CTX_set_cipher_list(ctx.get(), cipherSuite.c_str()) &&
                                   SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
        if (!ok)
            return Failure{sslError("unknown cipher suite " + cipherSuite)};
    }
    return ctx;
}

Result<Bytes> certificateDER(const std::string& certPEM) {
    FILE* f = std::fopen(certPEM.c_str(), "r");
    if (!f)
        return Failure{"cannot read " + certPEM};
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!cert)
        return Failure{certPEM + " holds no certificate"};
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    X509_free(cert);
    if (len <= 0)
        return Failure{"cannot encode " + certPEM};
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

Report& Report::add(const std::string& key, const std::string& value) {
    line_ += " " + key + "=" + value;
    return *this;
}

Report& Report::add(const std::string& key, double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return add(key, std::string(text));
}

Report& Report::add(const std::string& key, std::uint64_t value) { return add(key, std::to_string(value)); }

void Report::print() const {
    std::printf("%s\n", line_.c_str());
    std::fflush(stdout);
}

} // namespace tavro::bench
