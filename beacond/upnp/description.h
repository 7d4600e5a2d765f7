#pragma once

#include <cstddef>
#include <cstdint>

#include "beacond/upnp/device_record.h"

namespace beacond {

// The device's identity: the address text fixed once per process, and the
// UDN and the description built from it.

// The address text fixed when the device was created, or null when there is none.
// A device created while no address could be set up has no identity (no UDN,
// no description) and stays silent; the first address that completes its
// set-up after an address change fixes the text and the identity for good.
const char* device_get_ip_text();

// Fixes the process's address text (once per process, for every device it
// creates) and builds the device's UDN and description from it; does nothing
// when the device already has its identity.
// Returns 0, or -1 when memory is short and the device is still without one.
[[nodiscard]] int fix_process_identity(upnp_device* device, std::uint32_t address);

// Forgets the process's address text, for a device created anew.
void forget_process_ip_text();

// Writes text as XML character data to out, or only measures it while out is
// null, and returns the length. The five special characters become entities;
// every byte that XML cannot carry becomes "?": a control byte other than
// tab, line feed and carriage return, a byte that is not part of a
// well-formed UTF-8 character, and the bytes of U+FFFE and U+FFFF. Everything
// else, every other UTF-8 character included, is copied as it is.
std::size_t xml_escape(char* out, const char* text);

}  // namespace beacond
