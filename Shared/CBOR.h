#pragma once

// Decoding CBOR from outside (the control socket, configuration files)
// without trusting its shape.

#include "Engine/Bytes.h"
#include "Shared/Result.h"

#include <nlohmann/json.hpp>

namespace tavro {

// The limits of decodeCBOR. The reader recurses once per nesting level, so
// unbounded nesting would exhaust the stack; the value count keeps a small
// input from becoming a huge tree.
inline constexpr std::size_t cborMaxDepth = 64;
inline constexpr std::size_t cborMaxValues = 65536;

// decodeCBOR reads exactly one CBOR item that fills `bytes`. Malformed
// input, trailing bytes, or an item beyond the limits give the reason
// ("not valid CBOR", "nested too deeply", "too many values"). Never throws.
Result<nlohmann::json> decodeCBOR(ByteView bytes);

} // namespace tavro
