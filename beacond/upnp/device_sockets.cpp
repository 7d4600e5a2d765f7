#include "beacond/upnp/device_sockets.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "beacond/loop/addresses.h"
#include "beacond/loop/event_chain.h"
#include "beacond/loop/fatal.h"
#include "beacond/loop/sockets.h"
#include "beacond/loop/unique_fd.h"
#include "beacond/upnp/wire.h"

namespace beacond {

namespace {

constexpr unsigned char multicast_ttl = 4;
constexpr int listen_backlog = 5;

// The HTTP server's socket: the process cannot serve its description without it.
void open_listen_socket(upnp_device* device, std::uint16_t http_port) {
    if (http_port != 0) {
        device->listen_socket = watchable_fd(::socket(AF_INET, SOCK_STREAM, 0));
        if (device->listen_socket < 0 || set_non_blocking(device->listen_socket, true) != 0 ||
            set_int_option(device->listen_socket, SOL_SOCKET, SO_REUSEADDR, 1) != 0 ||
            bind_ipv4(device->listen_socket, INADDR_ANY, http_port) != 0) {
            fatal_exit();
        }
        device->http_port = http_port;
    } else {
        int fd = -1;
        device->http_port = bind_tcp_socket(INADDR_ANY, 0, &fd);
        device->listen_socket = watchable_fd(fd);
        if (device->http_port == 0 || device->listen_socket < 0 ||
            set_non_blocking(device->listen_socket, true) != 0) {
            fatal_exit();
        }
    }
    if (::listen(device->listen_socket, listen_backlog) != 0) {
        fatal_exit();
    }
}

void open_ssdp_socket(upnp_device* device) {
    device->ssdp_socket = watchable_fd(::socket(AF_INET, SOCK_DGRAM, 0));
    if (device->ssdp_socket < 0 ||
        set_int_option(device->ssdp_socket, SOL_SOCKET, SO_REUSEADDR, 1) != 0 ||
        bind_ipv4(device->ssdp_socket, INADDR_ANY, ssdp_port) != 0) {
        fatal_exit();
    }
}

// The SSDP group on one interface, for IP_ADD_MEMBERSHIP and IP_DROP_MEMBERSHIP.
ip_mreqn group_on(std::uint32_t address, int interface_index) {
    ip_mreqn membership{};
    membership.imr_multiaddr.s_addr = htonl(ssdp_group);
    membership.imr_address.s_addr = address;
    membership.imr_ifindex = interface_index;
    return membership;
}

// Sets up the notify socket of address i (its announcements go out there). Returns 0 when every
// step succeeded; a failed step leaves the address as far as it got.
int open_notify_socket(upnp_device* device, int i, bool rejoining) {
    const std::uint32_t address = device->addresses[i];
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    device->notify_sockets[i] = fd;
    if (fd < 0 || set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1) != 0) {
        return -1;
    }
    // Unicast datagrams to the address's port 1900 land here, on the closest
    // match, and nothing reads them: the smallest buffer the kernel allows.
    static_cast<void>(set_int_option(fd, SOL_SOCKET, SO_RCVBUF, 1));
    static_cast<void>(
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &multicast_ttl, sizeof multicast_ttl));
    if (bind_ipv4(fd, address, ssdp_port) != 0) {
        return -1;
    }
    // The group is joined on the address's interface by its index, so that
    // the membership can be dropped by the same index once the address has
    // gone, even when its interface has gone too.
    const int interface_index = device->address_infos[i].interface_index;
    if (interface_index == 0) {
        return -1;  // its interface went away while the addresses were listed
    }
    const ip_mreqn membership = group_on(address, interface_index);
    if (::setsockopt(device->ssdp_socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership,
                     sizeof membership) != 0) {
        // An interface that keeps an address across a change stays in the group.
        return rejoining && errno == EADDRINUSE ? 0 : -1;
    }
    return 0;
}

// Reads the netmask, the peer and the interface of every address; a host
// mask, the address itself and no interface where the kernel cannot tell.
// open_address_sockets fills in the reply socket and the location text.
void load_address_infos(upnp_device* device) {
    for (int i = 0; i < device->address_count; ++i) {
        device->address_infos[i] = {0xFFFFFFFFu, device->addresses[i], 0, -1, {}};
    }
    const unique_fd query_socket(::socket(AF_INET, SOCK_DGRAM, 0));
    if (!query_socket.valid()) {
        return;
    }
    ifreq records[max_interfaces];
    const int listed = list_interface_records(query_socket.get(), records);
    for (int r = 0; r < listed; ++r) {
        if (records[r].ifr_addr.sa_family != AF_INET) {
            continue;
        }
        const std::uint32_t record_address = address_of(records[r]);
        for (int i = 0; i < device->address_count; ++i) {
            if (device->addresses[i] != record_address) {
                continue;
            }
            // With the address in the request the kernel answers for that
            // address, not for the first one of the interface.
            ifreq request = records[r];
            if (::ioctl(query_socket.get(), SIOCGIFNETMASK, &request) == 0) {
                device->address_infos[i].netmask = address_of(request);
            }
            // The destination of an address added with a peer; any other
            // address is its own.
            request = records[r];
            if (::ioctl(query_socket.get(), SIOCGIFDSTADDR, &request) == 0) {
                device->address_infos[i].peer = address_of(request);
            }
            request = records[r];
            if (::ioctl(query_socket.get(), SIOCGIFINDEX, &request) == 0) {
                device->address_infos[i].interface_index = request.ifr_ifindex;
            }
        }
    }
}

