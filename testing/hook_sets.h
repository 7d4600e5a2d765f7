#pragma once

#include <sys/select.h>

#include <cstdint>

#include "beacond/loop/chain_link.h"
#include "beacond/loop/event_chain.h"

namespace test_support {

// What one loop iteration hands to a link's hooks: three empty descriptor sets
// and a day as the time-out, as the chain prepares them. For tests that drive
// hooks directly, without a running loop.
struct hook_sets {
    fd_set read_set;
    fd_set write_set;
    fd_set except_set;
    std::int32_t block_ms = 86'400'000;

    hook_sets() {
        FD_ZERO(&read_set);
        FD_ZERO(&write_set);
        FD_ZERO(&except_set);
    }

    // Runs the link's pre_select hook on these sets; returns block_ms after it.
    std::int32_t pre_select(beacond::chain_link* link) {
        link->pre_select(link, &read_set, &write_set, &except_set, &block_ms);
        return block_ms;
    }

    // True when no descriptor is in any of the three sets.
    [[nodiscard]] bool empty() const {
        for (int fd = 0; fd < beacond::watchable_fd_limit; ++fd) {
            if (FD_ISSET(fd, &read_set) || FD_ISSET(fd, &write_set) || FD_ISSET(fd, &except_set)) {
                return false;
            }
        }
        return true;
    }
};

}  // namespace test_support
