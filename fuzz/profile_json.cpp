// Reads arbitrary bytes as the "profiles" blob of the settings store. A list
// that decodes must survive being written and read again: the second
// reading decodes to the same profiles (text that is not valid UTF-16
// excepted, which JSON cannot carry) and writes the same bytes.

#include "App/Profile.h"

#include <cstdint>
#include <cstdlib>

using namespace tavro::app;

namespace {

bool validText(const Profile& p) {
    for (const QString* field : {&p.id, &p.name, &p.server, &p.port, &p.domain, &p.user, &p.routes, &p.mtu,
                                 &p.holdtime, &p.dnsDomains, &p.caCert})
        if (!field->isValidUtf16())
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray blob(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto decoded = decodeProfiles(blob);
    if (!decoded)
        return 0;
    if (decoded->size() > kMaxProfiles)
        std::abort();
    const QByteArray written = encodeProfiles(*decoded);
    const auto again = decodeProfiles(written);
    if (!again || again->size() != decoded->size())
        std::abort();
    for (qsizetype i = 0; i < again->size(); ++i)
        if (validText(decoded->at(i)) && again->at(i) != decoded->at(i))
            std::abort();
    if (encodeProfiles(*again) != written)
        std::abort();
    return 0;
}
