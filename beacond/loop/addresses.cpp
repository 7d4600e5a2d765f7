#include "beacond/loop/addresses.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "beacond/loop/fatal.h"
#include "beacond/loop/sockets.h"
#include "beacond/loop/unique_fd.h"

namespace beacond {

namespace {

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

}  // namespace

int try_get_local_addresses(std::uint32_t** addresses, int* interface_indexes) {
    const unique_fd query_socket(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (!query_socket.valid()) {
        return -1;
    }

    ifreq records[max_interfaces];
    const int listed = list_interface_records(query_socket.get(), records);
    if (listed < 0) {
        return -1;
    }

    std::uint32_t found[max_interfaces];
    int count = 0;
    for (int i = 0; i < listed; ++i) {
        const ifreq& record = records[i];
        const usability state = interface_usability(query_socket.get(), record);
        if (state == usability::unknown) {
            return -1;
        }
        if (state == usability::unusable || record.ifr_addr.sa_family != AF_INET) {
            continue;
        }
        const std::uint32_t address = address_of(record);
        if (address == htonl(INADDR_LOOPBACK)) {
            continue;
        }
        if (interface_indexes != nullptr) {
            ifreq request = record;
            interface_indexes[count] =
                ::ioctl(query_socket.get(), SIOCGIFINDEX, &request) == 0 ? request.ifr_ifindex : 0;
        }
        found[count++] = address;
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

}  // namespace beacond
