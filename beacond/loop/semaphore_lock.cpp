#include "beacond/loop/semaphore_lock.h"

#include <semaphore.h>

#include <cerrno>

namespace beacond {

void semaphore_lock(sem_t* lock) {
    while (::sem_wait(lock) != 0 && errno == EINTR) {
    }
}

}  // namespace beacond
