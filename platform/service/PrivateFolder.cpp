#include "platform/service/PrivateFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tavro {

namespace fs = std::filesystem;

namespace {

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

} // namespace

Result<Done> checkPrivateFolder(const fs::path& folder, const std::string& role) {
    const fs::path named = folder.empty() ? fs::path(".") : folder;
    fs::path at = named;
    struct stat st {};
    while (::stat(at.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return Failure{"cannot examine " + role + " " + at.string() + ": " + std::strerror(errno)};
        const fs::path above = at.has_relative_path() ? at.parent_path() : at;
        if (above == at)
            return Failure{role + " " + named.string() + " cannot be made: nothing above it exists"};
        at = above.empty() ? fs::path(".") : above;
    }
    const std::string where =
        at == named ? role + " " + named.string() : role + " " + named.string() + " would be made in " + at.string();
    if (!S_ISDIR(st.st_mode))
        return Failure{where + ", which is not a folder"};
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return Failure{where + ", which belongs to uid " + std::to_string(st.st_uid) +
                       "; it must belong to root or to the service's own user"};
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Failure{where + ", which other users can write (mode " + octal(st.st_mode) +
                       "); it must be writable by its owner alone"};
    return Done{};
}

} // namespace tavro
