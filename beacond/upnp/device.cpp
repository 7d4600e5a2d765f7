#include "beacond/upnp/device.h"

#include <semaphore.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "beacond/http/http_client.h"
#include "beacond/loop/chain_link.h"
#include "beacond/loop/event_chain.h"
#include "beacond/loop/fatal.h"
#include "beacond/loop/record.h"
#include "beacond/loop/timer_list.h"
#include "beacond/upnp/description.h"
#include "beacond/upnp/device_sockets.h"
#include "beacond/upnp/sessions.h"
#include "beacond/upnp/ssdp_announce.h"
#include "beacond/upnp/ssdp_search.h"

namespace beacond {

namespace {

constexpr int client_pool_slots = 5;

char* copy_text(const char* text) {
    const std::size_t length = std::strlen(text);
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text, length + 1);
    }
    return copy;
}

// The three loop hooks. Announcements and searches are in ssdp_announce.cpp
// and ssdp_search.cpp, the HTTP server in sessions.cpp.
void device_pre_select(chain_link* link, fd_set* read_set, fd_set*, fd_set* except_set,
                       std::int32_t* block_ms) {
    auto* device = record_of<upnp_device>(link);
    if (device->started == 0) {
        ssdp_start_announcing(device);
    }
    if (device->addresses_changed != 0) {
        device_refresh_addresses(device);
    }
    FD_SET(device->ssdp_socket, read_set);
    sessions_pre_select(device, read_set, except_set, block_ms);
}

void device_post_select(chain_link* link, int select_result, fd_set* read_set, fd_set*,
                        fd_set* except_set) {
    auto* device = record_of<upnp_device>(link);
    if (select_result <= 0) {
        return;
    }
    sessions_post_select(device, read_set, except_set);
    if (FD_ISSET(device->ssdp_socket, read_set)) {
        ssdp_receive(device);
    }
}

void device_destroy(chain_link* link) {
    auto* device = record_of<upnp_device>(link);
    ssdp_send_byebye_all(device);
    ::sem_destroy(&device->subscription_lock);
    device_close_sockets(device);
    std::free(device->udn);
    std::free(device->udn_prefix);
    std::free(device->serial_number);
    std::free(device->friendly_name);
    std::free(device->description);
    for (event_subscription* subscription = device->subscriptions; subscription != nullptr;) {
        event_subscription* next = subscription->next;
        std::free(subscription->sid);
        free_record(subscription);
        subscription = next;
    }
    sessions_destroy(device);
}

}  // namespace

upnp_device* device_create(event_chain* chain, const char* friendly_name, const char* udn_prefix,
                           const char* serial_number, int notify_cycle, std::uint16_t http_port) {
    // Start-up: whatever fails here ends the process, as the daemon cannot
    // live without its device.
    auto* device = new_record<upnp_device>();
    if (device == nullptr) {
        fatal_exit();
    }
    // A random HTTP port depends on this seed.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    forget_process_ip_text();
    device->notify_cycle = notify_cycle;
    const int last_complete = device_open_sockets(device, http_port);
    device->link = {device_pre_select, device_post_select, device_destroy};
    device->started = 0;
    device->serial_number = copy_text(serial_number);
    device->friendly_name = copy_text(friendly_name);
    device->udn_prefix = copy_text(udn_prefix);
    if (device->serial_number == nullptr || device->friendly_name == nullptr ||
        device->udn_prefix == nullptr) {
        fatal_exit();
    }
    // The timer list goes first, so that due announcements, replies and
    // time-outs fire before the device's own hook in every iteration.
    device->timer_list = timer_list_create(chain);
    if (device->timer_list == nullptr) {
        fatal_exit();
    }
    chain_add_link(chain, &device->link);
    device->client_pool = http_client_pool_create(chain, client_pool_slots);
    if (device->client_pool == nullptr) {
        fatal_exit();
    }
    device->chain = chain;
    device->addresses_changed = 0;
    // The address text of the identity is the last address that completed its set-up.
    if (last_complete >= 0 && fix_process_identity(device, device->addresses[last_complete]) != 0) {
        fatal_exit();
    }
    ::sem_init(&device->subscription_lock, 0, 1);
    return device;
}

void device_addresses_changed(upnp_device* device) {
    device->addresses_changed = 1;
    chain_wake(device->chain);
}

std::uint16_t device_get_http_port(const upnp_device* device) {
    return device->http_port;
}

void device_refresh_addresses(upnp_device* device) {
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
        if (fix_process_identity(device, device->addresses[last_complete]) != 0) {
            device->addresses_changed = 1;
            return;
        }
        ssdp_send_byebye_all(device);
    }
    ssdp_send_alive_all(device);
}

}  // namespace beacond
