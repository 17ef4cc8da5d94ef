#include "platform/net/DNSMarkers.h"

#include "platform/net/DNSEntries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace tavro {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t maxMarkerSize = 128;
constexpr const char* tempPrefix = ".tmp-";

std::string systemError() { return std::strerror(errno); }

const char* backendWord(DNSBackend backend) {
    return backend == DNSBackend::resolved ? "resolved" : "resolvconf";
}

// ensureDirectory makes the directory private to root: it names the
// records a later run deletes.
Result<Done> ensureDirectory(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return Failure{"cannot create " + dir.string() + ": " + systemError()};
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return Failure{"cannot examine " + dir.string() + ": " + systemError()};
    if (!S_ISDIR(st.st_mode))
        return Failure{dir.string() + " is not a directory"};
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        return Failure{"cannot restrict " + dir.string() + ": " + systemError()};
    return Done{};
}

Result<DNSMarker> parseMarker(const std::string& link, const std::string& text) {
    const auto space = text.find(' ');
    const auto end = text.find('\n');
    if (space == std::string::npos || end == std::string::npos || end < space || end + 1 != text.size())
        return Failure{"not a marker"};
    const std::string word = text.substr(0, space);
    const std::string record = text.substr(space + 1, end - space - 1);
    if (word == "resolvconf") {
        if (record.rfind("tun.", 0) != 0 || !validLinkName(record.substr(4)))
            return Failure{"bad resolvconf record name"};
        return DNSMarker{link, DNSBackend::resolvconf, record};
    }
    if (word == "resolved") {
        int index = 0;
        const auto [rest, ec] = std::from_chars(record.data(), record.data() + record.size(), index);
        if (ec != std::errc() || rest != record.data() + record.size() || index <= 0)
            return Failure{"bad interface index"};
        return DNSMarker{link, DNSBackend::resolved, record};
    }
    return Failure{"unknown backend"};
}

Result<std::string> readSmallFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return Failure{"cannot be opened: " + systemError()};
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buffer[maxMarkerSize + 1];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n >= 0)
            text.assign(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (text.empty() || text.size() > maxMarkerSize)
        return Failure{"not a marker"};
    return text;
}

} // namespace

DNSMarkers::DNSMarkers(fs::path directory) : directory_(std::move(directory)) {}

Result<Done> DNSMarkers::write(const DNSMarker& marker) {
    if (!validLinkName(marker.link))
        return Failure{"unusable interface name"};
    if (auto dir = ensureDirectory(directory_); !dir)
        return dir;
    const std::string text = std::string(backendWord(marker.backend)) + " " + marker.record + "\n";
    const fs::path temp = directory_ / (tempPrefix + marker.link);
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return Failure{"cannot write " + temp.string() + ": " + systemError()};
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool closed = ::close(fd) == 0;
    // Rename, so that a crash never leaves half a marker behind.
    if (!written || !closed || ::rename(temp.c_str(), (directory_ / marker.link).c_str()) != 0) {
        const std::string why = systemError();
        ::unlink(temp.c_str());
        return Failure{"cannot write the marker of " + marker.link + ": " + why};
    }
    return Done{};
}

void DNSMarkers::remove(const std::string& link) {
    if (validLinkName(link))
        ::unlink((directory_ / link).c_str());
}

Result<std::vector<DNSMarkers::Entry>> DNSMarkers::list() const {
    std::vector<Entry> entries;
    std::error_code ec;
    if (!fs::exists(directory_, ec))
        return entries;
    fs::directory_iterator it(directory_, ec);
    if (ec)
        return Failure{"cannot read " + directory_.string() + ": " + ec.message()};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!validLinkName(name))
            continue; // temporary files, and nothing this service names
        auto text = readSmallFile(it->path());
        entries.push_back({name, text ? parseMarker(name, *text) : Result<DNSMarker>(Failure{text.error()})});
    }
    if (ec)
        return Failure{"cannot read " + directory_.string() + ": " + ec.message()};
    return entries;
}

} // namespace tavro
