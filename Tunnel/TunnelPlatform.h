#pragma once

// What a tunnel provider asks of the system besides its connection: network
// settings (TUN device, routes, DNS), the packet flow of the tunnel
// interface, network availability and the system log. One Linux
// implementation of each lives in platform/; tests use fakes.

#include "Engine/Bytes.h"
#include "Tunnel/SSTPError.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavro {

struct IPv4Route {
    std::string address; // dotted quad
    std::string mask;    // dotted quad
    bool operator==(const IPv4Route&) const = default;
};

struct DNSSettings {
    std::vector<std::string> servers;
    std::vector<std::string> matchDomains;  // "" matches every name
    std::vector<std::string> searchDomains;
    bool operator==(const DNSSettings&) const = default;
};

// SkippedRoute is a configured route entry the system could not take, left
// out of the settings.
struct SkippedRoute {
    std::string entry;  // as configured
    std::string reason; // "not an IPv4 address", "mask 127.255.255.255 is not a prefix"
    bool operator==(const SkippedRoute&) const = default;
};

// NetworkSettings replace the whole configuration of the tunnel interface.
struct NetworkSettings {
    std::string remoteAddress;             // the server, kept outside the tunnel
    std::vector<std::string> addresses;    // this end's address
    std::vector<std::string> subnetMasks;
    std::vector<IPv4Route> includedRoutes;
    std::vector<IPv4Route> excludedRoutes;
    std::int64_t mtu = 1400;
    std::optional<DNSSettings> dns;
    std::vector<SkippedRoute> skippedRoutes; // not installed; for the connection log
    bool operator==(const NetworkSettings&) const = default;
};

// SettingsOutcome is how an apply ended.
struct SettingsOutcome {
    // Set when the system refused the settings; the run then ends with it.
    std::optional<TunnelError> error;
    // The tunnel interface the settings went to, as the system names it
    // ("tavro0"); empty on error.
    std::string interfaceName;
    // Lines for the connection log about parts left out without failing the
    // apply (a route the system already has, DNS without a backend). Each is
    // a whole message with its marker, e.g. "[!] DNS not applied: ...".
    std::vector<std::string> notices;
};

class NetworkSettingsApplier {
public:
    virtual ~NetworkSettingsApplier() = default;

    // apply installs `settings`, replacing what an earlier apply installed,
    // and reports the outcome on the provider's queue, never from inside
    // the call. One apply is outstanding at a time.
    virtual void apply(const NetworkSettings& settings, std::function<void(SettingsOutcome)> completion) = 0;

    // reset removes everything apply installed, including what an apply
    // still in progress installs. Idempotent; callable from the queue at
    // any time, also from inside a completion.
    virtual void reset() = 0;
};

class PacketFlow {
public:
    virtual ~PacketFlow() = default;

    // readPackets delivers the next batch of outgoing IPv4 packets on the
    // provider's queue. One read is outstanding at a time.
    virtual void readPackets(std::function<void(std::vector<Bytes>)> handler) = 0;

    // writePackets hands received IPv4 packets to the system.
    virtual void writePackets(const std::vector<Bytes>& packets) = 0;
};

class PathMonitor {
public:
    virtual ~PathMonitor() = default;

    // start reports on the provider's queue whether an IPv4 default route
    // outside our tunnels exists, now and at every change.
    virtual void start(std::function<void(bool satisfied)> handler) = 0;

    virtual void cancel() = 0;
};

class SystemLog {
public:
    virtual ~SystemLog() = default;

    // write records one message of the tunnel category. Callable from any
    // thread.
    virtual void write(const std::string& message) = 0;
};

} // namespace tavro
