#pragma once

#include <semaphore.h>

#include "beacond/loop/event_chain.h"
#include "beacond/loop/record.h"
#include "beacond/loop/timer_list.h"
#include "beacond/upnp/device.h"

namespace test_support {

// A zeroed device record without sockets, for the unit tests of the parts
// that only read and write its fields: a timer list on a chain of its own and
// the subscription lock are set up; identity, addresses and sessions are the
// test's to fill in. The chain's teardown drops whatever is still pending.
struct bare_device {
    beacond::event_chain* chain = beacond::chain_create();
    beacond::upnp_device* device = beacond::new_record<beacond::upnp_device>();

    bare_device() {
        device->chain = chain;
        device->timer_list = beacond::timer_list_create(chain);
        ::sem_init(&device->subscription_lock, 0, 1);
    }
    bare_device(const bare_device&) = delete;
    bare_device& operator=(const bare_device&) = delete;
    ~bare_device() {
        beacond::chain_stop(chain);
        beacond::chain_run(chain);
        ::sem_destroy(&device->subscription_lock);
        beacond::free_record(device);
    }
};

}  // namespace test_support
