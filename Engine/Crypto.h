#pragma once

// Cryptographic primitives of the engine. OpenSSL supplies SHA-1, SHA-256,
// HMAC and the random source; nettle supplies MD4 and single DES, which
// OpenSSL 3 keeps in a legacy provider that many systems do not load.
// No function reports an error.

#include "Engine/Bytes.h"

#include <cstddef>

namespace tavro::Crypto {

// md4 is the 16-byte MD4 digest of `data`.
Bytes md4(ByteView data);

// sha1 is the 20-byte SHA-1 digest of `data`.
Bytes sha1(ByteView data);

// sha256 is the 32-byte SHA-256 digest of `data`.
Bytes sha256(ByteView data);

// hmacSHA256 is the 32-byte HMAC-SHA256 of `data` under `key` (any length).
Bytes hmacSHA256(ByteView key, ByteView data);

// hmacSHA1 is the 20-byte HMAC-SHA1 of `data` under `key` (any length).
Bytes hmacSHA1(ByteView key, ByteView data);

// desEncryptBlock encrypts one 8-byte block with single DES in ECB mode.
// Both arguments must be exactly 8 bytes; parity bits of the key are ignored.
// Wrong sizes are a programming error and abort.
Bytes desEncryptBlock(ByteView key8, ByteView block8);

// randomBytes returns `n` bytes from the system's secure random source. It
// never returns fewer: if the source fails, the process aborts rather than
// go on with weak keys or challenges.
Bytes randomBytes(std::size_t n);

} // namespace tavro::Crypto
