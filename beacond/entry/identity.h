#pragma once

#include <cstddef>

#include "beacond/loop/event_chain.h"

namespace beacond {

inline constexpr int default_server_port = 8088;
inline constexpr char serial_number[] = "0000001";

// The port of the player's own web interface ("--port"); it goes into the UDN
// prefix and the presentation redirect. Not the port of the device's server.
extern int server_port;

// The chain of the process; the stop signals' handler stops it.
extern event_chain* main_chain;

// Prints the usage text (showing the built-in default port) and ends the
// process with the given status.
[[noreturn]] void print_usage(const char* program, int status);

// Reads the "hostname" file of the working directory into buffer (at most
// size bytes, zero-padded) and prints it. Returns 0, or -1 when the file is
// missing, not a regular file, empty, 80 bytes or longer, or unreadable.
[[nodiscard]] int read_host_name(char* buffer, std::size_t size);

// SIGINT and SIGTERM: asks the chain to stop. Every later one does nothing.
void handle_sigint(int signal_number);

}  // namespace beacond
