#include "beacond/loop/clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

#include "testing/scripted_clock.h"

namespace beacond {
namespace {

using test_support::clock_script;

std::uint64_t library_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000u;
}

// The call is chosen at the first reading: a kernel that lacks the newer one
// refuses it once, and every later reading is one system call (or none, where
// the C library reads through a vDSO). Whichever call it is, the readings keep
// to the C library's clock.
TEST(MonotonicClock, AKernelThatLacksTheNewerCallRefusesItOnce) {
    constexpr int readings = 20;
    const struct {
        const char* name;
        clock_script script;
        int at_most_time64;  // the first reading's try (none through a vDSO)
        int time32;
        clock_call chosen;
    } cases[] = {
        {"kernel as it is", clock_script::kernel, 1, 0, clock_call::library},
        // Before Linux 5.1, and on MIPS without a vDSO for the clock before 4.4.
        {"old kernel", clock_script::old_kernel, 1, clock_has_time32_call ? readings : 0,
         clock_has_time32_call ? clock_call::time32 : clock_call::library},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        test_support::script_clock(row.script);
        clock_call call = clock_call::unchosen;
        std::uint64_t last = 0;
        for (int i = 0; i < readings; ++i) {
            const std::uint64_t before = library_ms();
            const std::uint64_t reading = read_monotonic_ms(&call);
            EXPECT_GE(reading, before);
            EXPECT_LE(reading, library_ms());
            EXPECT_GE(reading, last);
            last = reading;
        }
        EXPECT_EQ(call, row.chosen);
        EXPECT_LE(test_support::clock_gettime64_calls(), row.at_most_time64);
        if (row.script == clock_script::old_kernel && clock_has_time32_call) {
            EXPECT_EQ(test_support::clock_gettime64_calls(), 1);  // refused once
        }
        EXPECT_EQ(test_support::clock_gettime_calls(), row.time32);
    }
    test_support::script_clock(clock_script::kernel);
}

}  // namespace
}  // namespace beacond
