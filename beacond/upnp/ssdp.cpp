#include "beacond/upnp/ssdp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "beacond/http/http_message.h"
#include "beacond/loop/chain_link.h"
#include "beacond/loop/event_chain.h"
#include "beacond/loop/fatal.h"
#include "beacond/loop/timer_list.h"
#include "beacond/loop/unique_fd.h"
#include "beacond/text/token.h"
#include "beacond/upnp/device.h"

namespace beacond {

namespace {

using namespace std::string_view_literals;

// 239.255.255.250, host byte order.
constexpr std::uint32_t ssdp_group = 0xEFFFFFFAu;
constexpr std::uint16_t ssdp_port = 1900;
constexpr int max_age_seconds = 1800;
constexpr int message_buffer_size = 5000;
constexpr int first_alive_spread_ms = 500;
constexpr std::uint32_t max_search_delay_seconds = 10;
// An MX value that no search can carry: the one of a search without a usable MX.
constexpr std::uint32_t no_mx = max_search_delay_seconds + 1;
// get_local_addresses reports at most this many.
constexpr int max_addresses = 16;

// The USN suffix of each kind, by kind number from 1. The NT of every kind
// but the device UUID is its suffix without the leading "::".
constexpr const char* usn_suffixes[] = {
    "::upnp:rootdevice",
    "",
    "::urn:schemas-upnp-org:device:QueltiZenKiteLite:1",
    "::urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1",
};
constexpr std::size_t usn_separator = 2;  // the "::" in front of a type

// Search targets of the two types, any version: each NT without its last character.
constexpr std::string_view device_type_prefix(usn_suffixes[2] + usn_separator, 46);
constexpr std::string_view service_type_prefix(usn_suffixes[3] + usn_separator, 54);

const char* usn_suffix(notification_kind kind) {
    return usn_suffixes[static_cast<int>(kind) - 1];
}

// A notification type, or the ST of a reply, in two parts; only the device
// UUID's NT has a second one.
struct type_text {
    const char* first;
    const char* second;
};

type_text nt_of(const upnp_device* device, notification_kind kind) {
    if (kind == notification_kind::device_uuid) {
        return {"uuid:", device->uuid};
    }
    return {usn_suffix(kind) + usn_separator, ""};
}

struct octets {
    int a, b, c, d;
};

// The address as stored (network byte order), first octet first.
octets octets_of(std::uint32_t address) {
    unsigned char bytes[4];
    std::memcpy(bytes, &address, sizeof bytes);
    return {bytes[0], bytes[1], bytes[2], bytes[3]};
}

enum class message_kind { alive, byebye, reply };

// Prints a message of one kind into buffer. Returns its length, or -1 when it
// does not fit the buffer (it is then not sent at all).
int format_message(char* buffer, message_kind message, const upnp_device* device,
                   notification_kind kind, std::uint32_t address, type_text type) {
    int length;
    if (message == message_kind::byebye) {
        length = std::snprintf(buffer, message_buffer_size,
                               "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
                               "NTS: ssdp:byebye\r\nUSN: uuid:%s%s\r\nNT: %s%s\r\n"
                               "Content-Length: 0\r\n\r\n",
                               device->uuid, usn_suffix(kind), type.first, type.second);
    } else {
        // The alive and the reply take the same values in the same order.
        const octets o = octets_of(address);
        length = std::snprintf(
            buffer, message_buffer_size,
            message == message_kind::alive
                ? "NOTIFY * HTTP/1.1\r\nLOCATION: http://%d.%d.%d.%d:%d/\r\n"
                  "HOST: 239.255.255.250:1900\r\n"
                  "SERVER: POSIX, UPnP/1.0, Orvan Brindlecor/1.0.1545\r\nNTS: ssdp:alive\r\n"
                  "USN: uuid:%s%s\r\nCACHE-CONTROL: max-age=%d\r\nNT: %s%s\r\n\r\n"
                : "HTTP/1.1 200 OK\r\nLOCATION: http://%d.%d.%d.%d:%d/\r\nEXT:\r\n"
                  "SERVER: POSIX, UPnP/1.0, Orvan Brindlecor/1.0.1545\r\nUSN: uuid:%s%s\r\n"
                  "CACHE-CONTROL: max-age=%d\r\nST: %s%s\r\n\r\n",
            o.a, o.b, o.c, o.d, static_cast<int>(device->http_port), device->uuid, usn_suffix(kind),
            max_age_seconds, type.first, type.second);
    }
    return length > 0 && length < message_buffer_size ? length : -1;
}

sockaddr_in group_destination() {
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_addr.s_addr = htonl(ssdp_group);
    destination.sin_port = htons(ssdp_port);
    return destination;
}

[[nodiscard]] ssize_t send_datagram(int fd, const char* data, int length,
                                    const sockaddr_in& destination) {
    return ::sendto(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
}

// Makes the announcements of address i leave through its interface.
[[nodiscard]] bool choose_interface(const upnp_device* device, int i) {
    in_addr interface_address{};
    interface_address.s_addr = device->addresses[i];
    return ::setsockopt(device->notify_sockets[i], IPPROTO_IP, IP_MULTICAST_IF, &interface_address,
                        sizeof interface_address) == 0;
}

// A send error that concerns only the address it was sent from, typically
// because the address or its interface has gone away since the last check.
bool concerns_one_address(int error) {
    switch (error) {
        case EADDRNOTAVAIL:
        case ENETUNREACH:
        case ENETDOWN:
        case EHOSTUNREACH:
        case ENODEV:
        case ENXIO:
            return true;
        default:
            return false;
    }
}

// Sends the messages of kind_count kinds from first_kind on, from every
// address, one address after the other, the whole series twice. A burst skips
// an address whose send fails because the address went away and ends the
// process on any other failure; a periodic firing ignores failures, as the
// next firing makes good for them.
void announce(upnp_device* device, message_kind message, int first_kind, int kind_count,
              bool periodic) {
    if (device->udn == nullptr) {
        return;  // nothing may be announced before the device has its identity
    }
    char buffer[message_buffer_size];
    const sockaddr_in destination = group_destination();
    for (int i = 0; i < device->address_count; ++i) {
        if (!choose_interface(device, i)) {
            continue;
        }
        for (int sent = 0; sent < 2 * kind_count; ++sent) {
            const auto kind = static_cast<notification_kind>(first_kind + sent % kind_count);
            const int length = format_message(buffer, message, device, kind, device->addresses[i],
                                              nt_of(device, kind));
            if (length < 0 ||
                send_datagram(device->notify_sockets[i], buffer, length, destination) >= 0 ||
                periodic) {
                continue;
            }
            if (!concerns_one_address(errno)) {
                fatal_exit();
            }
            break;  // the address went away
        }
    }
}

int random_below(int bound) {
    return (std::rand() & 0xFFFF) % bound;
}

[[nodiscard]] int arm_alive_timer(alive_timer* record, std::int32_t delay_ms) {
    return timer_add(record->device->timer_list, record, delay_ms, ssdp_alive_timer_fired,
                     ssdp_alive_timer_free);
}

bool begins_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::memcmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool has_version_below_two(std::string_view search_target, std::string_view prefix) {
    if (!begins_with(search_target, prefix)) {
        return false;
    }
    search_target.remove_prefix(prefix.size());
    // atoi's number: the value of the leading part is stored even when bytes
    // follow it, and one beyond int is held at the limit, which is not below 2.
    // White space other than blanks cannot reach here: control bytes fail the
    // match before the version is read.
    std::int32_t version = 0;
    static_cast<void>(parse_int(search_target, &version));
    return version < 2;
}

bool begins_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

std::uint32_t sender_of(const pending_search* record) {
    return record->requester.sin_addr.s_addr;
}

// How many searches of sender are pending; its oldest goes to *oldest. Kept
// out of line: both calls would otherwise get a copy of the loop.
[[gnu::noinline]] int pending_from(const upnp_device* device, std::uint32_t sender,
                                   pending_search** oldest) {
    int held = 0;
    for (int i = device->pending_search_count - 1; i >= 0; --i) {
        if (sender_of(device->pending_searches[i]) == sender) {
            ++held;
            *oldest = device->pending_searches[i];
        }
    }
    return held;
}

// Makes room for a search from sender, so that each sender gets a fair share
// of the table: one that holds its share gives up its oldest search; when the
// table is full, the sender that holds the most gives up its oldest, provided
// it keeps at least as many as the new one's sender then holds. Returns false
// when the new search is to be dropped instead.
bool make_room(upnp_device* device, std::uint32_t sender) {
    pending_search* oldest = nullptr;
    const int own = pending_from(device, sender, &oldest);
    if (own < max_pending_searches_per_sender) {
        if (device->pending_search_count < max_pending_searches) {
            return true;
        }
        int most = 0;
        for (int i = 0; i < device->pending_search_count; ++i) {
            pending_search* candidate = nullptr;
            const int held =
                pending_from(device, sender_of(device->pending_searches[i]), &candidate);
            if (held > most) {
                most = held;
                oldest = candidate;
            }
        }
        if (most <= own + 1) {
            return false;
        }
    }
    timer_remove(device->timer_list, oldest);  // its destroy takes it out of the table
    return device->pending_search_count < max_pending_searches;
}

}  // namespace

void ssdp_send_alive_all(upnp_device* device) {
    announce(device, message_kind::alive, 1, 4, false);
}

void ssdp_send_byebye_all(upnp_device* device) {
    announce(device, message_kind::byebye, 1, 4, false);
}

void ssdp_start_announcing(upnp_device* device) {
    device->started = 1;
    ssdp_send_byebye_all(device);
    for (int kind = 1; kind <= 4; ++kind) {
        // Part of starting up: a device that cannot keep announcing a kind
        // would fade from the network's view without anyone knowing why.
        auto* record = new_record<alive_timer>(device, static_cast<notification_kind>(kind));
        if (record == nullptr ||
            arm_alive_timer(record, random_below(first_alive_spread_ms)) != 0) {
            fatal_exit();
        }
    }
}

void ssdp_alive_timer_fired(void* data) {
    auto* record = static_cast<alive_timer*>(data);
    upnp_device* device = record->device;
    announce(device, message_kind::alive, static_cast<int>(record->kind), 1, true);
    // Between a quarter and a half of the cycle; a cycle below 2 s would
    // leave no room for the random part.
    const int quarter = device->notify_cycle / 4;
    const int half = device->notify_cycle / 2;
    const int delay_seconds = quarter + random_below(std::max(half - quarter, 1));
    // The list keeps the entry that just fired for this, so it cannot fail.
    if (arm_alive_timer(record, delay_seconds * 1000) != 0) {
        ssdp_alive_timer_free(record);
    }
}

void ssdp_alive_timer_free(void* data) {
    free_record(static_cast<alive_timer*>(data));
}

void ssdp_refresh_addresses(upnp_device* device) {
    device->addresses_changed = 0;
    const int last_complete = device_reopen_address_sockets(device);
    if (last_complete == address_listing_failed) {
        // Out of descriptors or memory: the device keeps its sockets as they
        // are and tries again in the next iteration, which comes with the
        // next event, not at once.
        device->addresses_changed = 1;
        return;
    }
    if (device->udn == nullptr && last_complete >= 0) {
        // The first address the device can speak from gives it its identity;
        // it then starts as it would have at creation.
        if (device_fix_identity(device, device->addresses[last_complete]) != 0) {
            device->addresses_changed = 1;
            return;
        }
        ssdp_send_byebye_all(device);
    }
    ssdp_send_alive_all(device);
}

void ssdp_receive(upnp_device* device) {
    device->ssdp_sender_length = sizeof device->ssdp_sender;
    // Not waiting: a datagram that select() reported may still be dropped
    // (a bad checksum is found only now), and the loop must not block here.
    const ssize_t received =
        ::recvfrom(device->ssdp_socket, device->ssdp_buffer, ssdp_buffer_size, MSG_DONTWAIT,
                   reinterpret_cast<sockaddr*>(&device->ssdp_sender), &device->ssdp_sender_length);
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return;
        }
        fatal_exit();
    }
    http_message* message =
        parse_http_message(device->ssdp_buffer, 0, static_cast<std::int32_t>(received));
    if (message == nullptr) {
        return;
    }
    message->sender_address = &device->ssdp_sender;
    if (message->status_code == -1 && begins_with(message->method, "M-SEARCH"sv)) {
        ssdp_check_search(device, message);
    }
    free_http_message(message);
}

