#include "beacond/loop/timer_list.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "beacond/loop/event_chain.h"
#include "beacond/loop/record.h"
#include "testing/failing_allocation.h"
#include "testing/hook_sets.h"
#include "testing/loop_thread.h"

namespace beacond {
namespace {

// The tests drive the clock; nothing sleeps.
std::uint64_t fake_now = 0;
std::uint64_t fake_clock() {
    return fake_now;
}

// What happened to the entries of one test, in order: "fire:<name>" or "destroy:<name>".
std::vector<std::string> events;

// One entry's data: its name and what its callback does besides logging.
struct probe {
    const char* name;
    timer_list* list = nullptr;
    void (*also)(probe* self) = nullptr;
    probe* other = nullptr;  // what `also` acts on
};

void probe_fire(void* data) {
    auto* self = static_cast<probe*>(data);
    events.push_back(std::string("fire:") + self->name);
    if (self->also != nullptr) {
        self->also(self);
    }
}

void probe_destroy(void* data) {
    events.push_back(std::string("destroy:") + static_cast<probe*>(data)->name);
}

using event_list = std::vector<std::string>;

class TimerList : public ::testing::Test {
protected:
    void SetUp() override {
        events.clear();
        fake_now = 1'000'000;
        chain_ = chain_create();
        ASSERT_NE(chain_, nullptr);
        list_ = timer_list_create(chain_);
        ASSERT_NE(list_, nullptr);
        chain_->clock = fake_clock;
    }
    // Tests whose entries outlive them tear down themselves, while the
    // entries' data still exists.
    void TearDown() override {
        if (chain_ != nullptr) {
            tear_down();
        }
    }
    // The chain's teardown: destroys the list with whatever it still holds.
    void tear_down() {
        chain_stop(chain_);
        chain_run(chain_);
        chain_ = nullptr;
    }
    // Runs the list's pre_select once, as the chain would; returns the time-out it leaves.
    std::int32_t fire(std::int32_t block_ms = 86'400'000) {
        test_support::hook_sets sets;
        sets.block_ms = block_ms;
        return sets.pre_select(&list_->link);
    }
    void add(probe* data, std::int32_t delay_ms, bool with_destroy = true) {
        data->list = list_;
        EXPECT_EQ(
            timer_add(list_, data, delay_ms, probe_fire, with_destroy ? probe_destroy : nullptr),
            0);
    }
    // The first of three entries due in one batch cancels the last through
    // `cancel`: the cancelled one never fires and is destroyed only once.
    void expect_cancelled_within_the_batch(void (*cancel)(probe*)) {
        probe victim{"victim"};
        probe next{"next"};
        probe killer{"killer", nullptr, cancel, &victim};
        add(&victim, 3);
        add(&next, 2);
        add(&killer, 1);
        fake_now += 3;
        fire();
        EXPECT_EQ(events, (event_list{"fire:killer", "destroy:victim", "fire:next"}));
        tear_down();
        EXPECT_EQ(events.size(), 3u);  // nothing left to destroy twice
    }
    // Gives the chain an open wake-up socket again, as its loop would.
    void rearm_wakeup() {
        if (chain_->wakeup_socket < 0) {
            chain_->wakeup_socket = ::socket(AF_INET, SOCK_DGRAM, 0);
        }
    }

