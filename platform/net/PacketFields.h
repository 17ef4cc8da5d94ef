#pragma once

// Big-endian fields of IP, TCP and UDP headers, read and written in place,
// and the header constants the packet cutters and mergers share. Callers
// check lengths before they read.

#include <cstddef>
#include <cstdint>

namespace tavro::packet {

constexpr std::size_t minTCPHeader = 20;
constexpr std::uint8_t protocolTCP = 6;
constexpr std::uint8_t protocolUDP = 17;
constexpr std::uint8_t tcpFIN = 0x01;
constexpr std::uint8_t tcpPSH = 0x08;
constexpr std::uint8_t tcpACK = 0x10;
constexpr std::uint8_t tcpCWR = 0x80;

inline std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

inline std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(get16(p)) << 16 | get16(p + 2);
}

inline void put16(std::uint8_t* p, std::size_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

inline void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v & 0xFFFF);
}

} // namespace tavro::packet
