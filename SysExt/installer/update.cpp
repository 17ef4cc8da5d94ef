// sstp-tavro-install-update installs an update of the system's SSTP Tavro
// packages. The application runs it as root through pkexec, which hands on
// whatever arguments and environment its caller gives: so it takes no
// argument and no path at all. The packages arrive on standard input, in
// this framing (every number decimal ASCII, each header line ending in a
// line feed):
//
//   sstp-tavro-update 1 COUNT\n           COUNT is 1 or 2
//   then COUNT times:
//   SIZE SIGNATURE\n                      SIGNATURE: base64 of the 64-byte
//   SIZE bytes of the .deb                Ed25519 signature of those bytes
//   and then the end of the input.
//
// The packages together are at most TAVRO_UPDATE_ARCHIVE_LIMIT_MIB MiB, as
// the updater's downloads are. Each is copied into a new folder that only
// root can write (mkdtemp under /var/cache/sstp-tavro, 0700) and checked
// there, on that copy alone: the maker's signature under the key built into
// this program; its name one of the two packages of SSTP Tavro, already
// installed; its version above the installed one. Only then are the copies
// handed to apt-get, which brings in what they depend on. A build without
// the maker's key refuses every update. Exit codes: 0 installed, 1 refused
// or failed (one line on standard error), 2 bad arguments.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#ifndef TAVRO_UPDATE_PUBLIC_KEY
#error "TAVRO_UPDATE_PUBLIC_KEY holds the maker's Ed25519 public key; the build defines it"
#endif
#ifndef TAVRO_UPDATE_ARCHIVE_LIMIT_MIB
#error "TAVRO_UPDATE_ARCHIVE_LIMIT_MIB bounds an update; the build defines it"
#endif

namespace {

constexpr char kProgram[] = "sstp-tavro-install-update";
constexpr char kMagic[] = "sstp-tavro-update 1 ";
constexpr std::uint64_t kLimit = std::uint64_t{TAVRO_UPDATE_ARCHIVE_LIMIT_MIB} << 20;
constexpr std::size_t kMaxPackages = 2;
constexpr std::size_t kMaxLine = 128;
constexpr std::array<std::string_view, 2> kPackages = {"sstp-tavro", "sstp-tavro-direct"};
constexpr char kCache[] = "/var/cache/sstp-tavro";
// The tools run with this environment only, never the caller's.
constexpr const char* kEnvironment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8",
                                        "DEBIAN_FRONTEND=noninteractive", nullptr};

struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// --- standard input

