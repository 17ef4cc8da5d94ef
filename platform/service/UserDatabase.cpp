#include "platform/service/UserDatabase.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tavro {

UserLookup lookUpUser(std::uint32_t uid) {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 16384;
    constexpr std::size_t largest = 1024 * 1024;
    for (;;) {
        std::vector<char> buffer(size);
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && size < largest) {
            size *= 2;
            continue;
        }
        if (rc == 0 && found)
            return UserLookup{UserLookup::Outcome::found, found->pw_name ? found->pw_name : "", {}};
        // Besides 0 with no entry, NSS sources answer "not found" with
        // these (getpwuid_r(3)).
        if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM)
            return UserLookup{UserLookup::Outcome::missing, {}, {}};
        return UserLookup{UserLookup::Outcome::failed, {}, std::strerror(rc)};
    }
}

} // namespace tavro
