#pragma once

// MS-CHAPv2 (the client's NT response and the server's authenticator
// response), the MPPE master keys, and the keys of the SSTP crypto binding:
// the higher-layer authentication key (HLAK) and the compound MAC key (CMK).
// All functions are stateless and report no errors.

#include "Engine/Bytes.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace tavro::MSCHAP {

// Constant inputs of the key derivations, ASCII without a terminating zero.
const Bytes& magicMaster(); // "This is the MPPE Master Key" (27)
const Bytes& magicSend();   // "On the client side, this is the send key; ..." (84)
const Bytes& magicRecv();   // "On the client side, this is the receive key; ..." (84)
const Bytes& pad1();        // 40 bytes of 0x00
const Bytes& pad2();        // 40 bytes of 0xF2
const Bytes& sstpLabel();   // "SSTP inner method derived CMK" (29)

// utf16le is `s` (UTF-8) as UTF-16 code units, low byte first, no BOM and no
// terminator. Characters beyond the BMP become surrogate pairs; a byte that
// is not valid UTF-8 becomes U+FFFD.
Bytes utf16le(std::string_view s);

// ntPasswordHash is MD4 of the UTF-16LE password (16 bytes).
Bytes ntPasswordHash(std::string_view password);

// ntPasswordHashHash is MD4 of a password hash (16 bytes).
Bytes ntPasswordHashHash(ByteView hash);

// challengeHash is the first 8 bytes of SHA-1(peer || auth || username),
// the user name taken byte for byte as given.
Bytes challengeHash(ByteView peer, ByteView auth, std::string_view username);

// desKeyFrom7 spreads 56 key bits over 8 bytes, seven in the high bits of
// each; parity bits are left as the shifts leave them. `b` must hold 7 bytes.
Bytes desKeyFrom7(ByteView b);

// generateNTResponse is the 24-byte NT response to the authenticator
// challenge `authChal` (used as received, whatever its length).
Bytes generateNTResponse(ByteView authChal, ByteView peerChal, std::string_view username,
                         std::string_view password);

// authenticatorResponse is the 42-character "S=" + 40 upper-case hex digits
// that a server holding the same password sends in its Success message.
std::string authenticatorResponse(ByteView authChal, ByteView peerChal, std::string_view username,
                                  std::string_view password, ByteView ntResp);

// masterKey is the 16-byte MPPE master key from the password-hash hash.
Bytes masterKey(ByteView phh, ByteView ntResp);

// asymStartKey is the first `keylen` (at most 20) bytes of the send or
// receive start key for the client (isServer false) or the server.
Bytes asymStartKey(ByteView mk, std::size_t keylen, bool isSend, bool isServer);

// clientHLAK is the client's master send key followed by its master receive
// key (32 bytes); the crypto binding depends on this order.
Bytes clientHLAK(std::string_view password, ByteView ntResp);

// prfPlus is the HMAC-SHA256 based PRF+ of the crypto binding: `n` bytes
// from blocks T(i) = HMAC(key, T(i-1) || seed || n as 16-bit little-endian || i).
// `n` is at most 8160 (255 blocks); larger requests are cut to that.
Bytes prfPlus(ByteView key, ByteView seed, std::size_t n);

// prfPlusSHA1 is the same PRF+ with HMAC-SHA1 blocks of 20 bytes; `n` is at
// most 5100.
Bytes prfPlusSHA1(ByteView key, ByteView seed, std::size_t n);

// deriveCMK is the 32-byte compound MAC key from the HLAK, for a binding
// with SHA-256: PRF+ with HMAC-SHA256, 32 bytes.
Bytes deriveCMK(ByteView hlak);

// deriveCMKSHA1 is the 20-byte compound MAC key for a binding with SHA-1:
// PRF+ with HMAC-SHA1, 20 bytes (so T1 is HMAC-SHA1 over the label, 14 00
// and 01).
Bytes deriveCMKSHA1(ByteView hlak);

} // namespace tavro::MSCHAP
