/*
 * Keeps opaque pointers in a singly linked chain, one allocated node per value, beside a semaphore
 * that starts at 1 and serves as the mutex. The heap variants wrap init and finish, so an embedded
 * queue goes through the same steps.
 */
#include "beacond/loop/locked_queue.h"

#include <semaphore.h>

#include "beacond/loop/intrusive_list.h"
#include "beacond/loop/record.h"
#include "beacond/loop/semaphore_lock.h"

namespace beacond {

locked_queue* locked_queue_create() {
    auto* queue = new_record<locked_queue>();
    if (queue != nullptr) {
        locked_queue_init(queue);
    }
    return queue;
}

void locked_queue_init(locked_queue* queue) {
    queue->head = nullptr;
    queue->tail = nullptr;
    ::sem_init(&queue->lock, 0, 1);
}

void locked_queue_lock(locked_queue* queue) {
    semaphore_lock(&queue->lock);
}

void locked_queue_unlock(locked_queue* queue) {
    ::sem_post(&queue->lock);
}

int locked_queue_push(locked_queue* queue, void* value) {
    auto* node = new_record<locked_queue_node>();
    if (node == nullptr) {
        return -1;
    }
    node->value = value;
    list_append(&queue->head, &queue->tail, node);
    return 0;
}

void* locked_queue_pop(locked_queue* queue) {
    locked_queue_node* node = queue->head;
    if (node == nullptr) {
        return nullptr;
    }
    queue->head = node->next;
    if (queue->head == nullptr) {
        // list_append judges emptiness by tail alone: a stale tail would link the next push to the
        // freed node and leave head null.
        queue->tail = nullptr;
    }
    void* value = node->value;
    free_record(node);
    return value;
}

void locked_queue_destroy(locked_queue* queue) {
    locked_queue_finish(queue);
    free_record(queue);
}

// Takes no lock itself, so no other thread may still be using the queue.
void locked_queue_finish(locked_queue* queue) {
    while (queue->head != nullptr) {
        static_cast<void>(locked_queue_pop(queue));  // the values are not ours to free
    }
    ::sem_destroy(&queue->lock);
}

}  // namespace beacond
