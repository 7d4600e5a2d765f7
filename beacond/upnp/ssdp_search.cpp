#include "beacond/upnp/ssdp_search.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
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

// Timer callbacks of a pending search; data is its pending_search.
void ssdp_send_search_replies(void* data);

void pending_search_free(void* data);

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

// Keeps an accepted search in the table and schedules its reply; a search
// that finds no memory goes unanswered. The record carries the copy of the
// search target right after itself: one allocation per search.
void hold_search(upnp_device* device, const header_field* search_target, const sockaddr_in& sender,
                 search_match match, int delay_seconds) {
    const std::size_t length = search_target != nullptr ? search_target->value.size() : 0;
    const std::size_t text_size = search_target != nullptr ? length + 1 : 0;
    auto* record = new_record_with_tail<pending_search>(text_size);
    if (record == nullptr) {
        return;
    }
    if (search_target != nullptr) {
        record->search_target = reinterpret_cast<char*>(record + 1);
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
    const search_match match = ssdp_match_search_target(
        device, search_target != nullptr ? search_target->value : std::string_view());
    if (match == search_match::none || !make_room(device, sender.sin_addr.s_addr)) {
        return;
    }
    // MX 0 asks for an answer without delay.
    const int delay_seconds = mx == 0 ? 0 : random_below(static_cast<int>(mx));

    hold_search(device, search_target, sender, match, delay_seconds);
}

namespace {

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
        ssdp_reply replies[max_replies_per_address];
        const int count = std::min(device->address_count, max_local_addresses);
        for (int i = 0; i < count; ++i) {
            const int fd = device->reply_sockets[i] >= 0 ? device->reply_sockets[i]
                                                         : device_open_reply_socket(device, i);
            if (fd < 0) {
                continue;  // out of descriptors: this address's replies are dropped, not the daemon
            }
            int ready = 0;
            ssdp_reply_prepare(&replies[0], device, ssdp_location(device, i));
            for (int kind = first_kind; kind < first_kind + kind_count; ++kind) {
                const auto reply_kind = static_cast<notification_kind>(kind);
                const type_text st =
                    echo ? type_text{record->search_target, ""} : ssdp_nt_of(device, reply_kind);
                replies[ready] = replies[0];
                if (ssdp_reply_set(&replies[ready], reply_kind, st) > 0) {
                    ++ready;
                }
            }
            // A searcher that cannot be reached has only itself to blame.
            ssdp_send_replies(fd, replies, ready, record->requester);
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
    free_record(record);  // search_target goes with it
}

}  // namespace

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
