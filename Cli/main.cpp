// sstp-tavro: the command line of the tunnel service.

#include "Cli/CliOptions.h"
#include "Cli/Commands.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace {

// keepMemoryPrivate keeps the passwords this process reads out of core
// files and away from other processes of the user: no core dump, no ptrace
// attach, /proc/PID/mem and the rest owned by root. Before anything else.
void keepMemoryPrivate() {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0)
        std::fprintf(stderr, "sstp-tavro: cannot turn core dumps off: %s\n", std::strerror(errno));
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        std::fprintf(stderr, "sstp-tavro: cannot make the process non-dumpable: %s\n", std::strerror(errno));
}

} // namespace

int main(int argc, char** argv) {
    keepMemoryPrivate();
    using namespace tavro::cli;
    std::vector<std::string> args(argv + 1, argv + argc);
    auto command = parseArguments(args);
    if (!command) {
        std::cerr << "sstp-tavro: " << command.error() << "\n";
        return exitUsage;
    }
    if (command->help) {
        std::cout << helpText(command->verb);
        return exitOk;
    }
    return runCommand(*command, std::cout, std::cerr);
}
