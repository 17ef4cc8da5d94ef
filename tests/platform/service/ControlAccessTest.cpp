// Who may use the control socket: the rule over the kernel's credentials
// and the group database, and the system's database itself.

#include "platform/service/ControlAccess.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tavro {
namespace {

constexpr std::uint32_t serviceUid = 990;
constexpr std::uint32_t groupGid = 970;
constexpr std::uint32_t userUid = 1000;

struct Rule {
    const char* name;
    std::optional<std::uint32_t> group;
    PeerCredentials peer;
    bool inDatabase;   // the database's answer, when asked
    bool admitted;
    bool asksDatabase; // only when the credentials do not decide
};

TEST(ControlAccess, AdmitsByCredentialsThenByTheGroupDatabase) {
    const Rule rules[] = {
        {"root", groupGid, {0, 0, {}}, false, true, false},
        {"the service's own uid", groupGid, {serviceUid, serviceUid, {}}, false, true, false},
        {"the group as the process's gid", groupGid, {userUid, groupGid, {}}, false, true, false},
        {"the group among the supplementary groups", groupGid, {userUid, userUid, {27, groupGid, 100}}, false, true,
         false},
        {"a member the process does not know of yet", groupGid, {userUid, userUid, {27, 100}}, true, true, true},
        {"not a member", groupGid, {userUid, userUid, {27, 100}}, false, false, true},
        {"gid 0 is not the group", groupGid, {userUid, 0, {0}}, false, false, true},
        {"no group: root", std::nullopt, {0, 0, {}}, false, true, false},
        {"no group: the service's own uid", std::nullopt, {serviceUid, serviceUid, {}}, false, true, false},
        {"no group: nobody else, whatever it carries or the database says", std::nullopt,
         {userUid, groupGid, {groupGid}}, true, false, false},
    };
    for (const Rule& rule : rules) {
        SCOPED_TRACE(rule.name);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> asked;
        ControlAccess access(serviceUid, rule.group, [&](std::uint32_t uid, std::uint32_t gid) {
            asked.emplace_back(uid, gid);
            return rule.inDatabase;
        });
        EXPECT_EQ(access.admits(rule.peer), rule.admitted);
        using Asked = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
        const Asked expected = rule.asksDatabase ? Asked{{rule.peer.uid, rule.group.value_or(0)}} : Asked{};
        EXPECT_EQ(asked, expected) << "the database is asked only when the credentials do not decide";
    }
}

// The system's database on any Debian machine: a user's primary group
// counts as membership; another group, or a uid nobody has, does not.
TEST(ControlAccess, TheSystemDatabaseAnswers) {
    struct Case {
        const char* name;
        std::uint32_t uid;
        std::uint32_t gid;
        bool member;
    };
    const Case cases[] = {
        {"root in its primary group", 0, 0, true},
        {"nobody in its primary group (nogroup)", 65534, 65534, true},
        {"nobody in root's group", 65534, 0, false},
        {"a uid no user has", 4000000000u, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(userInGroupDatabase(c.uid, c.gid), c.member);
    }
}

} // namespace
} // namespace tavro
