#include "testing/netns.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace test_support {

bool running_under_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

std::string enter_private_netns() {
    if (::unshare(CLONE_NEWNET) != 0) {
        return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    }
    if (run_ip("link set lo up") != 0) {
        return "`ip link set lo up` failed (is iproute2 installed?)";
    }
    return {};
}

int run_ip(const std::string& arguments) {
    // By path: a shell that prefers its own applets (busybox's, in the
    // emulated player) would run a built-in ip that cannot name a veth peer.
    const std::string command = "/sbin/ip " + arguments + " >/dev/null 2>&1";
    return std::system(command.c_str());
}

void add_interface(const std::string& name, const std::string& address_with_prefix) {
    ASSERT_EQ(run_ip("link add " + name + " type veth peer name " + name + "p"), 0);
    ASSERT_EQ(run_ip("addr add " + address_with_prefix + " dev " + name), 0);
    ASSERT_EQ(run_ip("link set " + name + "p up"), 0);
    ASSERT_EQ(run_ip("link set " + name + " up"), 0);
}

}  // namespace test_support
