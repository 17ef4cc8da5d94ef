#pragma once

// What the relay computes to check the client's crypto binding as an SSTP
// server would: the MPPE master keys of the MS-CHAPv2 exchange it relayed
// (RFC 3079 section 3), the server's higher-layer authentication key, the
// compound MAC key and the compound MAC ([MS-SSTP] 3.2.5.2). pppd holds the
// keys of its own login and keeps them; the relay is given the test user's
// password to derive the same ones.

#include "RelayWire.h"

#include <string>

namespace tavro::pppd {

enum class Hash { sha1, sha256 };

// hashSize is the length of a digest and of an HMAC of `h`.
std::size_t hashSize(Hash h);
const char* hashName(Hash h);

Bytes digest(Hash h, View data);
Bytes hmac(Hash h, View key, View data);
Bytes randomBytes(std::size_t n);

// serverHLAK is MasterReceiveKey | MasterSendKey of the server (32 bytes)
// for the NT-Response the client sent; empty when the password is not
// UTF-8.
Bytes serverHLAK(const std::string& password, View ntResponse);

// compoundMacKey is PRF+(HLAK, "SSTP inner method derived CMK", L) with L
// the size of `h`'s HMAC, as a 16-bit length in little-endian order.
Bytes compoundMacKey(Hash h, View hlak);

// BindingCheck is the verdict on a Call Connected packet.
struct BindingCheck {
    bool ok = false;
    std::string detail; // "hash SHA-256, nonce ok, cert-hash ok, compound-mac ok", or what failed
};

// checkBinding verifies the Crypto Binding of `packet` (the whole Call
// Connected packet as received) against the nonce and hash bitmask the
// relay offered, its certificate (DER) and the HLAK.
BindingCheck checkBinding(View packet, std::uint8_t offered, View nonce, View certificate, View hlak);

} // namespace tavro::pppd
