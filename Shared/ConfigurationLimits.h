#pragma once

// What one tunnel configuration, one owner and one name may hold. Every
// client-supplied thing the tunnel service keeps in memory, writes to disk,
// loads again at start or copies into log lines is bounded here.
//
// A real profile takes well under 16 KiB even with its CA certificates, and
// a user has a handful of them; the limits leave room for that many times
// over while keeping one user's share of the service small and every
// owner's list within one control frame.

#include <cstddef>

namespace tavro::limits {

// --- one configuration, checked when it is saved and when it is loaded

// The stored (encoded) form of one configuration, owner included. The store
// reads files up to exactly this size, so whatever was saved loads again.
inline constexpr std::size_t configurationBytes = 64 * 1024;
// Values at any depth: every key's value, array element and map member.
inline constexpr std::size_t configurationValues = 1024;
// Keys of one map (the provider dictionary, a map inside onDemandRules).
inline constexpr std::size_t mapKeys = 256;
// Bytes of one map key.
inline constexpr std::size_t keyBytes = 128;
// Levels of arrays and maps inside onDemandRules, the array itself counted.
inline constexpr std::size_t nesting = 8;
// Bytes of one text or byte string; certificate data under "caCerts" is
// bounded by configurationBytes alone.
inline constexpr std::size_t textBytes = 16 * 1024;
// The configuration's description (its name as the user sees it): 128
// characters of any script in UTF-8.
inline constexpr std::size_t descriptionBytes = 512;
// The provider bundle identifier, a reverse domain name.
inline constexpr std::size_t bundleIdentifierBytes = 255;

// --- one owner (uid)

inline constexpr std::size_t configurationsPerOwner = 64;
// The stored forms of all of one owner's configurations together. Their
// loadAll reply is smaller than their files, so it fits one frame.
inline constexpr std::size_t bytesPerOwner = 768 * 1024;

// --- names, checked where the tunnel reads its configuration; a name over
// its bound makes the configuration a bad one. They reach log lines.

// A DNS name in text form is at most 253 bytes; an address is shorter.
inline constexpr std::size_t serverNameBytes = 253;
// User names with their domain ("CORP\alice") or in UPN form.
inline constexpr std::size_t userNameBytes = 256;
// One route entry ("10.0.0.0/255.0.0.0" is 18 bytes).
inline constexpr std::size_t routeEntryBytes = 64;
// One DNS domain.
inline constexpr std::size_t domainNameBytes = 253;
// The proxy's password, in its Basic credentials; with the user name it
// keeps the CONNECT request well within a proxy's header limits.
inline constexpr std::size_t proxyPasswordBytes = 1024;

} // namespace tavro::limits
