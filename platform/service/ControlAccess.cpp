#include "platform/service/ControlAccess.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace tavro {

namespace {

// Bounds of the lookups: a user record beyond 1 MiB, or more groups than
// the kernel allows a process, is not believed.
constexpr std::size_t maxRecordBuffer = 1 << 20;
constexpr std::size_t maxGroups = 65536;

// primaryGroupOf is the user name and primary gid of `uid`.
std::optional<std::pair<std::string, gid_t>> primaryGroupOf(uid_t uid) {
    std::vector<char> buffer(16384);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < maxRecordBuffer) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (rc != 0 || !found || !found->pw_name)
            return std::nullopt;
        return std::make_pair(std::string(found->pw_name), found->pw_gid);
    }
}

} // namespace

bool userInGroupDatabase(std::uint32_t uid, std::uint32_t gid) {
    try {
        const auto user = primaryGroupOf(static_cast<uid_t>(uid));
        if (!user)
            return false;
        if (user->second == gid)
            return true;
        std::vector<gid_t> groups(64);
        for (;;) {
            int count = static_cast<int>(groups.size());
            if (::getgrouplist(user->first.c_str(), user->second, groups.data(), &count) >= 0) {
                groups.resize(static_cast<std::size_t>(count));
                return std::find(groups.begin(), groups.end(), static_cast<gid_t>(gid)) != groups.end();
            }
            // count is now the number needed.
            const auto needed = static_cast<std::size_t>(std::max(count, 0));
            if (needed <= groups.size() || needed > maxGroups)
                return false;
            groups.resize(needed);
        }
    } catch (...) {
        return false;
    }
}

std::optional<PeerCredentials> peerCredentialsOf(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return std::nullopt;
    PeerCredentials peer{static_cast<std::uint32_t>(credentials.uid), static_cast<std::uint32_t>(credentials.gid), {}};
    // The supplementary groups are a help, not a need: without them the
    // database decides.
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
            groups.resize(size / sizeof(gid_t));
            peer.groups.assign(groups.begin(), groups.end());
            break;
        }
        if (errno != ERANGE || size / sizeof(gid_t) > maxGroups)
            break;
        groups.resize(size / sizeof(gid_t));
    }
    return peer;
}

ControlAccess::ControlAccess(std::uint32_t serviceUid, std::optional<std::uint32_t> group, GroupMembership membership)
    : serviceUid_(serviceUid), group_(group), membership_(std::move(membership)) {}

bool ControlAccess::admittedByCredentials(const PeerCredentials& peer) const {
    if (peer.uid == 0 || peer.uid == serviceUid_)
        return true;
    if (!group_)
        return false;
    return peer.gid == *group_ || std::find(peer.groups.begin(), peer.groups.end(), *group_) != peer.groups.end();
}

bool ControlAccess::admits(const PeerCredentials& peer) const {
    if (admittedByCredentials(peer))
        return true;
    return group_ && membership_ && membership_(peer.uid, *group_);
}

} // namespace tavro
