#pragma once

// Reading the tunnel service's reply frames, the same way in every client
// (the blocking ControlClient and the application's tunnel manager): which
// request a reply answers, and its result map or the service's error with
// the tunnel's origin (domain and code).
//
// A reply without a request id is about the connection itself: the
// service could not read a frame, or it does not admit the caller. The
// service closes the connection after it.
//
// Pure functions of their input; they never throw on any JSON value.

#include "Shared/Result.h"
#include "platform/control/TunnelConfiguration.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tavro {

// The service's refusal of a caller outside the group sstp-tavro: one
// reply without an id, sent at connect before the connection closes.
inline constexpr const char* accessRefusedText = "permission denied: add yourself to the group sstp-tavro";
inline constexpr const char* accessRefusedDomain = "SSTPTavro";
inline constexpr std::int64_t accessRefusedCode = 403;

// accessRefusalReply is the content of the refusal's frame.
nlohmann::json accessRefusalReply();

// isAccessRefusal tells the service's refusal of the caller from other
// failures, by its origin.
bool isAccessRefusal(const Failure& failure);

// replyRequestId is the id of the request `reply` answers; nothing for a
// reply about the connection.
std::optional<std::int64_t> replyRequestId(const nlohmann::json& reply);

// errorOriginIn reads the domain and code kept beside an error text under
// `domainKey` and `codeKey`; nothing unless both are there with their types.
std::optional<ErrorOrigin> errorOriginIn(const nlohmann::json& map, const char* domainKey, const char* codeKey);

// replyOutcome is the reply's result map, or the service's error (its
// text and origin). Nothing when the reply has neither: a bad reply, which
// each client words its own way ("no result").
std::optional<Result<nlohmann::json>> replyOutcome(const nlohmann::json& reply);

// ConfigurationEntry is one configuration of a load or loadAll reply.
struct ConfigurationEntry {
    TunnelConfiguration configuration; // ownerUid is not sent and stays 0
    int status = 0;
};

// configurationEntryIn reads one entry; the failure is the bare reason
// ("a configuration entry lacks its fields"), for the caller to word.
Result<ConfigurationEntry> configurationEntryIn(const nlohmann::json& entry);

} // namespace tavro
