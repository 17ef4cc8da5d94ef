#pragma once

// Overwriting secrets before their memory goes back to the allocator, so a
// password does not outlive its owner in freed memory.

#include "Engine/Bytes.h"

#include <nlohmann/json.hpp>

#include <string>

namespace tavro {

// wipe overwrites every byte of `text` (its whole capacity) with zeros and
// leaves it empty. The buffer stays allocated until `text` is destroyed or
// grows.
void wipe(std::string& text);

// wipe overwrites every byte of `bytes` (its whole capacity) with zeros and
// leaves it empty.
void wipe(Bytes& bytes);

// wipe overwrites every text, key and byte string inside `value` the same
// way and leaves `value` null. For dictionaries that carry a password
// somewhere inside.
void wipe(nlohmann::json& value);

} // namespace tavro
