/*
 * Converts tunnel configurations between the struct, the map sent over the socket and the stored
 * CBOR form, and checks whatever comes in. Incoming maps pass two stages in configurationFromJson:
 * Reader checks types and fills the struct, then Bounds checks sizes and counts, relying on the
 * shapes already established. The stored form wraps the same map with a format number and the
 * owner, so decoding it runs through the same checks. The other functions make and check ids, word
 * sizes for error texts and wipe the provider settings.
 */
#include "platform/control/TunnelConfiguration.h"

#include "Shared/ConfigurationLimits.h"
#include "Shared/Wipe.h"
#include "platform/control/ControlFrame.h"

#include <openssl/rand.h>

#include <array>
#include <limits>
#include <stdexcept>

namespace tavro {

namespace {

using json = nlohmann::json;

// decodeStoredConfiguration accepts this number alone, so raising it makes configurations stored
// earlier unreadable unless the decoder learns to take both.
constexpr int storedFormat = 1;

bool isInteger(const json& v) { return v.is_number_integer(); } // signed or unsigned, never float

// Null, floats, maps and arrays are left out. Bounds::providerMap depends on this: it does not
// look inside a value any deeper than one array.
bool isProviderScalar(const json& v) { return v.is_string() || isInteger(v) || v.is_boolean() || v.is_binary(); }

// Keys are client text; cut them short in error texts.
std::string quoted(const std::string& key) {
    constexpr std::size_t shown = 64;
    return "\"" + (key.size() > shown ? key.substr(0, shown) + "..." : key) + "\"";
}

// Returns the problem, or nothing if the map is acceptable. An empty array passes; an array inside
// an array does not, since its elements must be scalars.
std::optional<std::string> checkProviderConfiguration(const json& map) {
    if (!map.is_object())
        return "field \"providerConfiguration\" is not a map";
    for (const auto& [key, value] : map.items()) {
        if (isProviderScalar(value))
            continue;
        if (value.is_array()) {
            for (const auto& element : value)
                if (!isProviderScalar(element))
                    return "providerConfiguration value " + quoted(key) +
                           " holds an element that is not text, an integer, a Boolean or bytes";
            continue;
        }
        return "providerConfiguration value " + quoted(key) +
               " is not text, an integer, a Boolean, bytes or an array of these";
    }
    return std::nullopt;
}

std::string overLimit(const std::string& what, std::size_t size, std::size_t limit) {
    return what + " is " + sizeText(size) + "; the limit is " + sizeText(limit);
}

std::string tooMany(const std::string& what, std::size_t count, const char* unit, std::size_t limit) {
    return what + " has " + std::to_string(count) + " " + unit + "; the limit is " + std::to_string(limit);
}

// stringBytes is the length of a text or byte string, 0 for anything else.
std::size_t stringBytes(const json& v) {
    // Numbers and Booleans end up as 0 and so pass any size limit; the count of values is what
    // bounds them.
    if (v.is_string())
        return v.get_ref<const std::string&>().size();
    if (v.is_binary())
        return v.get_binary().size();
    return 0;
}

// Bounds checks one configuration against Shared/ConfigurationLimits.h and
// keeps the first problem. It counts values as it goes.
class Bounds {
public:
    void text(const char* field, const std::string& value, std::size_t limit) {
        if (value.size() > limit)
            fail(overLimit(std::string("field \"") + field + "\"", value.size(), limit));
    }

    // providerMap checks the provider dictionary, whose shape (a map of
    // scalars and arrays of scalars) is already known.
    void providerMap(const json& map) {
        // The key count comes first, so a map with too many keys is refused without walking its
        // entries.
        if (map.size() > limits::mapKeys)
            return fail(tooMany("providerConfiguration", map.size(), "keys", limits::mapKeys));
        for (const auto& [key, value] : map.items()) {
            mapKey("providerConfiguration", key);
            // An array counts as itself plus its elements: one holding three strings adds 1 + 3 =
            // 4.
            count(1);
            // Binary elements of this one array may be as large as storedSizeProblem allows for a
            // whole stored configuration. Text elements in it, or a value that is not an array,
            // keep the ordinary text limit.
            const bool certificates = key == "caCerts";
            if (!value.is_array()) {
                scalar("providerConfiguration value " + quoted(key), value, limits::textBytes);
                continue;
            }
            count(value.size());
            for (const json& element : value)
                scalar("an element of providerConfiguration value " + quoted(key), element,
                       certificates && element.is_binary() ? limits::configurationBytes : limits::textBytes);
        }
    }

