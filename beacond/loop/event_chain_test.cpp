/*
 * Drives real chains on real descriptors and checks hook order, time-outs, wake-ups, stops from
 * signal handlers and the fd_set limit. Probe links log each hook call into a probe_script and
 * pass it on to the test's callbacks, which lower the time-out, wake the chain or stop it.
 * chain_run frees the chain and its links, so a script has to outlive that call, and later checks
 * use values the callbacks saved. An iteration waits a day unless something shortens it, so a lost
 * wake-up shows up as a hang or a missed time bound rather than a wrong value.
 */
#include "beacond/loop/event_chain.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "beacond/loop/chain_link.h"
#include "beacond/loop/record.h"
#include "testing/loop_thread.h"

namespace beacond {
namespace {

using steady = std::chrono::steady_clock;

// Uses the steady clock, so setting the system time during a test cannot bend the result. The cast
// cuts down to whole milliseconds: 250.9 ms counts as 250.
long long elapsed_ms(steady::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - since).count();
}

// What the probe links of one test do, and what they saw.
struct probe_script {
    // One entry per hook call, the phase followed by the probe's id, such as "pre1" or "destroy2".
    std::vector<std::string> log;
    // May stay empty. The time-out then keeps the value that the earlier hooks left in it.
    std::function<void(int id, fd_set* read_set, fd_set* write_set, fd_set* except_set,
                       std::int32_t* block_ms)>
        on_pre;
    std::function<void(int id, int result, fd_set* read_set, fd_set* write_set, fd_set* except_set)>
        on_post;
};

// The link has to come first for record_of to convert the pointer. The chain releases the record
// with free(), which runs no destructor, so the script is held by plain pointer and stays the
// test's property.
struct probe_link {
    chain_link link;
    probe_script* script;
    int id;
};

void probe_pre_select(chain_link* link, fd_set* read_set, fd_set* write_set, fd_set* except_set,
                      std::int32_t* block_ms) {
    auto* probe = record_of<probe_link>(link);
    // Logged before the callback, so the entry is there whatever the callback does to the chain.
    probe->script->log.push_back("pre" + std::to_string(probe->id));
    if (probe->script->on_pre) {
        probe->script->on_pre(probe->id, read_set, write_set, except_set, block_ms);
    }
}

void probe_post_select(chain_link* link, int result, fd_set* read_set, fd_set* write_set,
                       fd_set* except_set) {
    auto* probe = record_of<probe_link>(link);
    probe->script->log.push_back("post" + std::to_string(probe->id));
    if (probe->script->on_post) {
        probe->script->on_post(probe->id, result, read_set, write_set, except_set);
    }
}

// Must not free the probe: the chain frees the storage itself once this hook returns.
void probe_destroy(chain_link* link) {
    auto* probe = record_of<probe_link>(link);
    probe->script->log.push_back("destroy" + std::to_string(probe->id));
}

// Hands the new record to the chain, with the hooks filled in before the link is added. A failed
// ASSERT leaves only this helper, not the calling test.
void add_probe(event_chain* chain, probe_script* script, int id) {
    auto* probe = new_record<probe_link>();
    ASSERT_NE(probe, nullptr);
    probe->link = chain_link{probe_pre_select, probe_post_select, probe_destroy};
    probe->script = script;
    probe->id = id;
    chain_add_link(chain, &probe->link);
}

// Tests each of the 1024 bits, so a stale bit counts even if no hook ever set that number.
bool set_is_empty(const fd_set* set) {
    for (int fd = 0; fd < watchable_fd_limit; ++fd) {
        if (FD_ISSET(fd, set)) {
            return false;
        }
    }
    return true;
}

// F_GETFD changes nothing and fails for a number that is not open. A number that was closed and
// then reused counts as open.
bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// Occupies every free descriptor below the fd_set limit, so that the next
// open returns 1024 or more (or fails), and frees them again.
class low_descriptors_taken {
public:
    low_descriptors_taken() {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_cur < 2048 && limit.rlim_max >= 2048) {
            limit.rlim_cur = 2048;  // let the next open reach 1024 instead of failing
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        // open() returns the lowest free number, so the first result of 1024 or more proves that
        // the numbers below are all in use. When the descriptor limit is lower than that, the loop
        // ends at the failed open instead.
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY);
            if (fd < 0) {
                break;
            }
            // This one is closed and not kept, so the next open gets a number that select() cannot
            // watch.
            if (fd >= watchable_fd_limit) {
                ::close(fd);
                break;
            }
            taken_.push_back(fd);
        }
    }
    ~low_descriptors_taken() { release(); }
    // Clearing the list makes the destructor's second call a no-op. Otherwise it would close
    // numbers that may belong to someone else by then.
    void release() {
        for (const int fd : taken_) {
            ::close(fd);
        }
        taken_.clear();
    }

