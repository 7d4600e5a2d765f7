// Placeholder until the device exists.
#include "beacond/entry/monitor.h"

namespace beacond {

void wire_device(event_chain*, const char*, const char*, const char*) {}
void free_address_snapshot() {}

}  // namespace beacond
