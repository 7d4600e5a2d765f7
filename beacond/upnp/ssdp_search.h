#pragma once

#include <netinet/in.h>

#include <string_view>

#include "beacond/http/http_message.h"
#include "beacond/upnp/device_record.h"

namespace beacond {

// Which rule of the search table a search target satisfies.
enum class search_match {
    none,
    root_device,   // "upnp:rootdevice"
    all,           // "ssdp:all"
    device_uuid,   // the UDN
    device_type,   // the device type, version 1 or below
    service_type,  // the service type, version 1 or below; the last, which sizes tables by match
};

// One accepted search until its reply is due; the data of its timer entry and
// an entry of the device's pending_searches.
struct pending_search {
    // Copy of the ST value with a terminating zero, held in the record's own
    // allocation right after it, for the reply to echo; null for the matches
    // whose replies name the kind's own NT instead.
    char* search_target;
    int search_target_length;
    upnp_device* device;
    sockaddr_in requester;  // where the search came from
    // Decided on arrival: the answer cannot change, as the identity it
    // depends on is fixed once set.
    search_match match;
    // How many pending searches the requester's address holds, this one
    // included: the same in each of them.
    int sender_held;
};

// Receives and handles one datagram on ssdp_socket.
void ssdp_receive(upnp_device* device);

// Checks a parsed M-SEARCH and schedules its reply when it is acceptable. The
// message is only read.
void ssdp_check_search(upnp_device* device, const http_message* message);

[[nodiscard]] search_match ssdp_match_search_target(const upnp_device* device,
                                                    std::string_view search_target);

// Whether a searcher at this address (network byte order) may be answered: one
// of the device's own addresses, inside the subnet of one of them, or the far
// end of a point-to-point one (with its subnet, if the peer was given one).
[[nodiscard]] bool ssdp_sender_allowed(const upnp_device* device, std::uint32_t address);

}  // namespace beacond