void ssdp_check_search(upnp_device* device, const http_message* message) {
    if (!begins_with(message->path, "*"sv) || !begins_with(message->version, "1.1"sv)) {
        return;
    }
    const header_field* search_target = nullptr;
    bool discover = false;
    std::uint32_t mx = no_mx;
    for (const header_field* field = message->first_header; field != nullptr; field = field->next) {
        if (begins_with_nocase(field->name, "ST"sv)) {
            search_target = field;
        } else if (begins_with_nocase(field->name, "MAN"sv)) {
            if (begins_with(field->value, "\"ssdp:discover\""sv)) {
                discover = true;
            }
        } else if (begins_with_nocase(field->name, "MX"sv)) {
            std::uint32_t value = 0;
            if (parse_uint(field->value, &value) == 0) {
                mx = std::min(value, max_search_delay_seconds);
            }
        }
    }
    if (!discover || mx == no_mx || device->udn == nullptr || message->sender_address == nullptr) {
        return;
    }
    // Only searchers on the device's own networks are answered, so that a
    // forged sender cannot turn the device against a third party.
    const sockaddr_in& sender = *message->sender_address;
    if (!ssdp_sender_allowed(device, sender.sin_addr.s_addr)) {
        return;
    }
    // A search that matches nothing is never held: a flood of them must not
    // take the place of searches that get an answer.
    const search_match match = ssdp_match_search_target(
        device, search_target != nullptr ? search_target->value : std::string_view());
    if (match == search_match::none || !make_room(device, sender.sin_addr.s_addr)) {
        return;
    }
    // MX 0 asks for an answer without delay.
    const int delay_seconds = mx == 0 ? 0 : random_below(static_cast<int>(mx));

    auto* record = new_record<pending_search>();
    if (record == nullptr) {
        return;
    }
    if (search_target != nullptr) {
        const std::size_t length = search_target->value.size();
        record->search_target = static_cast<char*>(std::malloc(length + 1));
        if (record->search_target == nullptr) {
            free_record(record);
            return;
        }
        std::memcpy(record->search_target, search_target->value.data(), length);
        record->search_target[length] = '\0';
        record->search_target_length = static_cast<int>(length);
    }
    record->device = device;
    record->requester.sin_family = AF_INET;
    record->requester.sin_port = sender.sin_port;
    record->requester.sin_addr = sender.sin_addr;
    record->match = match;
    device->pending_searches[device->pending_search_count++] = record;
    if (timer_add(device->timer_list, record, delay_seconds * 1000, ssdp_send_search_replies,
                  pending_search_free) != 0) {
        pending_search_free(record);  // short of memory: this search goes unanswered
    }
}

