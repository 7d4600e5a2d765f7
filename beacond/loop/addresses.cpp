#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "beacond/loop/event_chain.h"
#include "beacond/loop/fatal.h"
#include "beacond/loop/unique_fd.h"

namespace beacond {

namespace {

// Interfaces beyond these are not seen.
constexpr int max_interfaces = max_local_addresses;

constexpr std::uint16_t first_random_port = 50000;
constexpr int random_port_count = 15000;
// Ports taken by others are drawn again; this many draws find a free port
// with near certainty even when only a handful of the range is free, and yet
// end a search that cannot succeed in well under a second.
constexpr int max_port_draws = 4 * random_port_count;

enum class usability { usable, unusable, unknown };

// Whether the interface is up, not a loopback, and still exists; unknown
// when the kernel does not tell.
usability interface_usability(int query_socket, const ifreq& record) {
    ifreq request = record;  // the name; the answer overwrites the rest
    if (::ioctl(query_socket, SIOCGIFFLAGS, &request) != 0) {
        // ENODEV, ENXIO: removed since it was listed.
        return errno == ENODEV || errno == ENXIO ? usability::unusable : usability::unknown;
    }
    const unsigned flags = static_cast<unsigned short>(request.ifr_flags);
    return (flags & IFF_UP) != 0 && (flags & IFF_LOOPBACK) == 0 ? usability::usable
                                                                : usability::unusable;
}

sockaddr_in ipv4_address(std::uint32_t address, std::uint16_t port) {
    sockaddr_in socket_address{};
    socket_address.sin_family = AF_INET;
    socket_address.sin_addr.s_addr = address;
    socket_address.sin_port = htons(port);
    return socket_address;
}

[[nodiscard]] int bind_to(int fd, const sockaddr_in& socket_address) {
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&socket_address), sizeof socket_address);
}

}  // namespace

int try_get_local_addresses(std::uint32_t** addresses, int* interface_indexes) {
    const unique_fd query_socket(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (!query_socket.valid()) {
        return -1;
    }

    ifreq records[max_interfaces];
    ifconf list{};
    list.ifc_len = static_cast<int>(sizeof records);
    list.ifc_req = records;
    if (::ioctl(query_socket.get(), SIOCGIFCONF, &list) != 0) {
        return -1;
    }

    std::uint32_t found[max_interfaces];
    int count = 0;
    const int listed = list.ifc_len / static_cast<int>(sizeof(ifreq));
    for (int i = 0; i < listed && i < max_interfaces; ++i) {
        const ifreq& record = records[i];
        const usability state = interface_usability(query_socket.get(), record);
        if (state == usability::unknown) {
            return -1;
        }
        if (state == usability::unusable || record.ifr_addr.sa_family != AF_INET) {
            continue;
        }
        sockaddr_in address;
        std::memcpy(&address, &record.ifr_addr, sizeof address);
        if (address.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
            continue;
        }
        if (interface_indexes != nullptr) {
            ifreq request = record;
            interface_indexes[count] =
                ::ioctl(query_socket.get(), SIOCGIFINDEX, &request) == 0 ? request.ifr_ifindex : 0;
        }
        found[count++] = address.sin_addr.s_addr;
    }

    // At least one element, so that an empty list is still a valid pointer.
    const std::size_t bytes = static_cast<std::size_t>(count > 0 ? count : 1) * sizeof found[0];
    auto* array = static_cast<std::uint32_t*>(std::malloc(bytes));
    if (array == nullptr) {
        return -1;  // not an empty list: a lost one
    }
    std::memcpy(array, found, static_cast<std::size_t>(count) * sizeof found[0]);
    *addresses = array;
    return count;
}

int get_local_addresses(std::uint32_t** addresses) {
    const int count = try_get_local_addresses(addresses);
    if (count < 0) {
        fatal_exit();
    }
    return count;
}

std::uint16_t bind_tcp_socket(std::uint32_t address, std::uint16_t port, int* fd) {
    *fd = watchable_fd(::socket(AF_INET, SOCK_STREAM, 0));
    if (*fd < 0) {
        return 0;
    }

    if (port != 0) {
        const int reuse = 1;
        static_cast<void>(::setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse));
        return bind_to(*fd, ipv4_address(address, port)) == 0 ? port : 0;
    }

    for (int draw = 0; draw < max_port_draws; ++draw) {
        const int low_bits = std::rand() & 0xffff;
        const auto candidate =
            static_cast<std::uint16_t>(first_random_port + low_bits % random_port_count);
        if (bind_to(*fd, ipv4_address(address, candidate)) == 0) {
            return candidate;
        }
        if (errno != EADDRINUSE) {
            return 0;  // another port would fail the same way
        }
    }
    return 0;
}

}  // namespace beacond
