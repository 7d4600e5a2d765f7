#include "beacond/loop/semaphore_lock.h"

#include <semaphore.h>

#include <cerrno>

namespace beacond {

void semaphore_lock(sem_t* lock) {
    // The lock is nearly always free: sem_trywait takes it with one atomic
    // operation, where sem_wait passes a cancellation point first.
    if (::sem_trywait(lock) == 0) {
        return;
    }
    while (::sem_wait(lock) != 0 && errno == EINTR) {
    }
}

}  // namespace beacond
