#include "beacond/upnp/answer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <string_view>

namespace beacond {

int send_and_close(http_session* session, const char* data, int length, int close_flag) {
    const int fd = session->socket;
    if (fd == 0) {
        return -1;
    }
    int sent = -1;
    if (length > 0) {
        // A peer that already reset the connection gets EPIPE, not SIGPIPE. A
        // peer that does not read must not hold the loop: what does not fit
        // into the socket's buffer now is cut off.
        sent = static_cast<int>(
            ::send(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT));
    }
    if (close_flag != 0) {
        session->socket = 0;
        ::close(fd);
    }
    return sent;
}

void answer_and_close(http_session* session, std::string_view text) {
    static_cast<void>(send_and_close(session, text.data(), static_cast<int>(text.size()), 1));
}

}  // namespace beacond
