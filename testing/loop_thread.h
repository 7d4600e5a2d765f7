#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "beacond/loop/event_chain.h"

namespace test_support {

// Runs a chain on a thread of its own, so that a test can act on it from
// another thread while it waits. The chain is gone once the thread ends.
class loop_thread {
public:
    explicit loop_thread(beacond::event_chain* chain) : chain_(chain) {
        running_chain = chain;
        struct sigaction action {};
        action.sa_handler = stop_running_chain;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGUSR1, &action, &previous_);
        thread_ = std::thread([this] {
            beacond::chain_run(chain_);
            finished_ = true;
        });
    }
    loop_thread(const loop_thread&) = delete;
    loop_thread& operator=(const loop_thread&) = delete;

    // Ends the loop for sure: asks it to stop, and interrupts its wait with a
    // signal if the request alone did not end it.
    ~loop_thread() {
        if (!finished_) {
            beacond::chain_stop(chain_);
            if (!finished_within(2000)) {
                interrupt();
            }
        }
        thread_.join();
        ::sigaction(SIGUSR1, &previous_, nullptr);
        running_chain = nullptr;
    }

    bool finished_within(int timeout_ms) const {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!finished_ && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return finished_;
    }

    // Stops the chain from a signal handler on its own thread, which ends
    // any wait there.
    void interrupt() { ::pthread_kill(thread_.native_handle(), SIGUSR1); }

private:
    static void stop_running_chain(int) {
        if (running_chain != nullptr) {
            beacond::chain_stop(running_chain);
        }
    }

    static inline beacond::event_chain* volatile running_chain = nullptr;
    beacond::event_chain* chain_;
    struct sigaction previous_ {};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace test_support
