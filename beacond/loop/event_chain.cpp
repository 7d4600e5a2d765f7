#include "beacond/loop/event_chain.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "beacond/loop/clock.h"
#include "beacond/loop/fatal.h"
#include "beacond/loop/record.h"
#include "beacond/loop/semaphore_lock.h"

namespace beacond {

namespace {

// Guards the wakeup_socket field of every chain.
sem_t chain_lock;
// Chains created whose run has not finished; the first sets chain_lock up and
// the last run tears it down.
int live_chains = 0;

constexpr std::int32_t one_day_ms = 86'400'000;

void lock_chains() {
    semaphore_lock(&chain_lock);
}

void unlock_chains() {
    ::sem_post(&chain_lock);
}

// An idle datagram socket never becomes ready for exceptions, so it ends a
// wait only by being closed.
int open_wakeup_socket() {
    return watchable_fd(::socket(AF_INET, SOCK_DGRAM, 0));
}

// Closes the wake-up socket; the caller holds chain_lock. A select() that
// another thread is already waiting in does not notice the close, so the pipe
// gets a byte as well. A wake-up that finds the socket closed needs none: the
// loop polls until it has opened a new one.
void close_wakeup_socket(event_chain* chain) {
    if (chain->wakeup_socket >= 0) {
        ::close(chain->wakeup_socket);
        if (chain->wake_pipe_write >= 0) {
            // A full pipe holds a byte already.
            const ssize_t written = ::write(chain->wake_pipe_write, "", 1);
            static_cast<void>(written);
        }
    }
    chain->wakeup_socket = -1;
}

void open_wake_pipe(event_chain* chain) {
    int ends[2];
    chain->wake_pipe_read = -1;
    chain->wake_pipe_write = -1;
    if (::pipe2(ends, O_NONBLOCK) != 0) {
        return;
    }
    if (watchable_fd(ends[0]) < 0) {
        ::close(ends[1]);
        return;
    }
    chain->wake_pipe_read = ends[0];
    chain->wake_pipe_write = ends[1];
}

// Takes the bit of one of the chain's own descriptors out of a set and
// returns the ready count without it: a wake-up is not the hooks' business.
int without_own(int fd, int result, fd_set* set) {
    if (result <= 0 || fd < 0 || !FD_ISSET(fd, set)) {
        return result;
    }
    FD_CLR(fd, set);
    return result - 1;
}

// Opens a new wake-up socket after a wake-up. The bytes in the pipe all came
// with the close of the old socket, so they go now; the next wake-up closes
// the new socket and writes again. The caller holds chain_lock.
void replace_wakeup_socket(event_chain* chain, int fresh) {
    if (chain->wake_pipe_read >= 0) {
        char bytes[16];
        // A pipe hands over all it holds up to the size asked for: a read
        // that does not fill the buffer has emptied it, and one more would
        // only fail, at every wake-up.
        while (::read(chain->wake_pipe_read, bytes, sizeof bytes) == sizeof bytes) {
        }
    }
    chain->wakeup_socket = fresh;
}

// A signal handler or another thread may change the field behind the
// compiler's back.
int current_wakeup_socket(const event_chain* chain) {
    return *static_cast<const volatile int*>(&chain->wakeup_socket);
}

timeval to_timeval(std::int32_t block_ms) {
    if (block_ms < 0) {
        block_ms = 0;  // a negative time-out would make select fail with EINVAL in every iteration
    }
    return timeval{static_cast<time_t>(block_ms / 1000),
                   static_cast<suseconds_t>((block_ms % 1000) * 1000)};
}

// Visits the links in insertion order; the list ends at the first node
// without a link.
template <class Visit>
void for_each_link(event_chain* chain, Visit visit) {
    for (event_chain* node = chain; node != nullptr && node->link != nullptr; node = node->next) {
        visit(node->link);
    }
}

// Only this thread ever stores an open descriptor here; other threads may be
// waking the chain meanwhile. A signal handler that finds the lock taken
// leaves its stop flag behind, which ends the loop after this iteration.
void renew_wakeup_socket(event_chain* chain) {
    if (chain->wakeup_socket < 0) {
        const int fresh = open_wakeup_socket();
        lock_chains();
        replace_wakeup_socket(chain, fresh);
        unlock_chains();
    }
}

// Watches the chain's own descriptors: the wake-up socket for exceptions and
// the pipe for reading. Returns the socket watched, or -1 when a wake-up is
// pending already.
int watch_own(event_chain* chain, fd_set* read_set, fd_set* except_set) {
    lock_chains();
    const int watched_socket = chain->wakeup_socket;
    if (watched_socket >= 0) {
        FD_SET(watched_socket, except_set);
    }
    unlock_chains();
    if (chain->wake_pipe_read >= 0) {
        FD_SET(chain->wake_pipe_read, read_set);
    }
    return watched_socket;
}

// One past the highest descriptor in any of the sets. Handing select() that
// instead of the whole set size spares the kernel copying and scanning 1024
// bits three times, and the buffer it would allocate for them, per iteration.
int watched_bound(const fd_set& read_set, const fd_set& write_set, const fd_set& except_set) {
    using word = unsigned long;
    constexpr int bits = 8 * static_cast<int>(sizeof(word));
    const auto* read_words = reinterpret_cast<const word*>(&read_set);
    const auto* write_words = reinterpret_cast<const word*>(&write_set);
    const auto* except_words = reinterpret_cast<const word*>(&except_set);
    for (int i = static_cast<int>(sizeof(fd_set) / sizeof(word)) - 1; i >= 0; --i) {
        const word any = read_words[i] | write_words[i] | except_words[i];
        if (any != 0) {
            return i * bits + bits - __builtin_clzl(any);
        }
    }
    return 0;
}

void run_iteration(event_chain* chain) {
    fd_set read_set;
    fd_set write_set;
    fd_set except_set;
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    FD_ZERO(&except_set);
    std::int32_t block_ms = one_day_ms;

    const int watched_socket = watch_own(chain, &read_set, &except_set);
    const bool wake_pending = watched_socket < 0;

    chain->in_pre_select = true;
    for_each_link(chain, [&](chain_link* link) {
        if (link->pre_select != nullptr) {
            link->pre_select(link, &read_set, &write_set, &except_set, &block_ms);
        }
    });
    chain->in_pre_select = false;

    // A stop or wake-up that came while the hooks ran must not wait for the
    // time-out. Closing the socket alone does not guarantee that: a hook may
    // have opened a socket of its own under the closed socket's number, and a
    // signal handler that found chain_lock taken (while this iteration read
    // the wake-up socket, or a hook was inside chain_wake) could not close
    // anything. So look at both flags once more
    // here, after the last hook. A signal arriving after this check finds the
    // lock free and closes the socket, which makes select() fail at once.
    if (wake_pending || chain->stop_requested != 0 || current_wakeup_socket(chain) < 0) {
        block_ms = 0;
    }
    timeval timeout = to_timeval(block_ms);

    // The reading has served its turn: the hooks after the select read anew.
    // Cleared before the wait, so that a thread adding a timer meanwhile reads
    // the clock itself.
    chain->now_read = false;
    int result = ::select(watched_bound(read_set, write_set, except_set), &read_set, &write_set,
                          &except_set, &timeout);
    // The pipe's bytes are read when the wake-up socket is replaced. A wake-up
    // socket closed while select() waited may show as exceptional.
    result = without_own(chain->wake_pipe_read, result, &read_set);
    result = without_own(watched_socket, result, &except_set);
    if (result < 0) {
        // EBADF after a wake-up, EINTR after a signal: nobody may act on stale bits.
        FD_ZERO(&read_set);
        FD_ZERO(&write_set);
        FD_ZERO(&except_set);
    }

    renew_wakeup_socket(chain);

    chain->in_post_select = true;
    for_each_link(chain, [&](chain_link* link) {
        if (link->post_select != nullptr) {
            link->post_select(link, result, &read_set, &write_set, &except_set);
        }
    });
    chain->in_post_select = false;
}

void tear_down(event_chain* chain) {
    for_each_link(chain, [](chain_link* link) {
        if (link->destroy != nullptr) {
            link->destroy(link);
        }
        std::free(link);
    });

    lock_chains();
    close_wakeup_socket(chain);
    unlock_chains();
    if (chain->wake_pipe_read >= 0) {
        ::close(chain->wake_pipe_read);
        ::close(chain->wake_pipe_write);
    }

    event_chain* node = chain;
    while (node != nullptr) {
        event_chain* next = node->next;
        free_record(node);
        node = next;
    }

    if (live_chains == 1) {
        ::sem_destroy(&chain_lock);
    }
    --live_chains;
}

}  // namespace

int watchable_fd(int fd) {
    if (fd >= watchable_fd_limit) {
        ::close(fd);  // an fd_set has no bit for it
        return -1;
    }
    return fd;
}

event_chain* chain_create() {
    // Zeroed: no stop requested, no links yet.
    auto* chain = new_record<event_chain>();
    if (chain == nullptr) {
        return nullptr;
    }
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    chain->clock = monotonic_ms;
    chain->wakeup_socket = open_wakeup_socket();
    open_wake_pipe(chain);
    if (live_chains == 0) {
        ::sem_init(&chain_lock, 0, 1);
    }
    ++live_chains;
    return chain;
}

void chain_add_link(event_chain* chain, chain_link* link) {
    if (chain->link == nullptr) {
        chain->link = link;
        return;
    }
    event_chain* last = chain;
    while (last->next != nullptr) {
        last = last->next;
    }
    auto* node = new_record<event_chain>();  // zeroed, the end of the list
    if (node == nullptr) {
        fatal_exit();  // a module that never runs would leave the daemon half alive
    }
    node->wakeup_socket = -1;
    node->link = link;
    last->next = node;
}

void chain_run(event_chain* chain) {
    while (chain->stop_requested == 0) {
        run_iteration(chain);
    }
    tear_down(chain);
}

void chain_wake(event_chain* chain) {
    lock_chains();
    close_wakeup_socket(chain);
    unlock_chains();
}

std::uint64_t chain_read_clock(event_chain* chain) {
    const std::uint64_t now = chain->clock();
    // On the box a reading is a system call, so one per select() serves all:
    // the hooks between two selects are quick, and a reading they make a
    // little old only makes the next wait end that much late, or counts a
    // delay from the moment the select returned. Outside the hooks nothing
    // would end the reading's turn.
    if (chain->in_pre_select || chain->in_post_select) {
        chain->now_ms = now;
        chain->now_read = true;
    }
    return now;
}

void chain_stop(event_chain* chain) {
    chain->stop_requested = 1;
    // From a signal handler the interrupted code may hold chain_lock, and
    // waiting for it would never end. When the lock is taken, the holder is
    // this thread between two checks of stop_requested (reading or
    // replacing the wake-up socket in an iteration, or chain_wake from a hook), and the loop reads
    // the flag again right before select(), so skipping the close loses nothing. sem_trywait and
    // sem_post are single atomic operations in glibc.
    if (::sem_trywait(&chain_lock) == 0) {
        close_wakeup_socket(chain);
        unlock_chains();
    }
}

}  // namespace beacond
