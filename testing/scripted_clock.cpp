// Linked with --wrap=syscall and --wrap=getauxval, so that the calls of the
// code linked with it come through here and meet the kernel the script
// describes.
#include "testing/scripted_clock.h"

#include <sys/auxv.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdarg>

#include "beacond/loop/clock.h"

// The names are the linker's: --wrap=syscall sends calls to __wrap_syscall
// and leaves the C library's own at __real_syscall.
// NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming)
extern "C" {
long __real_syscall(long number, ...);
long __wrap_syscall(long number, ...);
unsigned long __real_getauxval(unsigned long type);
unsigned long __wrap_getauxval(unsigned long type);
}
// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming)

namespace {

test_support::clock_script current = test_support::clock_script::kernel;
int time64_calls = 0;
int time32_calls = 0;

}  // namespace

long __wrap_syscall(long number, ...) {
    // Passed on with six arguments, the most a call takes; the kernel reads
    // as many as the call has.
    va_list list;
    va_start(list, number);
    long args[6];
    for (long& arg : args) {
        arg = va_arg(list, long);
    }
    va_end(list);
#ifdef BEACOND_CLOCK_TIME32
    if (number == SYS_clock_gettime64) {
        ++time64_calls;
        if (current == test_support::clock_script::old_kernel) {
            errno = ENOSYS;
            return -1;
        }
    }
#endif
#ifdef BEACOND_CLOCK_GETTIME32
    if (number == BEACOND_CLOCK_GETTIME32) {
        ++time32_calls;
    }
#endif
    return __real_syscall(number, args[0], args[1], args[2], args[3], args[4], args[5]);
}

unsigned long __wrap_getauxval(unsigned long type) {
    if (current == test_support::clock_script::old_kernel && type == AT_SYSINFO_EHDR) {
        return 0;
    }
    return __real_getauxval(type);
}

namespace test_support {

void script_clock(clock_script script) {
    current = script;
    time64_calls = 0;
    time32_calls = 0;
}

int clock_gettime64_calls() {
    return time64_calls;
}

int clock_gettime_calls() {
    return time32_calls;
}

}  // namespace test_support
