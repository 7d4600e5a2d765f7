#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "beacond/upnp/device.h"

namespace beacond {

// The device's own notification types; the value is the kind number that the
// announcements and the search replies share.
enum class notification_kind : int {
    root_device = 1,
    device_uuid = 2,
    device_type = 3,
    service_type = 4,
};

// The USN suffix of each kind, by kind number from 1. The NT of every kind
// but the device UUID is its suffix without the leading "::".
inline constexpr const char* ssdp_usn_suffixes[] = {
    "::upnp:rootdevice",
    "",
    "::urn:schemas-upnp-org:device:QueltiZenKiteLite:1",
    "::urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1",
};
inline constexpr std::size_t usn_separator = 2;  // the "::" in front of a type

// Search targets of the two types, any version: each NT without its last character.
inline constexpr std::string_view device_type_prefix(ssdp_usn_suffixes[2] + usn_separator, 46);
inline constexpr std::string_view service_type_prefix(ssdp_usn_suffixes[3] + usn_separator, 54);

// A notification type, or the ST of a reply, in two parts; only the device
// UUID's NT has a second one.
struct type_text {
    const char* first;
    const char* second;
};

// The NT of a kind.
type_text ssdp_nt_of(const upnp_device* device, notification_kind kind);

enum class message_kind { alive, byebye, reply };

// Room for any message the device sends.
inline constexpr int message_buffer_size = 5000;

// Prints a message of one kind, for the given local address, into buffer
// (message_buffer_size bytes). Returns its length, or -1 when it does not fit
// the buffer (it is then not sent at all).
int ssdp_format_message(char* buffer, message_kind message, const upnp_device* device,
                        notification_kind kind, std::uint32_t address, type_text type);

// Sends one datagram; a peer gone away never raises SIGPIPE.
[[nodiscard]] ssize_t ssdp_send_datagram(int fd, const char* data, int length,
                                         const sockaddr_in& destination);

}  // namespace beacond
