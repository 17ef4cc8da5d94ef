#pragma once

// The application bundle on Linux is its install directory: bin/, lib/,
// share/ and Info.json, which names the bundle identifier, the short
// version and the build. The build writes Info.json; the updater reads the
// running build's and an offered build's values from it. Pure functions,
// safe from any thread.

#include <QString>

#include <cstdint>
#include <optional>

namespace tavro::app {

inline constexpr char kBundleInfoFile[] = "Info.json";

// The bundle's own values; each absent when Info.json lacks it or holds a
// value of another kind. Numbers stand for their decimal text.
struct BundleInfo {
    std::optional<QString> identifier; // "identifier"
    std::optional<QString> version;    // "version", the short version
    std::optional<QString> build;      // "build"
};

// readBundleInfo reads `bundle`/Info.json; a missing or unreadable file,
// or one that is not a JSON object, gives all values absent.
BundleInfo readBundleInfo(const QString& bundle);

// The build as a decimal integer with an optional leading sign; 0 when
// absent or not a number.
std::int64_t buildNumber(const std::optional<QString>& build);

// The version shown to people: the short version ("?" when absent), ".",
// then buildNumber, e.g. "1.4.27".
QString versionText(const BundleInfo& info);

// runningBundlePath is the bundle of this process: the directory above the
// executable's (bin/).
QString runningBundlePath();

// The executable's path inside the running bundle, e.g.
// "bin/SSTPTavroDirect".
QString runningExecutableInBundle();

} // namespace tavro::app
