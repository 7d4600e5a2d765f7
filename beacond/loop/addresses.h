#pragma once

#include <cstdint>

#include "beacond/loop/sockets.h"

namespace beacond {

// The most addresses get_local_addresses reports: one per interface record.
inline constexpr int max_local_addresses = max_interfaces;

// Lists the host's usable IPv4 addresses (up, not loopback, not 127.0.0.1), in
// network byte order, at most max_local_addresses. Stores a new malloc'ed
// array of exactly the returned count through *addresses; the caller frees it.
// Ends the process with status 1 when the interfaces cannot be queried.
[[nodiscard]] int get_local_addresses(std::uint32_t** addresses);

// The same without ending the process: returns -1, and stores nothing, when
// the interfaces cannot be queried right now (no descriptor or memory left).
// With interface_indexes (room for max_local_addresses), each address's
// interface index goes there too (0 when the kernel cannot tell), so that an
// interface deleted and made again with the same address can be told apart.
[[nodiscard]] int try_get_local_addresses(std::uint32_t** addresses,
                                          int* interface_indexes = nullptr);

}  // namespace beacond
