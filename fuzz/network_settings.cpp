// Reads arbitrary bytes as the route entries and DNS values a tunnel
// configuration and a server hand over (one per line; the first byte of a
// line says which), and runs them through everything that turns them into
// system settings: the network settings, the tunnel device's prefixes and
// the DNS entries with their resolv.conf record.

#include "Tunnel/NetworkPlan.h"
#include "platform/net/DNSEntries.h"
#include "platform/net/RoutePlan.h"

#include <cstdlib>
#include <string>

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    NetworkPlan plan;
    plan.ip = "10.0.0.5";
    plan.remoteAddress = "198.51.100.7";
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start < input.size()) {
        std::size_t end = input.find('\n', start);
        if (end == std::string::npos)
            end = input.size();
        const std::string line = input.substr(start, end - start);
        start = end + 1;
        if (line.empty())
            continue;
        const std::string value = line.substr(1);
        switch (line[0] % 3) {
        case 0: plan.routes.push_back(value); break;
        case 1: plan.dns.push_back(value); break;
        default: plan.dnsDomains.push_back(value); break;
        }
    }

    const NetworkSettings settings = buildNetworkSettings(plan);
    for (const IPv4Prefix& p : tunnelPrefixes(settings.includedRoutes).prefixes) {
        // What reaches the kernel is a real prefix with no host bits.
        if (p.length < 1 || p.length > 32)
            std::abort();
        const std::uint32_t hostMask = p.length == 32 ? 0 : (0xFFFFFFFFu >> p.length);
        if ((p.network & hostMask) != 0)
            std::abort();
    }
    if (settings.dns) {
        const std::string record = resolvconfRecord(sortDNSSettings(*settings.dns), "tavro0");
        // Every line of the record is one the record means to write: no
        // value can smuggle in a line of its own.
        std::size_t at = 0;
        while (at < record.size()) {
            std::size_t eol = record.find('\n', at);
            if (eol == std::string::npos)
                eol = record.size();
            const std::string recordLine = record.substr(at, eol - at);
            if (recordLine.rfind("nameserver ", 0) != 0 && recordLine.rfind("search ", 0) != 0)
                std::abort();
            at = eol + 1;
        }
    }
    return 0;
}
