#pragma once

#include <string>

namespace test_support {

// Moves the calling process into a network namespace of its own (only a down
// loopback interface), so a test can add interfaces and addresses without
// touching the host's network. Returns an empty text on success, otherwise
// why it could not (no privilege, no `ip`).
std::string enter_private_netns();

// Runs an `ip` command line (arguments after "ip") in the current namespace;
// returns its exit status.
int run_ip(const std::string& arguments);

// Tests call this when the namespace is missing: under CI (CI=true) the test
// fails, elsewhere it is skipped with the reason printed.
#define NETNS_OR_SKIP()                                                         \
    do {                                                                        \
        const std::string netns_reason = ::test_support::enter_private_netns(); \
        if (!netns_reason.empty()) {                                            \
            if (::test_support::running_under_ci()) {                           \
                FAIL() << "needs a network namespace: " << netns_reason;        \
            }                                                                   \
            GTEST_SKIP() << "needs a network namespace: " << netns_reason;      \
        }                                                                       \
    } while (0)

bool running_under_ci();

// Adds an interface of its own for an address, up, in the current namespace:
// one end of a veth pair (name), whose other end (name + "p") stays without
// an address.
void add_interface(const std::string& name, const std::string& address_with_prefix);

}  // namespace test_support
