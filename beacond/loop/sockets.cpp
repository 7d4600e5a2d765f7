#include "beacond/loop/sockets.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "beacond/loop/event_chain.h"
#include "beacond/loop/random.h"

namespace beacond {

namespace {

constexpr std::uint16_t first_random_port = 50000;
constexpr int random_port_count = 15000;
// Ports taken by others are drawn again; this many draws find a free port
// with near certainty even when only a handful of the range is free, and yet
// end a search that cannot succeed in well under a second.
constexpr int max_port_draws = 4 * random_port_count;

}  // namespace

int bind_ipv4(int fd, std::uint32_t address, std::uint16_t port) {
    const sockaddr_in socket_address = ipv4_address(address, port);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&socket_address), sizeof socket_address);
}

int set_int_option(int fd, int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value);
}

int set_non_blocking(int fd, bool non_blocking) {
    // FIONBIO sets or clears O_NONBLOCK alone, in one call instead of reading
    // and writing back the flags.
    int value = non_blocking ? 1 : 0;
    return ::ioctl(fd, FIONBIO, &value);
}

int list_interface_records(int query_socket, ifreq* records) {
    ifconf list{};
    list.ifc_len = static_cast<int>(max_interfaces * sizeof(ifreq));
    list.ifc_req = records;
    if (::ioctl(query_socket, SIOCGIFCONF, &list) != 0) {
        return -1;
    }
    const int listed = list.ifc_len / static_cast<int>(sizeof(ifreq));
    return listed < max_interfaces ? listed : max_interfaces;
}

// Kept out of line: GCC would otherwise copy the snprintf call, with its
// arguments on the stack, into each of its callers.
[[gnu::noinline]] void format_ipv4(char* text, std::uint32_t address) {
    unsigned char octets[4];
    std::memcpy(octets, &address, sizeof octets);
    std::snprintf(text, INET_ADDRSTRLEN, "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
}

std::uint16_t bind_tcp_socket(std::uint32_t address, std::uint16_t port, int* fd) {
    *fd = watchable_fd(::socket(AF_INET, SOCK_STREAM, 0));
    if (*fd < 0) {
        return 0;
    }

    if (port != 0) {
        static_cast<void>(set_int_option(*fd, SOL_SOCKET, SO_REUSEADDR, 1));
        return bind_ipv4(*fd, address, port) == 0 ? port : 0;
    }

    for (int draw = 0; draw < max_port_draws; ++draw) {
        const auto candidate =
            static_cast<std::uint16_t>(first_random_port + random_below(random_port_count));
        if (bind_ipv4(*fd, address, candidate) == 0) {
            return candidate;
        }
        if (errno != EADDRINUSE) {
            return 0;  // another port would fail the same way
        }
    }
    return 0;
}

}  // namespace beacond
