#pragma once

// Frames of the tunnel service's control socket: a 4-byte big-endian length,
// then that many bytes holding one CBOR map.
//
//   00 00 00 0b | a2 62 6f 70 ... (CBOR map)

#include "Engine/Bytes.h"
#include "Shared/Result.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace tavro {

// The largest CBOR payload of one frame, in bytes.
inline constexpr std::size_t maxFramePayload = 1024 * 1024;

// decodeCborMap reads one CBOR map that fills `bytes` exactly. Nesting
// deeper than 64 levels and more than 65536 values are refused before they
// are built, so hostile input can neither exhaust the stack nor multiply
// into a large tree. Reasons: "not valid CBOR", "nested too deeply",
// "too many values", "not a CBOR map". Never throws.
Result<nlohmann::json> decodeCborMap(ByteView bytes);

// encodeFrame makes one frame of `map`. Fails when the map's CBOR exceeds
// maxFramePayload or the value is not a map. Never throws.
Result<Bytes> encodeFrame(const nlohmann::json& map);

// FrameDecoder is a push decoder of frames from a byte stream. After the
// first bad frame it fails for good and discards further input, so the
// stream cannot be misread from a wrong position. It buffers at most one
// frame plus the bytes of the last feed: a declared length above the limit
// fails at once, and no space is reserved from a declared length.
class FrameDecoder {
public:
    // feed appends received bytes.
    void feed(ByteView bytes);

    // next removes and returns the first whole frame's map; nothing while
    // only part of a frame is buffered; or the failure: "bad frame: " and
    // either "N bytes exceed the limit of 1048576 bytes" or a reason of
    // decodeCborMap. Never throws.
    Result<std::optional<nlohmann::json>> next();

    // failed is true once a bad frame has been seen.
    bool failed() const { return failed_.has_value(); }

    // buffered is the number of bytes received and not yet returned.
    std::size_t buffered() const { return buf_.size() - head_; }

private:
    void fail(std::string reason);

    Bytes buf_;                          // received bytes; the unread ones start at head_
    std::size_t head_ = 0;               // bytes at the front already returned as frames
    std::optional<std::string> failed_;  // the reason of the first bad frame
};

} // namespace tavro
