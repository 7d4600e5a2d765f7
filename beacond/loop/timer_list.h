#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>

#include "beacond/loop/chain_link.h"
#include "beacond/loop/event_chain.h"
#include "beacond/loop/locked_queue.h"

namespace beacond {

using timer_callback = void (*)(void* data);
using timer_destroy = void (*)(void* data);

struct timer_entry {
    std::uint64_t due_ms;
    void* data;  // the caller's; the key for timer_remove
    timer_callback callback;
    timer_destroy destroy;  // may be null
    timer_entry* prev;
    timer_entry* next;
};

// One-shot timed callbacks on a chain. It is itself a link with a pre_select
// hook that fires what came due and lowers the time-out to the earliest entry.
struct timer_list {
    chain_link link;  // must stay first
    timer_entry* first;
    event_chain* chain;
    locked_queue* cancel_queue;  // only while a batch is being fired: &cancellations
    sem_t lock;
    // The entries of the batch being fired that have not fired yet.
    timer_entry* batch;
    // An entry kept from the last one fired, so that a callback that schedules
    // itself again always can, however short memory is.
    timer_entry* spare;
    locked_queue cancellations;
    // Whether `first` held an entry when the lock was last let go: lets
    // pre_select pass an empty list, which most iterations find, without the
    // lock. An entry added meanwhile from another thread wakes the chain.
    std::atomic<bool> holds_entries;
};

// Creates an empty list and adds it to the chain, which owns it from then on.
[[nodiscard]] timer_list* timer_list_create(event_chain* chain);

// Calls callback(data) delay_ms milliseconds from now: from the loop's hooks,
// from the iteration's one reading of the clock (chain_now_ms), which is as
// near as the loop can keep its promise anyway. The list owns data until
// the entry fires (then the callback owns it) or is cancelled or discarded at
// teardown (then destroy(data) is called, when destroy is not null). Wakes the
// chain when the entry becomes the earliest of the list, except from the
// chain's post_select hooks, after which the list's pre_select runs before any
// wait. Returns 0, or -1 when memory is short: then nothing was scheduled and
// data stays the caller's. A callback of the list that schedules one entry
// never gets -1.
[[nodiscard]] int timer_add(timer_list* list, void* data, std::int32_t delay_ms,
                            timer_callback callback, timer_destroy destroy);

// Cancels the earliest pending entry carrying data, calling its destroy.
void timer_remove(timer_list* list, void* data);

}  // namespace beacond