// readExactly fills `size` bytes from standard input; false at its end.
bool readExactly(char* into, std::size_t size) {
    while (size > 0) {
        const ssize_t got = ::read(STDIN_FILENO, into, size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw Refusal(systemError("reading the update"));
        if (got == 0)
            return false;
        into += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

std::string readLine() {
    std::string line;
    for (char c = 0; line.size() <= kMaxLine;) {
        if (!readExactly(&c, 1))
            throw Refusal("the update ends early");
        if (c == '\n')
            return line;
        line.push_back(c);
    }
    throw Refusal("the update's framing is damaged");
}

// A decimal number of at most 18 digits, without sign or leading zero, at
// most `limit`.
std::optional<std::uint64_t> number(std::string_view text, std::uint64_t limit) {
    if (text.empty() || text.size() > 18 || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > limit)
        return std::nullopt;
    return value;
}

std::optional<std::string> base64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0)
        return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        return std::nullopt;
    std::size_t length = static_cast<std::size_t>(n);
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        --length; // EVP_DecodeBlock counts padding as zero bytes
    out.resize(length);
    return out;
}

// --- the root-only folder

// A new folder of root's, 0700, in a cache folder of root's that nobody
// else may write; the folder and everything in it go when this ends. The
// cache is locked while an update runs, so what a run cut short left there
// is removed by the next.
class WorkFolder {
public:
    WorkFolder() {
        if (::mkdir(kCache, 0700) != 0 && errno != EEXIST)
            throw Refusal(systemError(std::string("creating ") + kCache));
        cache_ = ::open(kCache, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (cache_ < 0 || ::fstat(cache_, &st) != 0)
            throw Refusal(systemError(kCache));
        if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)))
            throw Refusal(std::string(kCache) + " is not a folder of root's alone");
        if (::flock(cache_, LOCK_EX | LOCK_NB) != 0)
            throw Refusal("another update is being installed");
        removeLeftovers();
        std::string pattern = std::string(kCache) + "/update-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw Refusal(systemError("creating a folder in " + std::string(kCache)));
        path_ = pattern;
    }
    ~WorkFolder() {
        for (const std::string& file : files_)
            ::unlink(file.c_str());
        ::rmdir(path_.c_str());
        ::close(cache_);
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    // A new file in the folder, for this program to write.
    std::string add(std::size_t index) {
        files_.push_back(path_ + "/package-" + std::to_string(index) + ".deb");
        return files_.back();
    }

private:
    // Folders update-* and the packages in them, as this program makes
    // them; nothing else is touched.
    void removeLeftovers() const {
        DIR* dir = ::fdopendir(::dup(cache_));
        if (!dir)
            return;
        std::vector<std::string> stale;
        while (const dirent* entry = ::readdir(dir))
            if (std::string_view(entry->d_name).rfind("update-", 0) == 0)
                stale.emplace_back(entry->d_name);
        ::closedir(dir);
        for (const std::string& name : stale) {
            for (std::size_t i = 0; i < kMaxPackages; ++i)
                ::unlinkat(cache_, (name + "/package-" + std::to_string(i) + ".deb").c_str(), 0);
            ::unlinkat(cache_, name.c_str(), AT_REMOVEDIR);
        }
    }

    int cache_ = -1;
    std::string path_;
    std::vector<std::string> files_;
};

// copyPackage writes `size` bytes of standard input into `path`, which
// must not exist yet.
void copyPackage(const std::string& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw Refusal(systemError("creating " + path));
    std::vector<char> buffer(1 << 16);
    bool ok = true;
    while (ok && size > 0) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
        if (!readExactly(buffer.data(), chunk)) {
            ::close(fd);
            throw Refusal("the update ends early");
        }
        for (std::size_t written = 0; ok && written < chunk;) {
            const ssize_t put = ::write(fd, buffer.data() + written, chunk - written);
            if (put < 0 && errno == EINTR)
                continue;
            ok = put > 0;
            if (ok)
                written += static_cast<std::size_t>(put);
        }
        size -= chunk;
    }
    if (!ok || ::fsync(fd) != 0) {
        const std::string error = systemError("writing " + path);
        ::close(fd);
        throw Refusal(error);
    }
    ::close(fd);
}

// --- the maker's signature

bool signatureHolds(const std::string& path, const std::string& signature, const std::string& publicKey) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw Refusal(systemError(path));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
        ::close(fd);
        return false;
    }
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    void* bytes = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (bytes == MAP_FAILED)
        throw Refusal(systemError(path));
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size()),
        EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const bool holds = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                       EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                        signature.size(), static_cast<const unsigned char*>(bytes), size) == 1;
    ::munmap(bytes, size);
    return holds;
}

// --- the package tools

struct Outcome {
    int status = -1;
    std::string output; // standard output, bounded
};

