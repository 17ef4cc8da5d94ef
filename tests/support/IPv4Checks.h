#pragma once

// Checks of IPv4 packets made by the system under test, with a checksum
// routine of the tests' own: plain big-endian 16-bit words, folded.

#include "Engine/Bytes.h"

#include <cstddef>
#include <cstdint>

namespace tavro::test {

// Big-endian fields of packets the tests build and read.
inline std::uint32_t get16(ByteView b, std::size_t at) { return static_cast<std::uint32_t>(b[at] << 8 | b[at + 1]); }
inline std::uint32_t get32(ByteView b, std::size_t at) { return get16(b, at) << 16 | get16(b, at + 2); }

inline void put16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v >> 16);
    put16(b, at + 2, v & 0xFFFF);
}

inline std::uint32_t sum16(ByteView b, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i < b.size(); i += 2)
        sum += (static_cast<std::uint32_t>(b[i]) << 8) + (i + 1 < b.size() ? b[i + 1] : 0u);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
}

// pseudoSum is the folded sum of the IPv4 pseudo-header of `ip` for a
// transport part of `transportLength` bytes.
inline std::uint32_t pseudoSum(ByteView ip, std::size_t transportLength) {
    std::uint32_t sum = sum16(ip.subspan(12, 8));
    sum += ip[9];
    sum += static_cast<std::uint32_t>(transportLength);
    return sum16({}, sum);
}

// internetChecksum is the checksum to store in a header over `b`: the
// complement of its folded sum.
inline std::uint16_t internetChecksum(ByteView b) { return static_cast<std::uint16_t>(~sum16(b) & 0xFFFF); }

inline std::size_t ipHeaderLength(ByteView p) { return std::size_t{p[0] & 0x0Fu} * 4; }

// ipChecksumValid: whether `p` (at least its header long) has a valid IPv4
// header checksum.
inline bool ipChecksumValid(ByteView p) { return sum16(p.subspan(0, ipHeaderLength(p))) == 0xFFFF; }

// transportChecksumValid: whether the TCP or UDP checksum of `p`, a whole
// IPv4 packet, is valid.
inline bool transportChecksumValid(ByteView p) {
    const ByteView transport = p.subspan(ipHeaderLength(p));
    return sum16(transport, pseudoSum(p, transport.size())) == 0xFFFF;
}

} // namespace tavro::test