private:
    std::vector<int> taken_;
};

TEST(Chain, HooksRunInInsertionOrderAndEveryLinkIsDestroyed) {
    event_chain* chain = chain_create();
    ASSERT_NE(chain, nullptr);
    probe_script script;
    for (int id = 1; id <= 3; ++id) {
        add_probe(chain, &script, id);
    }
    // A link without hooks is skipped but still freed.
    auto* bare = new_record<probe_link>();
    ASSERT_NE(bare, nullptr);
    chain_add_link(chain, &bare->link);

    // Counted in the third probe only, so it goes up once per iteration. The stop comes in the
    // second pre_select phase, and the log still has to show post1 to post3 before the first
    // destroy.
    int iterations = 0;
    script.on_pre = [&](int id, fd_set*, fd_set*, fd_set*, std::int32_t* block_ms) {
        *block_ms = 0;
        if (id == 3 && ++iterations == 2) {
            chain_stop(chain);  // the iteration still completes
        }
    };
    chain_run(chain);

    const std::vector<std::string> expected = {
        "pre1", "pre2",  "pre3",  "post1", "post2",    "post3",    "pre1",     "pre2",
        "pre3", "post1", "post2", "post3", "destroy1", "destroy2", "destroy3",
    };
    EXPECT_EQ(script.log, expected);
}

// The stop flag is tested before the first iteration, so no pre or post entry may appear, while
// the teardown still visits both links.
TEST(Chain, StopBeforeRunSkipsTheLoopButDestroysEveryLink) {
    event_chain* chain = chain_create();
    ASSERT_NE(chain, nullptr);
    probe_script script;
    add_probe(chain, &script, 1);
    add_probe(chain, &script, 2);
    chain_stop(chain);
    chain_run(chain);
    EXPECT_EQ(script.log, (std::vector<std::string>{"destroy1", "destroy2"}));
}

// One row: what each hook asks for, what the second hook finds in *block_ms, and how long select()
// should then wait.
struct lowering_case {
    const char* name;
    std::int32_t first_sets;   // -1: leaves the value alone
    std::int32_t second_sets;  // -1: leaves the value alone
    std::int32_t second_sees;
    std::int32_t select_waits_ms;
};

constexpr lowering_case lowering_cases[] = {
    {"first hook lowers, second sees it", 250, -1, 250, 250},
    {"second hook lowers further", 250, 40, 250, 40},
    {"a hook may not raise it", 40, 250, 40, 40},
};

TEST(Chain, HooksLowerTheTimeOutOfTheIteration) {
    for (const lowering_case& row : lowering_cases) {
        SCOPED_TRACE(row.name);
        event_chain* chain = chain_create();
        ASSERT_NE(chain, nullptr);
        probe_script script;
        add_probe(chain, &script, 1);
        add_probe(chain, &script, 2);
        std::vector<std::int32_t> seen;
        script.on_pre = [&](int id, fd_set*, fd_set*, fd_set*, std::int32_t* block_ms) {
            seen.push_back(*block_ms);
            const std::int32_t wanted = id == 1 ? row.first_sets : row.second_sets;
            // The hook itself keeps the rule that the time-out is only lowered; the loop does not
            // check it. In the third row the second hook wants 250, finds 40 and leaves it.
            if (wanted >= 0 && wanted < *block_ms) {
                *block_ms = wanted;
            }
        };
        int result = -2;
        script.on_post = [&](int, int select_result, fd_set*, fd_set*, fd_set*) {
            result = select_result;
            // Both probes call this in the same phase. The second call finds the wake-up socket
            // closed already and changes nothing more.
            chain_stop(chain);
        };
        const auto start = steady::now();
        chain_run(chain);
        const long long waited = elapsed_ms(start);

        // Exactly two entries: one iteration ran, and it began with the full day.
        EXPECT_EQ(seen, (std::vector<std::int32_t>{86'400'000, row.second_sees}));
        EXPECT_EQ(result, 0);  // timed out: nothing was ready
        EXPECT_GE(waited, row.select_waits_ms);
        EXPECT_LT(waited, row.select_waits_ms + 1000);
    }
}

