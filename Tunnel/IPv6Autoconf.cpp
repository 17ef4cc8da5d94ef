#include "Tunnel/IPv6Autoconf.h"

#include "Tunnel/NetworkPlan.h"

#include <algorithm>
#include <chrono>

namespace tavro {

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t infinite = 0xFFFFFFFF;
constexpr auto twoHours = 2h;
// What one server's advertisements may add: the kernel's own limit of
// addresses per device (max_addresses), and a resolver's handful.
constexpr std::size_t maxAddresses = 16;
constexpr std::size_t maxDNSServers = 8;

IPv6Autoconf::TimePoint after(IPv6Autoconf::TimePoint now, std::uint32_t seconds) {
    return now + std::chrono::duration_cast<Scheduler::Duration>(std::chrono::seconds(seconds));
}

} // namespace

bool IPv6Autoconf::take(const RouterAdvertisement& ra, TimePoint now) {
    bool changed = false;
    for (const RouterAdvertisement::Prefix& prefix : ra.prefixes) {
        // A prefix of valid lifetime zero forms no new address, but may
        // still shorten an existing one.
        RouterAdvertisement::Prefix asNew = prefix;
        if (asNew.validLifetime == 0)
            asNew.validLifetime = 1;
        const auto address = slaacAddress(asNew, identifier_);
        if (!address)
            continue;
        const auto known = std::ranges::find(addresses_, *address, &Timed::address);
        if (known == addresses_.end()) {
            if (prefix.validLifetime == 0 || addresses_.size() >= maxAddresses)
                continue;
            addresses_.push_back({*address, after(now, prefix.validLifetime), prefix.validLifetime == infinite});
            changed = true;
            continue;
        }
        const bool foreverNow = prefix.validLifetime == infinite;
        const auto received = after(now, prefix.validLifetime);
        if (foreverNow || prefix.validLifetime > std::chrono::seconds(twoHours).count() ||
            (!known->forever && received > known->until)) {
            known->forever = foreverNow;
            known->until = received;
        } else if (known->forever || known->until - now > twoHours) {
            known->forever = false;
            known->until = now + twoHours;
        }
    }
    for (const RouterAdvertisement::DNSServers& option : ra.dns) {
        for (const IPv6Address& server : option.servers) {
            const auto known = std::ranges::find(dns_, server, &Timed::address);
            if (option.lifetime == 0) {
                if (known != dns_.end()) {
                    dns_.erase(known);
                    changed = true;
                }
                continue;
            }
            const Timed timed{server, after(now, option.lifetime), option.lifetime == infinite};
            if (known == dns_.end()) {
                if (dns_.size() >= maxDNSServers)
                    continue;
                dns_.push_back(timed);
                changed = true;
            } else {
                *known = timed;
            }
        }
    }
    return expire(now) || changed;
}

bool IPv6Autoconf::expire(TimePoint now) {
    const auto gone = [now](const Timed& t) { return !t.forever && t.until <= now; };
    const std::size_t before = addresses_.size() + dns_.size();
    std::erase_if(addresses_, gone);
    std::erase_if(dns_, gone);
    return addresses_.size() + dns_.size() != before;
}

std::vector<std::string> IPv6Autoconf::addresses() const {
    std::vector<std::string> out;
    for (const Timed& t : addresses_)
        out.push_back(ipv6Text(t.address) + "/64");
    return out;
}

std::vector<std::string> IPv6Autoconf::dnsServers() const {
    std::vector<std::string> out;
    for (const Timed& t : dns_)
        out.push_back(ipv6Text(t.address));
    return out;
}

} // namespace tavro
