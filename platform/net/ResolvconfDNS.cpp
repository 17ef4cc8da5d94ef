#include "platform/net/ResolvconfDNS.h"

#include "platform/net/DNSEntries.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

namespace tavro {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t outputLimit = 4096;
// How often a child that closed its output is checked for its exit.
constexpr auto exitPollInterval = std::chrono::milliseconds(5);

// resolvconf is a shell script calling other programs; nothing else of the
// service's environment concerns it.
const char* const childEnvironment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", nullptr};

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

// aboveStandard moves `fd` to a number above 2, so that placing the
// child's standard descriptors never overwrites one of the pipe's ends
// (a service may start with some of 0 to 2 closed).
int aboveStandard(int fd) {
    if (fd > STDERR_FILENO)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

Result<Pipe> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return Failure{std::string("no pipe: ") + std::strerror(errno)};
    Pipe p{Fd(aboveStandard(fds[0])), Fd(aboveStandard(fds[1]))};
    if (p.read.get() < 0 || p.write.get() < 0)
        return Failure{std::string("no pipe: ") + std::strerror(errno)};
    return p;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// A write to a pipe whose reader is gone raises SIGPIPE at this thread,
// which keeps it blocked; consume it so it never reaches anyone later.
void consumePendingSigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    const timespec zero{};
    while (::sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
    }
}

// exchange writes `input` to the child and collects its output until the
// output ends or the deadline passes. Answers whether the output ended.
bool exchange(Fd& in, Fd& out, const std::string& input, std::string& collected, Clock::time_point deadline) {
    std::size_t written = 0;
    if (input.empty())
        in.reset();
    else
        setNonBlocking(in.get());
    setNonBlocking(out.get());
    char buffer[1024];
    while (out.get() >= 0) {
        pollfd fds[2] = {{out.get(), POLLIN, 0}, {in.get(), POLLOUT, 0}};
        const nfds_t count = in.get() >= 0 ? 2 : 1;
        const int wait = remainingMs(deadline);
        if (wait == 0)
            return false;
        const int ready = ::poll(fds, count, wait);
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0)
            continue;
        if (count == 2 && fds[1].revents) {
            const ssize_t n = ::write(in.get(), input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<std::size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
                if (n < 0 && errno == EPIPE)
                    consumePendingSigpipe();
                in.reset(); // end of input, or the child stopped reading
            }
        }
        if (fds[0].revents) {
            const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
            if (n > 0) {
                const std::size_t room = outputLimit - std::min(outputLimit, collected.size());
                collected.append(buffer, std::min(room, static_cast<std::size_t>(n)));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                out.reset();
            }
        }
    }
    return true;
}

// waitUntil reaps `pid` if it exits before the deadline.
std::optional<int> waitUntil(pid_t pid, Clock::time_point deadline) {
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0 && errno != EINTR)
            return 0; // already reaped elsewhere; nothing left to wait for
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(exitPollInterval);
    }
}

void killAndReap(pid_t pid) {
    // The child leads its own process group: this also ends whatever it
    // started and left running.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::string firstLine(const std::string& output) {
    std::size_t start = 0;
    while (start < output.size()) {
        const std::size_t end = std::min(output.find('\n', start), output.size());
        std::string line = output.substr(start, end - start);
        line.erase(0, line.find_first_not_of(" \t\r"));
        line.erase(line.find_last_not_of(" \t\r") + 1);
        if (!line.empty())
            return printable(line);
        start = end + 1;
    }
    return {};
}

Result<Done> judge(const Result<ProgramRun>& run) {
    if (!run)
        return Failure{run.error()};
    if (run->exitStatus == 0)
        return Done{};
    std::string why = "exited with status " + std::to_string(run->exitStatus);
    const std::string line = firstLine(run->output);
    if (!line.empty())
        why += ": " + line;
    return Failure{why};
}

} // namespace

Result<ProgramRun> runProgram(const std::vector<std::string>& argv, const std::string& input,
                              std::chrono::milliseconds timeout) {
    if (argv.empty())
        return Failure{"no program given"};
    const auto deadline = Clock::now() + timeout;
    auto in = makePipe();
    auto out = makePipe();
    auto execError = makePipe();
    if (!in || !out || !execError)
        return Failure{!in ? in.error() : !out ? out.error() : execError.error()};

    // Everything the child needs is prepared before fork: between fork and
    // exec a threaded process may only make async-signal-safe calls.
    std::vector<std::string> args = argv;
    std::vector<char*> childArgv;
    for (auto& a : args)
        childArgv.push_back(a.data());
    childArgv.push_back(nullptr);
    sigset_t noSignals;
    sigemptyset(&noSignals);
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    const int childIn = in->read.get();
    const int childOut = out->write.get();
    const int reportFd = execError->write.get();

    const pid_t pid = ::fork();
    if (pid < 0)
        return Failure{std::string("cannot start: ") + std::strerror(errno)};
    if (pid == 0) {
        ::setpgid(0, 0);
        ::sigprocmask(SIG_SETMASK, &noSignals, nullptr);
        ::sigaction(SIGPIPE, &defaultAction, nullptr);
        if (::dup2(childIn, STDIN_FILENO) < 0 || ::dup2(childOut, STDOUT_FILENO) < 0 ||
            ::dup2(childOut, STDERR_FILENO) < 0)
            ::_exit(127);
        // Descriptors other parts of the service opened without O_CLOEXEC
        // must not leak into the program.
        ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(childArgv[0], childArgv.data(), const_cast<char* const*>(childEnvironment));
        const int err = errno;
        [[maybe_unused]] const ssize_t ignored = ::write(reportFd, &err, sizeof err);
        ::_exit(127);
    }
    ::setpgid(pid, pid); // either side may get there first
    in->read.reset();
    out->write.reset();
    execError->write.reset();

    ProgramRun run;
    const bool ended = exchange(in->write, out->read, input, run.output, deadline);
    const auto status = ended ? waitUntil(pid, deadline) : std::nullopt;
    if (!status) {
        killAndReap(pid);
        return Failure{"did not finish within " + std::to_string(timeout.count()) + " ms and was stopped"};
    }

    int err = 0;
    if (::read(execError->read.get(), &err, sizeof err) == static_cast<ssize_t>(sizeof err))
        return Failure{std::string("cannot be run: ") + std::strerror(err)};
    if (WIFEXITED(*status))
        run.exitStatus = WEXITSTATUS(*status);
    else if (WIFSIGNALED(*status))
        run.exitStatus = 128 + WTERMSIG(*status);
    return run;
}

std::string resolvconfRecordName(const std::string& linkName) { return "tun." + linkName; }

Result<Done> resolvconfAdd(const std::string& program, const std::string& record, const std::string& contents,
                           std::chrono::milliseconds timeout) {
    return judge(runProgram({program, "-a", record}, contents, timeout));
}

Result<Done> resolvconfDelete(const std::string& program, const std::string& record,
                              std::chrono::milliseconds timeout) {
    return judge(runProgram({program, "-d", record}, {}, timeout));
}

bool isExecutable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace tavro
