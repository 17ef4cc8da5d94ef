#pragma once

// The tunnel service's system log: syslog(3) under the identifier
// "SSTPTavroTunnel", every message prefixed with its category ("tunnel: "
// for providers, "service: " for the runtime). Messages never carry
// configuration contents or request contents.

#include "Tunnel/TunnelPlatform.h"

#include <string>

namespace tavro {

// openSystemLog opens the system log once at start-up. With
// `mirrorToStderr` every line sent to the system log is also written, the
// same text, to standard error (foreground runs).
void openSystemLog(bool mirrorToStderr);

// logService records one line of the service category. Callable from any
// thread.
void logService(const std::string& message);

// SysLog is a provider's SystemLog: the "tunnel" category.
class SysLog : public SystemLog {
public:
    void write(const std::string& message) override;
};

} // namespace tavro
