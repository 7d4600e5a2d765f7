#include "beacond/loop/clock.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#ifdef BEACOND_CLOCK_TIME32
#include <sys/auxv.h>
#endif

namespace beacond {

namespace {

#ifdef BEACOND_CLOCK_TIME32
clock_call process_call = clock_call::unchosen;
#endif

// Out of line: one copy of the 64-bit arithmetic for every way of reading.
[[gnu::noinline]] std::uint64_t to_ms(std::uint64_t seconds, std::uint32_t nanoseconds) {
    return seconds * 1000u + nanoseconds / 1'000'000u;  // 32-bit division on the box
}

std::uint64_t library_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return to_ms(static_cast<std::uint64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec));
}

#ifdef BEACOND_CLOCK_TIME32

clock_call choose() {
    // The C library reads through the kernel's vDSO where there is one (musl,
    // and glibc since 2.34), without trying a system call first; kernels with
    // a vDSO for the clock (MIPS from 4.4) announce it here.
    if (::getauxval(AT_SYSINFO_EHDR) != 0) {
        return clock_call::library;
    }
    // Without a vDSO the library reads with this very call, and falls back
    // only where it is missing; any other refusal it reports as it is.
    std::int64_t probe[2];  // the kernel's 64-bit timespec
    if (::syscall(SYS_clock_gettime64, CLOCK_MONOTONIC, probe) == 0 || errno != ENOSYS) {
        return clock_call::library;
    }
    return clock_call::time32;
}

#endif

}  // namespace

std::uint64_t read_monotonic_ms(clock_call* call) {
#ifdef BEACOND_CLOCK_TIME32
    if (*call == clock_call::unchosen) {
        *call = choose();
    }
    if (*call == clock_call::time32) {
        std::int32_t now[2] = {};  // the kernel's 32-bit timespec
        ::syscall(BEACOND_CLOCK_GETTIME32, CLOCK_MONOTONIC, now);
        // The monotonic clock counts from boot: its seconds fit 32 bits.
        return to_ms(static_cast<std::uint32_t>(now[0]), static_cast<std::uint32_t>(now[1]));
    }
#else
    *call = clock_call::library;
#endif
    return library_ms();
}

std::uint64_t monotonic_ms() {
#ifdef BEACOND_CLOCK_TIME32
    return read_monotonic_ms(&process_call);
#else
    return library_ms();
#endif
}

}  // namespace beacond
