// sstp-tavro-install-service puts the tunnel service that lies beside this
// program into the system and (re)starts it. The application runs it as
// root through pkexec; it takes no paths from its caller. `--root DIR`
// installs into DIR instead of "/" (for tests): DIR must belong to root and
// nothing there is started or reloaded.
//
// Every file is written beside its place and renamed over it, so a run cut
// short leaves each file old or new, and a second run finishes the job.
// Paths are resolved beneath the root: a symbolic link that leads out of
// it stops the install; one in a file's own place is replaced, never
// followed. Exit codes: 0 done, 1 failed (one line on standard error),
// 2 bad arguments.

#include "InstallerFiles.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr char kProgram[] = "sstp-tavro-install-service";
constexpr char kGroup[] = "sstp-tavro";
constexpr auto kToolLimit = std::chrono::seconds(120);

// Refusal is the reason the install stops; main prints it.
struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Fd owns one descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// --- the root and paths beneath it

struct Root {
    std::string path; // as shown in messages; "/" for the system
    Fd fd;
    bool system = false;
};

bool writableByOthers(const struct stat& st) {
    // A sticky directory lets no one else rename what root put there.
    if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX))
        return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// requireRootOwned refuses `path` unless it and every directory above it
// belong to root and nobody else can change them.
void requireRootOwned(const std::string& path, const char* what) {
    std::string walked = path;
    while (true) {
        struct stat st {};
        if (::lstat(walked.c_str(), &st) != 0)
            throw Refusal(systemError(walked));
        if (st.st_uid != 0 || writableByOthers(st))
            throw Refusal(std::string(what) + " " + path + " is not kept by root alone (" + walked +
                          " belongs to or is writable by another user)");
        if (walked == "/")
            return;
        const auto slash = walked.find_last_of('/');
        walked = slash == 0 ? "/" : walked.substr(0, slash);
    }
}

Root openRoot(const std::optional<std::string>& given) {
    Root root;
    root.path = given.value_or("/");
    char resolved[PATH_MAX];
    if (!::realpath(root.path.c_str(), resolved))
        throw Refusal(systemError("root " + root.path));
    requireRootOwned(resolved, "the root");
    root.fd = Fd(::open(resolved, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.fd.get() < 0)
        throw Refusal(systemError("root " + root.path));
    struct stat opened {}, system {};
    if (::fstat(root.fd.get(), &opened) != 0 || ::stat("/", &system) != 0)
        throw Refusal(systemError("root " + root.path));
    root.system = opened.st_dev == system.st_dev && opened.st_ino == system.st_ino;
    root.path = root.system ? "/" : resolved;
    return root;
}

std::string shown(const Root& root, const std::string& relative) {
    return root.system ? "/" + relative : root.path + "/" + relative;
}

// beneath opens `relative` below the root; a symbolic link may lead
// anywhere inside the root, never out of it.
int beneath(const Root& root, const std::string& relative, int flags) {
    open_how how{};
    how.flags = static_cast<__u64>(static_cast<unsigned>(flags | O_CLOEXEC));
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // The kernel answers EAGAIN where a rename anywhere on the system raced
    // with a ".." it resolved; the lookup is then simply made again.
    for (int attempt = 0;; ++attempt) {
        const int fd = static_cast<int>(::syscall(SYS_openat2, root.fd.get(), relative.c_str(), &how, sizeof how));
        if (fd >= 0 || errno != EAGAIN || attempt == 100)
            return fd;
    }
}

// directory opens folder `relative` below the root, making what is
// missing (mode 0755, root's).
Fd directory(const Root& root, const std::string& relative) {
    std::size_t end = 0;
    Fd fd;
    while (end != std::string::npos) {
        end = relative.find('/', end + 1);
        const std::string prefix = relative.substr(0, end);
        int opened = beneath(root, prefix, O_RDONLY | O_DIRECTORY);
        if (opened < 0 && errno == ENOENT) {
            const auto slash = prefix.find_last_of('/');
            const std::string name = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
            const int parent = slash == std::string::npos ? root.fd.get() : fd.get();
            if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST)
                throw Refusal(systemError("cannot make " + shown(root, prefix)));
            opened = beneath(root, prefix, O_RDONLY | O_DIRECTORY);
        }
        if (opened < 0) {
            if (errno == EXDEV)
                throw Refusal(shown(root, prefix) + " leads out of " + root.path + " through a symbolic link");
            throw Refusal(systemError(shown(root, prefix)));
        }
        fd = Fd(opened);
    }
    return fd;
}

