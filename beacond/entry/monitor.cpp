#include "beacond/entry/monitor.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "beacond/loop/addresses.h"
#include "beacond/loop/event_chain.h"
#include "beacond/loop/timer_list.h"
#include "beacond/upnp/device.h"

namespace beacond {

namespace {

constexpr std::int32_t check_interval_ms = 4000;

upnp_device* main_device = nullptr;
// The entry's own timer list; it only ever holds the monitor's next check.
timer_list* main_timers = nullptr;
// The last snapshot of the host's addresses, network byte order, and of
// their interfaces' indexes.
std::uint32_t* known_addresses = nullptr;
int known_address_count = 0;
int known_interfaces[max_local_addresses];

// The monitor's timer callback (data is null): compares the host's addresses
// with the last snapshot, tells the device of a change, and checks again in
// 4000 ms.
void check_addresses(void*) {
    std::uint32_t* fresh = nullptr;
    int fresh_interfaces[max_local_addresses];
    const int fresh_count = try_get_local_addresses(&fresh, fresh_interfaces);
    const auto count = static_cast<std::size_t>(fresh_count);
    if (fresh_count < 0) {
        // The host could not be asked this time (no descriptor or memory left
        // for the query): the next check asks again.
    } else if (fresh_count == known_address_count &&  // positional: another order is a change
               std::memcmp(fresh, known_addresses, count * sizeof(std::uint32_t)) == 0 &&
               // An interface made again with the same address (a link that
               // came back between two checks) must join the group anew.
               std::memcmp(fresh_interfaces, known_interfaces, count * sizeof(int)) == 0) {
        std::free(fresh);
    } else {
        device_addresses_changed(main_device);
        std::free(known_addresses);
        known_addresses = fresh;
        known_address_count = fresh_count;
        std::memcpy(known_interfaces, fresh_interfaces, count * sizeof(int));
    }
    // The list keeps the entry that just fired for this, so it cannot fail.
    static_cast<void>(timer_add(main_timers, nullptr, check_interval_ms, check_addresses, nullptr));
}

[[nodiscard]] int arm_monitor() {
    return timer_add(main_timers, nullptr, check_interval_ms, check_addresses, nullptr);
}

}  // namespace

int monitor_start(event_chain* chain, upnp_device* device) {
    main_device = device;
    // Added after the device's links, so the monitor's check runs last in an
    // iteration and the device sees its flag in the next one.
    main_timers = timer_list_create(chain);
    if (main_timers == nullptr) {
        return -1;
    }
    known_address_count = try_get_local_addresses(&known_addresses, known_interfaces);
    return known_address_count < 0 ? -1 : arm_monitor();
}

void monitor_stop() {
    std::free(known_addresses);
    known_addresses = nullptr;
    known_address_count = 0;
}

}  // namespace beacond
