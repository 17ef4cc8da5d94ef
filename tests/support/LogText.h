#pragma once

// Reading the logs the end-to-end tests collect: lines that hold a part,
// where the first one stands, and the lines for a failure message; and
// random hex for the test's own passwords.

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

namespace tavro::test {

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline int countLines(const std::vector<std::string>& log, const std::string& part) {
    return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const std::string& l) { return contains(l, part); }));
}

// indexOf is the position of the first line at or after `from` holding
// `part`, or -1.
inline int indexOf(const std::vector<std::string>& log, const std::string& part, int from = 0) {
    for (auto i = static_cast<std::size_t>(std::max(from, 0)); i < log.size(); ++i)
        if (contains(log[i], part))
            return static_cast<int>(i);
    return -1;
}

// lines is the log, one indented line each, for a failure message.
inline std::string lines(const std::vector<std::string>& log) {
    std::string out;
    for (const auto& l : log)
        out += "\n  " + l;
    return out;
}

inline std::string randomHex(std::size_t bytes) {
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string out;
    static const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes; ++i) {
        const auto b = static_cast<unsigned char>(random.get());
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

} // namespace tavro::test
