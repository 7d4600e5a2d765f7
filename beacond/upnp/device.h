#pragma once

#include <netinet/in.h>
#include <semaphore.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "beacond/http/http_message.h"
#include "beacond/loop/chain_link.h"
#include "beacond/loop/event_chain.h"
#include "beacond/loop/timer_list.h"

namespace beacond {

struct http_client_pool;
struct pending_search;
struct upnp_device;

inline constexpr int session_slot_count = 5;
inline constexpr int session_buffer_size = 2048;
inline constexpr int ssdp_buffer_size = 4096;

// Searches waiting for their reply at one time, and from one sender address.
// More are dropped or take the place of older ones, so that neither a flood
// of searches nor one busy host can keep every other searcher waiting.
inline constexpr int max_pending_searches = 32;
inline constexpr int max_pending_searches_per_sender = 4;

// What the kernel tells about one local address, kept beside it.
struct address_info {
    std::uint32_t netmask;  // network byte order; a host mask where the kernel cannot tell
    std::uint32_t peer;     // the far end of a point-to-point address, else the address itself
    int interface_index;    // the interface that joins the SSDP group for it; 0: unknown
};

// One HTTP connection slot of the device's server. Busy while `socket` is not 0.
struct http_session {
    char buffer[session_buffer_size];  // request line and headers; `message` points into it
    char* body_buffer;                 // malloc'ed, exactly body_expected bytes, or null
    http_message* message;             // kept after the answer until the slot is reused
    std::int32_t body_expected;
    std::int32_t header_bytes;
    std::int32_t body_received;
    int socket;  // 0: the slot is free
    int request_complete;
    upnp_device* device;
};

// Answers a request for the presentation URL on the session and closes it.
using presentation_hook = void (*)(http_session* session, http_message* message);
extern presentation_hook presentation_handler;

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
    char ssdp_buffer[ssdp_buffer_size + 1];  // the spare byte takes the parser's NUL
    std::uint32_t* addresses;                // network byte order, malloc'ed
    int address_count;
    int listen_socket;
    std::uint16_t http_port;
    http_session sessions[session_slot_count];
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
};

// Creates the device on the chain with all its sockets and its description and
// registers its links (timer list, device, client pool). The texts are copied.
// http_port 0 picks a random port from 50000 to 64999.
[[nodiscard]] upnp_device* device_create(event_chain* chain, const char* friendly_name,
                                         const char* udn_prefix, const char* serial_number,
                                         int notify_cycle, std::uint16_t http_port);

// Tells the device that the host's addresses changed; the next iteration
// rebuilds its per-address sockets and announces it again.
void device_addresses_changed(upnp_device* device);

// The address text fixed when the device was created, or null when there is none.
// A device created while no address could be set up has no identity (no UDN,
// no description) and stays silent; the first address that completes its
// set-up after an address change fixes the text and the identity for good.
const char* device_get_ip_text();

std::uint16_t device_get_http_port(const upnp_device* device);

// Writes the address (network byte order) in dotted-decimal form, first octet
// first, as inet_ntoa and inet_ntop do; text holds INET_ADDRSTRLEN bytes.
void format_ipv4(char* text, std::uint32_t address);

// Closes the per-address sockets and sets them up again for the host's
// current addresses (notify_sockets, addresses, address_infos), after leaving
// the SSDP group on every interface that no longer has an address. Returns
// the index of the last address whose set-up completed, or -1; or
// address_listing_failed, with every socket left as it was, when the host's
// addresses cannot be listed now (no descriptor or memory left).
[[nodiscard]] int device_reopen_address_sockets(upnp_device* device);
inline constexpr int address_listing_failed = -2;

// Fixes the address text and builds the UDN and the description from it, once
// per process; does nothing when the device already has its identity.
// Returns 0, or -1 when memory is short and the device is still without one.
[[nodiscard]] int device_fix_identity(upnp_device* device, std::uint32_t address);

// Writes text as XML character data to out, or only measures it while out is
// null, and returns the length. The five special characters become entities;
// every byte that XML cannot carry becomes "?": a control byte other than
// tab, line feed and carriage return, a byte that is not part of a
// well-formed UTF-8 character, and the bytes of U+FFFE and U+FFFF. Everything
// else, every other UTF-8 character included, is copied as it is.
std::size_t xml_escape(char* out, const char* text);

// Unpacks a stored template block into a new malloc'ed text of unpacked_length
// bytes plus a terminating zero; the caller frees it. Returns nullptr when the
// block is malformed or memory is short.
[[nodiscard]] char* unpack_template(const unsigned char* block, int compressed_length,
                                    int unpacked_length);

}  // namespace beacond
