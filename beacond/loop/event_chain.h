#pragma once

#include <csignal>
#include <cstdint>

#include "beacond/loop/chain_link.h"

namespace beacond {

// Threads: beacond runs the loop, and everything the loop calls, on one
// thread; only its SIGINT handler runs outside that flow (chain_stop). The
// wake-up (chain_wake and the pipe behind it), the locks of the timer lists
// and of the client pool and their atomics are there for a second thread that
// adds a timer or submits a request while the loop waits. Only the tests have
// one; for the daemon they cost a pipe and locks that nobody else takes.

// Milliseconds on a clock that only moves forward.
using chain_clock = std::uint64_t (*)();

// select() is always called with this count: descriptors at or above it can
// never be watched, and the loop's users refuse them where they are created.
inline constexpr int watchable_fd_limit = 1024;

// Returns fd when select() can watch it. A descriptor at or above the limit is
// closed and -1 returned, so the caller treats it as a failed open; a negative
// fd (an open that already failed) is returned as it is.
[[nodiscard]] int watchable_fd(int fd);

// The loop, and at the same time the first node of its list of links. Further
// nodes use the same layout; their first two fields are unused.
struct event_chain {
    // 0 while the loop runs; 1 once a stop was requested (also from a signal handler).
    volatile std::sig_atomic_t stop_requested;
    // The wake-up socket, watched for exceptions only; -1 from a wake-up request
    // until the loop opens a new one. Guarded by the process-wide chain lock.
    int wakeup_socket;
    chain_link* link;
    event_chain* next;
    // True while the post_select hooks run. The next iteration's pre_select
    // hooks all run before it waits, so a timer added now needs no wake-up.
    // Used in the chain record only.
    bool in_post_select;
    // True while the pre_select hooks run. Used in the chain record only.
    bool in_pre_select;
    // Whether now_ms holds the reading of the clock for this iteration. Used
    // in the chain record only.
    bool now_read;
    // A non-blocking pipe whose read end the loop watches for reading: closing
    // the wake-up socket does not end a select() that another thread is
    // already waiting in, a byte written here does. -1 when there is none.
    // Used in the chain record only.
    int wake_pipe_read;
    int wake_pipe_write;
    // The loop's clock (monotonic_ms unless a test injects another) and its
    // one reading per iteration: see chain_now_ms. Used in the chain record only.
    chain_clock clock;
    std::uint64_t now_ms;
};

// Creates a chain with no links. Seeds rand() with the time in seconds.
// Returns nullptr when memory is short.
[[nodiscard]] event_chain* chain_create();

// Appends a link; the chain owns the record from now on and frees it with
// free() after calling its destroy hook.
void chain_add_link(event_chain* chain, chain_link* link);

// Runs the loop until a stop is requested, then calls every destroy hook in
// link order and frees the links and the chain. `chain` is gone on return.
void chain_run(event_chain* chain);

// Makes the current or next select() return at once. May be called from any
// thread, also while the loop waits.
void chain_wake(event_chain* chain);

// Takes a reading for chain_now_ms.
[[nodiscard]] std::uint64_t chain_read_clock(event_chain* chain);

// Milliseconds on the chain's clock. Inside the hooks the loop reads the clock
// once per select(): at the first call after select() returned, and that
// reading serves the rest of the post_select hooks and the next iteration's
// pre_select hooks, however many timer lists they hold. Outside the hooks
// (before the run, or where a test calls a hook itself) every call reads it.
// Another thread may call it only while the loop waits in select(): it cannot
// tell the hooks' phases from its own. Inline: every timer list asks in every
// iteration, and nearly always the reading is there.
[[nodiscard]] inline std::uint64_t chain_now_ms(event_chain* chain) {
    return chain->now_read ? chain->now_ms : chain_read_clock(chain);
}

// Requests the end of chain_run. Safe to call from a signal handler: it never
// waits for a lock, and the request is never lost.
void chain_stop(event_chain* chain);

}  // namespace beacond
