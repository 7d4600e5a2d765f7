// Linked with --wrap=sendmmsg, so that the calls of the code linked with it
// come through here and behave as the script says, kernel semantics kept:
// datagrams before a failing one are sent and counted, and the error of a
// failure after the first datagram is left for the next call to find.
#include "testing/scripted_sendmmsg.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// The names are the linker's: --wrap=sendmmsg sends calls to __wrap_sendmmsg
// and leaves the C library's own at __real_sendmmsg.
// NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming)
extern "C" {
int __real_sendmmsg(int fd, mmsghdr* messages, unsigned int count, int flags);
int __wrap_sendmmsg(int fd, mmsghdr* messages, unsigned int count, int flags);
}
// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming)

namespace {

test_support::sendmmsg_script current = test_support::sendmmsg_script::kernel;
char refused_text[64];
std::size_t refused_length = 0;
int calls = 0;

bool is_refused(const msghdr& message) {
    if (message.msg_iovlen == 0 || message.msg_iov[0].iov_len < refused_length) {
        return false;
    }
    return std::memcmp(message.msg_iov[0].iov_base, refused_text, refused_length) == 0;
}

}  // namespace

int __wrap_sendmmsg(int fd, mmsghdr* messages, unsigned int count, int flags) {
    ++calls;
    switch (current) {
        case test_support::sendmmsg_script::kernel:
            return __real_sendmmsg(fd, messages, count, flags);
        case test_support::sendmmsg_script::missing:
            errno = ENOSYS;
            return -1;
        case test_support::sendmmsg_script::refusing:
            break;
    }
    for (unsigned int i = 0; i < count; ++i) {
        if (is_refused(messages[i].msg_hdr)) {
            if (i == 0) {
                errno = EPERM;
                return -1;
            }
            return static_cast<int>(i);
        }
        if (__real_sendmmsg(fd, messages + i, 1, flags) != 1) {
            return i == 0 ? -1 : static_cast<int>(i);
        }
    }
    return static_cast<int>(count);
}

namespace test_support {

void script_sendmmsg(sendmmsg_script script, std::string_view refused) {
    current = script;
    refused_length = std::min(refused.size(), sizeof refused_text);
    if (refused_length > 0) {
        std::memcpy(refused_text, refused.data(), refused_length);
    }
    calls = 0;
}

int sendmmsg_calls() {
    return calls;
}

}  // namespace test_support
