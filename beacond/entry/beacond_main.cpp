#include "beacond/entry/beacond_main.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "beacond/entry/command_line.h"
#include "beacond/entry/host_name.h"
#include "beacond/entry/identity.h"
#include "beacond/entry/monitor.h"
#include "beacond/entry/redirect.h"
#include "beacond/loop/event_chain.h"
#include "beacond/loop/fatal.h"
#include "beacond/upnp/device.h"
#include "beacond/upnp/sessions.h"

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

constexpr int notify_cycle_seconds = 1800;

// The chain of the process; the stop signals' handler stops it.
event_chain* main_chain = nullptr;
// Set by the first SIGINT or SIGTERM; later ones must not touch a chain that
// may already be torn down.
volatile std::sig_atomic_t stop_signalled = 0;

// SIGINT and SIGTERM: asks the chain to stop. Every later one does nothing.
void handle_sigint(int) {
    if (stop_signalled != 0) {
        return;
    }
    stop_signalled = 1;
    const int saved_errno = errno;
    if (main_chain != nullptr) {
        chain_stop(main_chain);
    }
    errno = saved_errno;
}

// Creates the device on the chain with the identity, installs the
// presentation handler and starts the address monitor as the last link.
void wire_device(event_chain* chain, const device_identity& identity) {
    upnp_device* device = device_create(chain, identity.friendly_name, identity.udn_prefix,
                                        serial_number, notify_cycle_seconds, 0);
    presentation_handler = redirect_presentation;
    if (monitor_start(chain, device) != 0) {
        fatal_exit();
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

    char host_name[256] = {};
    static_cast<void>(read_host_name(host_name, sizeof host_name));  // a missing name has a default
    wire_device(main_chain, make_identity(host_name, server_port));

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

    monitor_stop();
    return 0;
}

}  // namespace beacond
