#pragma once

#include "beacond/loop/event_chain.h"
#include "beacond/upnp/device.h"

namespace beacond {

// Adds the monitor's own timer list as the chain's last link, takes a first
// snapshot of the host's addresses and arms the first check. Returns 0, or -1
// when memory, a descriptor or the interface query fails.
[[nodiscard]] int monitor_start(event_chain* chain, upnp_device* device);

// The monitor's teardown: frees the last address snapshot. Called after the
// chain has stopped (its timer list went with the chain).
void monitor_stop();

}  // namespace beacond