    event_chain* chain_ = nullptr;
    timer_list* list_ = nullptr;
};

TEST_F(TimerList, EmptyListLeavesTheTimeOutAlone) {
    EXPECT_EQ(fire(1234), 1234);
    EXPECT_EQ(fire(0), 0);
    EXPECT_TRUE(events.empty());
}

TEST_F(TimerList, TimeOutIsLoweredToTheEarliestEntryOnly) {
    probe soon{"soon"};
    probe late{"late"};
    add(&late, 500);
    add(&soon, 5);
    EXPECT_EQ(fire(86'400'000), 5);
    EXPECT_EQ(fire(3), 3);
    fake_now += 2;
    EXPECT_EQ(fire(), 3);
    EXPECT_TRUE(events.empty());
    tear_down();
}

TEST_F(TimerList, DueEntriesFireInOrderAndSameDueTimeFiresTheLastAddedFirst) {
    probe a{"a"};
    probe b{"b"};
    probe c{"c"};
    probe early{"early"};
    probe later{"later"};
    add(&a, 10);
    add(&later, 20);
    add(&b, 10);
    add(&early, 5);
    add(&c, 10);

    fake_now += 9;
    EXPECT_EQ(fire(), 1);
    EXPECT_EQ(events, (event_list{"fire:early"}));
    fake_now += 1;  // exactly due
    EXPECT_EQ(fire(), 10);
    EXPECT_EQ(events, (event_list{"fire:early", "fire:c", "fire:b", "fire:a"}));
    fake_now += 100;
    EXPECT_EQ(fire(77), 77);
    EXPECT_EQ(events.back(), "fire:later");
    EXPECT_EQ(events.size(), 5u);
}

void remove_other(probe* self) {
    timer_remove(self->list, self->other);
}

TEST_F(TimerList, CallbackCancellingAPendingEntryOfItsBatchPreventsItsFiring) {
    expect_cancelled_within_the_batch(remove_other);
}

// Without memory for the key's queue, the cancellation still reaches the batch.
void remove_other_short_of_memory(probe* self) {
    test_support::set_allocations_failing(true);
    timer_remove(self->list, self->other);
    test_support::set_allocations_failing(false);
}

TEST_F(TimerList, CancellingFromACallbackNeedsNoMemory) {
    expect_cancelled_within_the_batch(remove_other_short_of_memory);
}

TEST_F(TimerList, AddingWithoutMemorySchedulesNothing) {
    probe lost{"lost"};
    test_support::set_allocations_failing(true);
    const int added = timer_add(list_, &lost, 0, probe_fire, probe_destroy);
    test_support::set_allocations_failing(false);
    EXPECT_EQ(added, -1);
    EXPECT_EQ(list_->first, nullptr);
    fake_now += 10;
    EXPECT_EQ(fire(1234), 1234);
    tear_down();
    EXPECT_TRUE(events.empty());  // the data stayed the caller's: no destroy either
}

// A callback that schedules itself again, as the announcements and the address
// check do, must never lose its place, however short memory is.
void reschedule_short_of_memory(probe* self) {
    test_support::set_allocations_failing(true);
    const int added = timer_add(self->list, self, 5, probe_fire, nullptr);
    test_support::set_allocations_failing(false);
    EXPECT_EQ(added, 0);
}

TEST_F(TimerList, ACallbackReschedulesItselfWithoutMemory) {
    probe cycle{"cycle", nullptr, reschedule_short_of_memory};
    probe other{"other"};
    add(&cycle, 1);
    add(&other, 1);
    fake_now += 1;
    fire();
    fake_now += 5;
    fire();
    EXPECT_EQ(events, (event_list{"fire:other", "fire:cycle", "fire:cycle"}));
    tear_down();
}

TEST_F(TimerList, CallbackCancellingAnEntryThatIsNotDueOrAlreadyFired) {
    probe pending{"pending"};
    probe fired{"fired"};
    probe cancels_pending{"cancels_pending", nullptr, remove_other, &pending};
    probe cancels_fired{"cancels_fired", nullptr, remove_other, &fired};
    probe unknown{"unknown"};
    probe cancels_unknown{"cancels_unknown", nullptr, remove_other, &unknown};
    add(&pending, 50);
    add(&cancels_fired, 3);
    add(&cancels_unknown, 2);
    add(&cancels_pending, 1);
    add(&fired, 0);
    fake_now += 3;
    EXPECT_EQ(fire(), 86'400'000);  // the list is empty afterwards
    EXPECT_EQ(events, (event_list{"fire:fired", "fire:cancels_pending", "destroy:pending",
                                  "fire:cancels_unknown", "fire:cancels_fired"}));
}

void add_other_now(probe* self) {
    EXPECT_EQ(timer_add(self->list, self->other, 0, probe_fire, nullptr), 0);
}

TEST_F(TimerList, EntryAddedByACallbackFiresInTheNextRoundEvenWithDelayZero) {
    probe added{"added"};
    probe adder{"adder", nullptr, add_other_now, &added};
    add(&adder, 0);
    rearm_wakeup();
    EXPECT_EQ(fire(), 0);
    EXPECT_EQ(events, (event_list{"fire:adder"}));
    EXPECT_EQ(chain_->wakeup_socket, -1);  // it became the first entry: the chain was woken
    EXPECT_EQ(fire(), 86'400'000);
    EXPECT_EQ(events, (event_list{"fire:adder", "fire:added"}));
}

TEST_F(TimerList, NegativeDelayFiresAtTheNextRound) {
    probe a{"a"};
    add(&a, -5000);
    EXPECT_EQ(fire(), 86'400'000);
    EXPECT_EQ(events, (event_list{"fire:a"}));
}

TEST_F(TimerList, AddingWakesTheChainOnlyForANewFirstEntry) {
    struct wake_case {
        std::int32_t delay_ms;
        bool wakes;
    };
    probe first{"first"};
    add(&first, 100);
    EXPECT_EQ(chain_->wakeup_socket, -1);
    probe entries[4] = {{"later"}, {"same"}, {"earlier"}, {"much_later"}};
    const wake_case cases[] = {{200, false}, {100, true}, {50, true}, {1000, false}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(entries[i].name);
        rearm_wakeup();
        add(&entries[i], cases[i].delay_ms);
        EXPECT_EQ(chain_->wakeup_socket < 0, cases[i].wakes);
    }
    tear_down();
}

TEST_F(TimerList, RemoveCancelsTheEarliestMatchingEntryOnce) {
    probe a{"a"};
    probe b{"b"};
    probe stranger{"stranger"};
    add(&a, 10);
    add(&b, 20);
    add(&a, 30);
    timer_remove(list_, &stranger);
    EXPECT_TRUE(events.empty());
    timer_remove(list_, &a);
    EXPECT_EQ(events, (event_list{"destroy:a"}));
    fake_now += 30;
    fire();
    EXPECT_EQ(events, (event_list{"destroy:a", "fire:b", "fire:a"}));
}

TEST_F(TimerList, RemovingTheFirstEntryLetsTheNextOneSetTheTimeOut) {
    probe a{"a"};
    probe b{"b"};
    add(&a, 10);
    add(&b, 40);
    timer_remove(list_, &a);
    EXPECT_EQ(fire(), 40);
    tear_down();
}

// A connection's time-out is added and removed once per connection: the
// removed entry serves the next add, which then needs no memory.
TEST_F(TimerList, TheEntryOfARemovalServesTheNextAddWithoutMemory) {
    probe removed{"removed"};
    probe next{"next"};
    add(&removed, 10);
    timer_remove(list_, &removed);
    test_support::set_allocations_failing(true);
    const int added = timer_add(list_, &next, 5, probe_fire, probe_destroy);
    test_support::set_allocations_failing(false);
    EXPECT_EQ(added, 0);
    fake_now += 5;
    fire();
    EXPECT_EQ(events, (event_list{"destroy:removed", "fire:next"}));
}

TEST_F(TimerList, TeardownDestroysPendingEntriesWithoutFiringThem) {
    probe a{"a"};
    probe b{"b"};
    probe quiet{"quiet"};
    add(&a, 10);
    add(&quiet, 15, false);
    add(&b, 20);
    tear_down();
    EXPECT_EQ(events, (event_list{"destroy:a", "destroy:b"}));
}

// The list on a running chain, with the real clock. A post_select hook adds
// an entry in the first iteration; the chain is stopped when it fires.
struct chain_findings {
    std::vector<std::string> log;
    int wakeup_after_add = -2;
    long long fired_after_ms = -1;
};

struct chain_probe {
    chain_link link;
    timer_list* list;
    std::int32_t delay_ms;
    int iteration;
    std::chrono::steady_clock::time_point added;
    chain_findings* out;
};

void chain_probe_pre_select(chain_link* link, fd_set*, fd_set*, fd_set*, std::int32_t* block_ms) {
    auto* self = record_of<chain_probe>(link);
    ++self->iteration;
    self->out->log.push_back("pre" + std::to_string(self->iteration));
    if (self->iteration == 1) {
        *block_ms = 0;
    }
}

void log_fired(void* data) {
    auto* self = static_cast<chain_probe*>(data);
    self->out->log.emplace_back("fired");
    self->out->fired_after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - self->added)
                                    .count();
    chain_stop(self->list->chain);
}

void chain_probe_post_select(chain_link* link, int, fd_set*, fd_set*, fd_set*) {
    auto* self = record_of<chain_probe>(link);
    self->out->log.push_back("post" + std::to_string(self->iteration));
    if (self->iteration == 1) {
        self->added = std::chrono::steady_clock::now();
        EXPECT_EQ(timer_add(self->list, self, self->delay_ms, log_fired, nullptr), 0);
        self->out->wakeup_after_add = self->list->chain->wakeup_socket;
    }
}

// Closing and reopening the wake-up socket would be wasted there: the list's
// pre_select runs before the next select and sets its time-out.
TEST(TimerListOnChain, EntryAddedFromPostSelectSetsTheNextTimeOutWithoutAWakeUp) {
    struct delay_case {
        std::int32_t delay_ms;
        std::vector<std::string> log;
    };
    const delay_case cases[] = {
        // Due at once: fires in the next iteration's pre_select, before any select.
        {0, {"pre1", "post1", "fired", "pre2", "post2"}},
        // The next select waits for it instead of a day.
        {50, {"pre1", "post1", "pre2", "post2", "fired", "pre3", "post3"}},
    };
    for (const delay_case& row : cases) {
        SCOPED_TRACE(row.delay_ms);
        event_chain* chain = chain_create();
        ASSERT_NE(chain, nullptr);
        timer_list* list = timer_list_create(chain);
        ASSERT_NE(list, nullptr);
        chain_findings findings;
        auto* probe_record = new_record<chain_probe>();
        ASSERT_NE(probe_record, nullptr);
        probe_record->link = chain_link{chain_probe_pre_select, chain_probe_post_select, nullptr};
        probe_record->list = list;
        probe_record->delay_ms = row.delay_ms;
        probe_record->out = &findings;
        chain_add_link(chain, &probe_record->link);

        chain_run(chain);

        EXPECT_EQ(findings.log, row.log);
        EXPECT_GE(findings.wakeup_after_add, 0);  // not closed: no wake-up
        // The clock counts whole milliseconds, so the wait may end up to 1 ms early.
        EXPECT_GE(findings.fired_after_ms, row.delay_ms - 1);
        EXPECT_LT(findings.fired_after_ms, row.delay_ms + 1000);
    }
}

// A self-rearming entry: each firing adds the next one as the list's only
// entry, which wakes the chain inside pre_select, so select fails at once.
struct rearming {
    timer_list* list;
    int fired;
};

void rearm(void* data) {
    auto* self = static_cast<rearming*>(data);
    if (++self->fired == 3) {
        chain_stop(self->list->chain);
        return;
    }
    EXPECT_EQ(timer_add(self->list, self, 20, rearm, nullptr), 0);
}

struct result_log {
    chain_link link;
    std::vector<int>* results;
};

TEST(TimerListOnChain, RearmingCallbackWakesTheChainDuringPreSelect) {
    event_chain* chain = chain_create();
    ASSERT_NE(chain, nullptr);
    timer_list* list = timer_list_create(chain);
    ASSERT_NE(list, nullptr);
    std::vector<int> results;
    auto* recorder = new_record<result_log>();
    ASSERT_NE(recorder, nullptr);
    recorder->link.post_select = [](chain_link* link, int result, fd_set*, fd_set*, fd_set*) {
        record_of<result_log>(link)->results->push_back(result);
    };
    recorder->results = &results;
    chain_add_link(chain, &recorder->link);
    rearming state{list, 0};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(timer_add(list, &state, 20, rearm, nullptr), 0);
    chain_run(chain);
    const auto waited = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(state.fired, 3);
    // The clock counts whole milliseconds, so each 20 ms wait may end up to 1 ms early.
    EXPECT_GE(waited, std::chrono::milliseconds(57));
    EXPECT_LT(waited, std::chrono::seconds(5));
    // Each firing made its iteration's select fail at once (re-arming wakes
    // the chain, and so does the stop after the last one); the waits in
    // between timed out.
    ASSERT_GE(results.size(), 3u);
    EXPECT_EQ(std::count(results.begin(), results.end(), -1), 3);
    EXPECT_EQ(results.back(), -1);
}

// The loop reads the clock once per select(), however many timer lists the
// chain holds: the reading taken after a select returned serves the
// post_select hooks (a connection's time-out added there) and then every
// list's pre_select, the callbacks they fire and the entries those add.
int clock_readings = 0;
std::uint64_t counting_clock() {
    ++clock_readings;
    return ++fake_now;
}

struct reading_probe {
    chain_link link;
    timer_list* list;  // where its post_select adds and removes an entry
    int selects;
    std::vector<int>* readings_at_post;  // clock_readings as each select returned
};

void never_fires(void*) {
    ADD_FAILURE() << "an entry fired that was never due";
}

void fire_every_iteration(void* data) {
    auto* list = static_cast<timer_list*>(data);
    EXPECT_EQ(timer_add(list, list, 0, fire_every_iteration, nullptr), 0);
}

TEST(TimerListOnChain, AnIterationReadsTheClockOnceHoweverManyListsItHolds) {
    constexpr int iterations = 6;
    for (const int list_count : {1, 3, 5}) {
        SCOPED_TRACE(list_count);
        fake_now = 1'000'000;
        clock_readings = 0;
        event_chain* chain = chain_create();
        ASSERT_NE(chain, nullptr);
        chain->clock = counting_clock;
        std::vector<int> readings_at_post;
        auto* probe_record = new_record<reading_probe>();
        ASSERT_NE(probe_record, nullptr);
        probe_record->link.post_select = [](chain_link* link, int, fd_set*, fd_set*, fd_set*) {
            auto* self = record_of<reading_probe>(link);
            self->readings_at_post->push_back(clock_readings);
            if (++self->selects == iterations) {
                chain_stop(self->list->chain);
            }
            EXPECT_EQ(timer_add(self->list, self, 3000, never_fires, nullptr), 0);
            timer_remove(self->list, self);
        };
        probe_record->readings_at_post = &readings_at_post;
        chain_add_link(chain, &probe_record->link);
        int waiting = 0;  // the data of an entry that never comes due
        for (int i = 0; i < list_count; ++i) {
            timer_list* list = timer_list_create(chain);
            ASSERT_NE(list, nullptr);
            EXPECT_EQ(timer_add(list, list, 0, fire_every_iteration, nullptr), 0);
            EXPECT_EQ(timer_add(list, &waiting, 60'000, never_fires, nullptr), 0);
            probe_record->list = list;
        }
        const int before_run = clock_readings;

        chain_run(chain);

        ASSERT_EQ(readings_at_post.size(), static_cast<std::size_t>(iterations));
        // Before the first select: the first pre_select's reading.
        EXPECT_EQ(readings_at_post[0] - before_run, 1);
        for (std::size_t i = 1; i < readings_at_post.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(readings_at_post[i] - readings_at_post[i - 1], 1);
        }
        EXPECT_EQ(clock_readings - readings_at_post.back(), 1);  // the last post_select's
    }
}

// While the loop waits, another thread may add an entry: its delay counts from
// a reading of its own, not from the one the loop took before the wait.
std::atomic<std::uint32_t> shared_now{0};  // 64-bit atomics would need libatomic on the box
std::uint64_t shared_clock() {
    return shared_now.load();
}

TEST(TimerListOnChain, AnEntryAddedByAnotherThreadDuringTheWaitCountsFromItsOwnReading) {
    shared_now = 1000;
    event_chain* chain = chain_create();
    ASSERT_NE(chain, nullptr);
    chain->clock = shared_clock;
    timer_list* list = timer_list_create(chain);
    ASSERT_NE(list, nullptr);
    int waiting = 0;
    EXPECT_EQ(timer_add(list, &waiting, 60'000, never_fires, nullptr), 0);
    std::atomic<int> fired{0};
    test_support::loop_thread loop(chain);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // waiting for a minute now
    shared_now = 5000;
    EXPECT_EQ(timer_add(
                  list, &fired, 100, [](void* data) { ++*static_cast<std::atomic<int>*>(data); },
                  nullptr),
              0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(fired, 0);  // due at 5100, not at 1100
    shared_now = 5100;
    for (int waited_ms = 0; fired == 0 && waited_ms < 2000; ++waited_ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace beacond
