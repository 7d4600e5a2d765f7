#include "beacond/entry/command_line.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "beacond/entry/console.h"
#include "beacond/text/number.h"

namespace beacond {

int server_port = default_server_port;

namespace {

// atoi's rules (leading blanks, one sign, leading digits, none give 0), with
// out-of-range values held at the ends of int instead of undefined.
int port_value(const char* text) {
    std::int32_t value = 0;
    static_cast<void>(parse_int(text, &value));  // the leading number counts whatever follows
    return value;
}

void print_piece(std::string_view text) {
    print_text(text.data(), text.size());
}

// The default port's decimal digits, known at compile time.
struct port_digits {
    char text[8];
    std::size_t length;
};
constexpr port_digits default_port_digits = [] {
    static_assert(default_server_port > 0 && default_server_port <= 65535);
    port_digits digits{};
    for (int rest = default_server_port; rest > 0; rest /= 10) {
        ++digits.length;
    }
    std::size_t at = digits.length;
    for (int rest = default_server_port; rest > 0; rest /= 10) {
        digits.text[--at] = static_cast<char>('0' + rest % 10);
    }
    return digits;
}();

// Prints the usage text (showing the built-in default port) and ends the
// process with the given status.
[[noreturn]] void print_usage(const char* program, int status) {
    print_piece(
        "\nUsage : <program> [--port port] [--help]\n"
        "\nprogram            : \"");
    print_piece(program);
    print_piece(
        "\""
        "\n--port port        : server Port Number (default=");
    print_text(default_port_digits.text, default_port_digits.length);
    print_piece(
        ")"
        "\n--help             : show this usage\n");
    std::exit(status);
}

}  // namespace

void scan_command_line(int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : "beacond";
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--port") {
            if (i + 1 >= argc) {
                print_usage(program, 1);
            }
            server_port = port_value(argv[++i]);
        } else if (argument == "--help") {
            print_usage(program, 0);
        }
    }
}

}  // namespace beacond