void writeAll(int fd, std::string_view bytes, const std::string& where) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw Refusal(systemError("cannot write " + where));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// place writes `content` as file `relative` below the root, mode `mode`,
// owned by root, replacing whatever entry stood there.
void place(const Root& root, const std::string& relative, std::string_view content, mode_t mode) {
    const auto slash = relative.find_last_of('/');
    const std::string name = relative.substr(slash + 1);
    const std::string where = shown(root, relative);
    const Fd dir = directory(root, relative.substr(0, slash));
    const std::string temporary = "." + name + ".sstp-tavro-new";
    ::unlinkat(dir.get(), temporary.c_str(), 0); // left by a run cut short
    const Fd file(::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0)
        throw Refusal(systemError("cannot write " + where));
    try {
        writeAll(file.get(), content, where);
        if (::fchown(file.get(), 0, 0) != 0 || ::fchmod(file.get(), mode) != 0 || ::fsync(file.get()) != 0)
            throw Refusal(systemError("cannot write " + where));
        if (::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0)
            throw Refusal(systemError("cannot put " + where + " in place"));
    } catch (...) {
        ::unlinkat(dir.get(), temporary.c_str(), 0);
        throw;
    }
    ::fsync(dir.get());
    std::printf("installed %s\n", where.c_str());
}

// --- the service beside this program

