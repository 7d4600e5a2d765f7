#pragma once

#include <cstdint>

#include "beacond/loop/event_chain.h"
#include "beacond/upnp/device_record.h"

namespace beacond {

// Creates the device on the chain with all its sockets and its description and
// registers its links (timer list, device, client pool). The texts are copied.
// http_port 0 picks a random port from 50000 to 64999. Start-up cannot go on
// without the device: whatever fails here (memory, a socket it needs, the
// interface query) ends the process with status 1, so it never returns null.
[[nodiscard]] upnp_device* device_create(event_chain* chain, const char* friendly_name,
                                         const char* udn_prefix, const char* serial_number,
                                         int notify_cycle, std::uint16_t http_port);

// Tells the device that the host's addresses changed; the next iteration
// rebuilds its per-address sockets and announces it again.
void device_addresses_changed(upnp_device* device);

std::uint16_t device_get_http_port(const upnp_device* device);

// Rebuilds the per-address sockets for the host's current addresses and then
// announces the device from them; with its first usable address a device
// that had none gets its identity here. Runs in the device's pre_select hook
// after device_addresses_changed; tries again in the next iteration when the
// host cannot be asked now.
void device_refresh_addresses(upnp_device* device);

}  // namespace beacond
