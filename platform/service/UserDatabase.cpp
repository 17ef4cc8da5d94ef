#include "platform/service/UserDatabase.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

namespace tavro {

namespace {

// Besides 0 with no entry, NSS sources answer "not found" with these
// (getpwuid_r(3), getgrnam_r(3)).
bool meansNotFound(int rc) { return rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM; }

// A record beyond this is not believed.
constexpr std::size_t largestRecord = 1024 * 1024;

} // namespace

UserLookup lookUpUser(std::uint32_t uid) {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 16384;
    for (;;) {
        std::vector<char> buffer(size);
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && size < largestRecord) {
            size *= 2;
            continue;
        }
        if (rc == 0 && found)
            return UserLookup{UserLookup::Outcome::found, found->pw_name ? found->pw_name : "", {}};
        if (meansNotFound(rc))
            return UserLookup{UserLookup::Outcome::missing, {}, {}};
        return UserLookup{UserLookup::Outcome::failed, {}, std::strerror(rc)};
    }
}

GroupLookup lookUpGroup(const std::string& name) {
    try {
        const long suggested = ::sysconf(_SC_GETGR_R_SIZE_MAX);
        std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 16384;
        for (;;) {
            std::vector<char> buffer(size);
            group entry{};
            group* found = nullptr;
            const int rc = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
            if (rc == ERANGE && size < largestRecord) {
                size *= 2;
                continue;
            }
            if (rc == 0 && found)
                return GroupLookup{GroupLookup::Outcome::found, static_cast<std::uint32_t>(found->gr_gid), {}};
            if (meansNotFound(rc))
                return GroupLookup{GroupLookup::Outcome::missing, 0, {}};
            return GroupLookup{GroupLookup::Outcome::failed, 0,
                               rc == ERANGE ? "its record is too large" : std::strerror(rc)};
        }
    } catch (const std::exception& e) {
        return GroupLookup{GroupLookup::Outcome::failed, 0, e.what()};
    }
}

} // namespace tavro
