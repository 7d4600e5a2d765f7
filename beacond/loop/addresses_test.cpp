/*
 * Checks the address listing and the binding of TCP ports against real kernel state. Every test
 * but the last starts in a network namespace of its own, and the listing tests fill theirs with
 * bridges through batches of ip commands. The ioctl and socket functions defined here pass calls
 * on to the kernel unless an error is staged in one of two process-wide variables, so a test that
 * stages one in its own process clears it before expecting a good answer. The tests that need many
 * descriptors raise the soft limit and put it back.
 */
#include "beacond/loop/addresses.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "beacond/loop/event_chain.h"
#include "beacond/loop/sockets.h"
#include "beacond/loop/unique_fd.h"
#include "testing/netns.h"

namespace {

// An ioctl failure to stage: requests of this kind (for the named interface
// only, when a name is given) fail with this error.
struct ioctl_fault {
    unsigned long request;
    int error;
    const char* interface;
};

// An error of 0 means that nothing is staged, so assigning {} lifts the fault.
ioctl_fault staged_fault{0, 0, nullptr};
// When not 0, opening a socket fails with this error.
int staged_socket_error = 0;

}  // namespace

// These stand in for the C library's ioctl and socket in this test program,
// so that the interface queries can be made to fail the way a real kernel may.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (staged_fault.error != 0 && request == staged_fault.request) {
        // Fits requests that carry an ifreq. SIOCGIFCONF takes an ifconf instead, so its fault is
        // staged without an interface name, and the test below then stops before it reads
        // ifr_name.
        const auto* named = static_cast<const ifreq*>(argument);
        if (staged_fault.interface == nullptr ||
            std::strncmp(named->ifr_name, staged_fault.interface, IFNAMSIZ) == 0) {
            errno = staged_fault.error;
            return -1;
        }
    }
    // Goes to the kernel directly, since calling ::ioctl here would enter this function again;
    // syscall sets errno itself on failure.
    return static_cast<int>(::syscall(SYS_ioctl, fd, request, argument));
}

extern "C" int socket(int domain, int type, int protocol) noexcept {
    if (staged_socket_error != 0) {
        errno = staged_socket_error;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_socket, domain, type, protocol));
}

