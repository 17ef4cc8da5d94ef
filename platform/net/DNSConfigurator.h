#pragma once

// DNS of a tunnel interface on Linux, behind one small interface with three
// backends, tried in this order at each apply:
//
//   resolved    systemd-resolved over D-Bus (sd-bus, the system bus, which
//               honours DBUS_SYSTEM_BUS_ADDRESS): servers on the link,
//               match domains as routing domains ("~corp.example", the one
//               empty match domain of a full tunnel as "~." with the link as
//               default route), search domains as plain domains.
//   resolvconf  the resolvconf program, one record per tunnel interface.
//   none        nothing is applied; every apply answers one notice saying
//               why, for the connection log.
//
// The backends may block (a D-Bus round trip, a child process), so their
// work runs in order on a worker thread of the configurator, never on the
// service's loop; results come back as tasks on the caller's queue.
//
// Servers that are not IPv4 or IPv6 addresses and domains that are not
// valid DNS names are left out with a notice; the rest is still applied. A backend
// that fails part-way leaves nothing behind in resolved (the link is
// reverted); a resolvconf record stays until revert deletes it.
//
// Every link that got settings has a marker file in the state directory
// (backend and record), so that a later run can remove what a crashed one
// left behind.

#include "Tunnel/Scheduler.h"
#include "Tunnel/TunnelPlatform.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavro {

// TunnelLink names the interface the DNS settings belong to.
struct TunnelLink {
    int index = 0;     // kernel interface index
    std::string name;  // "tavro0"
};

class DNSConfigurator {
public:
    virtual ~DNSConfigurator() = default;

    // apply sets `dns` on `link`, replacing what was set there before, then
    // runs `done` on `queue` with nothing on success or one notice line for
    // the connection log otherwise: "[!] DNS not applied: " + why, or
    // "[!] DNS entries left out: " + which, when the rest was applied.
    // The configurator keeps `queue` alive until `done` is posted there: a
    // run may end while its apply still waits for a backend. Returns at once.
    virtual void apply(const TunnelLink& link, const DNSSettings& dns, std::shared_ptr<Scheduler> queue,
                       std::function<void(std::optional<std::string> notice)> done) = 0;

    // revert removes what apply set on `link`. Queued behind any apply of
    // the same link; never reports.
    virtual void revert(const TunnelLink& link) = 0;

    // removeLeftovers removes DNS settings that an earlier run of the
    // service left for tunnel interfaces that no longer exist (after a
    // crash), waiting for the worker. Answers one line per removal, for the
    // service log.
    virtual std::vector<std::string> removeLeftovers() = 0;
};

struct DNSOptions {
    enum class Backend { automatic, resolved, resolvconf, none };
    Backend backend = Backend::automatic;
    // The resolvconf program; tests point it at a stand-in.
    std::string resolvconfPath = "/usr/sbin/resolvconf";
    // Bound of one backend call (a D-Bus round trip, a resolvconf run).
    std::chrono::milliseconds callTimeout{5000};
    // Where the markers of applied links live (created 0700, files 0600),
    // so that a later start finds what a crashed run left.
    std::string stateDirectory = "/run/sstp-tavro/dns";
};

// makeDNSConfigurator starts the worker. The backend is picked at each
// apply (automatic: resolved when its bus name has an owner, else
// resolvconf when the program exists, else none); revert uses the backend
// that applied. The destructor finishes queued work, each call still
// bounded by callTimeout, then joins the worker.
std::shared_ptr<DNSConfigurator> makeDNSConfigurator(DNSOptions options);

} // namespace tavro
