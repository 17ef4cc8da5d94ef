#pragma once

// TunnelConfiguration is one saved tunnel configuration of the tunnel
// service: what the application's tunnel manager saves, loads and starts.
// What one configuration may hold is bounded (Shared/ConfigurationLimits.h);
// reading one from a client or a file checks every bound.

#include "Engine/Bytes.h"
#include "Shared/Result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro {

struct TunnelConfiguration {
    std::string id;                  // UUID text assigned by the service at the first save; empty before
    std::uint32_t ownerUid = 0;      // the uid that first saved it; never taken from a client
    std::string ownerName;           // the user name of ownerUid when it was saved; never sent to a client
    std::string description;         // the name shown to the user
    bool enabled = true;             // a disabled configuration may not start
    bool onDemandEnabled = false;
    nlohmann::json onDemandRules = nlohmann::json::array(); // kept as given
    std::string providerBundleIdentifier;
    std::string serverAddress;
    // The provider dictionary: text keys; text, integer, Boolean, byte-string
    // values or arrays of these, kept with their exact types.
    std::optional<nlohmann::json> providerConfiguration;

    bool operator==(const TunnelConfiguration&) const = default;
};

// configurationToJson is the configuration as the control socket carries it:
// every field but the owner and the owner's name. Byte strings stay json binary values, so the
// map is meant for CBOR, not for JSON text.
nlohmann::json configurationToJson(const TunnelConfiguration& configuration);

// configurationFromJson reads a configuration map from a client. Absent
// fields keep their defaults, unknown keys are ignored; a present field of
// the wrong type, an "id" that is not a configuration id, or a provider
// value of an unsupported type is refused with a reason naming the field.
// So is a configuration beyond one of its bounds, with a reason naming the
// bound ("providerConfiguration has 300 keys; the limit is 256"). The owner
// is left at 0 and the owner's name empty.
Result<TunnelConfiguration> configurationFromJson(const nlohmann::json& map);

// encodeStoredConfiguration is the CBOR content of a configuration's file,
// owner and owner's name included. Its size is what the stored-size bound
// applies to.
Bytes encodeStoredConfiguration(const TunnelConfiguration& configuration);

// decodeStoredConfiguration reads a file written by
// encodeStoredConfiguration. Reasons: not CBOR, not a map, an unknown
// format, a missing or mistyped field, an invalid id, a bound exceeded.
// Files written before owners' names were kept have none: ownerName stays
// empty.
Result<TunnelConfiguration> decodeStoredConfiguration(ByteView bytes);

// storedSizeProblem is the refusal of a configuration whose stored form is
// `bytes` long ("the configuration is 70 KiB; the limit is 64 KiB"), or
// nothing when it is within the bound.
std::optional<std::string> storedSizeProblem(std::size_t bytes);

// sizeText is a byte count as limit errors show it: "900 bytes" below one
// KiB, else whole KiB rounded up ("65 KiB" for 65 KiB and one byte), so a
// size over a limit never reads as equal to it.
std::string sizeText(std::size_t bytes);

// wipeSecrets overwrites every text of the provider dictionary (the
// password among them) before the configuration is dropped, and leaves
// the dictionary absent.
void wipeSecrets(TunnelConfiguration& configuration);

// isConfigurationId is true for lower-case canonical UUID text
// (8-4-4-4-12 hex digits), the only form the service assigns; anything else
// never reaches a file name.
bool isConfigurationId(std::string_view text);

// newConfigurationId makes a random (version 4) UUID from the system's
// random source. Throws std::runtime_error if that source fails.
std::string newConfigurationId();

} // namespace tavro
