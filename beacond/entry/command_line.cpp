#include "beacond/entry/command_line.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace beacond {

int server_port = default_server_port;

namespace {

// Prints the usage text (showing the built-in default port) and ends the
// process with the given status.
[[noreturn]] void print_usage(const char* program, int status);

// atoi's rules (leading blanks, one sign, leading digits, none give 0), with
// out-of-range values held at the ends of int instead of undefined.
int port_value(const char* text) {
    const long long value = std::strtoll(text, nullptr, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

}  // namespace

void scan_command_line(int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : "beacond";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0) {
            if (i + 1 >= argc) {
                print_usage(program, 1);
            }
            server_port = port_value(argv[++i]);
        } else if (std::strcmp(argv[i], "--help") == 0) {
            print_usage(program, 0);
        }
    }
}

namespace {

void print_usage(const char* program, int status) {
    std::printf(
        "\nUsage : <program> [--port port] [--help]\n"
        "\nprogram            : \"%s\""
        "\n--port port        : server Port Number (default=%d)"
        "\n--help             : show this usage\n",
        program, default_server_port);
    std::exit(status);
}

}  // namespace

}  // namespace beacond
