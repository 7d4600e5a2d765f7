#pragma once

#include <string_view>

namespace test_support {

// For code linked with the scripted_sendmmsg library (which wraps sendmmsg):
// how the kernel's sendmmsg behaves from now on.
enum class sendmmsg_script {
    kernel,    // as the kernel does it
    missing,   // every call fails with ENOSYS, as on a kernel older than 3.0
    refusing,  // a datagram whose first piece begins with the refused text fails
               // whenever it is offered, with EPERM; the others go
};

void script_sendmmsg(sendmmsg_script script, std::string_view refused = {});

// Calls that reached sendmmsg since the last script_sendmmsg.
int sendmmsg_calls();

}  // namespace test_support
