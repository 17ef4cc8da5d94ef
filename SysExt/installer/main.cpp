// sstp-tavro-install-service puts the tunnel service that lies beside this
// program into the system and (re)starts it; where the system's packages
// installed both, it only lets the user in. The application runs it as
// root through pkexec, which hands on whatever arguments its caller gives:
// so with PKEXEC_UID set it takes none at all, and the user pkexec names
// joins the group sstp-tavro. Run by root directly (tests), `--root DIR`
// installs into DIR instead of "/" and starts nothing, and `--member-uid
// UID` names the user who joins the group.
//
// It writes only into folders that root alone can change: each folder on
// the way to a file, from "/" or the root down, is opened without following
// a link and refused unless root owns it and neither its group nor others
// may write it (polkit's rules folder may be polkitd's, as Debian makes
// it). A test root must be root's alone, and so must everything in it,
// since systemd's tools and usermod work there by path; above it a sticky
// folder such as /tmp will do, where only root may rename root's entries.
//
// Every file is written beside its place and renamed over it, so a run cut
// short leaves each file old or new, and a second run finishes the job.
// A symbolic link on the way to a file stops the install; one in a file's
// own place is replaced, never followed. Exit codes: 0 done, 1 failed (one
// line on standard error), 2 bad arguments.

#include "InstallerFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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
// Debian's polkitd package gives its rules folder to the daemon's user
// (mode 0700); that user decides every authorisation already.
constexpr char kPolkitRules[] = "etc/polkit-1/rules.d";
constexpr char kPolkitUser[] = "polkitd";
// systemd-tmpfiles gives this folder to the service's user and works on it
// alone, not inside.
constexpr char kServiceState[] = "var/lib/sstp-tavro";
// Bounds of the look through a test root.
constexpr int kTreeDepth = 32;
constexpr std::size_t kTreeEntries = 100000;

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

// --- who may change a folder

// looseness says why an entry is not root's alone, or nothing when it is:
// another owner than root (or `alsoOwner`), or a folder or file its group
// or others may write (an ACL that grants writing shows in the group bits).
// With `stickyWillDo` a sticky folder of root's will do: nobody else may
// rename or remove what root owns in it.
std::string looseness(const struct stat& st, bool stickyWillDo = false, uid_t alsoOwner = 0) {
    if (st.st_uid != 0 && st.st_uid != alsoOwner)
        return "belongs to uid " + std::to_string(st.st_uid);
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
        return {};
    if (stickyWillDo && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX))
        return {};
    if (st.st_mode & S_IWOTH)
        return "is writable by others";
    if (st.st_mode & S_IWGRP)
        return "is writable by its group (gid " + std::to_string(st.st_gid) + ")";
    return {};
}

