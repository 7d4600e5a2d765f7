#pragma once

#include <semaphore.h>

namespace beacond {

// Takes a semaphore that serves as a mutex, waiting again when a signal
// interrupts the wait. Every lock of the loop and its users goes through here,
// so that the retry exists once in the program.
void semaphore_lock(sem_t* lock);

// Holds a semaphore lock for one scope.
class semaphore_guard {
public:
    explicit semaphore_guard(sem_t* lock) : lock_(lock) { semaphore_lock(lock_); }
    semaphore_guard(const semaphore_guard&) = delete;
    semaphore_guard& operator=(const semaphore_guard&) = delete;
    ~semaphore_guard() { ::sem_post(lock_); }

private:
    sem_t* lock_;
};

}  // namespace beacond
