/*
 * Exercises the queue on a single thread: order of values, null from an empty queue, the state of
 * the lock, and what destruction frees. Each test builds its own heap queue.
 */
#include "beacond/loop/locked_queue.h"

#include <gtest/gtest.h>

namespace beacond {
namespace {

TEST(LockedQueue, PopsInPushOrderAndReportsEmptyAsNull) {
    locked_queue* queue = locked_queue_create();
    ASSERT_NE(queue, nullptr);
    int values[4] = {};
    // One hold spans the whole sequence, since push and pop do not lock; locking again before the
    // unlock would wait forever.
    locked_queue_lock(queue);
    EXPECT_EQ(locked_queue_pop(queue), nullptr);
    ASSERT_EQ(locked_queue_push(queue, &values[0]), 0);
    ASSERT_EQ(locked_queue_push(queue, &values[1]), 0);
    EXPECT_EQ(locked_queue_pop(queue), &values[0]);
    // Pushing after the queue ran empty must start a fresh chain of nodes.
    EXPECT_EQ(locked_queue_pop(queue), &values[1]);
    EXPECT_EQ(locked_queue_pop(queue), nullptr);
    ASSERT_EQ(locked_queue_push(queue, &values[2]), 0);
    ASSERT_EQ(locked_queue_push(queue, &values[3]), 0);
    EXPECT_EQ(locked_queue_pop(queue), &values[2]);
    EXPECT_EQ(locked_queue_pop(queue), &values[3]);
    EXPECT_EQ(locked_queue_pop(queue), nullptr);
    locked_queue_unlock(queue);
    locked_queue_destroy(queue);
}

TEST(LockedQueue, LockIsReleasedByUnlock) {
    locked_queue* queue = locked_queue_create();
    ASSERT_NE(queue, nullptr);
    locked_queue_lock(queue);
    EXPECT_NE(::sem_trywait(&queue->lock), 0);  // held
    locked_queue_unlock(queue);
    // Success here takes the semaphore again, so the post below brings it back to 1 before the
    // queue is destroyed.
    EXPECT_EQ(::sem_trywait(&queue->lock), 0);
    ::sem_post(&queue->lock);
    locked_queue_destroy(queue);
}

TEST(LockedQueue, DestroyFreesNodesStillQueuedButNotTheirValues) {
    locked_queue* queue = locked_queue_create();
    ASSERT_NE(queue, nullptr);
    int value = 7;
    // The same pointer is queued twice and gets two nodes. It points to a stack variable, so
    // destroy must free the nodes alone.
    ASSERT_EQ(locked_queue_push(queue, &value), 0);
    ASSERT_EQ(locked_queue_push(queue, &value), 0);
    locked_queue_destroy(queue);  // the leak checker sees any node left behind
    EXPECT_EQ(value, 7);
}

}  // namespace
}  // namespace beacond
