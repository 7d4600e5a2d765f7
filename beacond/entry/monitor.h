#pragma once

#include "beacond/loop/event_chain.h"

namespace beacond {

// Creates the device on the chain with the identity values, installs the
// presentation handler, adds the entry's own timer list as the last link and
// arms the address monitor.
void wire_device(event_chain* chain, const char* friendly_name, const char* udn_prefix,
                 const char* serial);

// The monitor's timer callback (data is null): compares the host's addresses
// with the last snapshot, tells the device of a change, and checks again in
// 4000 ms.
void check_addresses(void* data);

// Frees the last address snapshot; called after the chain has stopped.
void free_address_snapshot();

}  // namespace beacond