void ssdp_send_search_replies(void* data) {
    auto* record = static_cast<pending_search*>(data);
    upnp_device* device = record->device;
    const search_match match = record->match;
    // The kinds a match is answered for, in order: the first by search_match
    // value, and all four for ssdp:all.
    constexpr unsigned char first_kinds[] = {1, 1, 1, 2, 3, 4};
    const int first_kind = first_kinds[static_cast<int>(match)];
    const int kind_count = match == search_match::all ? 4 : match == search_match::none ? 0 : 1;
    // A search for a type gets it back in ST exactly as it came; every other
    // reply names the kind's NT.
    const bool echo = match == search_match::device_type || match == search_match::service_type;
    if (kind_count > 0) {
        char buffer[message_buffer_size];
        const int count = std::min(device->address_count, max_addresses);
        for (int i = 0; i < count; ++i) {
            // Each reply leaves from the address it names in LOCATION.
            const unique_fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
            if (!fd.valid()) {
                continue;  // out of descriptors: this address's replies are dropped, not the daemon
            }
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = device->addresses[i];
            static_cast<void>(
                ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local));
            for (int kind = first_kind; kind < first_kind + kind_count; ++kind) {
                const auto reply_kind = static_cast<notification_kind>(kind);
                const type_text st =
                    echo ? type_text{record->search_target, ""} : nt_of(device, reply_kind);
                const int length = format_message(buffer, message_kind::reply, device, reply_kind,
                                                  device->addresses[i], st);
                if (length > 0) {
                    // A searcher that cannot be reached has only itself to blame.
                    static_cast<void>(send_datagram(fd.get(), buffer, length, record->requester));
                }
            }
        }
    }
    pending_search_free(record);
}

