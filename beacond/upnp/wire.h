#pragma once

#include <cstdint>

// The product tokens that every answer of the device names, in its HTTP
// "Server" header and its SSDP "SERVER" line. A macro so that it joins the
// answers' literal texts (and printf formats) at compile time; the template
// packer reads it from here too.
#define BEACOND_SERVER_PRODUCT "POSIX, UPnP/1.0, Orvan Brindlecor/1.0.1545"

// The SSDP multicast group and port as the HOST line of a NOTIFY names them.
#define BEACOND_SSDP_HOST "239.255.255.250:1900"

namespace beacond {

// The SSDP port and multicast group (239.255.255.250, host byte order).
inline constexpr std::uint16_t ssdp_port = 1900;
inline constexpr std::uint32_t ssdp_group = 0xEFFFFFFAu;

}  // namespace beacond