// openKept opens folder `path` (absolute, no links in it) one name at a
// time from "/", never through a link, and refuses it unless it and each
// folder above it are root's alone. Above it a sticky folder will do, and
// with `stickyWillDo` the folder itself too. Only root can then move any
// of them, so `path` keeps naming the folder opened.
Fd openKept(const std::string& path, const std::string& what, bool stickyWillDo) {
    std::vector<std::string> names;
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        if (end > at)
            names.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    Fd fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string walked = "/";
    for (std::size_t i = 0;; ++i) {
        struct stat st {};
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
            throw Refusal(systemError(what + " " + path));
        const bool last = i == names.size();
        const std::string why = looseness(st, stickyWillDo || !last);
        if (!why.empty())
            throw Refusal(what + " " + path + " is not kept by root alone: " + walked + " " + why);
        if (last)
            return fd;
        walked += (walked == "/" ? "" : "/") + names[i];
        fd = Fd(::openat(fd.get(), names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
}

// --- the root and paths beneath it

struct Root {
    std::string path; // as shown in messages and given to the tools; "/" for the system
    Fd fd;
    bool system = false;
};

Root openRoot(const std::optional<std::string>& given) {
    Root root;
    char resolved[PATH_MAX];
    if (!::realpath(given.value_or("/").c_str(), resolved))
        throw Refusal(systemError("root " + given.value_or("/")));
    root.path = resolved;
    root.fd = openKept(root.path, "the root", false);
    root.system = root.path == "/";
    return root;
}

std::string shown(const Root& root, const std::string& relative) {
    if (relative.empty())
        return root.path;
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

// --- the root's users

// nameOf is the name of `uid`: from the system's user database, or below
// a test root from its etc/passwd.
std::optional<std::string> nameOf(const Root& root, uid_t uid) {
    if (root.system) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
            return found->pw_name;
        return std::nullopt;
    }
    const Fd fd(beneath(root, "etc/passwd", O_RDONLY | O_NONBLOCK));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        throw Refusal(systemError(shown(root, "etc/passwd")));
    if (!S_ISREG(st.st_mode))
        throw Refusal(shown(root, "etc/passwd") + " is not a file");
    std::FILE* file = ::fdopen(::dup(fd.get()), "r");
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
    return name;
}

std::string userName(const Root& root, uid_t uid) {
    if (std::optional<std::string> name = nameOf(root, uid))
        return *name;
    throw Refusal("no user has the id " + std::to_string(uid) +
                  (root.system ? std::string() : " in " + shown(root, "etc/passwd")));
}

// keptHere says why entry `relative` of the root is not root's alone, or
// nothing when it is; polkit's rules folder may be its daemon's.
std::string keptHere(const Root& root, const std::string& relative, const struct stat& st) {
    const bool polkitd =
        st.st_uid != 0 && relative == kPolkitRules && S_ISDIR(st.st_mode) && nameOf(root, st.st_uid) == kPolkitUser;
    return looseness(st, false, polkitd ? st.st_uid : 0);
}

// --- the folders the installer writes into

Refusal throughLink(const Root& root, const std::string& relative) {
    const Fd target(beneath(root, relative, O_PATH | O_DIRECTORY));
    if (target.get() < 0 && errno == EXDEV)
        return Refusal(shown(root, relative) + " leads out of " + root.path + " through a symbolic link");
    return Refusal(shown(root, relative) + " is a symbolic link: the installer writes only into folders, not links");
}

// folder opens destination folder `relative` below the root one name at a
// time, never through a link, and refuses each folder on the way that
// root does not keep alone. With `make` what is missing is made (mode
// 0755, root's); without, nothing is: the look ends at the first missing
// folder.
std::optional<Fd> folder(const Root& root, const std::string& relative, bool make) {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    auto open = [&](int parent, const std::string& name) {
        return static_cast<int>(::syscall(SYS_openat2, parent, name.c_str(), &how, sizeof how));
    };
    Fd fd;
    int parent = root.fd.get();
    for (std::size_t at = 0; at < relative.size();) {
        const std::size_t end = std::min(relative.find('/', at), relative.size());
        const std::string name = relative.substr(at, end - at);
        const std::string prefix = relative.substr(0, end);
        at = end + 1;
        int opened = open(parent, name);
        if (opened < 0 && errno == ENOENT) {
            if (!make)
                return std::nullopt;
            if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST)
                throw Refusal(systemError("cannot make " + shown(root, prefix)));
            opened = open(parent, name);
        }
        if (opened < 0) {
            const bool mayBeLink = errno == ELOOP || errno == ENOTDIR;
            struct stat link {};
            if (mayBeLink && ::fstatat(parent, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode))
                throw throughLink(root, prefix);
            throw Refusal(systemError(shown(root, prefix)));
        }
        fd = Fd(opened);
        parent = fd.get();
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0)
            throw Refusal(systemError(shown(root, prefix)));
        const std::string why = keptHere(root, prefix, st);
        if (!why.empty())
            throw Refusal("the folder " + shown(root, prefix) + " is not kept by root alone: it " + why);
    }
    return fd;
}

// --- what a test root holds

// requireTreeKept refuses a test root in which anything belongs to, or may
// be written by, another user than root: systemd-sysusers, usermod and
// systemd-tmpfiles work in it by path and follow what they find, as root.
// `passed` are entries no tool meets as they are: the files the installer
// renames over before any tool runs, and the service's own state folder.
struct Tree {
    const Root& root;
    const std::vector<std::string>& passed;
    std::size_t seen = 0;
};

void requireTreeKept(Tree& tree, int dirFd, const std::string& relative, int depth) {
    const Root& root = tree.root;
    // A descriptor of its own: the listing reads and closes it.
    const int listed = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(listed >= 0 ? ::fdopendir(listed) : nullptr, ::closedir);
    if (!dir) {
        if (listed >= 0)
            ::close(listed);
        throw Refusal(systemError("cannot read " + shown(root, relative)));
    }
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0)
                throw Refusal(systemError("cannot read " + shown(root, relative)));
            return;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = relative.empty() ? name : relative + "/" + name;
        if (++tree.seen > kTreeEntries)
            throw Refusal("the root " + root.path + " holds more than " + std::to_string(kTreeEntries) +
                          " entries to look through");
        if (std::find(tree.passed.begin(), tree.passed.end(), path) != tree.passed.end())
            continue;
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            throw Refusal(systemError(shown(root, path)));
        const std::string why = keptHere(root, path, st);
        if (!why.empty())
            throw Refusal("the root " + root.path + " is not kept by root alone: " + shown(root, path) + " " + why);
        if (!S_ISDIR(st.st_mode))
            continue;
        if (depth == kTreeDepth)
            throw Refusal("the root " + root.path + " nests folders deeper than " + std::to_string(kTreeDepth));
        const Fd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() < 0)
            throw Refusal(systemError(shown(root, path)));
        requireTreeKept(tree, sub.get(), path, depth + 1);
    }
}