std::string bundledService() {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        throw Refusal(systemError("cannot find this program"));
    std::string path(self, static_cast<std::size_t>(n));
    path = path.substr(0, path.find_last_of('/')) + "/SSTPTavroTunnel";
    requireRootOwned(path, "the tunnel service");
    const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        throw Refusal(systemError("the tunnel service " + path));
    if (!S_ISREG(st.st_mode))
        throw Refusal("the tunnel service " + path + " is not a file");
    std::string bytes;
    char buffer[1 << 16];
    while (true) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw Refusal(systemError("cannot read " + path));
        if (got == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

// --- tools

std::string tool(const char* name) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        const std::string path = std::string(dir) + name;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    throw Refusal(std::string(name) + " is not installed");
}

// run runs a tool with `arguments` (no shell) and a plain environment,
// bounded in time; `mayFail` tolerates a non-zero exit.
void run(const char* name, const std::vector<std::string>& arguments, bool mayFail = false) {
    const std::string path = tool(name);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    char pathVariable[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char locale[] = "LC_ALL=C";
    char* environment[] = {pathVariable, locale, nullptr};
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0)
        throw Refusal(systemError("cannot run " + path));
    if (pid == 0) {
        ::execve(path.c_str(), argv.data(), environment);
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + kToolLimit;
    int status = 0;
    while (true) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            throw Refusal(systemError("waiting for " + path));
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            throw Refusal(std::string(name) + " did not finish in " + std::to_string(kToolLimit.count()) + " s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok && !mayFail) {
        std::ostringstream command;
        command << name;
        for (const std::string& a : arguments)
            command << ' ' << a;
        throw Refusal(command.str() + " failed" +
                      (WIFEXITED(status) ? " with exit code " + std::to_string(WEXITSTATUS(status)) : ""));
    }
}

// --- the invoking user

std::optional<uid_t> invokingUid() {
    const char* text = std::getenv("PKEXEC_UID");
    if (!text)
        return std::nullopt;
    const std::string_view value(text);
    if (value.empty() || value.size() > 10 || value.find_first_not_of("0123456789") != std::string_view::npos)
        throw Refusal("PKEXEC_UID is not a user id");
    const unsigned long uid = std::stoul(std::string(value));
    if (uid >= static_cast<unsigned long>(static_cast<uid_t>(-1)))
        throw Refusal("PKEXEC_UID is not a user id");
    return static_cast<uid_t>(uid);
}

// userName is the name of `uid`: from the system's user database, or
// below a test root from its etc/passwd.
std::string userName(const Root& root, uid_t uid) {
    if (root.system) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
            return found->pw_name;
        throw Refusal("no user has the id " + std::to_string(uid));
    }
    const Fd fd(beneath(root, "etc/passwd", O_RDONLY));
    std::FILE* file = fd.get() >= 0 ? ::fdopen(::dup(fd.get()), "r") : nullptr;
    if (!file)
        throw Refusal(systemError(shown(root, "etc/passwd")));
    std::optional<std::string> name;
    while (const passwd* entry = ::fgetpwent(file)) {
        if (entry->pw_uid == uid) {
            name = entry->pw_name;
            break;
        }
    }
    std::fclose(file);
    if (!name)
        throw Refusal("no user has the id " + std::to_string(uid) + " in " + shown(root, "etc/passwd"));
    return *name;
}

// --- the install

void install(const Root& root) {
    // One install at a time per root.
    if (::flock(root.fd.get(), LOCK_EX) != 0)
        throw Refusal(systemError("cannot lock " + root.path));

    const std::string service = bundledService();
    const std::optional<uid_t> uid = invokingUid();
    // Resolved before anything changes: an unknown user stops the install.
    const std::optional<std::string> user =
        uid && *uid != 0 ? std::optional<std::string>(userName(root, *uid)) : std::nullopt;

    place(root, std::string(tavro::installer::kServiceBinaryPath).substr(1), service, 0755);
    place(root, "etc/systemd/system/sstp-tavro-tunnel.service", tavro::installer::kServiceUnit, 0644);
    place(root, "etc/systemd/system/sstp-tavro-tunnel.socket", tavro::installer::kSocketUnit, 0644);
    place(root, "etc/sysusers.d/sstp-tavro.conf", tavro::installer::kSysusers, 0644);
    place(root, "etc/tmpfiles.d/sstp-tavro.conf", tavro::installer::kTmpfiles, 0644);
    place(root, "etc/polkit-1/rules.d/50-sstp-tavro.rules", tavro::installer::kPolkitRule, 0644);

    std::vector<std::string> rooted;
    if (!root.system)
        rooted.push_back("--root=" + root.path);
    auto with = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), rooted.begin(), rooted.end());
        return arguments;
    };
    // The group first: the user joins it, the socket's folder names it.
    run("systemd-sysusers", with({"sstp-tavro.conf"}));
    if (user) {
        std::vector<std::string> join = {"--append", "--groups", kGroup, *user};
        if (!root.system)
            join.insert(join.begin(), {"--prefix", root.path});
        run("usermod", join);
        std::printf("added %s to the group %s (the tunnel service admits it at once)\n", user->c_str(), kGroup);
    }
    run("systemd-tmpfiles", with({"--create", "sstp-tavro.conf"}));
    if (!root.system)
        return;

    // The old service stops here, taking its tunnels down; the socket
    // starts the new one, and the start below makes sure it runs.
    run("systemctl", {"daemon-reload"});
    run("systemctl", {"stop", "sstp-tavro-tunnel.service", "sstp-tavro-tunnel.socket"}, true);
    run("systemctl", {"enable", "sstp-tavro-tunnel.socket"});
    run("systemctl", {"start", "sstp-tavro-tunnel.socket"});
    run("systemctl", {"start", "sstp-tavro-tunnel.service"});
    std::printf("started sstp-tavro-tunnel.service\n");
}

constexpr char kUsage[] = "usage: sstp-tavro-install-service [--root DIR]\n"
                          "Installs the SSTP Tavro tunnel service that lies beside this program and\n"
                          "(re)starts it. Run as root; the application runs it through pkexec.\n"
                          "--root DIR  install below DIR (owned by root) and start nothing\n";

} // namespace

int main(int argc, char** argv) {
    std::optional<std::string> root;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (argument == "--root" && i + 1 < argc && !root && argv[i + 1][0] != '\0') {
            root = argv[++i];
            continue;
        }
        std::fprintf(stderr, "%s: unexpected argument\n%s", kProgram, kUsage);
        return 2;
    }
    ::umask(022);
    try {
        if (::geteuid() != 0)
            throw Refusal("must run as root");
        const Root opened = openRoot(root);
        install(opened);
    } catch (const Refusal& refusal) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", kProgram, refusal.what());
        return 1;
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", kProgram, error.what());
        return 1;
    }
    return 0;
}
