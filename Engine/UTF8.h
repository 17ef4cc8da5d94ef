#pragma once

#include "Engine/Bytes.h"

namespace tavro {

// isValidUTF8 is true when `bytes` is well-formed UTF-8: no overlong forms,
// no surrogates, nothing beyond U+10FFFF, no truncated sequence.
bool isValidUTF8(ByteView bytes);

} // namespace tavro
