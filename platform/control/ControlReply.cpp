/*
 * Builds the refusal reply and picks replies apart into a request id, an outcome or a
 * configuration entry. Each reader checks that a field is present and has the right type before it
 * takes the value, so a malformed reply ends as nothing or as a Failure, not as a JSON exception.
 */
#include "platform/control/ControlReply.h"

namespace tavro {

using json = nlohmann::json;

json accessRefusalReply() {
    return json{{"id", nullptr},
                {"error", accessRefusedText},
                {"errorDomain", accessRefusedDomain},
                {"errorCode", accessRefusedCode}};
}

// The text is not compared, so it can be reworded without breaking this test; domain and code must
// stay as accessRefusalReply sends them.
bool isAccessRefusal(const Failure& failure) {
    return failure.origin && failure.origin->domain == accessRefusedDomain && failure.origin->code == accessRefusedCode;
}

std::optional<std::int64_t> replyRequestId(const json& reply) {
    if (!reply.is_object())
        return std::nullopt;
    auto id = reply.find("id");
    // The null id of accessRefusalReply is no integer, so it counts as no id, just like a missing
    // one.
    if (id == reply.end() || !id->is_number_integer())
        return std::nullopt;
    return id->get<std::int64_t>();
}

std::optional<ErrorOrigin> errorOriginIn(const json& map, const char* domainKey, const char* codeKey) {
    if (!map.is_object())
        return std::nullopt;
    auto domain = map.find(domainKey);
    auto code = map.find(codeKey);
    if (domain == map.end() || code == map.end() || !domain->is_string() || !code->is_number_integer())
        return std::nullopt;
    return ErrorOrigin{domain->get<std::string>(), code->get<std::int64_t>()};
}

std::optional<Result<json>> replyOutcome(const json& reply) {
    if (!reply.is_object())
        return std::nullopt;
    // An "error" key wins even when a "result" is present. If its value is not text, the reply is
    // still a failure, with a general text in its place.
    if (auto error = reply.find("error"); error != reply.end())
        return Result<json>(Failure{error->is_string() ? error->get<std::string>() : "the tunnel service failed",
                                    errorOriginIn(reply, "errorDomain", "errorCode")});
    auto result = reply.find("result");
    if (result == reply.end() || !result->is_object())
        return std::nullopt;
    return Result<json>(*result);
}

Result<ConfigurationEntry> configurationEntryIn(const json& entry) {
    if (!entry.is_object())
        return Failure{"a configuration entry is not a map"};
    auto configuration = entry.find("configuration");
    auto status = entry.find("status");
    if (configuration == entry.end() || status == entry.end() || !status->is_number_integer())
        return Failure{"a configuration entry lacks its fields"};
    auto decoded = configurationFromJson(*configuration);
    // The reason from configurationFromJson is passed on unchanged, so a caller sees which field
    // was wrong.
    if (!decoded)
        return decoded.failure();
    return ConfigurationEntry{std::move(*decoded), status->get<int>()};
}

} // namespace tavro
