#include "beacond/entry/beacond_main.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "beacond/entry/identity.h"
#include "beacond/entry/monitor.h"
#include "beacond/loop/event_chain.h"

namespace beacond {

namespace {

// Descriptors 0 to 2 must be taken before any socket is opened: an HTTP slot
// is free while its socket is 0, so a connection accepted on descriptor 0
// would look like a free slot.
void occupy_standard_descriptors() {
    // open() takes the lowest free descriptor: the first one above 2 means
    // all three are taken.
    int fd;
    while ((fd = ::open("/dev/null", O_RDWR)) >= 0 && fd <= 2) {
    }
    if (fd > 2) {
        ::close(fd);
    }
}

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
        // Anything else is skipped without a message.
    }
}

}  // namespace

int beacond_main(int argc, char** argv) {
    occupy_standard_descriptors();
    // A peer that resets its connection must never end the daemon; sends also
    // pass MSG_NOSIGNAL. A zeroed sigaction has an empty mask.
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &action, nullptr);

    scan_command_line(argc, argv);

    main_chain = chain_create();
    if (main_chain == nullptr) {
        return 1;
    }

    char friendly_name[270] = {};
    char host_name[256] = {};
    char udn_prefix[40] = {};
    static_cast<void>(read_host_name(host_name, sizeof host_name));  // a missing name has a default
    if (host_name[0] == '\0' || std::strcmp(host_name, "(none)") == 0) {
        std::strcpy(host_name, "Media Server");
    }
    std::snprintf(friendly_name, sizeof friendly_name, "%.253s (zenKite Lite)", host_name);
    std::snprintf(udn_prefix, sizeof udn_prefix, "3b9c1e42-5d07-4a8e-%d-", server_port);

    wire_device(main_chain, friendly_name, udn_prefix, serial_number);

    // An init system or kill stops a daemon with SIGTERM: it gets the same
    // farewell as SIGINT. Each blocks the other while the handler runs.
    action.sa_handler = handle_sigint;
    ::sigaddset(&action.sa_mask, SIGINT);
    ::sigaddset(&action.sa_mask, SIGTERM);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);

    chain_run(main_chain);
    // The chain is gone; the handler ignores any further stop signal.
    main_chain = nullptr;

    free_address_snapshot();
    return 0;
}

}  // namespace beacond
