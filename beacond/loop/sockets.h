#pragma once

#include <net/if.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace beacond {

// Interfaces beyond this many are not seen: the one limit of every walk over
// the host's interfaces, and so of the addresses the device speaks from.
inline constexpr int max_interfaces = 16;

// An IPv4 socket address; address in network byte order, port in host order.
inline sockaddr_in ipv4_address(std::uint32_t address, std::uint16_t port) {
    sockaddr_in socket_address{};
    socket_address.sin_family = AF_INET;
    socket_address.sin_addr.s_addr = address;
    socket_address.sin_port = htons(port);
    return socket_address;
}

// The IPv4 address (network byte order) of an interface record, or of the
// kernel's answer to a request about one.
inline std::uint32_t address_of(const ifreq& record) {
    sockaddr_in address{};
    std::memcpy(&address, &record.ifr_addr, sizeof address);
    return address.sin_addr.s_addr;
}

// Binds fd to the address (network byte order) and port (host order).
[[nodiscard]] int bind_ipv4(int fd, std::uint32_t address, std::uint16_t port);

// setsockopt with an int value. Returns 0 or -1.
[[nodiscard]] int set_int_option(int fd, int level, int name, int value);

// Adds or removes O_NONBLOCK. Returns 0, or -1 when the flags cannot be set
// (they are then left as they were).
int set_non_blocking(int fd, bool non_blocking);

// Fills records (room for max_interfaces) with the host's interface records,
// one per address, through query_socket. Returns how many, or -1 when the
// kernel cannot be asked.
[[nodiscard]] int list_interface_records(int query_socket, ifreq* records);

// Writes the address (network byte order) in dotted-decimal form, first octet
// first, as inet_ntoa and inet_ntop do; text holds INET_ADDRSTRLEN bytes.
void format_ipv4(char* text, std::uint32_t address);

// Opens a TCP socket (stored through *fd at once) and binds it to the address
// (network byte order) and port (host order). Port 0 picks a random free port
// from 50000 to 64999. Returns the bound port, or 0 on failure (the socket, if
// any, stays stored for the caller to close). The socket is not listening.
[[nodiscard]] std::uint16_t bind_tcp_socket(std::uint32_t address, std::uint16_t port, int* fd);

}  // namespace beacond
