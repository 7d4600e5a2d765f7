#pragma once

#include <cstdint>

#include "beacond/upnp/device_record.h"

namespace beacond {

// Opens the device's sockets: the HTTP server's listening socket (http_port,
// or a random one from 50000 to 64999 for 0), the SSDP socket, and a sender
// socket per local address, joining the SSDP group on each address's
// interface. Ends the process when it cannot open the first two or list the
// addresses. Returns the index of the last address whose set-up completed,
// or -1.
[[nodiscard]] int device_open_sockets(upnp_device* device, std::uint16_t http_port);

// Closes the per-address sockets and sets them up again for the host's
// current addresses (notify_sockets, addresses, address_infos), after leaving
// the SSDP group on every interface that no longer has an address. Returns
// the index of the last address whose set-up completed, or -1; or
// address_listing_failed, with every socket left as it was, when the host's
// addresses cannot be listed now (no descriptor or memory left).
[[nodiscard]] int device_reopen_address_sockets(upnp_device* device);
inline constexpr int address_listing_failed = -2;

// Opens the socket that the search replies of address i leave from, into
// address_infos[i].reply_socket, in place of the one there (closed, when
// there was one): bound to the address with a port of its own, so that each
// reply leaves from the address it names in LOCATION. Returns it, or -1 when
// no descriptor is left or the bind fails (the address has gone): the
// address's replies are then dropped, and the next reply run tries again.
int device_open_reply_socket(upnp_device* device, int i);

// Closes every socket of the device and frees the address records.
void device_close_sockets(upnp_device* device);

}  // namespace beacond
