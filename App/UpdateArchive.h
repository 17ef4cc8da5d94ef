#pragma once

// Zip archives of bundles. unpackZip extracts an update archive without
// letting it write anywhere but the target directory; zipDirectory makes
// one (the release tool). Safe from any thread; entry names are read as
// UTF-8, which needs a UTF-8 LC_CTYPE in the process.

#include "Shared/Result.h"

#include <QString>

#include <cstdint>
#include <string>

namespace tavro::app {

// What one archive may unpack to.
struct UnpackLimits {
    std::int64_t bytes = 0;   // the files' sizes added up
    std::int64_t entries = 0; // entries of any kind
};

struct Unpacked {
    enum class Fault { none, damaged, tooLarge, tooManyEntries };
    Fault fault = Fault::none;
    std::string detail; // what was wrong, for a log; empty on success
    bool ok() const { return fault == Fault::none; }
};

// unpackZip extracts `archive` into `directory` (made when missing). An
// entry with an absolute path, a ".." component, a link whose target is
// absolute or leads outside `directory`, a path through a link, or a kind
// other than file, directory or link fails the whole unpack, and so does
// going past `limits`; what was extracted before stays, inside
// `directory`, and nothing is written outside it. Nothing of the archive's
// owners, times or modes is kept: folders are made 0755 and files 0644
// (less the umask), so no entry comes out executable, set-id or writable
// by others; the signed manifest says which files are executable.
Unpacked unpackZip(const QString& archive, const QString& directory, const UnpackLimits& limits);

// zipDirectory writes `directory` and everything below it (links kept as
// links) into the zip file `archive`, under the directory's own name.
Result<Done> zipDirectory(const QString& directory, const QString& archive);

} // namespace tavro::app
