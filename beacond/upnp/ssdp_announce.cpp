#include "beacond/upnp/ssdp_announce.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "beacond/loop/fatal.h"
#include "beacond/loop/random.h"
#include "beacond/loop/record.h"
#include "beacond/loop/sockets.h"
#include "beacond/loop/timer_list.h"
#include "beacond/upnp/ssdp_message.h"
#include "beacond/upnp/wire.h"

namespace beacond {

namespace {

constexpr int first_alive_spread_ms = 500;

// Makes the announcements of address i leave through its interface.
[[nodiscard]] bool choose_interface(const upnp_device* device, int i) {
    in_addr interface_address{};
    interface_address.s_addr = device->addresses[i];
    return ::setsockopt(device->notify_sockets[i], IPPROTO_IP, IP_MULTICAST_IF, &interface_address,
                        sizeof interface_address) == 0;
}

// A send error that concerns only the address it was sent from, typically
// because the address or its interface has gone away since the last check,
// or because its socket's buffer is full: nothing waits for room there.
bool concerns_one_address(int error) {
    switch (error) {
        case EAGAIN:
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

// What a failed send means to an announcement: a burst (at start, at a
// change of addresses, at the end) skips the rest of an address whose send
// fails because the address went away or its socket has no room now, and
// ends the process on any other failure; a periodic firing ignores failures,
// as the next firing makes good for them.
enum class announcement { burst, periodic };

// Sends the messages of kind_count kinds from `first` on, from every
// address, one address after the other, the whole series twice, never
// waiting for room in a socket.
void announce(upnp_device* device, message_kind message, notification_kind first, int kind_count,
              announcement when) {
    const int first_kind = static_cast<int>(first);
    const bool periodic = when == announcement::periodic;
    if (device->udn == nullptr) {
        return;  // nothing may be announced before the device has its identity
    }
    char buffer[message_buffer_size];
    const sockaddr_in destination = ipv4_address(htonl(ssdp_group), ssdp_port);
    for (int i = 0; i < device->address_count; ++i) {
        if (!choose_interface(device, i)) {
            continue;
        }
        for (int sent = 0; sent < 2 * kind_count; ++sent) {
            const auto kind = static_cast<notification_kind>(first_kind + sent % kind_count);
            const int length = ssdp_format_message(
                buffer, message, device, kind, ssdp_location(device, i), ssdp_nt_of(device, kind));
            if (length < 0 ||
                ssdp_send_datagram(device->notify_sockets[i], buffer, length, destination) >= 0 ||
                periodic) {
                continue;
            }
            if (!concerns_one_address(errno)) {
                fatal_exit();
            }
            break;  // the address went away, or its socket has no room now
        }
    }
}

// Timer callbacks of an alive cycle; data is its alive_timer.
void ssdp_alive_timer_free(void* data) {
    free_record(static_cast<alive_timer*>(data));
}

void ssdp_alive_timer_fired(void* data) {
    auto* record = static_cast<alive_timer*>(data);
    upnp_device* device = record->device;
    announce(device, message_kind::alive, record->kind, 1, announcement::periodic);
    // Between a quarter and a half of the cycle; a cycle below 2 s would
    // leave no room for the random part.
    const int quarter = device->notify_cycle / 4;
    const int half = device->notify_cycle / 2;
    const int delay_seconds = quarter + random_below(std::max(half - quarter, 1));
    // The list keeps the entry that just fired for this, so it cannot fail.
    if (timer_add(device->timer_list, record, delay_seconds * 1000, ssdp_alive_timer_fired,
                  ssdp_alive_timer_free) != 0) {
        ssdp_alive_timer_free(record);
    }
}

[[nodiscard]] int arm_alive_timer(alive_timer* record, std::int32_t delay_ms) {
    return timer_add(record->device->timer_list, record, delay_ms, ssdp_alive_timer_fired,
                     ssdp_alive_timer_free);
}

}  // namespace

void ssdp_send_alive_all(upnp_device* device) {
    announce(device, message_kind::alive, notification_kind::root_device, notification_kind_count,
             announcement::burst);
}

void ssdp_send_byebye_all(upnp_device* device) {
    announce(device, message_kind::byebye, notification_kind::root_device, notification_kind_count,
             announcement::burst);
}

void ssdp_start_announcing(upnp_device* device) {
    device->started = 1;
    ssdp_send_byebye_all(device);
    for (int kind = 1; kind <= notification_kind_count; ++kind) {
        // Part of starting up: a device that cannot keep announcing a kind
        // would fade from the network's view without anyone knowing why.
        auto* record = new_record<alive_timer>(device, static_cast<notification_kind>(kind));
        if (record == nullptr ||
            arm_alive_timer(record, random_below(first_alive_spread_ms)) != 0) {
            fatal_exit();
        }
    }
}

}  // namespace beacond
