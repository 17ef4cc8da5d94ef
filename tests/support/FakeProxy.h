#pragma once

// A scripted stand-in for an HTTP proxy, for what a real one will not do:
// answer garbage or nothing, or drop a tunnel it opened. It listens on a
// loopback address, reads each request header, records it, writes the
// scripted answer and then closes, stays silent, or relays to `relayTo`
// until told to drop. One thread; every socket closed when it ends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavro::test {

class FakeProxy {
public:
    enum class Then { close, hang, relay };
    struct Script {
        std::string answer;
        Then then = Then::close;
        std::uint16_t relayTo = 0; // a port on 127.0.0.1
        std::string address = "127.0.0.3";
    };

    explicit FakeProxy(Script script) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::inet_pton(AF_INET, script_.address.c_str(), &sa.sin_addr);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(listener_, 8);
        socklen_t len = sizeof sa;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { run(); });
    }

    ~FakeProxy() {
        stop_ = true;
        thread_.join();
        for (auto& p : pairs_) {
            ::close(p.client);
            if (p.server >= 0)
                ::close(p.server);
        }
        ::close(listener_);
    }
    FakeProxy(const FakeProxy&) = delete;
    FakeProxy& operator=(const FakeProxy&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& address() const { return script_.address; }

    // dropTunnels closes every relayed connection, both sides.
    void dropTunnels() { drop_ = true; }

    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    struct Pair {
        int client;
        int server = -1;
        std::string header; // until the blank line
        bool answered = false;
        bool dead = false; // shut down; no longer polled
    };

    void run() {
        while (!stop_) {
            if (drop_.exchange(false))
                for (auto& p : pairs_)
                    if (p.server >= 0)
                        closePair(p);
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (auto& p : pairs_) {
                fds.push_back({p.dead ? -1 : p.client, POLLIN, 0});
                fds.push_back({p.server >= 0 ? p.server : -1, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            const std::size_t polled = pairs_.size(); // an accepted one joins the next round
            if (fds[0].revents & POLLIN) {
                const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0)
                    pairs_.push_back(Pair{c, -1, {}, false, false});
            }
            for (std::size_t i = 0; i < polled; ++i) {
                Pair& p = pairs_[i];
                if (fds[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR))
                    fromClient(p);
                if (p.server >= 0 && (fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)))
                    pump(p.server, p.client, p);
            }
        }
    }

    void fromClient(Pair& p) {
        if (p.answered) {
            if (p.server >= 0)
                pump(p.client, p.server, p);
            else {
                char sink[4096];
                if (::recv(p.client, sink, sizeof sink, MSG_DONTWAIT) == 0)
                    closePair(p);
            }
            return;
        }
        char buf[4096];
        const ssize_t n = ::recv(p.client, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return closePair(p);
        p.header.append(buf, static_cast<std::size_t>(n));
        if (p.header.find("\r\n\r\n") == std::string::npos)
            return;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(p.header);
        }
        p.answered = true;
        if (script_.then == Then::relay) {
            p.server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(script_.relayTo);
            ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
            ::connect(p.server, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        }
        ::send(p.client, script_.answer.data(), script_.answer.size(), MSG_NOSIGNAL);
        if (script_.then == Then::close)
            ::shutdown(p.client, SHUT_WR);
    }

    void pump(int from, int to, Pair& p) {
        char buf[16384];
        const ssize_t n = ::recv(from, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return closePair(p);
        ::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    }

    void closePair(Pair& p) {
        p.dead = true;
        ::shutdown(p.client, SHUT_RDWR);
        if (p.server >= 0) {
            ::close(p.server);
            p.server = -2;
        }
    }

    Script script_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> drop_{false};
    std::vector<Pair> pairs_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

} // namespace tavro::test
