/*
 * Turns JSON maps into length-prefixed CBOR frames and cuts a received byte stream back into maps.
 * encodeFrame builds a frame in one step. On the receiving side, bytes go in through feed and maps
 * come out of next, which is called again until it returns nothing, since one feed may complete
 * several frames. The two share buf_ and head_, and the first failure in either one stops both.
 */
#include "platform/control/ControlFrame.h"

#include "Shared/CBOR.h"

#include <exception>
#include <string_view>

namespace tavro {

namespace {

using json = nlohmann::json;

// Each byte is widened before the shift, because a plain byte would become a signed int and 0x80
// << 24 does not fit one. Bytes 00 00 01 02 give 258.
std::uint32_t readLength(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

std::string oversized(std::uint32_t length) {
    return "bad frame: " + std::to_string(length) + " bytes exceed the limit of " + std::to_string(maxFramePayload) +
           " bytes";
}

} // namespace

Result<json> decodeCborMap(ByteView bytes) {
    auto doc = decodeCBOR(bytes);
    if (!doc)
        return doc;
    if (!doc->is_object())
        return Failure{"not a CBOR map"};
    return doc;
}

Result<Bytes> encodeFrame(const json& map) {
    try {
        if (!map.is_object())
            return Failure{"a frame must hold a map"};
        const Bytes payload = json::to_cbor(map);
        if (payload.size() > maxFramePayload)
            return Failure{"message of " + std::to_string(payload.size()) + " bytes exceeds the limit of " +
                           std::to_string(maxFramePayload) + " bytes"};
        Bytes frame;
        frame.reserve(4 + payload.size());
        // The limit check above keeps the size within 32 bits, so this cast loses nothing.
        const auto n = static_cast<std::uint32_t>(payload.size());
        frame.push_back(static_cast<std::uint8_t>(n >> 24));
        frame.push_back(static_cast<std::uint8_t>(n >> 16));
        frame.push_back(static_cast<std::uint8_t>(n >> 8));
        frame.push_back(static_cast<std::uint8_t>(n));
        append(frame, payload);
        return frame;
    } catch (const std::exception&) {
        return Failure{"message cannot be encoded"};
    }
}

void FrameDecoder::feed(ByteView bytes) {
    if (failed_)
        return;
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    // Refuse an oversized length as soon as it is seen, so a client cannot
    // make us hold a megabyte of a frame we would reject anyway.
    if (buffered() >= 4) {
        // Only the frame at the front is checked here; next checks the length of each later one
        // when its turn comes.
        const std::uint32_t length = readLength(buf_.data() + head_);
        if (length > maxFramePayload)
            fail(oversized(length));
    }
}

Result<std::optional<json>> FrameDecoder::next() {
    if (failed_)
        return Failure{*failed_};
    if (buffered() < 4)
        return std::optional<json>{};
    const std::uint32_t length = readLength(buf_.data() + head_);
    if (length > maxFramePayload) {
        fail(oversized(length));
        return Failure{*failed_};
    }
    // A length of 11 needs 15 buffered bytes: with 14, 10 < 11 returns nothing and leaves the
    // buffer as it is for the next feed.
    if (buffered() - 4 < length)
        return std::optional<json>{};

    auto map = decodeCborMap(ByteView(buf_).subspan(head_ + 4, length));
    if (!map) {
        fail("bad frame: " + map.error());
        return Failure{*failed_};
    }
    head_ += 4 + std::size_t{length};
    if (head_ == buf_.size()) {
        buf_.clear();
        head_ = 0;
    } else if (head_ >= 64 * 1024) {
        // Moving the unread bytes to the front costs a copy, so it waits until 64 KiB have been
        // consumed instead of happening after each small frame.
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    return std::optional<json>(std::move(*map));
}

// head_ must go back to 0 together with the cleared buffer, or the subtraction in buffered() would
// wrap around.
void FrameDecoder::fail(std::string reason) {
    failed_ = std::move(reason);
    buf_.clear();
    buf_.shrink_to_fit();
    head_ = 0;
}

} // namespace tavro
