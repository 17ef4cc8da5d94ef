#include "Shared/AppGroup.h"

#include <nlohmann/json.hpp>

namespace tavro {

using nlohmann::json;

std::string encodeStatus(const TunnelStatus& s) {
    json j = {
        {"state", s.state},     {"profile", s.profile},   {"ip", s.ip},       {"ifname", s.ifname},
        {"dns", s.dns},         {"bytesIn", s.bytesIn},   {"bytesOut", s.bytesOut},
        {"since", s.since},     {"error", s.error},       {"log", s.log},
    };
    if (!s.ipv6Address.empty())
        j["ipv6Address"] = s.ipv6Address;
    if (s.histDown)
        j["histDown"] = *s.histDown;
    if (s.histUp)
        j["histUp"] = *s.histUp;
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

bool readText(const json& j, const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string())
        return false;
    out = it->get<std::string>();
    return true;
}

bool readNumber(const json& j, const char* key, double& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number())
        return false;
    out = it->get<double>();
    return true;
}

bool readTexts(const json& j, const char* key, std::vector<std::string>& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_array())
        return false;
    out.clear();
    for (const auto& v : *it) {
        if (!v.is_string())
            return false;
        out.push_back(v.get<std::string>());
    }
    return true;
}

// readHistory accepts an absent or null history as none.
bool readHistory(const json& j, const char* key, std::optional<std::vector<double>>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        out.reset();
        return true;
    }
    if (!it->is_array())
        return false;
    std::vector<double> values;
    for (const auto& v : *it) {
        if (!v.is_number())
            return false;
        values.push_back(v.get<double>());
    }
    out = std::move(values);
    return true;
}

} // namespace

std::optional<TunnelStatus> decodeStatus(std::string_view text) {
    const json j = json::parse(text, nullptr, false);
    if (!j.is_object())
        return std::nullopt;
    TunnelStatus s;
    const bool ok = readText(j, "state", s.state) && readText(j, "profile", s.profile) && readText(j, "ip", s.ip) &&
                    readText(j, "ifname", s.ifname) && readTexts(j, "dns", s.dns) &&
                    readNumber(j, "bytesIn", s.bytesIn) && readNumber(j, "bytesOut", s.bytesOut) &&
                    readNumber(j, "since", s.since) && readText(j, "error", s.error) && readTexts(j, "log", s.log) &&
                    readHistory(j, "histDown", s.histDown) && readHistory(j, "histUp", s.histUp);
    if (!ok)
        return std::nullopt;
    if (j.contains("ipv6Address") && !readText(j, "ipv6Address", s.ipv6Address))
        return std::nullopt;
    return s;
}

} // namespace tavro
