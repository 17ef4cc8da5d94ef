#include "platform/transport/ProxyHandshake.h"

#include "Shared/Wipe.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

namespace tavro {

namespace {

std::string authority(const std::string& host, std::uint16_t port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// base64 encodes with OpenSSL; the caller wipes what it gives and gets.
std::string base64(const std::string& in) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

bool isToken(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string shown(const std::string& text, std::size_t bound) {
    std::string out;
    for (char c : text) {
        if (out.size() >= bound)
            break;
        const auto u = static_cast<unsigned char>(c);
        out.push_back(u >= 0x20 && u < 0x7f ? c : '?');
    }
    return out;
}

} // namespace

std::string connectRequest(const std::string& serverHost, std::uint16_t port, const HTTPProxy& proxy) {
    const std::string target = authority(serverHost, port);
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (proxy.hasCredentials()) {
        std::string pair = proxy.user + ":" + proxy.password;
        std::string encoded = base64(pair);
        wipe(pair);
        request.reserve(request.size() + encoded.size() + 64);
        request += "Proxy-Authorization: Basic ";
        request += encoded;
        request += "\r\n";
        wipe(encoded);
    }
    request += "\r\n";
    return request;
}

bool ProxyReply::offersBasic() const {
    return std::any_of(schemes.begin(), schemes.end(), [](const std::string& s) { return equalsNoCase(s, "Basic"); });
}

ProxyReplyReader::Outcome ProxyReplyReader::feed(ByteView bytes) {
    taken_ = 0;
    while (outcome_ == Outcome::more && taken_ < bytes.size()) {
        if (total_ == maxHeaderBytes)
            return outcome_ = Outcome::tooLong;
        ++total_;
        const char c = static_cast<char>(bytes[taken_++]);
        if (c == '\n') {
            afterCR_ = false;
            outcome_ = endLine();
            continue;
        }
        if (afterCR_)
            return fail("a CR inside a line");
        if (c == '\r') {
            afterCR_ = true;
            continue;
        }
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f)
            return fail("a control character in the header");
        line_.push_back(c);
    }
    return outcome_;
}

ProxyReplyReader::Outcome ProxyReplyReader::fail(std::string why) {
    problem_ = std::move(why);
    return outcome_ = Outcome::malformed;
}

ProxyReplyReader::Outcome ProxyReplyReader::endLine() {
    std::string line = std::move(line_);
    line_.clear();
    if (lines_++ == 0) {
        // HTTP/d.d SP ddd [SP reason]
        const bool shaped = line.size() >= 12 && line.compare(0, 5, "HTTP/") == 0 && std::isdigit(static_cast<unsigned char>(line[5])) &&
                            line[6] == '.' && std::isdigit(static_cast<unsigned char>(line[7])) && line[8] == ' ' &&
                            std::isdigit(static_cast<unsigned char>(line[9])) &&
                            std::isdigit(static_cast<unsigned char>(line[10])) &&
                            std::isdigit(static_cast<unsigned char>(line[11])) && (line.size() == 12 || line[12] == ' ');
        if (!shaped)
            return fail("no HTTP status line: \"" + shown(line, 40) + "\"");
        reply_.status = std::stoi(line.substr(9, 3));
        reply_.statusLine = shown(line, ProxyReply::maxStatusLine);
        if (reply_.status < 100)
            return fail("status " + std::to_string(reply_.status));
        return Outcome::more;
    }
    if (line.empty())
        return Outcome::done;
    if (line[0] == ' ' || line[0] == '\t')
        return Outcome::more; // a folded continuation: nothing here needs it
    const auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0 ||
        !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), isToken))
        return fail("a header line without a field name");
    if (equalsNoCase(std::string_view(line).substr(0, colon), "Proxy-Authenticate"))
        readAuthenticate(line.substr(colon + 1));
    return Outcome::more;
}

// readAuthenticate takes the schemes of one Proxy-Authenticate value: each
// comma-separated element whose first token is not a parameter's name
// ("realm=") starts a challenge.
void ProxyReplyReader::readAuthenticate(const std::string& value) {
    std::size_t at = 0;
    while (at <= value.size() && reply_.schemes.size() < ProxyReply::maxSchemes) {
        const auto end = std::min(value.find(',', at), value.size());
        std::size_t i = at;
        while (i < end && (value[i] == ' ' || value[i] == '\t'))
            ++i;
        std::size_t j = i;
        while (j < end && isToken(value[j]))
            ++j;
        std::size_t k = j;
        while (k < end && value[k] == ' ')
            ++k;
        if (j > i && (k == end || value[k] != '='))
            reply_.schemes.push_back(value.substr(i, std::min<std::size_t>(j - i, 32)));
        at = end + 1;
    }
}

} // namespace tavro
