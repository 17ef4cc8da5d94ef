#pragma once

// TunnelStatus: the record the tunnel service returns to the application in
// answer to "status" and "brief" messages, and its JSON coding. Both
// programs compile this same definition.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

struct TunnelStatus {
    std::string state = "disconnected"; // "disconnected", "connecting", "connected" or "error"
    std::string profile;                // the application's profile id from the configuration
    std::string ip;                     // address assigned at the last tunnel-up, dotted
    std::string ipv6Address;            // the device's IPv6 address when the tunnel carries IPv6, else ""
    std::string ifname = "utun";        // the provider reports its device ("tavro0"), "" before the first tunnel-up
    std::vector<std::string> dns;       // DNS servers of the last tunnel-up, in order
    double bytesIn = 0;                 // bytes of IP packets delivered to the system
    double bytesOut = 0;                // bytes of IP packets sent into the tunnel
    double since = 0;                   // Unix time of the last tunnel-up, 0 if never
    std::string error;                  // description of the last failure
    std::vector<std::string> log;       // "HH:mm:ss message" lines, oldest first; empty when brief
    std::optional<std::vector<double>> histDown; // bytes received per second, oldest first
    std::optional<std::vector<double>> histUp;   // bytes sent per second, same seconds

    bool operator==(const TunnelStatus&) const = default;
};

// encodeStatus writes the record as one JSON object. Text that is not valid
// UTF-8 is written with replacement characters, so encoding always succeeds.
std::string encodeStatus(const TunnelStatus& status);

// decodeStatus reads a JSON object. The ten keys state, profile, ip, ifname,
// dns, bytesIn, bytesOut, since, error and log must be present with their
// types or the whole document is rejected; histDown and histUp may be
// absent or null, ipv6Address absent (a service before IPv6); unknown keys
// are ignored.
std::optional<TunnelStatus> decodeStatus(std::string_view json);

} // namespace tavro
