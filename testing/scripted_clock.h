#pragma once

namespace test_support {

// For code linked with the scripted_clock library (which wraps syscall and
// getauxval): what the kernel offers for reading the clock from now on.
enum class clock_script {
    kernel,      // as the kernel does it
    old_kernel,  // no vDSO, and clock_gettime64 fails with ENOSYS, as before
                 // Linux 5.1 (on MIPS without a vDSO for the clock before 4.4)
};

void script_clock(clock_script script);

// Calls of clock_gettime64 and of clock_gettime that went through syscall()
// since the last script_clock, refused ones included.
int clock_gettime64_calls();
int clock_gettime_calls();

}  // namespace test_support