// --- writing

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

struct Placed {
    std::string relative; // below the root
    std::string_view content;
    mode_t mode;
    std::string folder() const { return relative.substr(0, relative.find_last_of('/')); }
};

// place writes a file below the root, owned by root, replacing whatever
// entry stood there.
void place(const Root& root, const Placed& placed) {
    const std::string name = placed.relative.substr(placed.relative.find_last_of('/') + 1);
    const std::string where = shown(root, placed.relative);
    const Fd dir = std::move(*folder(root, placed.folder(), true));
    const std::string temporary = "." + name + ".sstp-tavro-new";
    ::unlinkat(dir.get(), temporary.c_str(), 0); // left by a run cut short
    const Fd file(::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0)
        throw Refusal(systemError("cannot write " + where));
    try {
        writeAll(file.get(), placed.content, where);
        if (::fchown(file.get(), 0, 0) != 0 || ::fchmod(file.get(), placed.mode) != 0 || ::fsync(file.get()) != 0)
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

// The folder this program lies in.
std::string ownFolder() {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        throw Refusal(systemError("cannot find this program"));
    const std::string program(self, static_cast<std::size_t>(n));
    return program.substr(0, program.find_last_of('/'));
}

// Where the system's packages put this program and the service, their
// units, sysusers and tmpfiles entries and polkit files beside them in
// /usr and /lib: those are the package manager's to install and replace.
constexpr char kPackagedFolder[] = "usr/libexec/sstp-tavro";

std::string bundledService() {
    const std::string beside = ownFolder();
    const std::string path = beside + "/SSTPTavroTunnel";
    const Fd dir = openKept(beside.empty() ? "/" : beside, "the tunnel service's folder", true);
    const Fd fd(::openat(dir.get(), "SSTPTavroTunnel", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        throw Refusal(systemError("the tunnel service " + path));
    if (!S_ISREG(st.st_mode))
        throw Refusal("the tunnel service " + path + " is not a file");
    if (const std::string why = looseness(st); !why.empty())
        throw Refusal("the tunnel service " + path + " is not kept by root alone: it " + why);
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

// --- the user who joins the group

std::optional<uid_t> userId(std::string_view text) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const unsigned long uid = std::stoul(std::string(text));
    if (uid >= static_cast<unsigned long>(static_cast<uid_t>(-1)))
        return std::nullopt;
    return static_cast<uid_t>(uid);
}

// --- the install

std::vector<std::string> rootedAt(const Root& root) {
    if (root.system)
        return {};
    return {"--root=" + root.path};
}

void join(const Root& root, const std::string& user) {
    std::vector<std::string> arguments = {"--append", "--groups", kGroup, user};
    if (!root.system)
        arguments.insert(arguments.begin(), {"--prefix", root.path});
    run("usermod", arguments);
    std::printf("added %s to the group %s (the tunnel service admits it at once)\n", user.c_str(), kGroup);
}

// joinPackaged: the service is the system packages' own and was set up by
// them; the user joins its group and the socket is made sure to listen.
// Running tunnels are left alone.
void joinPackaged(const Root& root, const std::optional<std::string>& user) {
    if (!root.system) {
        const std::vector<std::string> passed = {kServiceState};
        Tree tree{root, passed};
        requireTreeKept(tree, root.fd.get(), "", 0);
    }
    std::vector<std::string> sysusers = rootedAt(root);
    sysusers.push_back("sstp-tavro.conf");
    run("systemd-sysusers", sysusers);
    if (user)
        join(root, *user);
    std::printf("the tunnel service is the one the system's packages installed\n");
    // Where systemd runs, as the packages' own scripts tell.
    struct stat st {};
    if (root.system && ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode))
        run("systemctl", {"start", "sstp-tavro-tunnel.socket"});
}

void install(const Root& root, std::optional<uid_t> member) {
    // One install at a time per root.
    if (::flock(root.fd.get(), LOCK_EX) != 0)
        throw Refusal(systemError("cannot lock " + root.path));

    // Resolved before anything changes: an unknown user stops the install.
    const std::optional<std::string> user =
        member && *member != 0 ? std::optional<std::string>(userName(root, *member)) : std::nullopt;
    if (ownFolder() == shown(root, kPackagedFolder))
        return joinPackaged(root, user);
    const std::string service = bundledService();

    const std::vector<Placed> files = {
        {std::string(tavro::installer::kServiceBinaryPath).substr(1), service, 0755},
        {"etc/systemd/system/sstp-tavro-tunnel.service", tavro::installer::kServiceUnit, 0644},
        {"etc/systemd/system/sstp-tavro-tunnel.socket", tavro::installer::kSocketUnit, 0644},
        {"etc/sysusers.d/sstp-tavro.conf", tavro::installer::kSysusers, 0644},
        {"etc/tmpfiles.d/sstp-tavro.conf", tavro::installer::kTmpfiles, 0644},
        {"etc/polkit-1/rules.d/50-sstp-tavro.rules", tavro::installer::kPolkitRule, 0644},
    };
    // Every folder is looked at before anything is written.
    for (const Placed& file : files)
        folder(root, file.folder(), false);
    if (!root.system) {
        std::vector<std::string> passed = {kServiceState};
        for (const Placed& file : files)
            passed.push_back(file.relative);
        Tree tree{root, passed};
        requireTreeKept(tree, root.fd.get(), "", 0);
    }
    for (const Placed& file : files)
        place(root, file);

    const std::vector<std::string> rooted = rootedAt(root);
    auto with = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), rooted.begin(), rooted.end());
        return arguments;
    };
    // The group first: the user joins it, the socket's folder names it.
    run("systemd-sysusers", with({"sstp-tavro.conf"}));
    if (user)
        join(root, *user);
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

constexpr char kUsage[] =
    "usage: sstp-tavro-install-service\n"
    "       sstp-tavro-install-service [--root DIR] [--member-uid UID]\n"
    "Installs the SSTP Tavro tunnel service that lies beside this program and\n"
    "(re)starts it; where the system's packages installed both, the service is\n"
    "theirs and is left running. The application runs it through pkexec, which\n"
    "takes no arguments; the user pkexec names (PKEXEC_UID) joins the group\n"
    "sstp-tavro.\n"
    "Run by root directly (not through pkexec):\n"
    "--root DIR        install below DIR and start nothing; DIR, each folder above\n"
    "                  it and everything in it must be root's alone\n"
    "--member-uid UID  the user who joins the group sstp-tavro\n";

} // namespace

