#include "platform/service/ConfigurationStore.h"

#include "Shared/ConfigurationLimits.h"
#include "Shared/Wipe.h"
#include "platform/base/SysLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tavro {

namespace {

namespace fs = std::filesystem;

constexpr const char* suffix = ".cbor";
constexpr const char* tempPrefix = ".tmp-";

// The same bound as a save's, so whatever was saved loads again; anything
// larger was not written by us.
constexpr std::size_t maxFileSize = limits::configurationBytes;

std::string systemError(int err) { return std::strerror(err); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

bool writeAll(int fd, ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// readFile reads a regular file of at most maxFileSize bytes without
// following a symbolic link.
Result<Bytes> readFile(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0)
        return Failure{"cannot be opened: " + systemError(errno)};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Failure{"cannot be examined: " + systemError(errno)};
    if (!S_ISREG(st.st_mode))
        return Failure{"is not a regular file"};
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > maxFileSize)
        return Failure{"is " + sizeText(static_cast<std::size_t>(st.st_size)) + "; the limit is " +
                       sizeText(maxFileSize)};
    Bytes bytes(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Failure{"cannot be read: " + systemError(errno)};
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

} // namespace

ConfigurationStore::ConfigurationStore(fs::path directory, SkipReport skipped)
    : dir_(std::move(directory)), skipped_(std::move(skipped)) {
    if (!skipped_)
        skipped_ = [](const std::string& file, const std::string& reason) {
            logService("configuration file " + file + " skipped: " + reason);
        };
}

Result<Done> ConfigurationStore::open() {
    if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
        return Failure{"cannot create the state directory " + dir_.string() + ": " + systemError(errno)};
    struct stat st {};
    if (::lstat(dir_.c_str(), &st) != 0)
        return Failure{"cannot examine the state directory " + dir_.string() + ": " + systemError(errno)};
    if (!S_ISDIR(st.st_mode))
        return Failure{"the state directory " + dir_.string() + " is not a directory"};
    // The files hold passwords. A directory that others can reach, or that
    // someone else owns, is refused rather than changed: it may be a shared
    // directory given by mistake.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return Failure{"the state directory " + dir_.string() +
                       " must belong to the service's user and have mode 0700"};
    return Done{};
}

std::vector<TunnelConfiguration> ConfigurationStore::loadAll() {
    std::vector<TunnelConfiguration> out;
    std::vector<fs::path> paths;
    std::error_code ec;
    fs::directory_iterator it(dir_, ec);
    if (ec) {
        logService("cannot list the state directory " + dir_.string() + ": " + ec.message());
        return out;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            logService("cannot list the state directory " + dir_.string() + ": " + ec.message());
            break;
        }
        paths.push_back(it->path());
    }
    std::sort(paths.begin(), paths.end());
    for (const fs::path& path : paths) {
        const std::string name = path.filename().string();
        if (name.rfind(tempPrefix, 0) == 0) {
            // Left by a save that did not reach its rename.
            std::error_code ignored;
            fs::remove(path, ignored);
            continue;
        }
        const std::string stem = path.stem().string();
        if (path.extension() != suffix || !isConfigurationId(stem)) {
            skipped_(name, "not a configuration file name");
            continue;
        }
        auto bytes = readFile(path);
        if (!bytes) {
            skipped_(name, bytes.error());
            continue;
        }
        auto configuration = decodeStoredConfiguration(*bytes);
        wipe(*bytes);
        if (!configuration) {
            skipped_(name, "content is damaged (" + configuration.error() + ")");
            continue;
        }
        if (configuration->id != stem) {
            skipped_(name, "content names another configuration");
            continue;
        }
        out.push_back(std::move(*configuration));
    }
    return out;
}

Result<Done> ConfigurationStore::save(const TunnelConfiguration& configuration) {
    Bytes content = encodeStoredConfiguration(configuration);
    auto written = write(configuration.id, content);
    wipe(content);
    return written;
}

Result<Done> ConfigurationStore::write(const std::string& id, ByteView content) {
    if (!isConfigurationId(id))
        return Failure{"not a configuration id"};
    if (auto problem = storedSizeProblem(content.size()))
        return Failure{*problem};
    std::string temp = (dir_ / (std::string(tempPrefix) + id + "-XXXXXX")).string();
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0)
        return Failure{"cannot create a file in " + dir_.string() + ": " + systemError(errno)};
    auto abandon = [&](const std::string& what) -> Result<Done> {
        const int err = errno;
        ::unlink(temp.c_str());
        return Failure{what + " " + temp + ": " + systemError(err)};
    };
    if (::fchmod(fd.get(), 0600) != 0)
        return abandon("cannot set the mode of");
    if (!writeAll(fd.get(), content))
        return abandon("cannot write");
    if (::fsync(fd.get()) != 0)
        return abandon("cannot flush");
    if (::close(fd.release()) != 0)
        return abandon("cannot close");
    const fs::path target = pathOf(id);
    if (::rename(temp.c_str(), target.c_str()) != 0)
        return abandon("cannot rename");
    return syncDirectory();
}

Result<Done> ConfigurationStore::remove(const std::string& id) {
    if (!isConfigurationId(id))
        return Failure{"not a configuration id"};
    const fs::path path = pathOf(id);
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT)
            return Done{};
        return Failure{"cannot remove " + path.string() + ": " + systemError(errno)};
    }
    return syncDirectory();
}

fs::path ConfigurationStore::pathOf(const std::string& id) const { return dir_ / (id + suffix); }

Result<Done> ConfigurationStore::syncDirectory() {
    // The rename or unlink is durable only once the directory is.
    Fd fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0)
        return Failure{"cannot flush the state directory " + dir_.string() + ": " + systemError(errno)};
    return Done{};
}

} // namespace tavro
