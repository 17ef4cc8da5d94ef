#pragma once

// Zip archives of bundles. unpackZip extracts an update archive without
// letting it write anywhere but the target directory; zipDirectory makes
// one (the release tool). Safe from any thread; entry names are read as
// UTF-8, which needs a UTF-8 LC_CTYPE in the process.

#include "Shared/Result.h"

#include <QString>

namespace tavro::app {

// unpackZip extracts `archive` into `directory` (made when missing). An
// entry with an absolute path, a ".." component, a link whose target is
// absolute or leads outside `directory`, a path through a link, or a kind
// other than file, directory or link fails the whole unpack; what was
// extracted before stays, inside `directory`, and nothing is written
// outside it.
Result<Done> unpackZip(const QString& archive, const QString& directory);

// zipDirectory writes `directory` and everything below it (links kept as
// links) into the zip file `archive`, under the directory's own name.
Result<Done> zipDirectory(const QString& directory, const QString& archive);

} // namespace tavro::app