// run starts `argv` (a full path first) with the fixed environment and
// standard input on /dev/null; with `capture`, its standard output is
// answered, else it goes to standard error, where pkexec's caller sees it.
Outcome run(const std::vector<std::string>& args, bool capture) {
    int pipeFds[2] = {-1, -1};
    if (capture && ::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw Refusal(systemError("pipe"));
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        throw Refusal(systemError("fork"));
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        ::dup2(capture ? pipeFds[1] : STDERR_FILENO, STDOUT_FILENO);
        ::execve(argv[0], argv.data(), const_cast<char* const*>(kEnvironment));
        ::_exit(127);
    }
    Outcome outcome;
    if (capture) {
        ::close(pipeFds[1]);
        char buffer[4096];
        for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                break;
            if (outcome.output.size() < 65536)
                outcome.output.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(pipeFds[0]);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// A field of the package's control file.
std::string field(const std::string& deb, const char* name) {
    const Outcome out = run({"/usr/bin/dpkg-deb", "--field", deb, name}, true);
    if (out.status != 0)
        throw Refusal("the update is not a Debian package");
    return trimmed(out.output);
}

// The installed version of `package`, or nothing when it is not installed.
std::optional<std::string> installedVersion(const std::string& package) {
    const Outcome out = run({"/usr/bin/dpkg-query", "--show", "--showformat=${Status}\\n${Version}", package}, true);
    const std::string text = trimmed(out.output);
    const std::size_t newline = text.find('\n');
    if (out.status != 0 || newline == std::string::npos || text.substr(0, newline) != "install ok installed")
        return std::nullopt;
    return text.substr(newline + 1);
}

bool newer(const std::string& offered, const std::string& installed) {
    return run({"/usr/bin/dpkg", "--compare-versions", offered, "gt", installed}, false).status == 0;
}

// --- the install

struct Package {
    std::string path;
    std::string name;
};

int install() {
    const std::optional<std::string> key = base64(TAVRO_UPDATE_PUBLIC_KEY);
    if (!key || key->size() != 32)
        throw Refusal("updates are not set up for this build");

    const std::string header = readLine();
    if (header.rfind(kMagic, 0) != 0)
        throw Refusal("the update's framing is damaged");
    const std::optional<std::uint64_t> count = number(std::string_view(header).substr(sizeof kMagic - 1), kMaxPackages);
    if (!count || *count == 0)
        throw Refusal("the update's framing is damaged");

    WorkFolder folder;
    std::vector<Package> packages;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < *count; ++i) {
        const std::string line = readLine();
        const std::size_t space = line.find(' ');
        const std::optional<std::uint64_t> size =
            space == std::string::npos ? std::nullopt : number(std::string_view(line).substr(0, space), UINT64_MAX);
        const std::optional<std::string> signature =
            space == std::string::npos ? std::nullopt : base64(std::string_view(line).substr(space + 1));
        if (size && total + *size > kLimit)
            throw Refusal("the update is larger than " + std::to_string(TAVRO_UPDATE_ARCHIVE_LIMIT_MIB) + " MiB");
        if (!size || *size == 0 || !signature || signature->size() != 64)
            throw Refusal("the update's framing is damaged");
        total += *size;
        const std::string path = folder.add(i);
        copyPackage(path, *size);
        // Checked on root's copy, which nobody else can change from here on.
        if (!signatureHolds(path, *signature, *key))
            throw Refusal("the update failed the signature check");
        packages.push_back({path, {}});
    }
    char extra = 0;
    if (readExactly(&extra, 1))
        throw Refusal("the update's framing is damaged");

    for (Package& package : packages) {
        package.name = field(package.path, "Package");
        const std::string version = field(package.path, "Version");
        bool ours = false;
        for (const std::string_view name : kPackages)
            ours = ours || package.name == name;
        if (!ours)
            throw Refusal("the update is not a package of SSTP Tavro");
        for (const Package& other : packages)
            if (&other != &package && other.name == package.name)
                throw Refusal("the update holds " + package.name + " twice");
        const std::optional<std::string> installed = installedVersion(package.name);
        if (!installed)
            throw Refusal(package.name + " is not installed");
        if (!newer(version, *installed))
            throw Refusal("the update's " + package.name + " " + version + " is not newer than the installed " +
                          *installed);
    }

    std::vector<std::string> command = {"/usr/bin/apt-get", "install", "--yes", "--no-install-recommends",
                                        "--option=Dpkg::Options::=--force-confdef",
                                        "--option=Dpkg::Options::=--force-confold"};
    for (const Package& package : packages)
        command.push_back(package.path);
    if (run(command, false).status != 0)
        throw Refusal("apt-get could not install the update");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    (void)argv;
    if (argc != 1) {
        std::fprintf(stderr, "usage: %s < framed-packages (it takes no arguments)\n", kProgram);
        return 2;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "%s: must run as root (through pkexec)\n", kProgram);
        return 1;
    }
    ::umask(077);
    try {
        return install();
    } catch (const Refusal& refusal) {
        std::fprintf(stderr, "%s: %s\n", kProgram, refusal.what());
        return 1;
    }
}