// The first iteration polls, then the hook's wake-up closes the socket and leaves a byte in the
// pipe. The second finds the field at -1 and polls as well. Its select() counts the pipe as 1
// ready, which the loop takes off again, so the hooks see 0 both times.
TEST(Chain, WakeUpFromPostSelectMakesTheNextIterationPoll) {
    event_chain* chain = chain_create();
    ASSERT_NE(chain, nullptr);
    const int first_socket = chain->wakeup_socket;
    ASSERT_GE(first_socket, 0);
    probe_script script;
    add_probe(chain, &script, 1);

    int iteration = 0;
    std::vector<int> results;
    std::vector<int> sockets_after_wake;
    script.on_pre = [&](int, fd_set*, fd_set*, fd_set*, std::int32_t* block_ms) {
        ++iteration;
        if (iteration == 1) {
            *block_ms = 0;
        }  // the second iteration would wait a day unless the wake-up is seen
    };
    script.on_post = [&](int, int result, fd_set*, fd_set*, fd_set*) {
        results.push_back(result);
        if (iteration == 1) {
            chain_wake(chain);
            sockets_after_wake.push_back(chain->wakeup_socket);
        } else {
            // The loop renews the socket before the post_select hooks run, so the new number is
            // already visible here.
            sockets_after_wake.push_back(chain->wakeup_socket);
            chain_stop(chain);
        }
    };
    const auto start = steady::now();
    chain_run(chain);

    EXPECT_LT(elapsed_ms(start), 1000);
    EXPECT_EQ(results, (std::vector<int>{0, 0}));
    ASSERT_EQ(sockets_after_wake.size(), 2u);
    EXPECT_EQ(sockets_after_wake[0], -1);
    EXPECT_GE(sockets_after_wake[1], 0);           // a fresh one was opened for the next wait
    EXPECT_FALSE(is_open(sockets_after_wake[1]));  // and the teardown closed it
}