namespace beacond {
namespace {

// The result is in network byte order, like the addresses in the lists under test.
std::uint32_t ip(const char* text) {
    return ::inet_addr(text);
}

std::vector<std::uint32_t> local_addresses() {
    std::uint32_t* array = nullptr;
    const int count = get_local_addresses(&array);
    EXPECT_NE(array, nullptr);  // also for an empty list
    std::vector<std::uint32_t> list(array, array + (count > 0 ? count : 0));
    std::free(array);
    return list;
}

// Runs `ip` commands, one per line, in one go.
bool run_ip_batch(const std::string& commands) {
    char path[] = "/tmp/addresses_test_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        return false;
    }
    const bool written =
        ::write(fd, commands.data(), commands.size()) == static_cast<ssize_t>(commands.size());
    ::close(fd);
    // The batch runs only if the file was written in full, after it has been closed, and the file
    // is removed whether or not the commands succeed.
    const bool ran = written && test_support::run_ip("-batch " + std::string(path)) == 0;
    ::unlink(path);
    return ran;
}

// A port-less bridge stands in for a network interface: it needs no driver
// module beyond what a container host has, and it is up once set up.
std::string interface_with_address(const std::string& name, const std::string& address,
                                   bool up = true) {
    std::string commands = "link add " + name + " type bridge\n";
    commands += "address add " + address + " dev " + name + "\n";
    // Left down, the bridge keeps its address but lacks IFF_UP, which is the case d1 covers below.
    if (up) {
        commands += "link set " + name + " up\n";
    }
    return commands;
}

TEST(LocalAddresses, LoopbackOnlyGivesAnEmptyList) {
    NETNS_OR_SKIP();
    ASSERT_EQ(test_support::run_ip("address add 198.51.100.99/32 dev lo"), 0);
    EXPECT_TRUE(local_addresses().empty());
}

TEST(LocalAddresses, ListsUpNonLoopbackAddressesInKernelOrder) {
    NETNS_OR_SKIP();
    // Each entry has its own reason to be listed or not: lo is excluded by its loopback flag, d1
    // because it is down, and d2 by its address although the bridge is up. The second address of
    // d3 has a label, d3:1, and counts as a record of its own.
    ASSERT_TRUE(run_ip_batch("address add 198.51.100.99/32 dev lo\n" +
                             interface_with_address("d0", "198.51.100.10/24") +
                             interface_with_address("d1", "203.0.113.5/24", false) +
                             interface_with_address("d2", "127.0.0.1/8") +
                             interface_with_address("d3", "203.0.113.20/24") +
                             "address add 203.0.113.21/24 dev d3 label d3:1\n"));
    EXPECT_EQ(local_addresses(), (std::vector<std::uint32_t>{
                                     ip("198.51.100.10"), ip("203.0.113.20"), ip("203.0.113.21")}));
}

TEST(LocalAddresses, SeesAtMostSixteenInterfaceRecords) {
    NETNS_OR_SKIP();
    std::string commands;
    std::vector<std::uint32_t> expected;
    // With lo there are 21 records for 16 places, so d0 to d14 fit, with addresses ending in 1 to
    // 15, and d15 to d19 are cut off.
    for (int i = 0; i < 20; ++i) {
        const std::string address = "198.51.100." + std::to_string(i + 1);
        commands += interface_with_address("d" + std::to_string(i), address + "/32");
        if (i < 15) {
            expected.push_back(ip(address.c_str()));  // the loopback takes one record of 16
        }
    }
    ASSERT_TRUE(run_ip_batch(commands));
    EXPECT_EQ(local_addresses(), expected);
}

TEST(LocalAddresses, SkipsAnInterfaceThatVanishedAfterTheListing) {
    NETNS_OR_SKIP();
    ASSERT_TRUE(run_ip_batch(interface_with_address("d0", "198.51.100.10/24") +
                             interface_with_address("gone0", "203.0.113.5/24")));
    for (const int error : {ENODEV, ENXIO}) {
        SCOPED_TRACE(std::strerror(error));
        // The bridge still exists and is up; the staged error makes it look removed between the
        // listing and the flags query. Both errors mean unusable, so the interface is skipped and
        // the query goes on.
        staged_fault = {SIOCGIFFLAGS, error, "gone0"};
        EXPECT_EQ(local_addresses(), std::vector<std::uint32_t>{ip("198.51.100.10")});
        staged_fault = {};
    }
}

struct query_failure {
    const char* name;
    unsigned long request;  // 0: the query socket cannot be opened
    int error;
};

// EACCES and EIO are neither ENODEV nor ENXIO, so the usability is unknown and the whole query
// gives up rather than report a list that may lack an address. The last row has request 0, which
// makes the tests stage EMFILE for socket instead.
constexpr query_failure query_failures[] = {
    {"interface list refused", SIOCGIFCONF, EPERM},
    {"flags refused", SIOCGIFFLAGS, EACCES},
    {"flags of one interface fail", SIOCGIFFLAGS, EIO},
    {"no descriptor for the query socket", 0, 0},
};

// Stages the failure, then queries; returning from the query is a failure.
void query_with(const query_failure& row) {
    if (row.request != 0) {
        staged_fault = {row.request, row.error, nullptr};
    } else {
        staged_socket_error = EMFILE;
    }
    std::uint32_t* array = nullptr;
    static_cast<void>(get_local_addresses(&array));
    // Status 0 cannot match the expected 1, so a query that returns fails the test.
    std::_Exit(0);
}

TEST(LocalAddressesDeathTest, UnanswerableQueriesEndTheProcessWithStatusOne) {
    NETNS_OR_SKIP();
    ASSERT_TRUE(run_ip_batch(interface_with_address("d0", "198.51.100.10/24")));
    for (const query_failure& row : query_failures) {
        SCOPED_TRACE(row.name);
        // The statement runs in a child process, so the fault staged there does not reach the next
        // row or this process. The pattern also demands that nothing is written to standard error.
        EXPECT_EXIT(query_with(row), ::testing::ExitedWithCode(1), "^$");
    }
}

// The monitor's periodic look: the same failures leave the process running
// and store nothing, and the next look succeeds once the cause is gone.
TEST(LocalAddresses, TriedQueryReportsUnanswerableQueries) {
    NETNS_OR_SKIP();
    ASSERT_TRUE(run_ip_batch(interface_with_address("d0", "198.51.100.10/24")));
    for (const query_failure& row : query_failures) {
        SCOPED_TRACE(row.name);
        if (row.request != 0) {
            staged_fault = {row.request, row.error, nullptr};
        } else {
            staged_socket_error = EMFILE;
        }
        std::uint32_t* array = nullptr;
        EXPECT_EQ(try_get_local_addresses(&array), -1);
        EXPECT_EQ(array, nullptr);
        // Both variables are cleared, whichever the row used, so the second query meets the real
        // kernel and finds d0 alone.
        staged_fault = {};
        staged_socket_error = 0;
        EXPECT_EQ(try_get_local_addresses(&array), 1);
        ASSERT_NE(array, nullptr);
        EXPECT_EQ(array[0], ip("198.51.100.10"));
        std::free(array);
    }
}

std::uint16_t bound_port(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

// If the query fails, -1 remains, which equals neither of the values 0 and 1 the tests expect.
int int_option(int fd, int option) {
    int value = -1;
    socklen_t size = sizeof value;
    ::getsockopt(fd, SOL_SOCKET, option, &value, &size);
    return value;
}

// Random-port tests bind in a namespace of their own so that they can never
// take a port from anything else running on the machine.
TEST(BindTcpSocket, RandomPortsStayWithinTheirRange) {
    NETNS_OR_SKIP();
    std::srand(1);
    for (int draw = 0; draw < 500; ++draw) {
        int fd = -1;
        const std::uint16_t port = bind_tcp_socket(ip("127.0.0.1"), 0, &fd);
        const unique_fd owner(fd);
        ASSERT_TRUE(owner.valid());
        ASSERT_GE(port, 50000);
        ASSERT_LE(port, 64999);
        ASSERT_EQ(bound_port(fd), port);
        // A random port is bound without address reuse, whereas a port given by the caller has it
        // set, as the next test checks.
        ASSERT_EQ(int_option(fd, SO_REUSEADDR), 0);
        ASSERT_EQ(int_option(fd, SO_ACCEPTCONN), 0);  // bound, not listening
    }
}

TEST(BindTcpSocket, GivenPortIsBoundWithReuseOrRefusedWhenTaken) {
    NETNS_OR_SKIP();
    int taken_fd = -1;
    const std::uint16_t taken = bind_tcp_socket(ip("127.0.0.1"), 0, &taken_fd);
    const unique_fd taken_owner(taken_fd);
    ASSERT_NE(taken, 0);
    // On Linux a listening socket keeps its port even against a bind with SO_REUSEADDR, so the
    // refusal below does not depend on that option.
    ASSERT_EQ(::listen(taken_fd, 1), 0);

    int fd = -1;
    EXPECT_EQ(bind_tcp_socket(ip("127.0.0.1"), taken, &fd), 0);
    const unique_fd refused(fd);
    EXPECT_TRUE(refused.valid());  // left for the caller to close

    // Takes the next port and wraps within the range: 50123 gives 50124, and 64999 gives 50000.
    const auto free_port = static_cast<std::uint16_t>(taken == 64999 ? 50000 : taken + 1);
    EXPECT_EQ(bind_tcp_socket(ip("127.0.0.1"), free_port, &fd), free_port);
    const unique_fd bound(fd);
    EXPECT_EQ(bound_port(fd), free_port);
    EXPECT_EQ(int_option(fd, SO_REUSEADDR), 1);
}

TEST(BindTcpSocket, RandomPortGivesUpWhenTheAddressIsNotLocal) {
    NETNS_OR_SKIP();
    int fd = -1;
    // No interface in the namespace has this address, so no port can be bound, and the call must
    // return 0 instead of drawing ports forever.
    EXPECT_EQ(bind_tcp_socket(ip("192.0.2.1"), 0, &fd), 0);
    const unique_fd owner(fd);
    EXPECT_TRUE(owner.valid());
}

TEST(BindTcpSocket, RandomPortGivesUpWhenEveryPortIsTaken) {
    NETNS_OR_SKIP();
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // The range 50000 to 64999 takes 15,000 descriptors, which leaves 200 for whatever else is
    // open.
    constexpr rlim_t needed = 15'200;
    if (limit.rlim_max < needed) {
        if (test_support::running_under_ci()) {
            FAIL() << "needs " << needed << " descriptors, hard limit is " << limit.rlim_max;
        }
        GTEST_SKIP() << "needs " << needed << " descriptors, hard limit is " << limit.rlim_max;
    }
    const rlimit previous = limit;
    limit.rlim_cur = needed;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

    std::vector<unique_fd> holders;
    holders.reserve(15000);
    for (int port = 50000; port <= 64999; ++port) {
        unique_fd holder(::socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_TRUE(holder.valid());
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = ip("127.0.0.1");
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        holders.push_back(std::move(holder));
    }

    int fd = -1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(bind_tcp_socket(ip("127.0.0.1"), 0, &fd), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    const unique_fd owner(fd);
    holders.clear();
    ::setrlimit(RLIMIT_NOFILE, &previous);
}

TEST(BindTcpSocket, SocketThatSelectCannotWatchIsAFailure) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 2048) {
        GTEST_SKIP() << "descriptor limit too low to open descriptor " << watchable_fd_limit;
    }
    const rlimit previous = limit;
    limit.rlim_cur = 2048;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<unique_fd> taken;
    for (;;) {
        unique_fd fd(::open("/dev/null", O_RDONLY));
        ASSERT_TRUE(fd.valid());
        // open returns the lowest free descriptor, so once it yields watchable_fd_limit - 1 all
        // lower ones are taken, and the next socket gets exactly watchable_fd_limit.
        if (fd.get() >= watchable_fd_limit - 1) {
            taken.push_back(std::move(fd));
            break;
        }
        taken.push_back(std::move(fd));
    }

    // Starts at a value other than -1, so the -1 expected below must come from the call.
    int fd = 7;
    EXPECT_EQ(bind_tcp_socket(ip("127.0.0.1"), 0, &fd), 0);
    EXPECT_EQ(fd, -1);
    // F_GETFD fails on a descriptor that is not open, which shows that the refused socket was
    // closed.
    EXPECT_EQ(::fcntl(watchable_fd_limit, F_GETFD), -1);  // closed, not leaked
    taken.clear();
    ::setrlimit(RLIMIT_NOFILE, &previous);
}

}  // namespace
}  // namespace beacond
