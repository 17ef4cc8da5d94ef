#pragma once

// RecordReader reads what a TLS 1.3 server sends once the handshake is
// done, in place of OpenSSL's record layer. The bytes from the socket go
// into its buffer, and read opens whole records straight into the caller's
// buffer: a download costs one decryption per record and no copy.
//
// Besides application data it takes what a server may send at this point:
// NewSessionTicket (skipped: sessions are not resumed), KeyUpdate (the
// next records are opened with the next keys; an update request is passed
// on), close_notify (the stream ends there) and the warning user_canceled.
// Anything else fails the stream, as does a record that does not open:
// nothing after it is read. No I/O.

#include "Engine/Bytes.h"
#include "Engine/GrowBuffer.h"
#include "platform/RecordSealer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace tavro {

class RecordReader {
public:
    enum class Status { open, ended, failed };

    // `opener` holds the server's current traffic keys.
    explicit RecordReader(std::unique_ptr<RecordSealer> opener);
    ~RecordReader();
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;

    // space is where up to `n` bytes from the socket go; received takes the
    // first `count` of them.
    std::span<std::uint8_t> space(std::size_t n);
    void received(std::size_t count);
    // endOfInput says the socket has ended: once the whole records before
    // it are read, the stream ends there (a server that closes without
    // close_notify loses nothing it meant to send), or fails when it ended
    // inside a record.
    void endOfInput();

    // read writes the content of the application data that has arrived, in
    // order, to `out`, as far as it fits, and returns how many bytes. A
    // record whose content does not fit in the room left is opened aside
    // and handed out over the next reads.
    std::size_t read(std::span<std::uint8_t> out);

    // status is ended or failed once every byte before that point was read.
    Status status() const;
    // ready says whether a read would give bytes or change the status
    // without more input.
    bool ready() const;
    // failure says why the stream failed.
    const std::string& failure() const { return failure_; }
    // alert is the alert the server failed the stream with, if that is why.
    std::optional<std::uint8_t> alert() const { return alert_; }
    // takeUpdateRequest says whether the server asked, since the last call,
    // that the client's keys be updated too.
    bool takeUpdateRequest() { return std::exchange(updateRequested_, false); }

    // The largest record a server may send (RFC 8446, 5.2).
    static constexpr std::size_t maxRecord = RecordSealer::headerSize + RecordSealer::maxPlaintext + 256;

private:
    // wholeRecord is the size of the record at the front of the input, when
    // all of it has arrived; 0 otherwise.
    std::size_t wholeRecord() const;
    // take handles the content of a record other than application data.
    void take(std::uint8_t type, ByteView content);
    void takeHandshake(ByteView content);
    void fail(std::string why);

    std::unique_ptr<RecordSealer> opener_;
    GrowBuffer input_;          // bytes from the socket; those before start_ are read
    std::size_t start_ = 0;
    GrowBuffer aside_;          // a record's content that did not fit, from asideAt_ on
    std::size_t asideAt_ = 0;
    Bytes handshake_;           // handshake messages not yet whole
    Status state_ = Status::open;
    bool inputEnded_ = false;
    bool updateRequested_ = false;
    std::optional<std::uint8_t> alert_;
    std::string failure_;
};

} // namespace tavro