void pending_search_free(void* data) {
    auto* record = static_cast<pending_search*>(data);
    upnp_device* device = record->device;
    // Out of the table; the later ones move up, so that it stays in order of arrival.
    pending_search** const table = device->pending_searches;
    int i = 0;
    while (i < device->pending_search_count && table[i] != record) {
        ++i;
    }
    if (i < device->pending_search_count) {
        for (--device->pending_search_count; i < device->pending_search_count; ++i) {
            table[i] = table[i + 1];
        }
    }
    std::free(record->search_target);
    free_record(record);
}

search_match ssdp_match_search_target(const upnp_device* device, std::string_view search_target) {
    // Replies echo the search target: a control byte in it (a lone CR or LF)
    // would let the searcher add lines of its own.
    for (const char c : search_target) {
        if (static_cast<unsigned char>(c) < 0x20) {
            return search_match::none;
        }
    }
    if (search_target == "upnp:rootdevice"sv) {
        return search_match::root_device;
    }
    if (search_target == "ssdp:all"sv) {
        return search_match::all;
    }
    if (device->udn != nullptr && search_target == std::string_view(device->udn)) {
        return search_match::device_uuid;
    }
    if (has_version_below_two(search_target, device_type_prefix)) {
        return search_match::device_type;
    }
    if (has_version_below_two(search_target, service_type_prefix)) {
        return search_match::service_type;
    }
    return search_match::none;
}

bool ssdp_sender_allowed(const upnp_device* device, std::uint32_t address) {
    for (int i = 0; i < device->address_count; ++i) {
        std::uint32_t mask = 0xFFFFFFFFu;
        std::uint32_t peer = device->addresses[i];
        if (device->address_infos != nullptr) {
            mask = device->address_infos[i].netmask;
            peer = device->address_infos[i].peer;
        }
        // The peer's subnet is what the kernel reaches directly: the address's
        // own subnet, or the far end of a point-to-point link (a /32 address
        // without a peer reaches only itself).
        if (address == device->addresses[i] || ((address ^ peer) & mask) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace beacond
