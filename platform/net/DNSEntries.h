#pragma once

// What the DNS backends write for one tunnel link, sorted out of a
// DNSSettings: the usable servers, the domains as systemd-resolved takes them
// (search or routing-only) and as resolv.conf takes them (search), and the
// entries left out because they are not usable. Pure functions.

#include "Tunnel/TunnelPlatform.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavro {

struct ResolvedDomain {
    std::string name;         // "corp.example", or "." for every name
    bool routingOnly = false; // true: route queries only ("~corp.example")
    bool operator==(const ResolvedDomain&) const = default;
};

// DNSServer is one server address in both forms the backends take.
struct DNSServer {
    int family = 0;                  // AF_INET or AF_INET6
    std::vector<std::uint8_t> bytes; // 4 or 16, network byte order
    std::string text;                // as inet_ntop writes it: "2001:db8::53"
    bool linkLocal = false;          // fe80::/10, meaningful only on its link
    bool operator==(const DNSServer&) const = default;
};

struct DNSEntries {
    // IPv4 and IPv6 servers, in order, without duplicates.
    std::vector<DNSServer> servers;
    // The link's domains for systemd-resolved, and whether the link is the
    // default route for names no other link claims (full tunnel).
    std::vector<ResolvedDomain> resolvedDomains;
    bool defaultRoute = false;
    // Search domains, in order, without duplicates.
    std::vector<std::string> searchDomains;
    // One phrase per entry left out, e.g. `server "dns.example" (not an IP
    // address)`; printable ASCII only.
    std::vector<std::string> skipped;
};

// sortDNSSettings sorts `dns` into entries. A match domain "" makes a full
// tunnel: every name goes to the link ("." routing-only) and the link is the
// default route. Otherwise search domains are plain domains and the other
// match domains routing-only ones. Servers that are not IPv4 or IPv6
// addresses (a zone such as "%eth0" included: only the link gives one), the
// IPv6 unspecified and multicast addresses, and domains that are not valid
// names are left out and listed in `skipped`;
// an empty search domain is dropped silently (it only stands for "every
// name", which the match domains already say).
DNSEntries sortDNSSettings(const DNSSettings& dns);

// resolvconfRecord is the resolv.conf fragment for the entries of the link
// `linkName` (a validLinkName): "nameserver X" lines, a link-local IPv6
// server with the link as its zone ("fe80::1%tavro0"), then one
// "search d1 d2" line when there are search domains.
std::string resolvconfRecord(const DNSEntries& entries, const std::string& linkName);

// skippedNotice is the connection-log line about left-out entries, or
// nothing when none were left out.
std::optional<std::string> skippedNotice(const DNSEntries& entries);

// validDomainName says whether `name` is a DNS name both backends take
// without reinterpretation: labels of 1 to 63 bytes of letters, digits,
// "-", "_" or UTF-8, separated by single dots, at most 253 bytes, one
// trailing dot allowed. It excludes whitespace and control characters, so a
// name can never break a resolv.conf line.
bool validDomainName(const std::string& name);

// validLinkName says whether `name` can name a tunnel link in a record or a
// file name: 1 to 15 bytes of letters, digits, "-", "_" or ".", not starting
// with ".".
bool validLinkName(const std::string& name);

// printable renders an outside value for a log line: printable ASCII kept,
// anything else as "?", cut after 64 characters.
std::string printable(const std::string& value);

} // namespace tavro
