#include "beacond/loop/timer_list.h"

#include <semaphore.h>
#include <sys/select.h>

#include <cerrno>
#include <cstdint>

#include "beacond/loop/intrusive_list.h"
#include "beacond/loop/record.h"
#include "beacond/loop/semaphore_lock.h"

namespace beacond {

namespace {

void lock_list(timer_list* list) {
    semaphore_lock(&list->lock);
}

void unlock_list(timer_list* list) {
    list->holds_entries.store(list->first != nullptr, std::memory_order_relaxed);
    ::sem_post(&list->lock);
}

timer_entry* find_entry(timer_entry* first, void* data) {
    for (timer_entry* entry = first; entry != nullptr; entry = entry->next) {
        if (entry->data == data) {
            return entry;
        }
    }
    return nullptr;
}

// For an entry that will never fire: its owner gets the data back.
void discard_entry(timer_entry* entry) {
    if (entry->destroy != nullptr) {
        entry->destroy(entry->data);
    }
    free_record(entry);
}

// Applies the removals that callbacks of the batch asked for to the entries
// of the batch that have not fired yet. The queue's lock is not held while a
// destroy function runs, so that one may remove entries in turn.
void cancel_from_batch(locked_queue* cancel_queue, timer_entry** batch) {
    if (cancel_queue == nullptr) {
        return;
    }
    for (;;) {
        locked_queue_lock(cancel_queue);
        // Checked on the queue itself rather than by a null pop, so that a null
        // data value (which the list allows) does not end the drain early.
        const bool empty = cancel_queue->head == nullptr;
        void* key = empty ? nullptr : locked_queue_pop(cancel_queue);
        locked_queue_unlock(cancel_queue);
        if (empty) {
            return;
        }
        timer_entry* entry = find_entry(*batch, key);
        if (entry != nullptr) {
            list_unlink(batch, entry);
            discard_entry(entry);
        }
    }
}

// Moves the entries due by now from the front of the list to the batch to be
// fired; the caller holds the list's lock.
void take_due_batch(timer_list* list, std::uint64_t now) {
    timer_entry* last_due = nullptr;
    for (timer_entry* entry = list->first; entry != nullptr && entry->due_ms <= now;
         entry = entry->next) {
        last_due = entry;
    }
    if (last_due != nullptr) {
        list->batch = list->first;
        list->first = last_due->next;
        if (list->first != nullptr) {
            list->first->prev = nullptr;
        }
        last_due->next = nullptr;
        list->cancel_queue = &list->cancellations;
    }
}

// Lowers the time-out to what is left until the first entry; the caller
// holds the list's lock.
void lower_time_out(const timer_list* list, std::uint64_t now, std::int32_t* block_ms) {
    if (list->first != nullptr) {
        const std::uint64_t due = list->first->due_ms;
        const auto left = static_cast<std::int64_t>(due > now ? due - now : 0);
        if (left < *block_ms) {
            *block_ms = static_cast<std::int32_t>(left);  // below the old value, so it fits
        }
    }
}

// Fires the batch taken by take_due_batch, one entry at a time, with no lock
// held while a callback runs.
void fire_batch(timer_list* list, locked_queue* cancel_queue) {
    // Entries added by the callbacks go to list->first, never into the batch,
    // so even a delay of 0 fires no earlier than the next iteration.
    while (list->batch != nullptr) {
        timer_entry* entry = list->batch;
        list_unlink(&list->batch, entry);
        const timer_callback callback = entry->callback;
        void* const data = entry->data;
        lock_list(list);
        if (list->spare == nullptr) {
            list->spare = entry;  // for the callback, should it schedule itself again
            entry = nullptr;
        }
        unlock_list(list);
        free_record(entry);
        callback(data);
        cancel_from_batch(cancel_queue, &list->batch);
    }
}

void timer_list_pre_select(chain_link* link, fd_set*, fd_set*, fd_set*, std::int32_t* block_ms) {
    auto* list = record_of<timer_list>(link);

    if (!list->holds_entries.load(std::memory_order_relaxed)) {
        return;
    }
    lock_list(list);
    if (list->first == nullptr) {
        unlock_list(list);
        return;
    }
    // One reading of the clock serves every list of the chain in this iteration.
    const std::uint64_t now = chain_now_ms(list->chain);
    take_due_batch(list, now);
    // Null when nothing came due, which is most iterations: then the lock
    // turns only once.
    locked_queue* const cancel_queue = list->cancel_queue;
    if (cancel_queue != nullptr) {
        unlock_list(list);
        fire_batch(list, cancel_queue);
        lock_list(list);
        list->cancel_queue = nullptr;
    }
    lower_time_out(list, now, block_ms);
    unlock_list(list);

    if (cancel_queue != nullptr) {
        // Keys that matched nothing in the batch; the list already had its say.
        locked_queue_lock(cancel_queue);
        while (cancel_queue->head != nullptr) {
            static_cast<void>(locked_queue_pop(cancel_queue));
        }
        locked_queue_unlock(cancel_queue);
    }
}

void timer_list_destroy(chain_link* link) {
    auto* list = record_of<timer_list>(link);
    lock_list(list);
    timer_entry* entry = list->first;
    list->first = nullptr;
    unlock_list(list);
    while (entry != nullptr) {
        timer_entry* next = entry->next;
        discard_entry(entry);
        entry = next;
    }
    free_record(list->spare);
    list->spare = nullptr;
    locked_queue_finish(&list->cancellations);
    ::sem_destroy(&list->lock);
}

}  // namespace

timer_list* timer_list_create(event_chain* chain) {
    auto* list = new_record<timer_list>();
    if (list == nullptr) {
        return nullptr;
    }
    list->link = chain_link{timer_list_pre_select, nullptr, timer_list_destroy};
    list->first = nullptr;
    list->chain = chain;
    list->cancel_queue = nullptr;
    ::sem_init(&list->lock, 0, 1);
    list->batch = nullptr;
    list->spare = nullptr;
    locked_queue_init(&list->cancellations);
    chain_add_link(chain, &list->link);
    return list;
}

int timer_add(timer_list* list, void* data, std::int32_t delay_ms, timer_callback callback,
              timer_destroy destroy) {
    // A negative delay means "as soon as possible", not a time before the clock's start.
    const std::uint64_t due_ms =
        chain_now_ms(list->chain) + static_cast<std::uint64_t>(delay_ms > 0 ? delay_ms : 0);
    lock_list(list);
    timer_entry* entry = list->spare;
    list->spare = nullptr;
    if (entry == nullptr) {
        unlock_list(list);
        entry = new_record<timer_entry>();
        if (entry == nullptr) {
            return -1;
        }
        lock_list(list);
    }
    *entry = timer_entry{due_ms, data, callback, destroy, nullptr, nullptr};

    // Before the first entry due at the same time or later: of equal due
    // times the one added last fires first.
    timer_entry* before = nullptr;
    timer_entry* after = list->first;
    while (after != nullptr && after->due_ms < entry->due_ms) {
        before = after;
        after = after->next;
    }
    entry->prev = before;
    entry->next = after;
    if (after != nullptr) {
        after->prev = entry;
    }
    if (before != nullptr) {
        before->next = entry;
    } else {
        list->first = entry;
        // The loop's time-out was computed for the old first entry. From a
        // post_select hook the list's own pre_select recomputes it before the
        // next wait; closing and reopening the wake-up socket would cost two
        // system calls per accepted connection.
        if (!list->chain->in_post_select) {
            chain_wake(list->chain);
        }
    }
    unlock_list(list);
    return 0;
}

void timer_remove(timer_list* list, void* data) {
    timer_entry* from_batch = nullptr;
    lock_list(list);
    timer_entry* entry = find_entry(list->first, data);
    if (entry != nullptr) {
        list_unlink(&list->first, entry);
    }
    if (list->cancel_queue != nullptr) {
        // A batch is being fired and the entry may be among its pending ones.
        locked_queue_lock(list->cancel_queue);
        const int queued = locked_queue_push(list->cancel_queue, data);
        locked_queue_unlock(list->cancel_queue);
        if (queued != 0) {
            // No memory to pass the key on: take the entry out of the batch
            // here. Callbacks run one at a time and the firing loop takes its
            // next entry only after this one's callback returned, so the
            // batch may be changed under its feet.
            from_batch = find_entry(list->batch, data);
            if (from_batch != nullptr) {
                list_unlink(&list->batch, from_batch);
            }
        }
    }
    // Kept for the next timer_add: a connection's time-out, added and removed
    // once per connection, then costs no malloc and no free. Its destroy is
    // read before another thread may take it.
    const timer_destroy destroy = entry != nullptr ? entry->destroy : nullptr;
    if (list->spare == nullptr) {
        list->spare = entry;
        entry = nullptr;
    }
    unlock_list(list);
    free_record(entry);
    if (destroy != nullptr) {
        destroy(data);
    }
    if (from_batch != nullptr) {
        discard_entry(from_batch);
    }
}

}  // namespace beacond
