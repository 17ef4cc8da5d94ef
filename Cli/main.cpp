// sstp-tavro: the command line of the tunnel service.

#include "Cli/CliOptions.h"
#include "Cli/Commands.h"

#include <iostream>

int main(int argc, char** argv) {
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
