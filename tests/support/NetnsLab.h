#pragma once

// NetnsLab is a small network made for one test: two network namespaces
// joined by a veth pair, and the test thread inside the first.
//
//   client   lo up, veth0 192.0.2.2/24, default via 192.0.2.1
//   outside  lo up, veth1 192.0.2.1/24
//
// Names carry the process id and a counter, so that tests running side by
// side never meet; a stale namespace of the same name is deleted first. The
// destructor leaves the namespace and deletes both, also after a failed
// assertion. Sockets, TUN devices and /proc/sys/net opened by the thread
// while inside belong to the client namespace.

#include "platform/net/LinuxTunnelPlatform.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavro::test {

class NetnsLab {
public:
    static constexpr const char* clientAddress = "192.0.2.2";
    static constexpr const char* gatewayAddress = "192.0.2.1";

    NetnsLab() {
        static std::atomic<int> counter{0};
        const std::string base = "tavro-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        client_ = base + "-c";
        outside_ = base + "-o";
        for (const auto& ns : {client_, outside_})
            shell("ip netns del " + ns + " 2>/dev/null");
        const std::string setup[] = {
            "ip netns add " + client_,
            "ip netns add " + outside_,
            "ip -n " + client_ + " link add veth0 type veth peer name veth1 netns " + outside_,
            "ip -n " + client_ + " addr add 192.0.2.2/24 dev veth0",
            "ip -n " + outside_ + " addr add 192.0.2.1/24 dev veth1",
            "ip -n " + client_ + " link set lo up",
            "ip -n " + outside_ + " link set lo up",
            "ip -n " + client_ + " link set veth0 up",
            "ip -n " + outside_ + " link set veth1 up",
            "ip -n " + client_ + " route add default via 192.0.2.1",
        };
        for (const auto& command : setup)
            if (shell(command) != 0) {
                removeNamespaces();
                throw std::runtime_error("lab set-up failed: " + command);
            }
    }

    ~NetnsLab() {
        leave();
        removeNamespaces();
    }

    NetnsLab(const NetnsLab&) = delete;
    NetnsLab& operator=(const NetnsLab&) = delete;

    const std::string& client() const { return client_; }
    const std::string& outside() const { return outside_; }

    // enter moves the calling thread into the client namespace; leave
    // brings it back.
    bool enter() {
        if (home_ >= 0)
            return true;
        home_ = switchTo(client_);
        return home_ >= 0;
    }

    void leave() {
        if (home_ < 0)
            return;
        ::setns(home_, CLONE_NEWNET);
        ::close(home_);
        home_ = -1;
    }

    // Inside keeps the calling thread in a named namespace for its scope,
    // e.g. to make a listening socket of the outside namespace.
    class Inside {
    public:
        explicit Inside(const std::string& ns) : home_(switchTo(ns)) {}
        ~Inside() {
            if (home_ >= 0) {
                ::setns(home_, CLONE_NEWNET);
                ::close(home_);
            }
        }
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;
        bool entered() const { return home_ >= 0; }

    private:
        int home_;
    };

    // ip runs `ip -n <client> <args>` and answers its exit status.
    int ip(const std::string& args) { return shell("ip -n " + client_ + " " + args + " >/dev/null 2>&1"); }
    int ipOutside(const std::string& args) { return shell("ip -n " + outside_ + " " + args + " >/dev/null 2>&1"); }

    // json runs `ip -n <client> -j <args>` and parses what it prints; null
    // when it fails.
    nlohmann::json json(const std::string& args) {
        std::string out;
        if (capture("ip -n " + client_ + " -j " + args + " 2>/dev/null", out) != 0)
            return nullptr;
        if (out.find_first_not_of(" \n") == std::string::npos)
            return nlohmann::json::array();
        return nlohmann::json::parse(out, nullptr, false);
    }

    static int shell(const std::string& command) {
        std::string ignored;
        return capture(command, ignored);
    }

    static int capture(const std::string& command, std::string& out) {
        FILE* p = ::popen(command.c_str(), "r");
        if (!p)
            return -1;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        const int status = ::pclose(p);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    // switchTo moves the calling thread into `ns` and answers a descriptor
    // of the namespace it left (to go back to), or -1 when it did not move.
    static int switchTo(const std::string& ns) {
        int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        const bool ok = home >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0)
            ::close(target);
        if (!ok && home >= 0) {
            ::close(home);
            home = -1;
        }
        return home;
    }

    void removeNamespaces() {
        for (const auto& ns : {client_, outside_})
            shell("ip netns del " + ns + " 2>/dev/null");
    }

    std::string client_;
    std::string outside_;
    int home_ = -1;
};

// routesOfOurs reads `ip -j route` output: the routes carrying our route
// protocol, as sorted "dst dev D" or "dst via G dev D" texts, an
// unreachable one as "unreachable dst"; one line saying so when the output
// is not a route list.
inline std::vector<std::string> routesOfOurs(const nlohmann::json& routes) {
    if (!routes.is_array())
        return {"cannot read the routes"};
    std::vector<std::string> out;
    for (const auto& r : routes) {
        const nlohmann::json proto = r.value("protocol", nlohmann::json());
        if (!(proto == std::to_string(tavroRouteProtocol) || proto == tavroRouteProtocol))
            continue;
        if (r.value("type", std::string()) == "unreachable") {
            out.push_back("unreachable " + r.value("dst", std::string()));
            continue;
        }
        std::string line = r.value("dst", std::string());
        if (r.contains("gateway"))
            line += " via " + r.value("gateway", std::string());
        line += " dev " + r.value("dev", std::string());
        out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// connectError is the errno of a TCP connect from the calling thread's
// namespace to port 9 of an IPv6 address where nothing listens:
// ECONNREFUSED when the SYN got there and the reset came back. The send
// timeout bounds a connect whose SYN goes nowhere.
inline int connectError(const std::string& address, const char* device = nullptr) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(9);
    if (::inet_pton(AF_INET6, address.c_str(), &to.sin6_addr) != 1)
        return EINVAL;
    if (device)
        to.sin6_scope_id = ::if_nametoindex(device);
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    const timeval bound{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    const int error = rc == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

} // namespace tavro::test
