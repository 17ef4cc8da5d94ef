#pragma once

// Markers of the links that got DNS settings: one small file per link in a
// state directory (0700, files 0600), named after the link and holding the
// backend and its record ("resolvconf tun.tavro0", "resolved 7"). A marker
// outlives a crash of the service, so the next run can find the records
// that were left behind. The directory must be the service's own: one that
// another user owns or can write is refused, by write and list alike. Not
// thread-safe; the DNS configurator's worker owns it.

#include "Shared/Result.h"

#include <filesystem>
#include <string>
#include <vector>

namespace tavro {

enum class DNSBackend { resolved, resolvconf };

struct DNSMarker {
    std::string link;   // interface name, also the file name
    DNSBackend backend = DNSBackend::resolved;
    std::string record; // resolvconf: the record name; resolved: the ifindex
    bool operator==(const DNSMarker&) const = default;
};

class DNSMarkers {
public:
    explicit DNSMarkers(std::filesystem::path directory);

    // write stores `marker`, replacing the link's earlier one; creates the
    // directory when missing. Fails on a link name unfit for a file name,
    // or a directory that is not the service's own.
    Result<Done> write(const DNSMarker& marker);

    // remove deletes the link's marker, if any.
    void remove(const std::string& link);

    // Entry is one marker found; `marker` fails when the file is not one
    // this service wrote.
    struct Entry {
        std::string link;
        Result<DNSMarker> marker;
    };

    // list answers the markers in the directory (none when it does not
    // exist). Fails when the directory cannot be read or is not the
    // service's own.
    Result<std::vector<Entry>> list() const;

private:
    std::filesystem::path directory_;
};

} // namespace tavro
