#pragma once

// The tunnel service's system log: syslog(3) under the identifier
// "SSTPTavroTunnel", every message prefixed with its category ("tunnel: "
// for providers, "service: " for the runtime). Messages never carry
// configuration contents or request contents.
//
// Lines are at most maxLogLineBytes long (longer ones are cut). Lines that
// a user's requests cause count against that uid's share of the log
// (LogRateLimiter: a burst of 20, then 2 a second); beyond it they are
// dropped, and the next line let through is preceded by one line saying how
// many were.

#include "Tunnel/TunnelPlatform.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavro {

inline constexpr std::size_t maxLogLineBytes = 1024;

// openSystemLog opens the system log once at start-up. With
// `mirrorToStderr` every line sent to the system log is also written, the
// same text, to standard error (foreground runs).
void openSystemLog(bool mirrorToStderr);

// logService records one line of the service category. Callable from any
// thread.
void logService(const std::string& message);

// logForUser records one line of the service category caused by `uid`,
// within that uid's share. Callable from any thread.
void logForUser(std::uint32_t uid, const std::string& message);

// SysLog is a provider's SystemLog: the "tunnel" category, each message
// led by the configuration's id ("tunnel: <id>: [+] connecting to ...")
// and counted against the share of the configuration's owner.
class SysLog : public SystemLog {
public:
    SysLog(std::uint32_t uid, std::string configurationId);
    void write(const std::string& message) override;

private:
    std::uint32_t uid_;
    std::string prefix_;
};

} // namespace tavro
