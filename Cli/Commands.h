#pragma once

// runCommand carries out one parsed command against the tunnel service and
// answers the program's exit code. Output goes to `out`, one-line errors
// (prefixed "sstp-tavro: ") to `err`. The password is read from standard
// input or the terminal only, and is never written anywhere but the
// service's socket. Blocking; `up` and `log --follow` poll once a second.

#include "Cli/CliOptions.h"

#include <ostream>

namespace tavro::cli {

int runCommand(const Command& command, std::ostream& out, std::ostream& err);

} // namespace tavro::cli
