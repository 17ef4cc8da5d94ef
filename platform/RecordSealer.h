#pragma once

// RecordSealer protects the TLS 1.3 records of one direction of a
// connection with that direction's traffic secret (RFC 8446, sections 5.2,
// 5.3 and 7.3): an AEAD over the inner plaintext and its content type, the
// record header as additional data, the per-record nonce from the write IV
// and the sequence number. It seals what the connection sends, straight
// from the caller's bytes into the send buffer, and opens records to read
// them back (the engine's own records, which the connection seals again).
//
// The three AEAD suites of TLS 1.3 that need no extra parameters are
// supported: TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384 and
// TLS_CHACHA20_POLY1305_SHA256. Keys are wiped when the sealer goes.

#include "Engine/Bytes.h"
#include "Engine/GrowBuffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace tavro {

class RecordSealer {
public:
    // Record content types.
    static constexpr std::uint8_t alert = 21;
    static constexpr std::uint8_t handshake = 22;
    static constexpr std::uint8_t applicationData = 23;
    // The handshake message a KeyUpdate is.
    static constexpr std::uint8_t keyUpdateMessage = 24;

    static constexpr std::size_t headerSize = 5;
    // Most plaintext one record carries.
    static constexpr std::size_t maxPlaintext = 16384;
    // What a record adds to its plaintext: header, content type, tag.
    static constexpr std::size_t overhead = headerSize + 1 + 16;

    // make keys a sealer for the cipher suite `suite` (its two-byte id, as
    // SSL_CIPHER_get_protocol_id gives it) from a traffic secret; nothing
    // for any other suite, or a secret that does not fit it.
    static std::unique_ptr<RecordSealer> make(std::uint16_t suite, ByteView secret);

    ~RecordSealer();
    RecordSealer(const RecordSealer&) = delete;
    RecordSealer& operator=(const RecordSealer&) = delete;

    // seal appends `plaintext` to `out` as records of `type`, each holding
    // at most maxPlaintext bytes; empty plaintext makes one empty record.
    // False, with `out` as it was, only when the cipher fails.
    bool seal(std::uint8_t type, ByteView plaintext, GrowBuffer& out);

    // open authenticates and decrypts one whole record (header included),
    // appending its content to `out`; its inner content type, or nothing
    // when it is not a record sealed under the current keys.
    std::optional<std::uint8_t> open(ByteView record, Bytes& out);

    // Opened is what a record held: its inner content type and the length
    // of its content.
    struct Opened {
        std::uint8_t type;
        std::size_t length;
    };
    // openedRoom is what opening `record` writes at most: its content with
    // the inner type and padding; 0 when it is too short to be a record.
    static std::size_t openedRoom(ByteView record);
    // openInto opens one whole record as open does, with the content
    // written to `out`, which holds openedRoom(record) bytes; what lies
    // there beyond the content is left undefined. Nothing, with `out`
    // wiped, when the record does not open.
    std::optional<Opened> openInto(ByteView record, std::uint8_t* out);

    // update moves to the next generation of keys, as a KeyUpdate does;
    // false when they cannot be derived.
    bool update();

    // sequence is the number of records sealed or opened under the current
    // keys.
    std::uint64_t sequence() const { return sequence_; }

private:
    struct Cipher;

    explicit RecordSealer(std::unique_ptr<Cipher> cipher);
    // deriveKeys derives key and IV from secret_ and keys the cipher.
    bool deriveKeys();
    // nonce is the next record's: the IV with the sequence number mixed in.
    void nonce(std::uint8_t (&out)[12]) const;

    std::unique_ptr<Cipher> cipher_;
    Bytes secret_;
    std::uint8_t iv_[12] = {};
    std::uint64_t sequence_ = 0;
};

} // namespace tavro
