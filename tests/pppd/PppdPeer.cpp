#include "PppdPeer.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tavro::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto bootLimit = 60s;  // about 2 s on an idle machine
constexpr auto relayLimit = 60s; // the relay first brings the line back to ready (up to 45 s)
constexpr auto stopLimit = 15s;  // the relay waits up to 8 s for pppd to end

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// endProcess sends `signal` to `pid` and waits up to `limit` for it to end,
// then kills it; either way it is reaped. The exit code, or nothing when it
// ended by a signal or had to be killed.
std::optional<int> endProcess(pid_t pid, int signal, std::chrono::milliseconds limit) {
    if (pid <= 0)
        return std::nullopt;
    ::kill(pid, signal);
    int status = 0;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
        if (r < 0 && errno == ECHILD)
            return std::nullopt;
        ::usleep(20000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
}

// onDescriptor3 makes `fd` the child's descriptor 3, kept across exec (dup2
// onto itself would leave its close-on-exec flag set).
bool onDescriptor3(int fd) {
    if (fd == 3)
        return ::fcntl(3, F_SETFD, 0) == 0;
    return ::dup2(fd, 3) == 3;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts)
        out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

std::vector<std::string> readLines(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(file));
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// --- PppdPeer

PppdPeer::PppdPeer(fs::path dir) : dir_(std::move(dir)) {}

PppdPeer::~PppdPeer() {
    // unshare --kill-child takes UML and its processes with it.
    endProcess(pid_, SIGKILL, 5s);
    if (master_ >= 0)
        ::close(master_);
}

std::string PppdPeer::console() const { return readFile(dir_ / "uml-console.log"); }

bool PppdPeer::boot(const std::string& user, const std::string& serverName, const std::string& password,
                    std::string& reason) {
    {
        const fs::path secrets = dir_ / "chap-secrets";
        const int fd = ::open(secrets.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            reason = "cannot write " + secrets.string();
            return false;
        }
        const std::string line = user + " " + serverName + " \"" + password + "\" *\n";
        const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::close(fd);
        if (!written) {
            reason = "cannot write " + secrets.string();
            return false;
        }
    }
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        reason = std::string("no pty: ") + std::strerror(errno);
        return false;
    }
    const char* slaveName = ::ptsname(master_);
    const int slave = slaveName ? ::open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (slave < 0) {
        reason = std::string("cannot open the pty's slave: ") + std::strerror(errno);
        return false;
    }
    // Raw both ways: the line carries HDLC frames, nothing of a terminal.
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    ::tcgetattr(master_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(master_, TCSANOW, &t);

    const fs::path consoleFile = dir_ / "uml-console.log";
    std::vector<std::string> args = {TAVRO_UML_PPPD, dir_.string()};
    std::vector<char*> argv = pointers(args);
    const std::string consolePath = consoleFile.string();
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(slave);
        reason = "fork failed";
        return false;
    }
    if (pid_ == 0) {
        ::setsid();
        const int out = ::open(consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = ::open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 || !onDescriptor3(slave))
            ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(slave);

    // Ready once init writes its first "@ready" on the line.
    std::string seen;
    const auto deadline = Clock::now() + bootLimit;
    while (seen.find("~@ready~") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{master_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 200))) < 0) {
            reason = "UML did not serve the serial line within " + std::to_string(bootLimit.count()) +
                     " s; console:\n" + console();
            return false;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            reason = "UML ended while booting; console:\n" + console();
            return false;
        }
        if (p.revents & POLLIN) {
            char buffer[256];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n > 0)
                seen.append(buffer, static_cast<std::size_t>(n));
        }
    }
    return true;
}

// --- RelayProcess

RelayProcess::RelayProcess(fs::path dir, std::string name)
    : logFile_(dir / (name + ".relay.log")), stderrFile_(dir / (name + ".relay.stderr")) {}

RelayProcess::~RelayProcess() { (void)stop(); }

bool RelayProcess::start(const PppdPeer& peer, const std::string& netns, const std::string& address,
                         const std::string& certFile, const std::string& keyFile, const std::string& password,
                         const RelayOptions& options, std::string& reason) {
    std::string words;
    for (const auto& w : options.pppdOptions)
        words += (words.empty() ? "" : " ") + w;
    std::vector<std::string> args = {TAVRO_PPPD_RELAY,
                                     "--listen", address + ":443",
                                     "--cert", certFile,
                                     "--key", keyFile,
                                     "--log", logFile_.string(),
                                     "--hash-bitmask", std::to_string(options.hashBitmask),
                                     "--pppd-options", words,
                                     "--echo-interval", std::to_string(options.echoInterval)};
    std::vector<char*> argv = pointers(args);
    const std::string netnsPath = "/run/netns/" + netns;
    const std::string errPath = stderrFile_.string();
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        reason = "pipe failed";
        return false;
    }
    const int line = peer.line();
    pid_ = ::fork();
    if (pid_ < 0) {
        reason = "fork failed";
        return false;
    }
    if (pid_ == 0) {
        const int ns = ::open(netnsPath.c_str(), O_RDONLY | O_CLOEXEC);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0 || err < 0 || ::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 ||
            ::dup2(err, 2) < 0 || !onDescriptor3(line))
            ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // One short line: it fits the pipe at once.
    const std::string secret = password + "\n";
    const bool given = ::write(in[1], secret.data(), secret.size()) == static_cast<ssize_t>(secret.size());
    ::close(in[1]);

    std::string said;
    const auto deadline = Clock::now() + relayLimit;
    while (given && said.find("ready\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{out[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buffer[64];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break; // it ended, or closed its output without being ready
        said.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (said.find("ready\n") == std::string::npos) {
        reason = "the relay did not get ready; its error output:\n" + stderrText();
        (void)stop();
        return false;
    }
    return true;
}

std::optional<int> RelayProcess::stop() {
    if (pid_ <= 0)
        return exitCode_;
    exitCode_ = endProcess(pid_, SIGTERM, stopLimit);
    pid_ = -1;
    return exitCode_;
}

std::vector<std::string> RelayProcess::logLines() const { return readLines(logFile_); }

std::string RelayProcess::stderrText() const { return readFile(stderrFile_); }

} // namespace tavro::test
