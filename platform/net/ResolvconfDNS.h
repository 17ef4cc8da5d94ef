#pragma once

// The resolvconf program as a DNS backend: one record per tunnel link,
// named "tun.<link>" so that resolvconf's interface order ranks it with
// other VPN tunnels. Each run is a child process started from an argument
// vector (no shell) with a minimal environment, bounded in time: past the
// timeout its whole process group is killed. The child is always reaped.
// Blocking; meant for the DNS configurator's worker thread, which must keep
// SIGPIPE blocked (a program that exits without reading its input must not
// end the service).

#include "Shared/Result.h"

#include <chrono>
#include <string>
#include <vector>

namespace tavro {

// ProgramRun is how a child process ended.
struct ProgramRun {
    int exitStatus = 0;  // exit code; 128 + signal number when killed by one
    std::string output;  // standard output and error, the first few KiB
};

// runProgram runs `argv[0]` with `argv` and `input` on its standard input.
// Fails when the program cannot be started or does not end within
// `timeout`; an exit status other than 0 is not a failure here.
Result<ProgramRun> runProgram(const std::vector<std::string>& argv, const std::string& input,
                              std::chrono::milliseconds timeout);

// resolvconfRecordName is the record of the link `linkName`: "tun.tavro0".
std::string resolvconfRecordName(const std::string& linkName);

// resolvconfAdd runs `program -a <record>` with `contents` (resolv.conf
// lines) on its standard input; resolvconfDelete runs `program -d <record>`.
// A failure names what went wrong, with the program's first line of output
// when it failed on its own.
Result<Done> resolvconfAdd(const std::string& program, const std::string& record, const std::string& contents,
                           std::chrono::milliseconds timeout);
Result<Done> resolvconfDelete(const std::string& program, const std::string& record,
                              std::chrono::milliseconds timeout);

// isExecutable says whether `path` is a regular file this process may run.
bool isExecutable(const std::string& path);

} // namespace tavro