// Closes the notify and the reply sockets of every address and frees the
// addresses. address_infos is left to the caller: after a change of
// addresses, the earlier interfaces in it are still needed. A socket that
// could not be opened is -1, which close refuses without harm; this runs
// only when the addresses change, so the loop stays without the tests.
void close_address_sockets(upnp_device* device) {
    for (int i = 0; i < device->address_count; ++i) {
        ::close(device->notify_sockets[i]);
        ::close(device->address_infos[i].reply_socket);
    }
    std::free(device->notify_sockets);
    std::free(device->addresses);
    device->notify_sockets = nullptr;
    device->addresses = nullptr;
    device->address_count = 0;
}

// Replaces the device's addresses by the host's current ones, with room for
// their sockets (not opened yet) and their details; the earlier per-address
// sockets are closed and the earlier details go to *earlier, for the caller
// to free. Returns -1 and leaves the device as it was when the host cannot be
// asked (no descriptor or memory left for the query).
[[nodiscard]] int list_addresses(upnp_device* device, address_info** earlier) {
    std::uint32_t* addresses = nullptr;
    const int count = try_get_local_addresses(&addresses);
    if (count < 0) {
        return -1;
    }
    const auto size = static_cast<std::size_t>(count);
    auto* sockets = static_cast<int*>(std::malloc(size * sizeof(int) + 1));
    auto* infos = static_cast<address_info*>(std::malloc(size * sizeof(address_info) + 1));
    if (sockets == nullptr || infos == nullptr) {
        std::free(addresses);
        std::free(sockets);
        std::free(infos);
        return -1;
    }
    close_address_sockets(device);
    *earlier = device->address_infos;
    device->addresses = addresses;
    device->address_count = count;
    device->notify_sockets = sockets;
    device->address_infos = infos;
    load_address_infos(device);
    return 0;
}

// Sets up the notify and reply sockets of every listed address. Returns the
// index of the last address whose notify socket set-up completed, or -1.
int open_address_sockets(upnp_device* device, bool rejoining) {
    int last_complete = -1;
    for (int i = 0; i < device->address_count; ++i) {
        device->notify_sockets[i] = -1;
        // The announcements and the search replies name it as it is now.
        address_info& info = device->address_infos[i];
        format_ipv4(info.location_text, device->addresses[i]);
        const std::size_t length = std::strlen(info.location_text);
        std::snprintf(info.location_text + length, sizeof info.location_text - length, ":%u",
                      static_cast<unsigned>(device->http_port));
        if (open_notify_socket(device, i, rejoining) == 0) {
            last_complete = i;
        }
        device_open_reply_socket(device, i);
    }
    return last_complete;
}

// Leaves the SSDP group on every interface of the earlier addresses that has
// none of the current ones. The kernel keeps a membership until it is
// dropped, even for an interface that is gone, and refuses new ones once a
// socket holds its limit (20 by default): without this, a device whose
// interfaces come and go would stop hearing searches on new ones.
void leave_lost_interfaces(upnp_device* device, const address_info* earlier, int earlier_count) {
    for (int e = 0; e < earlier_count; ++e) {
        const int interface_index = earlier[e].interface_index;
        bool kept = interface_index == 0;
        for (int i = 0; i < device->address_count && !kept; ++i) {
            kept = device->address_infos[i].interface_index == interface_index;
        }
        if (!kept) {
            // Only the index counts; a second address of the same interface
            // finds nothing left to drop.
            const ip_mreqn membership = group_on(INADDR_ANY, interface_index);
            static_cast<void>(::setsockopt(device->ssdp_socket, IPPROTO_IP, IP_DROP_MEMBERSHIP,
                                           &membership, sizeof membership));
        }
    }
}

}  // namespace

int device_open_sockets(upnp_device* device, std::uint16_t http_port) {
    open_listen_socket(device, http_port);
    device->ssdp_sender = ipv4_address(0, ssdp_port);
    device->ssdp_sender_length = sizeof device->ssdp_sender;
    // The group is joined on ssdp_socket per address, so it must exist first.
    open_ssdp_socket(device);
    address_info* none = nullptr;
    if (list_addresses(device, &none) != 0) {
        fatal_exit();
    }
    return open_address_sockets(device, false);
}

int device_reopen_address_sockets(upnp_device* device) {
    const int earlier_count = device->address_count;
    address_info* earlier = nullptr;  // kept until the memberships are sorted out
    if (list_addresses(device, &earlier) != 0) {
        return address_listing_failed;
    }
    // Memberships are dropped before new ones are made, so that a socket at
    // the kernel's limit has room for them.
    leave_lost_interfaces(device, earlier, earlier_count);
    std::free(earlier);
    return open_address_sockets(device, true);
}

int device_open_reply_socket(upnp_device* device, int i) {
    int& reply_socket = device->address_infos[i].reply_socket;
    if (reply_socket >= 0) {
        ::close(reply_socket);
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd >= 0) {
        // Nothing is ever read from it: the smallest buffer the kernel allows.
        static_cast<void>(set_int_option(fd, SOL_SOCKET, SO_RCVBUF, 1));
        // Unbound, it would send from whichever address the kernel picks,
        // under a LOCATION that names another.
        if (bind_ipv4(fd, device->addresses[i], 0) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    reply_socket = fd;
    return fd;
}

void device_close_sockets(upnp_device* device) {
    close_address_sockets(device);
    std::free(device->address_infos);
    device->address_infos = nullptr;
    ::close(device->ssdp_socket);
    ::close(device->listen_socket);
}

}  // namespace beacond