    // rules checks onDemandRules, kept as given: any shape, so nesting is
    // bounded here. The array itself is the first level.
    void rules(const json& value, std::size_t depth = 1) {
        // Once any check on this object has failed, the rest of the tree is skipped, because a
        // later problem would not be kept anyway.
        if (problem_)
            return;
        if (!value.is_object() && !value.is_array())
            return scalar("a value in onDemandRules", value, limits::textBytes);
        // Checked before going into the members, which bounds the recursion. Scalars have returned
        // above, so one sitting inside the deepest allowed container still passes.
        if (depth > limits::nesting)
            return fail("onDemandRules is nested more than " + std::to_string(limits::nesting) +
                        " levels deep; the limit is " + std::to_string(limits::nesting));
        if (value.is_object()) {
            if (value.size() > limits::mapKeys)
                return fail(tooMany("a map in onDemandRules", value.size(), "keys", limits::mapKeys));
            for (const auto& member : value.items())
                mapKey("a map in onDemandRules", member.key());
        }
        // Each container counts its members and not itself, so [{"a": 1, "b": 2}] adds 1 for the
        // map and 2 for its values, 3 in all.
        count(value.size());
        for (const json& member : value)
            rules(member, depth + 1);
    }

    // values_ runs across both the provider map and the rules, so this has to be called after both
    // of them.
    void totalValues() {
        if (values_ > limits::configurationValues)
            fail("the configuration holds " + std::to_string(values_) + " values; the limit is " +
                 std::to_string(limits::configurationValues));
    }

    const std::optional<std::string>& problem() const { return problem_; }

private:
    void mapKey(const char* where, const std::string& key) {
        if (key.size() > limits::keyBytes)
            fail(overLimit(std::string(where) + " key " + quoted(key), key.size(), limits::keyBytes));
    }
    void scalar(const std::string& what, const json& value, std::size_t limit) {
        if (stringBytes(value) > limit)
            fail(overLimit(what, stringBytes(value), limit));
    }
    void count(std::size_t n) { values_ += n; }
    // The first reason stays, so the order of the checks in boundsProblem decides which problem is
    // reported.
    void fail(std::string reason) {
        if (!problem_)
            problem_ = std::move(reason);
    }

    std::size_t values_ = 0;
    std::optional<std::string> problem_;
};

std::optional<std::string> boundsProblem(const TunnelConfiguration& c) {
    Bounds b;
    b.text("description", c.description, limits::descriptionBytes);
    b.text("providerBundleIdentifier", c.providerBundleIdentifier, limits::bundleIdentifierBytes);
    b.text("serverAddress", c.serverAddress, limits::serverNameBytes);
    if (c.providerConfiguration)
        b.providerMap(*c.providerConfiguration);
    b.rules(c.onDemandRules);
    b.totalValues();
    return b.problem();
}

// Reader reads typed fields of one map and keeps the first problem.
class Reader {
public:
    // Keeps a reference, not a copy: the map must outlive the Reader.
    explicit Reader(const json& map) : map_(map) {}

    // A missing key is no problem and leaves `out` at the struct's default. A key that is present
    // with null is a wrong type here, unlike in providerMap.
    void text(const char* key, std::string& out) {
        if (const json* v = find(key)) {
            if (v->is_string())
                out = v->get<std::string>();
            else
                wrongType(key, "text");
        }
    }
    void boolean(const char* key, bool& out) {
        if (const json* v = find(key)) {
            if (v->is_boolean())
                out = v->get<bool>();
            else
                wrongType(key, "a Boolean");
        }
    }
    void array(const char* key, json& out) {
        if (const json* v = find(key)) {
            if (v->is_array())
                out = *v;
            else
                wrongType(key, "an array");
        }
    }
    void providerMap(const char* key, std::optional<json>& out) {
        if (const json* v = find(key)) {
            // configurationToJson writes null when there is no provider configuration, so null has
            // to read back as absent.
            if (v->is_null())
                return;
            if (auto problem = checkProviderConfiguration(*v))
                fail(*problem);
            else
                out = *v;
        }
    }

