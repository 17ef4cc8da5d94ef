#pragma once

// A real HTTP proxy for the tests: Debian's tinyproxy, run in the
// foreground as the test's own child with a configuration file of its own
// in a temporary folder, and ended by its PID. `prefix` runs it elsewhere,
// for example {"ip", "netns", "exec", "ns"} (which execs, so the PID stays).

#include "TempDir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace tavro::test {

class TinyProxy {
public:
    struct Options {
        std::string address = "127.0.0.2"; // where it listens
        std::uint16_t port = 0;             // 0: a free one on the test's loopback
        std::string user;                   // with a password: BasicAuth
        std::string password;
        std::vector<int> connectPorts;      // CONNECT allowed only to these; empty: to any
        std::vector<std::string> prefix;
    };

    explicit TinyProxy(Options o) : options_(std::move(o)) {
        port_ = options_.port ? options_.port : freePort(options_.address);
        const auto conf = dir_.path() / "tinyproxy.conf";
        {
            std::ofstream out(conf);
            out << "Port " << port_ << "\nListen " << options_.address << "\nTimeout 30\nMaxClients 16\n"
                << "LogLevel Info\nLogFile \"" << (dir_.path() / "tinyproxy.log").string() << "\"\n"
                << "DisableViaHeader Yes\n";
            if (!options_.user.empty())
                out << "BasicAuth " << options_.user << " " << options_.password << "\n";
            for (int p : options_.connectPorts)
                out << "ConnectPort " << p << "\n";
        }
        std::vector<std::string> args = options_.prefix;
        for (const char* a : {"tinyproxy", "-d", "-c"})
            args.emplace_back(a);
        args.push_back(conf.string());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
    }

    ~TinyProxy() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& address() const { return options_.address; }
    std::string log() const { return readText(dir_.path() / "tinyproxy.log"); }

    // listening says whether it takes connections, waiting a bounded time:
    // its log says so (it may listen in another namespace).
    bool listening() const {
        return pid_ > 0 && waitFor([&] { return log().find("listening on fd") != std::string::npos; },
                                   std::chrono::seconds(10));
    }

    static std::uint16_t freePort(const std::string& address) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        ::close(fd);
        return ntohs(sa.sin_port);
    }

private:
    Options options_;
    TempDir dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

} // namespace tavro::test
