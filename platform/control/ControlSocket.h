#pragma once

// Where the tunnel service's control socket is: the one path the service,
// the command line and the application agree on when none is given.

namespace tavro {

// The control socket of the system's tunnel service.
inline constexpr const char* defaultControlSocketPath = "/run/sstp-tavro/tunnel.sock";

// The environment variable that points the application at another socket
// (a service started by hand or by a test).
inline constexpr const char* controlSocketVariable = "SSTP_TAVRO_SOCKET";

} // namespace tavro
