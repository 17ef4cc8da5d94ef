#pragma once

// Who a uid is now, from the system's user database (getpwuid_r, so NSS
// sources such as LDAP count). The tunnel service keeps the owner's user
// name with each configuration; a uid that is gone, or that now names
// another user, no longer owns what the old user saved.
//
// A lookup may block while an NSS source answers; call it at start-up and
// at a user's loadAll, not per request.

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

} // namespace tavro
