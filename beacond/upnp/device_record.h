#pragma once

#include <netinet/in.h>
#include <semaphore.h>
#include <sys/socket.h>

#include <cstdint>

#include "beacond/http/http_message.h"
#include "beacond/loop/chain_link.h"
#include "beacond/loop/event_chain.h"
#include "beacond/loop/timer_list.h"

namespace beacond {

// The device record and what its fields need. Every module of the device
// works on it, so it sits below them all; device.h creates the device and
// runs its hooks on top of them.

struct http_client_pool;
struct pending_search;
struct upnp_device;

inline constexpr int session_slot_count = 5;
inline constexpr int session_buffer_size = 2048;
inline constexpr int ssdp_buffer_size = 4096;
// Room for an address and port as LOCATION names them, "a.b.c.d:port", and a zero.
inline constexpr int location_text_size = 22;

// Searches waiting for their reply at one time: a LAN of 20 hosts, each
// with four control points that send three searches at once (240), rounded
// up. A search that finds the table full is never dropped: the oldest search
// of the host that holds the most is answered at once to make room.
inline constexpr int max_pending_searches = 256;
// The longest search target a pending search keeps for its reply to echo; a
// search whose reply echoes a longer one is answered at once instead.
inline constexpr int max_held_search_target = 63;

// What the device keeps about one local address besides its notify socket:
// what the kernel tells about it, and what its search replies and
// announcements need.
struct address_info {
    std::uint32_t netmask;  // network byte order; a host mask where the kernel cannot tell
    std::uint32_t peer;     // the far end of a point-to-point address, else the address itself
    int interface_index;    // the interface that joins the SSDP group for it; 0: unknown
    // The search replies' socket, bound to the address with a port of its
    // own; -1 when it could not be opened.
    int reply_socket;
    // The address and the HTTP port as LOCATION names them.
    char location_text[location_text_size];
};

// One HTTP connection slot of the device's server. Busy while `socket` is not 0.
struct http_session {
    char* body_buffer;      // malloc'ed, exactly body_expected bytes, or null
    http_message* message;  // kept after the answer until the slot is reused
    std::int32_t body_expected;
    std::int32_t header_bytes;
    std::int32_t body_received;
    int socket;  // 0: the slot is free
    int request_complete;
    upnp_device* device;
    // Last, so that the fields above and the start of a request share a page.
    char buffer[session_buffer_size];  // request line and headers; `message` points into it
};

// A GENA subscription, keyed by its SID. The device never creates one.
struct event_subscription {
    char* sid;  // malloc'ed, owned
    int sid_length;
    event_subscription* next;
    event_subscription* prev;
};

// The one UPnP root device of the process. Lives on the chain: its timer list
// is the link before it, its client pool the links after it.
struct upnp_device {
    chain_link link;  // must stay first
    http_client_pool* client_pool;
    event_chain* chain;
    int addresses_changed;
    char* udn;         // "uuid:" + UDN prefix + address text, malloc'ed
    const char* uuid;  // udn without "uuid:"
    char* serial_number;
    struct timer_list* timer_list;  // announcements, delayed search replies, session time-outs
    char* description;              // the complete description response
    int description_length;
    int started;
    sockaddr_in ssdp_sender;
    socklen_t ssdp_sender_length;
    std::uint32_t* addresses;  // network byte order, malloc'ed
    int address_count;
    int listen_socket;
    std::uint16_t http_port;
    int* notify_sockets;  // one per address, same index
    int ssdp_socket;
    int notify_cycle;  // seconds
    sem_t subscription_lock;
    event_subscription* subscriptions;
    int subscription_count;
    char* friendly_name;          // copy, kept for the description (escaped there)
    char* udn_prefix;             // copy, kept for the UDN
    address_info* address_infos;  // one per address, same index
    // Searches waiting for their reply, oldest first; each is also the data
    // of an entry of timer_list.
    pending_search* pending_searches[max_pending_searches];
    int pending_search_count;
    int accept_paused;  // 1 while accepting rests after running out of descriptors
    // The buffers come last, behind the fields that every iteration reads, so
    // that a buffer's pages are only touched when a datagram or a request
    // arrives. Each iteration reads every session's socket, so the sessions
    // come first, their fields spread over as few pages as their buffers
    // allow; a search then lands in the first bytes of ssdp_buffer, on the
    // page of the last sessions.
    http_session sessions[session_slot_count];
    char ssdp_buffer[ssdp_buffer_size + 1];  // the spare byte takes the parser's NUL
};

}  // namespace beacond
