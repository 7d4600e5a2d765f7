#pragma once

#include <netinet/in.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "beacond/upnp/device_record.h"

namespace beacond {

// The device's own notification types; the value is the kind number that the
// announcements and the search replies share.
enum class notification_kind : int {
    root_device = 1,
    device_uuid = 2,
    device_type = 3,
    service_type = 4,
};

inline constexpr int notification_kind_count = static_cast<int>(notification_kind::service_type);

// The USN suffixes of the two types; their NTs are these without the "::".
inline constexpr char device_type_usn_suffix[] =
    "::urn:schemas-upnp-org:device:QueltiZenKiteLite:1";
inline constexpr char service_type_usn_suffix[] =
    "::urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1";
inline constexpr std::size_t usn_separator = 2;  // the "::" in front of a type

// The USN suffix of each kind, by kind number from 1. The NT of every kind
// but the device UUID is its suffix without the leading "::".
inline constexpr const char* ssdp_usn_suffixes[] = {
    "::upnp:rootdevice",
    "",
    device_type_usn_suffix,
    service_type_usn_suffix,
};
static_assert(std::size(ssdp_usn_suffixes) == notification_kind_count);

// A type's NT without its version, the one digit after the last ':' (its
// size counts the terminating zero).
template <std::size_t size>
constexpr std::string_view unversioned_nt(const char (&usn_suffix)[size]) {
    return {usn_suffix + usn_separator, size - 1 - usn_separator - 1};
}

// Search targets of the two types, any version.
inline constexpr std::string_view device_type_prefix = unversioned_nt(device_type_usn_suffix);
inline constexpr std::string_view service_type_prefix = unversioned_nt(service_type_usn_suffix);
static_assert(device_type_prefix.back() == ':' && service_type_prefix.back() == ':');

// A notification type, or the ST of a reply, in two parts; only the device
// UUID's NT has a second one.
struct type_text {
    const char* first;
    const char* second;
};

// The NT of a kind.
type_text ssdp_nt_of(const upnp_device* device, notification_kind kind);

enum class message_kind { alive, byebye };

// Room for any message the device sends; a longer one is not sent at all.
inline constexpr int message_buffer_size = 5000;

// The location text of address i: "a.b.c.d:port".
inline const char* ssdp_location(const upnp_device* device, int i) {
    return device->address_infos[i].location_text;
}

// Prints an announcement of one kind, naming the given location text, into
// buffer (message_buffer_size bytes). Returns its length, or -1 when it does
// not fit the buffer.
int ssdp_format_message(char* buffer, message_kind message, const upnp_device* device,
                        notification_kind kind, const char* location, type_text type);

// A search reply as the pieces of one datagram, sent as they are: only the
// kind and the ST change between the replies from one address, so a search
// answered with four of them neither prints nor copies the rest again.
inline constexpr int reply_piece_count = 9;
struct ssdp_reply {
    iovec pieces[reply_piece_count];
};

// Sets up the pieces that name the device and the location text of a local
// address; those texts must outlive the reply.
void ssdp_reply_prepare(ssdp_reply* reply, const upnp_device* device, const char* location);

// Sets the kind and the ST (whose texts must outlive the reply). Returns the
// reply's length, or -1 when it does not fit message_buffer_size bytes.
int ssdp_reply_set(ssdp_reply* reply, notification_kind kind, type_text type);

// The most replies one search gets from one address: ssdp:all's four kinds.
inline constexpr int max_replies_per_address = 4;

// Sends each of count replies (at most max_replies_per_address) as one
// datagram, in order, with as few system calls as the kernel allows: one
// where it has sendmmsg. Never waits: returns how many replies were dealt
// with before the socket's send buffer was found full (count when it never
// was). A reply refused for any other reason is left out and the others
// still go; a peer gone away never raises SIGPIPE.
[[nodiscard]] int ssdp_send_replies(int fd, ssdp_reply* replies, int count,
                                    const sockaddr_in& destination);

// Sends one datagram without waiting; a peer gone away never raises SIGPIPE.
[[nodiscard]] ssize_t ssdp_send_datagram(int fd, const char* data, int length,
                                         const sockaddr_in& destination);

}  // namespace beacond
