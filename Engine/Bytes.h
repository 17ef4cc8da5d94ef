#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tavro {

// Byte strings throughout the system: wire packets, keys, digests.
using Bytes = std::vector<std::uint8_t>;

// A borrowed, read-only view of bytes; any Bytes converts to it.
using ByteView = std::span<const std::uint8_t>;

// append adds the bytes of `tail` to the end of `out`.
inline void append(Bytes& out, ByteView tail) { out.insert(out.end(), tail.begin(), tail.end()); }

} // namespace tavro
