// Reads arbitrary bytes as a Router Advertisement from the tunnel and checks
// that what it reads holds together: prefixes of at most 128 bits, DNS
// option lists never empty, and SLAAC only from an autonomous /64.

#include "Engine/RouterAdvertisement.h"

#include <cstdlib>

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto ra = parseRouterAdvertisement(ByteView(data, size));
    if (!ra)
        return 0;
    if (ra->router[0] != 0xFE || (ra->router[1] & 0xC0) != 0x80)
        std::abort();
    for (const auto& p : ra->prefixes) {
        if (p.length < 0 || p.length > 128)
            std::abort();
        if (slaacAddress(p, {1, 2, 3, 4, 5, 6, 7, 8}) && (!p.autonomous || p.length != 64))
            std::abort();
    }
    for (const auto& d : ra->dns)
        if (d.servers.empty())
            std::abort();
    return 0;
}
