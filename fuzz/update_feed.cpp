// Reads arbitrary bytes as the update feed. A feed that decodes is at most
// 64 KiB and holds the four required members and builds that a double
// carries exactly.

#include "App/Updater.h"

#include <cstdint>
#include <cstdlib>

using namespace tavro::app;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::optional<Updater::Feed> feed = Updater::Feed::decode(body);
    if (!feed)
        return 0;
    if (body.size() > Updater::kFeedLimit)
        std::abort();
    constexpr std::int64_t kExact = std::int64_t{1} << 53;
    if (!feed->url.isValid() || feed->build > kExact || feed->build < -kExact)
        std::abort();
    if (feed->minBuild && (*feed->minBuild > kExact || *feed->minBuild < -kExact))
        std::abort();
    // What a package install acts on: a known package, https, a digest
    // and a signature of their sizes, each name once.
    if (feed->packages.size() > Updater::kMaxPackages)
        std::abort();
    for (const Updater::Package& package : feed->packages)
        if (package.url.scheme() != QLatin1String("https") || package.sha256.size() != 64 ||
            package.signature.size() != 64 ||
            (package.name != QLatin1String("sstp-tavro") && package.name != QLatin1String("sstp-tavro-direct")) ||
            (feed->packages.size() == 2 && feed->packages[0].name == feed->packages[1].name))
            std::abort();
    return 0;
}
