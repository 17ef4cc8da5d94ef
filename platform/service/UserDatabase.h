#pragma once

// Who a uid is now, from the system's user database (getpwuid_r, so NSS
// sources such as LDAP count). The tunnel service keeps the owner's user
// name with each configuration; a uid that is gone, or that now names
// another user, no longer owns what the old user saved. And which gid a
// group name has (getgrnam_r): the control socket's group.
//
// A lookup may block while an NSS source answers; call it at start-up, at
// a user's loadAll, or off the event loop, not per request.

#include <cstdint>
#include <string>

namespace tavro {

struct UserLookup {
    enum class Outcome {
        found,   // `name` is the uid's user name
        missing, // the user database has no such uid
        failed,  // the lookup itself failed; `error` says why
    };
    Outcome outcome = Outcome::missing;
    std::string name;
    std::string error;
};

// lookUpUser asks the user database for `uid`. Never throws.
UserLookup lookUpUser(std::uint32_t uid);

struct GroupLookup {
    enum class Outcome {
        found,   // `gid` is the group's
        missing, // the group database has no such group
        failed,  // the lookup itself failed; `error` says why
    };
    Outcome outcome = Outcome::missing;
    std::uint32_t gid = 0;
    std::string error;
};

// lookUpGroup asks the group database for the group `name`. Never throws.
GroupLookup lookUpGroup(const std::string& name);

} // namespace tavro
