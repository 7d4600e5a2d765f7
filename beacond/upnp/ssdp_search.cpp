#include "beacond/upnp/ssdp_search.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "beacond/http/http_message.h"
#include "beacond/http/parser.h"
#include "beacond/loop/addresses.h"
#include "beacond/loop/fatal.h"
#include "beacond/loop/random.h"
#include "beacond/loop/record.h"
#include "beacond/loop/timer_list.h"
#include "beacond/text/number.h"
#include "beacond/text/prefix.h"
#include "beacond/upnp/device_sockets.h"
#include "beacond/upnp/ssdp_message.h"

namespace beacond {

namespace {

using namespace std::string_view_literals;

constexpr std::uint32_t max_search_delay_seconds = 10;
// An MX value that no search can carry: the one of a search without a usable MX.
constexpr std::uint32_t no_mx = max_search_delay_seconds + 1;

bool has_version_below_two(std::string_view search_target, std::string_view prefix) {
    if (!has_prefix(search_target, prefix)) {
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

std::uint32_t sender_of(const pending_search* record) {
    return record->requester.sin_addr.s_addr;
}

// Whether the reply to a match repeats the search target as it came (a
// search for a type of any version below 2); every other reply names the
// kind's own NT.
bool echoes_target(search_match match) {
    return match == search_match::device_type || match == search_match::service_type;
}

// The kinds a match is answered for: `count` of them from kind number
// `first` on.
struct kinds_answered {
    unsigned char first;
    unsigned char count;
};

constexpr kinds_answered kinds_answered_for(search_match match) {
    constexpr auto one = [](notification_kind kind) {
        return kinds_answered{static_cast<unsigned char>(kind), 1};
    };
    switch (match) {
        case search_match::none:
            break;
        case search_match::root_device:
            return one(notification_kind::root_device);
        case search_match::all:
            return {static_cast<unsigned char>(notification_kind::root_device),
                    notification_kind_count};
        case search_match::device_uuid:
            return one(notification_kind::device_uuid);
        case search_match::device_type:
            return one(notification_kind::device_type);
        case search_match::service_type:
            return one(notification_kind::service_type);
    }
    return {0, 0};
}

// The same as a table made from it at compile time: a look-up costs less
// code on the box than the switch.
constexpr auto kinds_by_match = [] {
    std::array<kinds_answered, static_cast<std::size_t>(search_match::service_type) + 1> table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        table[i] = kinds_answered_for(static_cast<search_match>(i));
    }
    return table;
}();

void send_replies(const pending_search* record) {
    upnp_device* device = record->device;
    const search_match match = record->match;
    const kinds_answered kinds = kinds_by_match[static_cast<std::size_t>(match)];
    const int first_kind = kinds.first;
    const int kind_count = kinds.count;
    if (kind_count == 0) {
        return;
    }
    ssdp_reply replies[max_replies_per_address];
    const int count = std::min(device->address_count, max_local_addresses);
    for (int i = 0; i < count; ++i) {
        const int reply_socket = device->address_infos[i].reply_socket;
        int fd = reply_socket >= 0 ? reply_socket : device_open_reply_socket(device, i);
        if (fd < 0) {
            continue;  // no socket from this address now: its replies are dropped
        }
        int ready = 0;
        ssdp_reply_prepare(&replies[0], device, ssdp_location(device, i));
        for (int kind = first_kind; kind < first_kind + kind_count; ++kind) {
            const auto reply_kind = static_cast<notification_kind>(kind);
            const type_text st = echoes_target(match) ? type_text{record->search_target, ""}
                                                      : ssdp_nt_of(device, reply_kind);
            replies[ready] = replies[0];
            if (ssdp_reply_set(&replies[ready], reply_kind, st) > 0) {
                ++ready;
            }
        }
        // When the socket's buffer is full of replies that wait for
        // searchers who never answer ARP (gone, or forged), a fresh socket
        // takes the replies refused, once, so that one searcher never holds
        // another's answers back. The kernel frees the old one's replies
        // when resolution fails.
        for (int sent = 0, fresh = 0; fd >= 0; ++fresh) {
            sent += ssdp_send_replies(fd, replies + sent, ready - sent, record->requester);
            fd = sent < ready && fresh == 0 ? device_open_reply_socket(device, i) : -1;
        }
    }
}

// Timer callbacks of a pending search; data is its pending_search.
void pending_search_free(void* data) {
    auto* record = static_cast<pending_search*>(data);
    upnp_device* device = record->device;
    // Out of the table, the later ones moving up so that it stays in order of
    // arrival; its address now holds one search less.
    pending_search** const table = device->pending_searches;
    int kept = 0;
    for (int i = 0; i < device->pending_search_count; ++i) {
        pending_search* other = table[i];
        if (other != record) {
            if (sender_of(other) == sender_of(record)) {
                --other->sender_held;
            }
            table[kept++] = other;
        }
    }
    device->pending_search_count = kept;
    free_record(record);  // search_target goes with it
}

void ssdp_send_search_replies(void* data) {
    auto* record = static_cast<pending_search*>(data);
    send_replies(record);
    pending_search_free(record);
}

// Makes room in a full table without dropping a search: the oldest search of
// the address that holds the most is answered now (MX only bounds the delay),
// so that a flooding host gives up its own searches before anyone else's.
void answer_biggest_holder_early(upnp_device* device) {
    pending_search* chosen = device->pending_searches[0];
    for (int i = 1; i < device->pending_search_count; ++i) {
        if (device->pending_searches[i]->sender_held > chosen->sender_held) {
            chosen = device->pending_searches[i];
        }
    }
    send_replies(chosen);
    timer_remove(device->timer_list, chosen);  // its destroy takes it out of the table
}

// Keeps an accepted search in the table and schedules its reply; a search
// that finds no memory goes unanswered. The record carries the search target
// its reply echoes right after itself: one allocation per search.
void hold_search(upnp_device* device, std::string_view echoed, const sockaddr_in& sender,
                 search_match match, int delay_seconds) {
    const std::size_t length = echoed.size();
    auto* record = new_record_with_tail<pending_search>(length != 0 ? length + 1 : 0);
    if (record == nullptr) {
        return;
    }
    if (length != 0) {
        record->search_target = reinterpret_cast<char*>(record + 1);
        std::memcpy(record->search_target, echoed.data(), length);
        record->search_target[length] = '\0';
        record->search_target_length = static_cast<int>(length);
    }
    record->device = device;
    record->requester.sin_family = AF_INET;
    record->requester.sin_port = sender.sin_port;
    record->requester.sin_addr = sender.sin_addr;
    record->match = match;
    int held = 1;
    for (int i = 0; i < device->pending_search_count; ++i) {
        if (sender_of(device->pending_searches[i]) == sender.sin_addr.s_addr) {
            held = ++device->pending_searches[i]->sender_held;
        }
    }
    record->sender_held = held;
    device->pending_searches[device->pending_search_count++] = record;
    if (timer_add(device->timer_list, record, delay_seconds * 1000, ssdp_send_search_replies,
                  pending_search_free) != 0) {
        pending_search_free(record);  // short of memory: this search goes unanswered
    }
}

}  // namespace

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
    if (message->status_code == -1 && has_prefix(message->method, "M-SEARCH"sv)) {
        ssdp_check_search(device, message);
    }
    free_http_message(message);
}

void ssdp_check_search(upnp_device* device, const http_message* message) {
    if (!has_prefix(message->path, "*"sv) || !has_prefix(message->version, "1.1"sv)) {
        return;
    }
    const header_field* search_target = nullptr;
    bool discover = false;
    std::uint32_t mx = no_mx;
    for (const header_field* field = message->first_header; field != nullptr; field = field->next) {
        if (has_prefix_nocase(field->name, "ST"sv)) {
            search_target = field;
        } else if (has_prefix_nocase(field->name, "MAN"sv)) {
            if (has_prefix(field->value, R"("ssdp:discover")"sv)) {
                discover = true;
            }
        } else if (has_prefix_nocase(field->name, "MX"sv)) {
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
    const std::string_view target = search_target != nullptr ? search_target->value : "";
    const search_match match = ssdp_match_search_target(device, target);
    if (match == search_match::none) {
        return;
    }
    const std::string_view echoed = echoes_target(match) ? target : "";
    if (echoed.size() > max_held_search_target) {
        // Answered now rather than held, so that the held targets stay small
        // however long the searchers make them. The parser ends the value
        // with a NUL in the receive buffer, and a matching one holds none.
        pending_search now{const_cast<char*>(echoed.data()),
                           static_cast<int>(echoed.size()),
                           device,
                           sender,
                           match,
                           0};
        send_replies(&now);
        return;
    }
    if (device->pending_search_count == max_pending_searches) {
        answer_biggest_holder_early(device);
    }
    // MX 0 asks for an answer without delay.
    const int delay_seconds = mx == 0 ? 0 : random_below(static_cast<int>(mx));

    hold_search(device, echoed, sender, match, delay_seconds);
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
