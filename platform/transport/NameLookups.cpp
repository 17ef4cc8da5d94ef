#include "platform/transport/NameLookups.h"

#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace tavro {

namespace {

TunnelError lookupError(int code, std::string text) { return {"DNS", code, std::move(text)}; }

std::string secondsText(std::chrono::milliseconds d) {
    const auto ms = d.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

} // namespace

LookupAnswer systemResolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    LookupAnswer answer;
    if (rc != 0) {
        const int code = rc == EAI_SYSTEM ? errno : rc;
        answer.error = lookupError(code, rc == EAI_SYSTEM ? std::strerror(code) : gai_strerror(rc));
        return answer;
    }
    for (const addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, b.size());
            answer.addresses.emplace_back(asio::ip::address_v4(b));
        } else if (a->ai_family == AF_INET6) {
            const auto* sa = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sa->sin6_addr, b.size());
            answer.addresses.emplace_back(asio::ip::address_v6(b, sa->sin6_scope_id));
        }
    }
    freeaddrinfo(list);
    if (answer.addresses.empty())
        answer.error = lookupError(EAI_NONAME, "the server name " + host + " has no address");
    return answer;
}

// Shared is what the lookup threads need after the NameLookups is gone.
struct NameLookups::Shared {
    Resolve resolve;
    mutable std::mutex mutex;
    std::map<std::uint32_t, std::size_t> underWay; // per owner; no entry for none
    std::size_t total = 0;
    bool closed = false; // the NameLookups is gone, and perhaps the executors with it

    void release(std::uint32_t owner) {
        const std::lock_guard lock(mutex);
        if (auto it = underWay.find(owner); it != underWay.end() && --it->second == 0)
            underWay.erase(it);
        --total;
    }
};

// Pending is one lookup's answer, owed once, on its executor: by the
// thread's answer, the timeout, or never after cancel.
struct NameLookups::Pending : NameLookup, std::enable_shared_from_this<Pending> {
    Pending(asio::any_io_executor ex, Handler h) : executor(std::move(ex)), timer(executor), handler(std::move(h)) {}

    void finish(Endpoints endpoints, std::optional<TunnelError> error) {
        if (!handler)
            return;
        const Handler h = std::move(handler);
        handler = nullptr;
        timer.cancel();
        h(std::move(endpoints), std::move(error));
    }

    void cancel() override {
        handler = nullptr;
        timer.cancel();
    }

    void answerLater(Endpoints endpoints, std::optional<TunnelError> error) {
        asio::post(executor, [self = shared_from_this(), endpoints = std::move(endpoints),
                              error = std::move(error)]() mutable {
            self->finish(std::move(endpoints), std::move(error));
        });
    }

    asio::any_io_executor executor;
    asio::steady_timer timer;
    Handler handler;
};

NameLookups::NameLookups(NameLookupLimits limits, Resolve resolve)
    : limits_(limits), shared_(std::make_shared<Shared>()) {
    shared_->resolve = std::move(resolve);
}

NameLookups::~NameLookups() {
    const std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
}

std::size_t NameLookups::underWay(std::uint32_t owner) const {
    const std::lock_guard lock(shared_->mutex);
    auto it = shared_->underWay.find(owner);
    return it == shared_->underWay.end() ? 0 : it->second;
}

std::shared_ptr<NameLookup> NameLookups::lookUp(std::uint32_t owner, const std::string& host, std::uint16_t port,
                                                asio::any_io_executor executor, Handler handler) {
    auto pending = std::make_shared<Pending>(std::move(executor), std::move(handler));

    asio::error_code ec;
    const asio::ip::address literal = asio::ip::make_address(host, ec);
    if (!ec) {
        pending->answerLater({asio::ip::tcp::endpoint(literal, port)}, std::nullopt);
        return pending;
    }

    {
        const std::lock_guard lock(shared_->mutex);
        std::size_t& mine = shared_->underWay[owner];
        if (mine >= limits_.perOwner || shared_->total >= limits_.total) {
            const bool ownShare = mine >= limits_.perOwner;
            if (mine == 0)
                shared_->underWay.erase(owner);
            pending->answerLater({}, lookupError(EAI_AGAIN, ownShare ? "too many server names being looked up for "
                                                                       "this user; try again when they are answered"
                                                                     : "too many server names being looked up; "
                                                                       "try again later"));
            return pending;
        }
        ++mine;
        ++shared_->total;
    }

    pending->timer.expires_after(limits_.timeout);
    pending->timer.async_wait([pending, host, timeout = limits_.timeout](const asio::error_code& e) {
        if (!e)
            pending->finish({}, lookupError(EAI_AGAIN, "no answer for the server name " + host + " in " +
                                                           secondsText(timeout)));
    });

    try {
        // The thread holds the lookup weakly: the timer's wait keeps it alive
        // until it is answered, and nothing of the executor's is touched
        // here once the NameLookups (and with it the loop) may be gone.
        std::thread([shared = shared_, weak = std::weak_ptr<Pending>(pending), owner, host, port] {
            LookupAnswer answer = shared->resolve(host);
            shared->release(owner);
            Endpoints endpoints;
            for (const auto& a : answer.addresses)
                endpoints.emplace_back(a, port);
            {
                const std::lock_guard lock(shared->mutex);
                if (auto p = weak.lock(); p && !shared->closed) {
                    auto& ex = p->executor;
                    asio::post(ex, [p = std::move(p), endpoints = std::move(endpoints),
                                    error = std::move(answer.error)]() mutable {
                        p->finish(std::move(endpoints), std::move(error));
                    });
                }
            }
        }).detach();
    } catch (const std::system_error& e) {
        shared_->release(owner);
        pending->answerLater({}, lookupError(EAI_AGAIN, std::string("cannot look up the server name: ") + e.what()));
    }
    return pending;
}

} // namespace tavro