    const json* find(const char* key) const {
        auto it = map_.find(key);
        return it == map_.end() ? nullptr : &*it;
    }
    void wrongType(const char* key, const char* expected) {
        fail(std::string("field \"") + key + "\" is not " + expected);
    }
    void fail(std::string reason) {
        if (!problem_)
            problem_ = std::move(reason);
    }
    const std::optional<std::string>& problem() const { return problem_; }

private:
    const json& map_;
    std::optional<std::string> problem_;
};

} // namespace

// The owner is left out on purpose of this map; encodeStoredConfiguration adds it beside the map,
// and configurationFromJson does not read one from it.
json configurationToJson(const TunnelConfiguration& c) {
    json map = json::object();
    map["id"] = c.id;
    map["description"] = c.description;
    map["enabled"] = c.enabled;
    map["onDemandEnabled"] = c.onDemandEnabled;
    map["onDemandRules"] = c.onDemandRules;
    map["providerBundleIdentifier"] = c.providerBundleIdentifier;
    map["serverAddress"] = c.serverAddress;
    map["providerConfiguration"] = c.providerConfiguration ? *c.providerConfiguration : json(nullptr);
    return map;
}

Result<TunnelConfiguration> configurationFromJson(const json& map) {
    if (!map.is_object())
        return Failure{"configuration is not a map"};
    TunnelConfiguration c;
    Reader r(map);
    r.text("id", c.id);
    r.text("description", c.description);
    r.boolean("enabled", c.enabled);
    r.boolean("onDemandEnabled", c.onDemandEnabled);
    r.array("onDemandRules", c.onDemandRules);
    r.text("providerBundleIdentifier", c.providerBundleIdentifier);
    r.text("serverAddress", c.serverAddress);
    r.providerMap("providerConfiguration", c.providerConfiguration);
    // A missing or empty id is let through, so a caller that needs one must check for itself, as
    // decodeStoredConfiguration does.
    if (!r.problem() && !c.id.empty() && !isConfigurationId(c.id))
        r.fail("field \"id\" is not a configuration id");
    if (r.problem())
        return Failure{*r.problem()};
    if (auto problem = boundsProblem(c))
        return Failure{*problem};
    return c;
}

// No size limit is applied here; storedSizeProblem judges the encoded length separately.
Bytes encodeStoredConfiguration(const TunnelConfiguration& c) {
    json file = json::object();
    file["format"] = storedFormat;
    file["owner"] = c.ownerUid;
    file["ownerName"] = c.ownerName;
    file["configuration"] = configurationToJson(c);
    return json::to_cbor(file);
}

Result<TunnelConfiguration> decodeStoredConfiguration(ByteView bytes) {
    auto file = decodeCborMap(bytes);
    if (!file)
        return Failure{file.error()};
    const json& map = *file;
    auto format = map.find("format");
    // Tested before the other fields, so a different layout is reported as an unknown format and
    // not as some missing field.
    if (format == map.end() || !isInteger(*format) || format->get<std::int64_t>() != storedFormat)
        return Failure{"unknown format"};
    auto owner = map.find("owner");
    // The comparison is made in 64 bits, before the narrowing further down: 4294967296 is refused
    // here, where a cast to 32 bits would turn it into uid 0.
    if (owner == map.end() || !owner->is_number_unsigned() ||
        owner->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return Failure{"field \"owner\" is not a uid"};
    std::string ownerName;
    // The name may be absent and is then left empty; if present, it must be text within the limit.
    if (auto name = map.find("ownerName"); name != map.end()) {
        if (!name->is_string() || name->get_ref<const std::string&>().size() > limits::userNameBytes)
            return Failure{"field \"ownerName\" is not a user name"};
        ownerName = name->get<std::string>();
    }
    auto body = map.find("configuration");
    if (body == map.end())
        return Failure{"field \"configuration\" is missing"};
    auto c = configurationFromJson(*body);
    if (!c)
        return c;
    if (c->id.empty())
        return Failure{"field \"id\" is missing"};
    // Set last, because configurationFromJson returns a fresh struct that knows nothing of the
    // owner.
    c->ownerUid = owner->get<std::uint32_t>();
    c->ownerName = std::move(ownerName);
    return c;
}

// A size exactly at the limit is accepted.
std::optional<std::string> storedSizeProblem(std::size_t bytes) {
    if (bytes <= limits::configurationBytes)
        return std::nullopt;
    return overLimit("the configuration", bytes, limits::configurationBytes);
}

// Rounds up, so a size just over a limit of whole KiB never reads the same as the limit: 65536
// bytes give "64 KiB" and 65537 give "65 KiB".
std::string sizeText(std::size_t bytes) {
    if (bytes < 1024)
        return std::to_string(bytes) + " bytes";
    return std::to_string((bytes + 1023) / 1024) + " KiB";
}

// The wipe must come before the reset, which frees the storage and leaves nothing to overwrite.
// The other fields keep their values.
void wipeSecrets(TunnelConfiguration& configuration) {
    if (configuration.providerConfiguration)
        wipe(*configuration.providerConfiguration);
    configuration.providerConfiguration.reset();
}

// Accepts the 8-4-4-4-12 form in lower case only, 32 digits and 4 dashes. The version and variant
// digits are not checked, so ids made elsewhere pass too.
bool isConfigurationId(std::string_view text) {
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (ch != '-')
                return false;
        } else if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::string newConfigurationId() {
    std::array<unsigned char, 16> b{};
    // Throws instead of returning a failure; going on would build the id from bytes that are not
    // random, and ids could repeat.
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
        throw std::runtime_error("the random source failed");
    // The high half is replaced and the low half kept: 0xAB becomes 0x4B here, and 0xFF becomes
    // 0xBF on the next line.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40); // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80); // the standard UUID variant
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where
        // isConfigurationId expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(digits[b[i] >> 4]);
        out.push_back(digits[b[i] & 0x0F]);
    }
    return out;
}

} // namespace tavro
