#include "Shared/Wipe.h"

#include <openssl/crypto.h>

namespace tavro {

// OPENSSL_cleanse is a write the compiler may not drop, unlike a memset of
// memory that is about to be freed.

void wipe(std::string& text) {
    // The capacity, not the size: an earlier, longer value may linger
    // behind the terminator.
    text.resize(text.capacity());
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

void wipe(Bytes& bytes) {
    bytes.resize(bytes.capacity());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

void wipe(nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::string:
        wipe(value.get_ref<std::string&>());
        break;
    case nlohmann::json::value_t::binary:
        wipe(static_cast<Bytes&>(value.get_binary()));
        break;
    case nlohmann::json::value_t::array:
        for (auto& element : value)
            wipe(element);
        break;
    case nlohmann::json::value_t::object: {
        // Keys are const inside the map; take the members out one by one.
        auto& members = value.get_ref<nlohmann::json::object_t&>();
        while (!members.empty()) {
            auto node = members.extract(members.begin());
            wipe(node.key());
            wipe(node.mapped());
        }
        break;
    }
    default:
        break;
    }
    value = nullptr;
}

} // namespace tavro
