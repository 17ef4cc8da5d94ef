#pragma once

// Helpers for tests that start the real tunnel service the way the service
// manager does with socket activation: the control socket is made first
// (listeningSocket, as a socket unit makes it) and handed to the process as
// descriptor 3 with LISTEN_FDS and LISTEN_PID. The command may be a wrapper
// that execs the service in the same process (setpriv), since LISTEN_PID
// names the process that receives the descriptors.

#include "TempDir.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavro::test {

// listeningSocket binds a Unix stream socket at `path`, gives it `mode` and
// group `gid` (when set) and listens; -1 on failure.
inline int listeningSocket(const fs::path& path, mode_t mode, std::optional<gid_t> gid = std::nullopt,
                           int type = SOCK_STREAM, bool listens = true) {
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
              ::chmod(path.c_str(), mode) == 0 && (!gid || ::chown(path.c_str(), 0, *gid) == 0);
    if (ok && listens)
        ok = ::listen(fd, 16) == 0;
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// ActivatedService runs `command` with `passed` as descriptors 3, 4, ... and
// the socket-activation environment; standard error goes to `stderrFile`.
// `inChild` runs in the child before the exec (namespaces, mounts); when it
// answers false the child ends with 126. The destructor kills what still
// runs.
class ActivatedService {
public:
    struct Options {
        std::vector<std::string> command;
        std::vector<int> passed;
        fs::path stderrFile;
        std::function<bool()> inChild;
    };

    explicit ActivatedService(Options options) : options_(std::move(options)) {}
    ~ActivatedService() { kill(); }
    ActivatedService(const ActivatedService&) = delete;
    ActivatedService& operator=(const ActivatedService&) = delete;

    bool start() {
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0)
            child();
        return true;
    }

    pid_t pid() const { return pid_; }
    std::string stderrText() const { return readText(options_.stderrFile); }

    bool running() {
        if (pid_ <= 0)
            return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            pid_ = -1;
            return false;
        }
        return true;
    }

    // waitExit waits up to `limit` for the process to end on its own and
    // answers its exit code; nothing if it had to be killed or died of a
    // signal.
    std::optional<int> waitExit(std::chrono::milliseconds limit) {
        if (!waitFor([&] { return !running(); }, limit))
            kill();
        if (status_ && WIFEXITED(*status_))
            return WEXITSTATUS(*status_);
        return std::nullopt;
    }

    // terminate sends SIGTERM and answers the exit code as waitExit does.
    std::optional<int> terminate(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        if (pid_ > 0)
            ::kill(pid_, SIGTERM);
        return waitExit(limit);
    }

    void kill() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = status;
        pid_ = -1;
    }

private:
    [[noreturn]] void child() {
        const int err = ::open(options_.stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (err >= 0)
            ::dup2(err, STDERR_FILENO);
        if (options_.inChild && !options_.inChild())
            ::_exit(126);
        // Move the passed descriptors out of the way first, then into place
        // from 3 on, without close-on-exec.
        std::vector<int> moved;
        for (int fd : options_.passed)
            moved.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 100));
        for (std::size_t i = 0; i < moved.size(); ++i)
            if (moved[i] < 0 || ::dup2(moved[i], 3 + static_cast<int>(i)) < 0)
                ::_exit(126);
        std::string fds = "LISTEN_FDS=" + std::to_string(moved.size());
        std::string pid = "LISTEN_PID=" + std::to_string(::getpid());
        ::putenv(fds.data());
        ::putenv(pid.data());
        std::vector<char*> argv;
        for (auto& a : options_.command)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }

    Options options_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

} // namespace tavro::test
