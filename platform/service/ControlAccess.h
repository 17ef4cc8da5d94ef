#pragma once

// ControlAccess decides who may use the control socket, once per
// connection, before anything is read from it.
//
// Admitted are uid 0, the service's own uid, a caller whose process carries
// the group (as its gid or among its supplementary groups), and a caller
// whose user the group database lists in the group now. The last one is
// why the socket is open to every local user (mode 0666) while a group
// exists: a process keeps the groups of its login, so a user just added to
// the group would be shut out until the next login; the database has the
// membership at once, and a removal counts from the next connection.
//
// Without a group (the configured one does not exist, or the group
// database cannot say which it is) only uid 0 and the service's own uid are
// admitted: a typo in the group's name, or a group deleted to take the
// access away, must not open the socket to every local user.
//
// The database lookup may block while an NSS source answers. The control
// server runs it off the event loop, and only for a caller the credentials
// do not admit: a slow source delays that caller only, never accepting
// others, a request or a running tunnel.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace tavro {

// PeerCredentials are what the kernel says about the connecting process
// (SO_PEERCRED, SO_PEERGROUPS), never what the client says.
struct PeerCredentials {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::vector<std::uint32_t> groups; // supplementary; empty when the kernel gave none
};

// GroupMembership answers whether the group database lists the user of
// `uid` in group `gid` now (as a member, or as its primary group). False
// when it cannot tell. Called from a thread of its own: it must be
// thread-safe.
using GroupMembership = std::function<bool(std::uint32_t uid, std::uint32_t gid)>;

// userInGroupDatabase is the system's answer: getpwuid_r, then
// getgrouplist, with bounded buffers. Never throws.
bool userInGroupDatabase(std::uint32_t uid, std::uint32_t gid);

// peerCredentialsOf reads the credentials of the process at the other end
// of the connected Unix socket `fd`; nothing when the kernel gives none.
std::optional<PeerCredentials> peerCredentialsOf(int fd);

class ControlAccess {
public:
    // `group` is the gid of the group; nothing for none (root and the
    // service's own uid only).
    ControlAccess(std::uint32_t serviceUid, std::optional<std::uint32_t> group,
                  GroupMembership membership = userInGroupDatabase);

    // admittedByCredentials is what the credentials alone decide: true
    // admits; false leaves the database to be asked, when there is a group.
    bool admittedByCredentials(const PeerCredentials& peer) const;

    // admits is the whole rule; it may block (see above).
    bool admits(const PeerCredentials& peer) const;

    const std::optional<std::uint32_t>& group() const { return group_; }

private:
    std::uint32_t serviceUid_;
    std::optional<std::uint32_t> group_;
    GroupMembership membership_;
};

} // namespace tavro
