#include "TestTLSServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <stdexcept>

namespace tavro::test {

using namespace std::chrono_literals;

TestTLSServer::TestTLSServer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    // A client that hangs up while the server writes must not end the test
    // process; OpenSSL's writes do not ask the kernel to spare the signal.
    std::signal(SIGPIPE, SIG_IGN);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (inet_pton(AF_INET, behaviour_.address.c_str(), &addr.sin_addr) != 1)
        throw std::runtime_error("test TLS server: not an IPv4 address: " + behaviour_.address);
    socklen_t len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("test TLS server cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

TestTLSServer::~TestTLSServer() {
    stop();
    close(listener_);
}

void TestTLSServer::stop() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

std::vector<std::shared_ptr<SSTPPeer>> TestTLSServer::peers() const {
    std::lock_guard lock(mutex_);
    return peers_;
}

std::vector<std::string> TestTLSServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void TestTLSServer::serve() {
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        serveOne(fd);
        close(fd);
    }
}

namespace {

// waitAcknowledged waits until the peer's TCP has acknowledged everything
// written to `fd` (a FIN too); false when `alive` says to give up first.
template <class Alive>
bool waitAcknowledged(int fd, const Alive& alive) {
    while (alive()) {
        int unacknowledged = 0;
        if (ioctl(fd, SIOCOUTQ, &unacknowledged) != 0)
            return false;
        if (unacknowledged == 0)
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

} // namespace

void TestTLSServer::serveOne(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{.tv_sec = 0, .tv_usec = 100'000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, behaviour_.leaf.cert.get());
    SSL_CTX_use_PrivateKey(ctx, behaviour_.leaf.key.get());
    for (const auto& c : behaviour_.chain)
        SSL_CTX_add1_chain_cert(ctx, c.cert.get());
    if (behaviour_.maxVersion != 0)
        SSL_CTX_set_max_proto_version(ctx, behaviour_.maxVersion);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // Counts the client's KeyUpdate messages as they are read.
    SSL_set_msg_callback(ssl, [](int written, int, int type, const void* message, std::size_t size, SSL*, void* arg) {
        if (!written && type == SSL3_RT_HANDSHAKE && size > 0 &&
            static_cast<const std::uint8_t*>(message)[0] == SSL3_MT_KEY_UPDATE)
            ++*static_cast<std::atomic<int>*>(arg);
    });
    SSL_set_msg_callback_arg(ssl, &keyUpdates_);

    // Bounded: a client that stalls or never comes is given up on.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto alive = [&] { return !stop_ && std::chrono::steady_clock::now() < deadline; };

    int rc = 0;
    while ((rc = SSL_accept(ssl)) != 1 && alive() && SSL_get_error(ssl, rc) == SSL_ERROR_WANT_READ) {
    }
    if (rc == 1) {
        ++handshakes_;
        auto peer = std::make_shared<SSTPPeer>(behaviour_.peer);
        {
            std::lock_guard lock(mutex_);
            peers_.push_back(peer);
            requests_.emplace_back();
        }
        bool first = true;
        std::uint8_t buf[65536];
        while (alive()) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) {
                const int err = SSL_get_error(ssl, n);
                if (err == SSL_ERROR_WANT_READ)
                    continue;
                if (err == SSL_ERROR_ZERO_RETURN)
                    ++closeNotifies_;
                break; // closed or broken
            }
            received_ += static_cast<std::size_t>(n);
            if (first) {
                std::lock_guard lock(mutex_);
                requests_.back().append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
            }
            const Bytes answer = peer->receive(ByteView(buf, static_cast<std::size_t>(n)));
            if (answer.empty())
                continue;
            if (first && behaviour_.keyUpdate)
                SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED); // goes out with the answer
            if (first && behaviour_.renegotiate) {
                SSL_renegotiate(ssl); // the HelloRequest goes out before the answer
                SSL_do_handshake(ssl);
            }
            std::size_t from = 0;
            std::vector<std::size_t> cuts = first ? behaviour_.splits : std::vector<std::size_t>{};
            cuts.push_back(answer.size());
            for (std::size_t cut : cuts) {
                cut = std::min(cut, answer.size());
                if (cut <= from)
                    continue;
                SSL_write(ssl, answer.data() + from, static_cast<int>(cut - from));
                from = cut;
                if (cut < answer.size() && behaviour_.splitPause > 0ms)
                    std::this_thread::sleep_for(behaviour_.splitPause);
            }
            if (first && behaviour_.endAfterAnswer) {
                if (behaviour_.closeNotify)
                    SSL_shutdown(ssl);
                shutdown(fd, SHUT_WR);
                if (waitAcknowledged(fd, alive))
                    ++arrived_;
                break;
            }
            if (first && waitAcknowledged(fd, alive))
                ++arrived_;
            first = false;
        }
        if (!behaviour_.endAfterAnswer)
            SSL_shutdown(ssl);
        renegotiations_ += static_cast<int>(SSL_num_renegotiations(ssl));
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
}

} // namespace tavro::test