// Closing the wake-up socket does not end a select() that is already
// waiting; a wake-up from another thread (a submission to the client pool)
// comes exactly then.
TEST(Chain, WakeUpFromAnotherThreadEndsAWaitUnderWay) {
    event_chain* chain = chain_create();
    ASSERT_NE(chain, nullptr);
    probe_script script;
    add_probe(chain, &script, 1);
    // The test thread polls this while the loop thread counts, hence the atomic. result and
    // woken_at are plain because the test reads them only after the loop has been reported
    // finished.
    std::atomic<int> waits{0};
    std::atomic<bool> woken{false};
    int result = -2;
    steady::time_point woken_at;
    script.on_pre = [&](int, fd_set*, fd_set*, fd_set*, std::int32_t*) { ++waits; };  // a day
    script.on_post = [&](int, int select_result, fd_set* read_set, fd_set* write_set,
                         fd_set* except_set) {
        woken_at = steady::now();
        result = select_result;
        // Becomes true only if the three sets are empty, so the pipe's own bit must have been
        // removed before the hooks ran.
        woken = set_is_empty(read_set) && set_is_empty(write_set) && set_is_empty(except_set);
        chain_stop(chain);
    };
    test_support::loop_thread loop(chain);
    const auto started = steady::now();
    while (waits == 0 && elapsed_ms(started) < 5000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The counter goes up in pre_select, shortly before select() is entered. Waking without this
    // pause could hit the check before the wait and never exercise the pipe.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // well inside select() now
    const auto wake_at = steady::now();
    chain_wake(chain);
    const bool ended = loop.finished_within(2000);
    // Reached only when the wake-up failed to end the wait. The loop gets a second chance to
    // finish, and the expectation below reports the failure.
    if (!ended) {
        loop.interrupt();
        ASSERT_TRUE(loop.finished_within(2000));
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(result, 0);  // the wake-up itself is nothing for the hooks
    EXPECT_TRUE(woken);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(woken_at - wake_at).count(),
              500);
}

// Timers added in the post_select phase skip the wake-up, so the mark must
// cover exactly the post_select hooks, including after a failed select.
TEST(Chain, MarksThePostSelectPhaseOnly) {
    event_chain* chain = chain_create();
    ASSERT_NE(chain, nullptr);
    probe_script script;
    add_probe(chain, &script, 1);
    add_probe(chain, &script, 2);
    std::vector<std::string> seen;
    int iteration = 0;
    script.on_pre = [&](int id, fd_set*, fd_set*, fd_set*, std::int32_t* block_ms) {
        // Recorded before the wake-up below, with the flag printed as 0 or 1, so "pre1:0" means
        // the mark was off.
        seen.push_back("pre" + std::to_string(id) + ":" + std::to_string(chain->in_post_select));
        *block_ms = 0;
        if (id == 2 && ++iteration == 2) {
            // The closed socket's number is still in the exception set, so select() fails with
            // EBADF and the post hooks get -1.
            chain_wake(chain);  // this select fails
        }
    };
    script.on_post = [&](int id, int result, fd_set*, fd_set*, fd_set*) {
        seen.push_back("post" + std::to_string(id) + ":" + std::to_string(chain->in_post_select));
        // The first iteration times out with 0 and goes on. The second one's -1 ends the loop,
        // which gives two rounds of four entries.
        if (result < 0) {
            chain_stop(chain);
        }
    };
    chain_run(chain);
    EXPECT_EQ(seen, (std::vector<std::string>{"pre1:0", "pre2:0", "post1:1", "post2:1", "pre1:0",
                                              "pre2:0", "post1:1", "post2:1"}));
}

TEST(Chain, FailedSelectGivesEveryPostSelectMinusOneAndEmptySets) {
    struct failure_case {
        const char* name;
        bool wake_in_pre_select;  // otherwise a closed descriptor is watched
    };
    for (const failure_case row : {failure_case{"wake-up from a pre_select hook", true},
                                   failure_case{"closed descriptor watched", false}}) {
        SCOPED_TRACE(row.name);
        event_chain* chain = chain_create();
        ASSERT_NE(chain, nullptr);
        probe_script script;
        add_probe(chain, &script, 1);
        add_probe(chain, &script, 2);

        // A ready descriptor whose bit must not survive the failure.
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
        ASSERT_EQ(::send(pair[1], "x", 1, 0), 1);
        // Duplicating and closing yields a number that is not open. It stays unused up to
        // select(), provided it is taken after chain_create has opened the chain's own
        // descriptors.
        const int closed = ::dup(pair[0]);
        ::close(closed);

        script.on_pre = [&](int id, fd_set* read_set, fd_set* write_set, fd_set*, std::int32_t*) {
            // pair[0] holds a message and pair[1] has room to send, so both bits stand for
            // descriptors that really are ready. They must still be gone when the hooks see the
            // failure.
            FD_SET(pair[0], read_set);
            FD_SET(pair[1], write_set);
            // Done in the last hook, so nothing runs between the cause of the failure and
            // select().
            if (id == 2) {
                if (row.wake_in_pre_select) {
                    chain_wake(chain);
                } else {
                    FD_SET(closed, read_set);
                }
            }
        };
        std::vector<std::string> seen;
        script.on_post = [&](int id, int result, fd_set* read_set, fd_set* write_set,
                             fd_set* except_set) {
            seen.push_back(
                std::to_string(id) + ":" + std::to_string(result) + ":" +
                (set_is_empty(read_set) && set_is_empty(write_set) && set_is_empty(except_set)
                     ? "empty"
                     : "bits"));
            chain_stop(chain);
        };
        const auto start = steady::now();
        chain_run(chain);
        EXPECT_LT(elapsed_ms(start), 1000);
        EXPECT_EQ(seen, (std::vector<std::string>{"1:-1:empty", "2:-1:empty"}));
        ::close(pair[0]);
        ::close(pair[1]);
    }
}

// select() is told only as many descriptors as the hooks watch: the highest
// one of any set, in any word of it, is still watched.
TEST(Chain, ReadyDescriptorsAreSeenWhereverTheyStandInTheSets) {
    // With 64-bit words, 40 lies in the first word and needs a count of 41. 70 is bit 6 of the
    // second word and needs 71, and 1023 is the top bit of the last word and needs the full 1024.
    struct placement {
        const char* name;
        int number;     // where the ready end is moved to
        bool writable;  // watched for writing, else for reading
    };
    for (const placement row :
         {placement{"low, for reading", 40, false}, placement{"second word, for writing", 70, true},
          placement{"last descriptor of the set", watchable_fd_limit - 1, false}}) {
        SCOPED_TRACE(row.name);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
        ASSERT_EQ(::send(pair[1], "x", 1, 0), 1);
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        // dup2() refuses a target at or above the soft limit, so 1023 needs a limit of at least
        // 1024.
        if (limit.rlim_cur <= static_cast<rlim_t>(row.number)) {
            limit.rlim_cur = static_cast<rlim_t>(watchable_fd_limit);
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        }
        // Comes before chain_create because dup2() silently closes whatever holds the target
        // number. Done later, it could replace one of the chain's own descriptors.
        ASSERT_EQ(::dup2(pair[0], row.number), row.number);
        event_chain* chain = chain_create();
        ASSERT_NE(chain, nullptr);
        probe_script script;
        add_probe(chain, &script, 1);
        script.on_pre = [&](int, fd_set* read_set, fd_set* write_set, fd_set*,
                            std::int32_t* block_ms) {
            FD_SET(row.number, row.writable ? write_set : read_set);
            *block_ms = 2000;  // a descriptor left out would time out instead of hanging the test
        };
        int result = -2;
        bool ready = false;
        script.on_post = [&](int, int select_result, fd_set* read_set, fd_set* write_set, fd_set*) {
            result = select_result;
            ready = FD_ISSET(row.number, row.writable ? write_set : read_set);
            chain_stop(chain);
        };
        const auto start = steady::now();
        chain_run(chain);
        EXPECT_LT(elapsed_ms(start), 1000);
        // Only the placed descriptor counts; the chain's own ones are never part of the number the
        // hooks get.
        EXPECT_EQ(result, 1);
        EXPECT_TRUE(ready);
        ::close(row.number);
        ::close(pair[0]);
        ::close(pair[1]);
    }
}

// The socket closed by a wake-up during the pre_select hooks stays in the
// exception set; a hook that opens a socket of its own right after gets the
// same number, and select() would then watch an idle socket for a day.
TEST(Chain, WakeUpIsNotLostWhenAHookReusesTheClosedSocketsNumber) {
    event_chain* chain = chain_create();
    ASSERT_NE(chain, nullptr);
    probe_script script;
    add_probe(chain, &script, 1);
    add_probe(chain, &script, 2);
    const int wakeup_number = chain->wakeup_socket;
    int reused = -1;
    // The first hook frees the wake-up socket's number and the second takes it at once. select()
    // then sees a valid idle socket and cannot fail with EBADF, so only the re-check of the field
    // before the wait turns the day into a poll.
    script.on_pre = [&](int id, fd_set*, fd_set*, fd_set*, std::int32_t*) {
        if (id == 1) {
            chain_wake(chain);
        } else {
            reused = ::socket(AF_INET, SOCK_DGRAM, 0);
        }
    };
    int result = -2;
    script.on_post = [&](int, int select_result, fd_set*, fd_set*, fd_set*) {
        result = select_result;
        chain_stop(chain);
    };
    const auto start = steady::now();
    chain_run(chain);
    EXPECT_LT(elapsed_ms(start), 1000);
    // Confirms the premise: without the reuse, the test would not cover this case.
    EXPECT_EQ(reused, wakeup_number);
    // The pipe's byte makes select() return 1, and the loop removes that one from the count.
    EXPECT_EQ(result, 0);  // polled: the idle socket was not ready
    ::close(reused);
}

// A signal handler receives nothing but the signal number, so the chains it acts on have to be
// globals.
event_chain* signalled_chain = nullptr;
// Null except in the test that stops a second chain; the handler then skips it.
event_chain* bystander_chain = nullptr;
volatile std::sig_atomic_t signals_seen = 0;
volatile std::sig_atomic_t signals_to_stop = 1;

void stop_on_signal(int) {
    // SIGALRM is blocked while its own handler runs, so this read and write cannot be interrupted
    // by another count.
    signals_seen = signals_seen + 1;
    if (bystander_chain != nullptr) {
        // Takes the process-wide lock, possibly while the loop holds it.
        chain_stop(bystander_chain);
    }
    // Only once: after the stop the chain is torn down while the timer may still fire.
    if (signals_seen == signals_to_stop) {
        chain_stop(signalled_chain);
    }
}

// Installs the SIGALRM handler for one test and puts the previous one back. The counters are reset
// here, so each test starts with a handler that stops on the first signal.
class ChainSignal : public ::testing::Test {
protected:
    void SetUp() override {
        struct sigaction action {};
        action.sa_handler = stop_on_signal;
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(::sigaction(SIGALRM, &action, &previous_), 0);
        signals_seen = 0;
        signals_to_stop = 1;
    }
    void TearDown() override {
        // A zeroed timer value disarms it. This comes before the old handler returns, because the
        // default action of SIGALRM would end the test process.
        itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        ::sigaction(SIGALRM, &previous_, nullptr);
        signalled_chain = nullptr;
        bystander_chain = nullptr;
    }
    // Both values go into tv_usec, so they must stay below 1,000,000. An interval of 0 fires once.
    static void arm_timer(long first_us, long interval_us) {
        itimerval timer{};
        timer.it_value.tv_usec = first_us;
        timer.it_interval.tv_usec = interval_us;
        ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);
    }

    struct sigaction previous_ {};
};

