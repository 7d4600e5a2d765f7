#pragma once

#include <sys/syscall.h>

#include <cstdint>

namespace beacond {

// How the monotonic clock is read on a 32-bit target, where the C library
// tries clock_gettime64 first and, when the kernel refuses it (before Linux
// 5.1), clock_gettime: two system calls at every reading on a kernel without
// a vDSO for the clock. The choice is made at the first reading, so that the
// refusal comes once.
enum class clock_call : unsigned char {
    unchosen,
    library,  // the C library's clock_gettime: the kernel has clock_gettime64 or a vDSO
    time32,   // the clock_gettime system call itself
};

// The number of the 32-bit-time clock_gettime: musl names it so on 32-bit
// targets, glibc keeps the old name.
#if defined(SYS_clock_gettime32)
#define BEACOND_CLOCK_GETTIME32 SYS_clock_gettime32
#elif defined(SYS_clock_gettime)
#define BEACOND_CLOCK_GETTIME32 SYS_clock_gettime
#endif

// True where the C library's clock goes through clock_gettime64 first (32-bit
// targets); elsewhere every reading goes through the library.
#if defined(SYS_clock_gettime64) && defined(BEACOND_CLOCK_GETTIME32) && \
    SYS_clock_gettime64 != BEACOND_CLOCK_GETTIME32
#define BEACOND_CLOCK_TIME32 1
inline constexpr bool clock_has_time32_call = true;
#else
inline constexpr bool clock_has_time32_call = false;
#endif

// Milliseconds since an arbitrary point, from the monotonic clock, so that
// setting the time of day neither fires every timer at once nor stalls them.
// Reads through *call, choosing it first when it is unchosen.
[[nodiscard]] std::uint64_t read_monotonic_ms(clock_call* call);

// The same through the process's one choice.
[[nodiscard]] std::uint64_t monotonic_ms();

}  // namespace beacond
