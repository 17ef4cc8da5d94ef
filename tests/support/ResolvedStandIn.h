#pragma once

// A private D-Bus bus and a stand-in for systemd-resolved on it, so that
// the DNS configurator's resolved backend is tested over a real bus
// without touching the system's resolver.
//
// PrivateBus runs a dbus-daemon of the test's own (started and stopped by
// its pid) listening on a Unix socket in a given directory, with a policy
// that allows everything. ResolvedStandIn takes the name
// org.freedesktop.resolve1 there and serves SetLinkDNS, SetLinkDomains,
// SetLinkDefaultRoute and RevertLink on /org/freedesktop/resolve1 from a
// thread of its own, recording each call; it can be told to fail or to
// leave unanswered the next calls of a method.

#include <sys/types.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavro::test {

class PrivateBus {
public:
    // The socket, the daemon's configuration and its standard error
    // ("bus.log") go into `dir`.
    explicit PrivateBus(std::filesystem::path dir);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // start launches the daemon and waits (up to 10 s) for its address.
    // Empty on success, else why it failed. Startable again after stop, on
    // the same socket path.
    std::string start();
    // stop ends the daemon and reaps it.
    void stop();

    // address is the bus address, e.g. "unix:path=/tmp/x/bus.sock,guid=...".
    const std::string& address() const { return address_; }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::string address_;
};

class ResolvedStandIn {
public:
    ResolvedStandIn() = default;
    ~ResolvedStandIn();
    ResolvedStandIn(const ResolvedStandIn&) = delete;
    ResolvedStandIn& operator=(const ResolvedStandIn&) = delete;

    // start connects to the bus at `address`, takes the name and starts
    // serving. Empty on success, else why it failed.
    std::string start(const std::string& address);
    // stop releases the name and closes the connection.
    void stop();

    // calls answers the calls so far, one line each, e.g.
    //   "SetLinkDNS 7 10.0.0.1 2001:db8::53"  (else "family<n>:<hex>")
    //   "SetLinkDomains 7 ~. corp.example"   ("~" marks routing-only)
    //   "SetLinkDefaultRoute 7 true"
    //   "RevertLink 7"
    std::vector<std::string> calls() const;
    void clearCalls();

    // failNext makes the next call of `method` fail with the D-Bus error
    // `name` and `message` (recorded all the same).
    void failNext(const std::string& method, const std::string& name, const std::string& message);
    // stallNext leaves the next call of `method` without an answer.
    void stallNext(const std::string& method);

private:
    struct Fault {
        bool stall = false;
        std::string name;
        std::string message;
    };

    void serve();
    static int onCall(sd_bus_message* m, void* self, sd_bus_error* error);
    int handle(sd_bus_message* m, sd_bus_error* error);

    sd_bus* bus_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex lock_;
    std::vector<std::string> calls_;
    std::map<std::string, Fault> faults_;
    std::vector<sd_bus_message*> stalled_;
};

} // namespace tavro::test
