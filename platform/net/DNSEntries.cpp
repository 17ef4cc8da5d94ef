#include "platform/net/DNSEntries.h"

#include "Shared/Result.h"
#include "Tunnel/NetworkPlan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace tavro {

namespace {

constexpr std::size_t maxNameLength = 253;
constexpr std::size_t maxLabelLength = 63;
constexpr std::size_t maxLinkNameLength = 15; // IFNAMSIZ less its terminator
constexpr std::size_t maxShown = 64;  // characters of one value in a log line
constexpr std::size_t maxListed = 5;  // left-out entries named in one notice

bool nameByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c >= 0x80;
}

template <class T>
bool contains(const std::vector<T>& list, const T& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// serverAddress reads a server as IPv4 (exactly as the routes are read)
// or else as IPv6; the reason when it is neither or no server can be
// there.
Result<DNSServer> serverAddress(const std::string& text) {
    if (const auto address = parseIPv4(text))
        return DNSServer{AF_INET,
                         {static_cast<std::uint8_t>(*address >> 24), static_cast<std::uint8_t>(*address >> 16),
                          static_cast<std::uint8_t>(*address >> 8), static_cast<std::uint8_t>(*address)},
                         text,
                         false};
    in6_addr address{};
    char canonical[INET6_ADDRSTRLEN];
    if (::inet_pton(AF_INET6, text.c_str(), &address) != 1 ||
        !::inet_ntop(AF_INET6, &address, canonical, sizeof canonical))
        return Failure{"not an IP address"};
    if (IN6_IS_ADDR_UNSPECIFIED(&address) || IN6_IS_ADDR_MULTICAST(&address))
        return Failure{"not a unicast address"};
    return DNSServer{AF_INET6, {address.s6_addr, address.s6_addr + sizeof address.s6_addr}, canonical,
                     IN6_IS_ADDR_LINKLOCAL(&address) != 0};
}

} // namespace

bool validDomainName(const std::string& name) {
    std::string body = name;
    if (!body.empty() && body.back() == '.')
        body.pop_back();
    if (body.empty() || body.size() > maxNameLength)
        return false;
    std::size_t label = 0;
    for (const char ch : body) {
        if (ch == '.') {
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        if (!nameByte(static_cast<unsigned char>(ch)) || ++label > maxLabelLength)
            return false;
    }
    return label > 0;
}

bool validLinkName(const std::string& name) {
    if (name.empty() || name.size() > maxLinkNameLength || name.front() == '.')
        return false;
    return std::all_of(name.begin(), name.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x80 && (nameByte(c) || c == '.');
    });
}

std::string printable(const std::string& value) {
    std::string out;
    for (const char ch : value) {
        if (out.size() == maxShown) {
            out += "...";
            break;
        }
        const auto c = static_cast<unsigned char>(ch);
        out += (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') ? ch : '?';
    }
    return out;
}

DNSEntries sortDNSSettings(const DNSSettings& dns) {
    DNSEntries entries;
    for (const auto& text : dns.servers) {
        auto server = serverAddress(text);
        if (!server) {
            entries.skipped.push_back("server \"" + printable(text) + "\" (" + server.error() + ")");
            continue;
        }
        const bool seen = std::any_of(entries.servers.begin(), entries.servers.end(), [&](const DNSServer& s) {
            return s.family == server->family && s.bytes == server->bytes;
        });
        if (!seen)
            entries.servers.push_back(std::move(*server));
    }

    // Each invalid name is reported once, even when it is both a search and
    // a match domain.
    std::vector<std::string> invalid;
    auto usable = [&](const std::string& name) {
        if (validDomainName(name))
            return true;
        if (!contains(invalid, name)) {
            invalid.push_back(name);
            entries.skipped.push_back("domain \"" + printable(name) + "\" (not a valid name)");
        }
        return false;
    };

    for (const auto& domain : dns.searchDomains)
        if (!domain.empty() && usable(domain) && !contains(entries.searchDomains, domain))
            entries.searchDomains.push_back(domain);

    entries.defaultRoute = contains(dns.matchDomains, std::string());
    if (entries.defaultRoute)
        entries.resolvedDomains.push_back({".", true});
    for (const auto& domain : entries.searchDomains)
        entries.resolvedDomains.push_back({domain, false});
    if (!entries.defaultRoute) {
        for (const auto& domain : dns.matchDomains) {
            if (contains(entries.searchDomains, domain) || !usable(domain))
                continue;
            const ResolvedDomain routing{domain, true};
            if (!contains(entries.resolvedDomains, routing))
                entries.resolvedDomains.push_back(routing);
        }
    }
    return entries;
}

std::string resolvconfRecord(const DNSEntries& entries, const std::string& linkName) {
    std::string record;
    for (const auto& server : entries.servers)
        record += "nameserver " + server.text + (server.linkLocal ? "%" + linkName : "") + "\n";
    if (!entries.searchDomains.empty()) {
        record += "search";
        for (const auto& domain : entries.searchDomains)
            record += " " + domain;
        record += "\n";
    }
    return record;
}

std::optional<std::string> skippedNotice(const DNSEntries& entries) {
    if (entries.skipped.empty())
        return std::nullopt;
    std::string line = "[!] DNS entries left out: ";
    const std::size_t shown = std::min(entries.skipped.size(), maxListed);
    for (std::size_t i = 0; i < shown; ++i)
        line += (i ? ", " : "") + entries.skipped[i];
    if (shown < entries.skipped.size())
        line += " and " + std::to_string(entries.skipped.size() - shown) + " more";
    return line;
}

} // namespace tavro
