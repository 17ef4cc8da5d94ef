#include "Engine/RouterAdvertisement.h"

#include <algorithm>

namespace tavro {

namespace {

constexpr std::size_t ipv6HeaderSize = 40;
constexpr std::uint8_t icmpv6 = 58;
constexpr std::uint8_t routerSolicitationType = 133;
constexpr std::uint8_t routerAdvertisement = 134;
constexpr std::size_t advertisementSize = 16; // type to retrans timer

// Option types.
constexpr std::uint8_t optionPrefix = 3;
constexpr std::uint8_t optionMTU = 5;
constexpr std::uint8_t optionRDNSS = 25;

std::uint16_t be16At(ByteView b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }

std::uint32_t be32At(ByteView b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

IPv6Address addressAt(ByteView b, std::size_t at) {
    IPv6Address a{};
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), a.size(), a.begin());
    return a;
}

// The ones' complement sum of `b` as 16-bit words, added to `sum`.
std::uint32_t addWords(std::uint32_t sum, ByteView b) {
    for (std::size_t i = 0; i + 1 < b.size(); i += 2)
        sum += be16At(b, i);
    if (b.size() % 2)
        sum += std::uint32_t{b.back()} << 8;
    return sum;
}

// checksumSum: the ones' complement sum over the pseudo-header (RFC 8200
// 8.1) and the message; all ones when the checksum in it holds.
std::uint16_t checksumSum(ByteView packet, ByteView message) {
    std::uint32_t sum = addWords(0, packet.subspan(8, 32)); // source and destination
    sum += static_cast<std::uint32_t>(message.size() >> 16) + static_cast<std::uint32_t>(message.size() & 0xFFFF);
    sum += icmpv6;
    sum = addWords(sum, message);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

bool checksumHolds(ByteView packet, ByteView message) { return checksumSum(packet, message) == 0xFFFF; }

} // namespace

std::optional<RouterAdvertisement> parseRouterAdvertisement(ByteView packet) {
    if (packet.size() < ipv6HeaderSize || packet[0] >> 4 != 6 || packet[6] != icmpv6 || packet[7] != 255)
        return std::nullopt;
    const std::size_t payload = be16At(packet, 4);
    if (payload > packet.size() - ipv6HeaderSize || payload < advertisementSize)
        return std::nullopt;
    const ByteView message = packet.subspan(ipv6HeaderSize, payload);
    // The source must be link-local (RFC 4861 6.1.2).
    if (!isLinkLocal(addressAt(packet, 8)))
        return std::nullopt;
    if (message[0] != routerAdvertisement || message[1] != 0 || !checksumHolds(packet, message))
        return std::nullopt;

    RouterAdvertisement ra;
    ra.router = addressAt(packet, 8);
    ra.routerLifetime = be16At(message, 6);
    for (std::size_t pos = advertisementSize; pos < message.size();) {
        if (message.size() - pos < 2 || message[pos + 1] == 0 || std::size_t{message[pos + 1]} * 8 > message.size() - pos)
            return std::nullopt;
        const ByteView option = message.subspan(pos, std::size_t{message[pos + 1]} * 8);
        pos += option.size();
        switch (option[0]) {
        case optionPrefix:
            if (option.size() != 32 || option[2] > 128)
                break;
            ra.prefixes.push_back({addressAt(option, 16), option[2], (option[3] & 0x80) != 0, (option[3] & 0x40) != 0,
                                   be32At(option, 4), be32At(option, 8)});
            break;
        case optionMTU:
            if (option.size() == 8)
                ra.mtu = be32At(option, 4);
            break;
        case optionRDNSS: {
            // RFC 8106 5.1: a length of at least 3, one address per 2 units.
            if (option.size() < 24 || (option.size() - 8) % 16 != 0)
                break;
            RouterAdvertisement::DNSServers d;
            d.lifetime = be32At(option, 4);
            for (std::size_t at = 8; at < option.size(); at += 16)
                d.servers.push_back(addressAt(option, at));
            ra.dns.push_back(std::move(d));
            break;
        }
        default:
            break;
        }
    }
    return ra;
}

std::optional<IPv6Address> slaacAddress(const RouterAdvertisement::Prefix& prefix,
                                        const std::array<std::uint8_t, 8>& id) {
    if (!prefix.autonomous || prefix.length != 64 || isLinkLocal(prefix.prefix) || prefix.validLifetime == 0 ||
        prefix.preferredLifetime > prefix.validLifetime)
        return std::nullopt;
    IPv6Address a = prefix.prefix;
    std::copy(id.begin(), id.end(), a.begin() + 8);
    return a;
}

Bytes routerSolicitation(const std::array<std::uint8_t, 8>& id) {
    constexpr std::size_t messageSize = 8; // type, code, checksum, reserved
    Bytes packet(ipv6HeaderSize + messageSize, 0);
    packet[0] = 0x60;
    packet[5] = messageSize;
    packet[6] = icmpv6;
    packet[7] = 255;
    const IPv6Address source = linkLocalAddress(id);
    std::copy(source.begin(), source.end(), packet.begin() + 8);
    const IPv6Address allRouters{0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};
    std::copy(allRouters.begin(), allRouters.end(), packet.begin() + 24);
    packet[ipv6HeaderSize] = routerSolicitationType;
    const std::uint16_t checksum =
        static_cast<std::uint16_t>(~checksumSum(packet, ByteView(packet).subspan(ipv6HeaderSize)));
    packet[ipv6HeaderSize + 2] = static_cast<std::uint8_t>(checksum >> 8);
    packet[ipv6HeaderSize + 3] = static_cast<std::uint8_t>(checksum & 0xFF);
    return packet;
}

bool isRouterAdvertisement(ByteView packet) {
    return packet.size() > ipv6HeaderSize && packet[0] >> 4 == 6 && packet[6] == icmpv6 &&
           packet[ipv6HeaderSize] == routerAdvertisement;
}

bool isLinkLocal(const IPv6Address& address) { return address[0] == 0xFE && (address[1] & 0xC0) == 0x80; }

IPv6Address linkLocalAddress(const std::array<std::uint8_t, 8>& id) {
    IPv6Address a{0xFE, 0x80};
    std::copy(id.begin(), id.end(), a.begin() + 8);
    return a;
}

} // namespace tavro
