#pragma once

// Helpers for tests that run the real tunnel service: the SSTPTavroTunnel
// process itself (its path is the TAVRO_TUNNEL_EXECUTABLE definition), and
// running a check as another uid in a forked child.

#include "platform/control/ControlClient.h"

#include "TempDir.h"

#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <sys/mount.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tavro::test {

namespace fs = std::filesystem;

// enterNetworkNamespace moves the calling process into the named network
// namespace (/run/netns/NAME, as `ip netns add` makes them); false on
// failure.
inline bool enterNetworkNamespace(const std::string& name) {
    const std::string path = "/run/netns/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
}

// isolateNetwork gives the calling process a network namespace of its own
// with loopback up, so that what a service does to routes and devices stays
// there. Needs root; false on failure.
inline bool isolateNetwork() {
    if (::unshare(CLONE_NEWNET) != 0)
        return false;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    return ok;
}

// useGroupFile gives the calling process a mount namespace of its own in
// which `file` is /etc/group. Needs root; false on failure.
inline bool useGroupFile(const fs::path& file) {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(file.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) == 0;
}

// ServiceProcess runs SSTPTavroTunnel --foreground on a socket and state
// directory inside `dir`, its standard error captured in a file there.
//
// As root the service runs in a network namespace: the one named in
// Options, else a fresh one of its own, so that no test service touches the
// routes or devices of the machine (it removes leftover routes at start).
class ServiceProcess {
public:
    struct Options {
        std::optional<std::string> socketGroup;  // --socket-group
        std::optional<std::string> netns;        // run inside this named namespace
        std::vector<std::string> extraArgs;      // appended to the command line
        std::vector<std::string> environment;    // "NAME=value" added to the service's environment
    };

    explicit ServiceProcess(const fs::path& dir, Options options = {})
        : socket_(dir / "run" / "tunnel.sock"), stateDir_(dir / "state"), stderr_(dir / "service.stderr"),
          options_(std::move(options)) {}
    ~ServiceProcess() { kill(); }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // seeGroupFile makes the service, from its next start, see `file` as
    // /etc/group (root only; TempGroup makes one).
    void seeGroupFile(fs::path file) { groupFile_ = std::move(file); }

    const fs::path& socket() const { return socket_; }
    const fs::path& stateDir() const { return stateDir_; }
    std::string stderrText() const { return readText(stderr_); }

    // start launches the service and waits (up to 10 s) until it accepts
    // connections. False if it exited or never listened.
    bool start() {
        std::vector<std::string> args{TAVRO_TUNNEL_EXECUTABLE, "--foreground", "--socket", socket_.string(),
                                      "--state-dir", stateDir_.string()};
        if (options_.socketGroup) {
            args.push_back("--socket-group");
            args.push_back(*options_.socketGroup);
        }
        args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            const int fd = ::open(stderr_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (fd >= 0)
                ::dup2(fd, STDERR_FILENO);
            if (::geteuid() == 0) {
                const bool placed = options_.netns ? enterNetworkNamespace(*options_.netns) : isolateNetwork();
                if (!placed) {
                    std::fprintf(stderr, "test: cannot place the service in its network namespace\n");
                    ::_exit(126);
                }
            }
            if (groupFile_ && !useGroupFile(*groupFile_)) {
                std::fprintf(stderr, "test: cannot give the service its group file\n");
                ::_exit(126);
            }
            for (auto& e : options_.environment)
                ::putenv(e.data());
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        return waitFor(
            [&] {
                if (!running())
                    return true;
                ControlClient probe(std::chrono::seconds(2));
                return static_cast<bool>(probe.connect(socket_.string()));
            },
            std::chrono::seconds(10)) &&
               running();
    }

    bool running() {
        if (pid_ <= 0)
            return false;
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exitStatus_ = status;
            pid_ = -1;
            return false;
        }
        return true;
    }

    // terminate sends SIGTERM and waits up to `limit` for the exit. It
    // answers the exit code, or nothing if the service had to be killed or
    // ended by a signal.
    std::optional<int> terminate(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        if (pid_ <= 0)
            return exitCode();
        ::kill(pid_, SIGTERM);
        if (!waitFor([&] { return !running(); }, limit)) {
            kill();
            return std::nullopt;
        }
        return exitCode();
    }

    // kill ends the service at once, if it still runs.
    void kill() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        exitStatus_ = status;
    }

private:
    std::optional<int> exitCode() const {
        if (exitStatus_ && WIFEXITED(*exitStatus_))
            return WEXITSTATUS(*exitStatus_);
        return std::nullopt;
    }

    fs::path socket_;
    fs::path stateDir_;
    fs::path stderr_;
    Options options_;
    std::optional<fs::path> groupFile_;
    pid_t pid_ = -1;
    std::optional<int> exitStatus_;
};

// Identity is who a forked child becomes.
struct Identity {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups; // supplementary groups
};

// ChildAs runs `check` in a forked child that has switched to `who` for
// good. The check answers an empty text on success or what went wrong; a
// child that fails to switch, crashes or outlives its limit is a failure
// too. Fork it from a thread that is alone in the process: a lock another
// thread holds at the fork stays held in the child for ever.
class ChildAs {
public:
    ChildAs(const Identity& who, const std::function<std::string()>& check) {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            return;
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) {
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            return;
        }
        if (pid_ == 0) {
            ::close(pipeFds[0]);
            std::string result;
            if (::setgroups(who.groups.size(), who.groups.data()) != 0 || ::setgid(who.gid) != 0 ||
                ::setuid(who.uid) != 0 || ::getuid() != who.uid)
                result = "could not switch to uid " + std::to_string(who.uid);
            else
                result = check();
            if (result.empty())
                result = "ok";
            const ssize_t ignored = ::write(pipeFds[1], result.data(), result.size());
            (void)ignored;
            ::_exit(0);
        }
        ::close(pipeFds[1]);
        answer_ = pipeFds[0];
    }
    ChildAs(const ChildAs&) = delete;
    ChildAs& operator=(const ChildAs&) = delete;
    ~ChildAs() { (void)wait(std::chrono::milliseconds(0)); }

    // True once the child has answered or ended.
    bool done() const {
        if (answer_ < 0)
            return true;
        pollfd p{answer_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    // The check's verdict; a child still running after `limit` is killed.
    std::string wait(std::chrono::milliseconds limit) {
        if (answer_ < 0)
            return pid_ < 0 ? "fork failed" : verdict_;
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{answer_, POLLIN, 0};
            if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                ::kill(pid_, SIGKILL);
                out = "the child did not finish in time";
                break;
            }
            char buffer[4096];
            const ssize_t n = ::read(answer_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(answer_);
        answer_ = -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        if (out.empty())
            verdict_ = "the child ended without an answer";
        else
            verdict_ = out == "ok" ? std::string() : out;
        return verdict_;
    }

private:
    pid_t pid_ = -1;
    int answer_ = -1;
    std::string verdict_;
};

// runAs runs `check` as `who` in a child and waits for its verdict.
inline std::string runAs(const Identity& who, const std::function<std::string()>& check,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return ChildAs(who, check).wait(limit);
}

} // namespace tavro::test
