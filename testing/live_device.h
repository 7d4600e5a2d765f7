#pragma once

#include <sys/select.h>

#include <cstdint>
#include <string>

#include "beacond/loop/event_chain.h"
#include "beacond/loop/timer_list.h"
#include "beacond/upnp/device.h"

namespace test_support {

// A device made by device_create on a chain of its own, with every socket, for
// the tests that run inside a network namespace of their own; the chain's
// teardown (every destroy hook) runs at the end of the scope, or earlier
// through tear_down().
struct live_device {
    beacond::event_chain* chain = beacond::chain_create();
    beacond::upnp_device* device = nullptr;

    explicit live_device(const char* friendly_name = "box (zenKite Lite)",
                         std::uint16_t http_port = 0, const char* serial_number = "0000001") {
        device = beacond::device_create(chain, friendly_name, "3b9c1e42-5d07-4a8e-8088-",
                                        serial_number, 1800, http_port);
    }
    live_device(const live_device&) = delete;
    live_device& operator=(const live_device&) = delete;
    ~live_device() { tear_down(); }

    // Runs the chain's teardown without an iteration.
    void tear_down() {
        if (chain != nullptr) {
            beacond::chain_stop(chain);
            beacond::chain_run(chain);
            chain = nullptr;
        }
    }

    int port() const { return beacond::device_get_http_port(device); }
    std::string uuid() const { return device->uuid; }

    // Fires the device's timers that are due, as its timer list's hook does.
    void fire_due_timers() {
        fd_set sets[3];
        for (fd_set& set : sets) {
            FD_ZERO(&set);
        }
        std::int32_t block_ms = 86'400'000;
        device->timer_list->link.pre_select(&device->timer_list->link, &sets[0], &sets[1], &sets[2],
                                            &block_ms);
    }
};

}  // namespace test_support
