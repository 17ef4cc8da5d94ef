#include "Engine/Text.h"

namespace tavro {

std::optional<char32_t> decodeUTF8(ByteView b, std::size_t& i) {
    const std::uint8_t c = b[i];
    const std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > b.size())
        return std::nullopt;
    char32_t cp = len == 1 ? c : c & (0xFFu >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
        if ((b[i + k] & 0xC0) != 0x80)
            return std::nullopt;
        cp = cp << 6 | (b[i + k] & 0x3Fu);
    }
    static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    i += len;
    return cp;
}

bool isValidUTF8(ByteView b) {
    for (std::size_t i = 0; i < b.size();)
        if (!decodeUTF8(b, i))
            return false;
    return true;
}

std::string hexString(ByteView bytes, bool upperCase) {
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

} // namespace tavro
