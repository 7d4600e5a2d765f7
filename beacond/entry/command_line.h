#pragma once

namespace beacond {

inline constexpr int default_server_port = 8088;

// The port of the player's own web interface ("--port"); it goes into the UDN
// prefix and the presentation redirect. Not the port of the device's server.
extern int server_port;

// Reads "--port port" and "--help"; anything else is skipped without a
// message. "--help" prints the usage and ends the process with status 0, a
// "--port" without its value with status 1.
void scan_command_line(int argc, char** argv);

}  // namespace beacond