// With no link, no hook can shorten the wait, so only the signal after 100 ms can end it. The
// interrupted select() returns, and the loop then finds the stop flag set.
TEST_F(ChainSignal, StopFromHandlerEndsAChainWithoutLinksWaitingADay) {
    signalled_chain = chain_create();
    ASSERT_NE(signalled_chain, nullptr);
    arm_timer(100'000, 0);
    const auto start = steady::now();
    chain_run(signalled_chain);
    EXPECT_EQ(signals_seen, 1);
    EXPECT_LT(elapsed_ms(start), 5000);
}

TEST_F(ChainSignal, StopFromHandlerRaisedInsideAHook) {
    struct raise_case {
        const char* name;
        bool in_pre_select;
    };
    for (const raise_case row :
         {raise_case{"pre_select", true}, raise_case{"post_select", false}}) {
        SCOPED_TRACE(row.name);
        signalled_chain = chain_create();
        ASSERT_NE(signalled_chain, nullptr);
        // The handler stops the chain only when the count equals 1. Without the reset the second
        // row would start at 2, never stop, and poll without end.
        signals_seen = 0;
        probe_script script;
        add_probe(signalled_chain, &script, 1);
        script.on_pre = [&](int, fd_set*, fd_set*, fd_set*, std::int32_t* block_ms) {
            if (row.in_pre_select) {
                // raise() returns only after the handler has run, so the stop lands inside the
                // hook. In the pre_select row it must cut the coming day-long wait; in the
                // post_select row it must prevent another iteration.
                std::raise(SIGALRM);
            } else {
                *block_ms = 0;
            }
        };
        script.on_post = [&](int, int, fd_set*, fd_set*, fd_set*) {
            if (!row.in_pre_select) {
                std::raise(SIGALRM);
            }
        };
        const auto start = steady::now();
        chain_run(signalled_chain);
        EXPECT_LT(elapsed_ms(start), 1000);
        EXPECT_EQ(script.log, (std::vector<std::string>{"pre1", "post1", "destroy1"}));
    }
}

// Signals arrive all the time while the loop spins through its locked steps;
// each handler stops a second chain, which takes the same process-wide lock.
// A handler that waited for that lock would hang the test.
TEST_F(ChainSignal, HandlerNeverWaitsForTheLockTheLoopHolds) {
    signalled_chain = chain_create();
    bystander_chain = chain_create();
    ASSERT_NE(signalled_chain, nullptr);
    ASSERT_NE(bystander_chain, nullptr);
    probe_script script;
    add_probe(signalled_chain, &script, 1);
    // Waking in both phases keeps the loop from sleeping and makes it replace its socket under the
    // lock in each iteration, which gives the signals many chances to land while the lock is held.
    script.on_pre = [&](int, fd_set*, fd_set*, fd_set*, std::int32_t*) {
        chain_wake(signalled_chain);
    };
    script.on_post = [&](int, int, fd_set*, fd_set*, fd_set*) { chain_wake(signalled_chain); };
    // At one signal per millisecond this takes about 0.2 seconds, far below the bound of 20
    // seconds.
    signals_to_stop = 200;
    arm_timer(1000, 1000);
    const auto start = steady::now();
    chain_run(signalled_chain);
    // At least, not exactly: the timer keeps firing during the teardown and afterwards.
    EXPECT_GE(signals_seen, 200);
    EXPECT_LT(elapsed_ms(start), 20'000);

    // The timer is still armed, so the global is cleared before this chain is run and freed.
    // Otherwise a late signal would stop a chain that no longer exists.
    event_chain* bystander = bystander_chain;
    bystander_chain = nullptr;
    // The flag is set before the lock is tried, so it holds even if the handler found the lock
    // taken.
    EXPECT_EQ(bystander->stop_requested, 1);
    // The stop is already requested, so this only tears the chain down.
    chain_run(bystander);
}

TEST(WatchableFd, ClosesDescriptorsSelectCannotWatch) {
    EXPECT_EQ(watchable_fd(-1), -1);
    const int low = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(low, 0);
    EXPECT_EQ(watchable_fd(low), low);
    EXPECT_TRUE(is_open(low));

    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // The highest number used below is 1029, which needs a limit above it; the margin of 8 covers
    // that.
    if (limit.rlim_max <= static_cast<rlim_t>(watchable_fd_limit) + 8) {
        ::close(low);
        GTEST_SKIP() << "descriptor limit too low to open descriptor " << watchable_fd_limit;
    }
    if (limit.rlim_cur <= static_cast<rlim_t>(watchable_fd_limit) + 8) {
        limit.rlim_cur = static_cast<rlim_t>(watchable_fd_limit) + 8;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    // 1024 is the first number without a bit in an fd_set, so it checks the exact edge, and 1029 a
    // value beyond it.
    for (const int high : {watchable_fd_limit, watchable_fd_limit + 5}) {
        ASSERT_EQ(::dup2(low, high), high);
        EXPECT_EQ(watchable_fd(high), -1);
        EXPECT_FALSE(is_open(high));
    }
    ::close(low);
}

TEST(Chain, WakeUpSocketAtOrAboveTheLimitCountsAsFailedOpen) {
    // Has to exist before chain_create, so that the chain's socket cannot get a low number.
    low_descriptors_taken taken;
    event_chain* chain = chain_create();
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->wakeup_socket, -1);
    EXPECT_FALSE(is_open(watchable_fd_limit));
    taken.release();

    // Without a wake-up socket every iteration polls; the first one also
    // opens a socket again now that low descriptors are free.
    probe_script script;
    add_probe(chain, &script, 1);
    // Starts at -2, so a hook that never ran can be told from a failed open, which gives -1.
    int socket_after_first = -2;
    script.on_post = [&](int, int result, fd_set*, fd_set*, fd_set*) {
        // Nothing is watched in this iteration, so the poll finds nothing ready and does not fail.
        EXPECT_EQ(result, 0);
        socket_after_first = chain->wakeup_socket;
        chain_stop(chain);
    };
    const auto start = steady::now();
    chain_run(chain);
    EXPECT_LT(elapsed_ms(start), 1000);
    EXPECT_GE(socket_after_first, 0);
    EXPECT_LT(socket_after_first, watchable_fd_limit);
}

}  // namespace
}  // namespace beacond
