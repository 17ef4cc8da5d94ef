#include "platform/net/DNSMarkers.h"

#include "platform/net/DNSEntries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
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

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// openDirectory opens the marker directory, which must be this service's
// alone: its markers name the records a later run deletes, so one another
// user owns or can write could have it delete records it never made. A
// mode that only shows more (0755) is tightened. The descriptor is the
// caller's; -1 with nothing to report when the directory does not exist.
Result<int> openDirectory(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return -1;
        if (errno == ENOTDIR || errno == ELOOP)
            return Failure{dir.string() + " is not a directory"};
        return Failure{"cannot open " + dir.string() + ": " + systemError()};
    }
    struct stat st {};
    std::string problem;
    if (::fstat(fd, &st) != 0)
        problem = "cannot examine " + dir.string() + ": " + systemError();
    else if (st.st_uid != ::geteuid())
        problem = dir.string() + " belongs to uid " + std::to_string(st.st_uid) + ", not to the service";
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        problem = dir.string() + " can be written by other users (mode " + octal(st.st_mode) + ")";
    else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
        problem = "cannot restrict " + dir.string() + ": " + systemError();
    if (!problem.empty()) {
        ::close(fd);
        return Failure{problem};
    }
    return fd;
}

// ensureDirectory makes the directory when missing, private to the
// service, and checks it as openDirectory does.
Result<Done> ensureDirectory(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return Failure{"cannot create " + dir.string() + ": " + systemError()};
    auto fd = openDirectory(dir);
    if (!fd)
        return Failure{fd.error()};
    if (*fd < 0)
        return Failure{"cannot create " + dir.string() + ": it went away"};
    ::close(*fd);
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

Result<std::string> readSmallFile(int dirFd, const std::string& name) {
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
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
    auto opened = openDirectory(directory_);
    if (!opened)
        return Failure{opened.error()};
    if (*opened < 0)
        return entries;
    // The entries are read from the directory that was checked.
    DIR* dir = ::fdopendir(*opened);
    if (!dir) {
        const std::string why = systemError();
        ::close(*opened);
        return Failure{"cannot read " + directory_.string() + ": " + why};
    }
    const int dirFd = ::dirfd(dir);
    int readError = 0;
    for (;;) {
        // Only errno tells the end from a failure.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            readError = errno;
            break;
        }
        const std::string name = entry->d_name;
        if (!validLinkName(name))
            continue; // ".", "..", temporary files, and nothing this service names
        auto text = readSmallFile(dirFd, name);
        entries.push_back({name, text ? parseMarker(name, *text) : Result<DNSMarker>(Failure{text.error()})});
    }
    ::closedir(dir);
    if (readError != 0)
        return Failure{"cannot read " + directory_.string() + ": " + std::strerror(readError)};
    return entries;
}

} // namespace tavro
