#include "platform/RecordReader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tavro {

namespace {

// The other handshake message a server may send after the handshake.
constexpr std::uint8_t newSessionTicket = 4;

// Alert descriptions that do not fail the stream.
constexpr std::uint8_t closeNotify = 0;
constexpr std::uint8_t userCanceled = 90;

// The largest handshake message kept while it arrives: a NewSessionTicket
// with the largest ticket, nonce and extensions the format allows.
constexpr std::size_t maxHandshakeMessage = 4 + 4 + 4 + 1 + 255 + 2 + 65535 + 2 + 65535;

} // namespace

RecordReader::RecordReader(std::unique_ptr<RecordSealer> opener) : opener_(std::move(opener)) {}

RecordReader::~RecordReader() = default;

std::span<std::uint8_t> RecordReader::space(std::size_t n) {
    // What is read goes; the rest of a record moves to the front, so the
    // buffer stays as large as one socket read and one record.
    if (start_ > 0) {
        input_.erasePrefix(start_);
        start_ = 0;
    }
    return {input_.room(n), n};
}

void RecordReader::received(std::size_t count) { input_.commit(count); }

void RecordReader::endOfInput() { inputEnded_ = true; }

std::size_t RecordReader::wholeRecord() const {
    const std::size_t have = input_.size() - start_;
    if (have < RecordSealer::headerSize)
        return 0;
    const std::uint8_t* head = input_.data() + start_;
    const std::size_t size = RecordSealer::headerSize + (std::size_t{head[3]} << 8 | head[4]);
    // An oversized record is handed on at once, to fail there.
    return have >= size || size > maxRecord ? size : 0;
}

std::size_t RecordReader::read(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    if (asideAt_ < aside_.size()) {
        const std::size_t n = std::min(out.size(), aside_.size() - asideAt_);
        std::memcpy(out.data(), aside_.data() + asideAt_, n);
        asideAt_ += n;
        filled = n;
        if (asideAt_ < aside_.size())
            return filled;
        aside_.clear();
        asideAt_ = 0;
    }
    while (state_ == Status::open && filled < out.size()) {
        const std::size_t size = wholeRecord();
        if (size == 0) {
            if (inputEnded_) {
                if (input_.size() > start_)
                    fail("the stream ended inside a TLS record");
                else
                    state_ = Status::ended;
            }
            break;
        }
        const ByteView record(input_.data() + start_, std::min(size, input_.size() - start_));
        if (size > maxRecord) {
            fail("the server sent a TLS record of " + std::to_string(size) + " bytes");
            break;
        }
        if (record[0] != RecordSealer::applicationData) {
            fail("the server sent an unprotected TLS record of type " + std::to_string(record[0]));
            break;
        }
        start_ += size;
        const std::size_t room = RecordSealer::openedRoom(record);
        const bool fits = room <= out.size() - filled;
        std::uint8_t* to = out.data() + filled;
        if (!fits) {
            aside_.clear();
            to = aside_.extend(room);
        }
        const std::optional<RecordSealer::Opened> opened = opener_->openInto(record, to);
        if (!opened) {
            aside_.clear();
            fail("a TLS record from the server does not open (bad record MAC)");
            break;
        }
        if (opened->type != RecordSealer::applicationData) {
            take(opened->type, ByteView(to, opened->length));
            aside_.clear();
            continue;
        }
        if (fits) {
            filled += opened->length;
            continue;
        }
        aside_.shrink(opened->length);
        const std::size_t n = std::min(out.size() - filled, aside_.size());
        std::memcpy(out.data() + filled, aside_.data(), n);
        filled += n;
        asideAt_ = n;
        if (asideAt_ == aside_.size()) {
            aside_.clear();
            asideAt_ = 0;
        }
    }
    return filled;
}

RecordReader::Status RecordReader::status() const {
    return asideAt_ < aside_.size() ? Status::open : state_;
}

bool RecordReader::ready() const {
    return asideAt_ < aside_.size() || state_ != Status::open || wholeRecord() != 0 || inputEnded_;
}

void RecordReader::take(std::uint8_t type, ByteView content) {
    if (type == RecordSealer::handshake)
        return takeHandshake(content);
    if (type != RecordSealer::alert)
        return fail("the server sent a TLS record of content type " + std::to_string(type));
    if (content.size() != 2)
        return fail("the server sent a malformed TLS alert");
    const std::uint8_t description = content[1];
    if (description == closeNotify) {
        state_ = Status::ended;
        return;
    }
    if (description == userCanceled)
        return;
    alert_ = description;
    fail("the server sent a TLS alert");
}

void RecordReader::takeHandshake(ByteView content) {
    if (content.empty())
        return fail("the server sent an empty TLS handshake record");
    handshake_.insert(handshake_.end(), content.begin(), content.end());
    std::size_t at = 0;
    while (handshake_.size() - at >= 4) {
        const std::uint8_t* message = handshake_.data() + at;
        const std::size_t length = std::size_t{message[1]} << 16 | std::size_t{message[2]} << 8 | message[3];
        if (4 + length > maxHandshakeMessage)
            return fail("the server sent a TLS handshake message of " + std::to_string(length) + " bytes");
        if (handshake_.size() - at < 4 + length)
            break;
        if (message[0] == RecordSealer::keyUpdateMessage) {
            // New keys begin with the next record: nothing may follow the
            // update in this one.
            if (length != 1 || message[4] > 1)
                return fail("the server sent a malformed TLS KeyUpdate");
            if (at + 5 != handshake_.size())
                return fail("the server's TLS KeyUpdate does not end its record");
            if (!opener_->update())
                return fail("cannot derive the server's next TLS keys");
            updateRequested_ = updateRequested_ || message[4] == 1;
        } else if (message[0] != newSessionTicket) {
            return fail("the server sent the TLS handshake message " + std::to_string(message[0]) +
                        " after the handshake");
        }
        at += 4 + length;
    }
    handshake_.erase(handshake_.begin(), handshake_.begin() + static_cast<std::ptrdiff_t>(at));
}

void RecordReader::fail(std::string why) {
    state_ = Status::failed;
    failure_ = std::move(why);
}

} // namespace tavro
