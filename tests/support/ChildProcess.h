#pragma once

// Child processes of the tests with their output captured: a program run to
// its end (or its time limit), in a session of its own, so that it has no
// terminal to prompt on and can be killed with everything it started.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tavro::test {

struct ProcessRun {
    int exitCode = -1; // -1: killed at its time limit, or ended by a signal
    std::string out;
    std::string err;
    std::string all() const { return out + err; }
};

// runProcess runs argv[0] (looked up in PATH) with `argv`, the test's
// environment plus `environment` ("NAME=value"), and `input` on standard
// input, as `asUid` (uid and gid, no supplementary groups) when given. The
// whole session is killed if it outlives `limit`.
ProcessRun runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {},
                      const std::string& input = {}, std::chrono::milliseconds limit = std::chrono::seconds(60),
                      std::optional<uid_t> asUid = std::nullopt);

} // namespace tavro::test