int main(int argc, char** argv) {
    // pkexec hands on its caller's arguments to a program that runs as root.
    const char* pkexecUid = std::getenv("PKEXEC_UID");
    if (pkexecUid && argc > 1) {
        std::fprintf(stderr, "%s: takes no arguments when run through pkexec (PKEXEC_UID is set)\n", kProgram);
        return 2;
    }
    std::optional<std::string> root;
    std::optional<uid_t> member;
    bool memberGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (argument == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (argument == "--root" && value && value[0] != '\0' && !root) {
            root = value;
            ++i;
            continue;
        }
        if (argument == "--member-uid" && value && !memberGiven) {
            member = userId(value);
            if (!member) {
                std::fprintf(stderr, "%s: --member-uid takes a user id (digits)\n", kProgram);
                return 2;
            }
            memberGiven = true;
            ++i;
            continue;
        }
        std::fprintf(stderr, "%s: unexpected argument\n%s", kProgram, kUsage);
        return 2;
    }
    ::umask(022);
    try {
        if (::getuid() != 0 || ::geteuid() != 0)
            throw Refusal("must run as root");
        if (pkexecUid) {
            member = userId(pkexecUid);
            if (!member)
                throw Refusal("PKEXEC_UID is not a user id");
        }
        const Root opened = openRoot(root);
        install(opened, member);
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
