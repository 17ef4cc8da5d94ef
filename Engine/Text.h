#pragma once

// Small text helpers of the engine: UTF-8 decoding and hexadecimal digits.

#include "Engine/Bytes.h"

#include <optional>
#include <string>

namespace tavro {

// decodeUTF8 reads the code point starting at byte `i` and advances `i`
// past it. It returns nothing, leaving `i` alone, for a malformed or
// truncated sequence, an overlong form, a surrogate or a value beyond
// U+10FFFF.
std::optional<char32_t> decodeUTF8(ByteView bytes, std::size_t& i);

// isValidUTF8 is true when every sequence in `bytes` decodes.
bool isValidUTF8(ByteView bytes);

// hexString writes each byte as two hexadecimal digits, without separators.
std::string hexString(ByteView bytes, bool upperCase);

} // namespace tavro
