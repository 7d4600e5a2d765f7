#pragma once

#include <semaphore.h>

namespace beacond {

struct locked_queue_node {
    void* value;
    locked_queue_node* next;
};

// First-in-first-out queue of pointers, null among them. Push and pop do not
// lock by themselves: the caller brackets them with locked_queue_lock and
// _unlock, and tells an empty queue by its head, since a queued null pops as
// null too.
struct locked_queue {
    locked_queue_node* head;
    locked_queue_node* tail;
    sem_t lock;
};

[[nodiscard]] locked_queue* locked_queue_create();
// Sets up a queue whose storage the caller owns; locked_queue_finish undoes it.
void locked_queue_init(locked_queue* queue);
void locked_queue_lock(locked_queue* queue);
void locked_queue_unlock(locked_queue* queue);
// Returns 0, or -1 when memory is short and the value was not queued.
[[nodiscard]] int locked_queue_push(locked_queue* queue, void* value);
// Returns the oldest value, or nullptr when the queue is empty.
[[nodiscard]] void* locked_queue_pop(locked_queue* queue);
// Frees the nodes still queued (not what they point to) and the queue.
void locked_queue_destroy(locked_queue* queue);
// Frees the nodes still queued and the semaphore of a queue set up with
// locked_queue_init, not its storage.
void locked_queue_finish(locked_queue* queue);

}  // namespace beacond
