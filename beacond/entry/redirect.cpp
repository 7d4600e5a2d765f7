#include "beacond/entry/redirect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "beacond/entry/command_line.h"
#include "beacond/loop/sockets.h"
#include "beacond/upnp/answer.h"
#include "beacond/upnp/description.h"
#include "beacond/upnp/device.h"

namespace beacond {

void redirect_presentation(http_session* session, http_message*) {
    const char* host = device_get_ip_text();
    char local[INET_ADDRSTRLEN] = {};
    if (host == nullptr || host[0] == '\0') {
        // Without an address of its own the device names the one the client
        // reached it on, which the client can reach the web interface on too.
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getsockname(session->socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            address.sin_family != AF_INET) {
            constexpr std::string_view unavailable =
                "HTTP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
            answer_and_close(session, unavailable);
            return;
        }
        format_ipv4(local, address.sin_addr.s_addr);
        host = local;
    }
    char answer[128] = {};
    const int length = std::snprintf(
        answer, sizeof answer, "HTTP/1.0 302 Temporary Redirect\r\nLocation: http://%s:%d/\r\n\r\n",
        host, server_port);
    // A failed send changes nothing: the connection is closed either way. The
    // longest address and port fit; a cut text would still be sent as cut.
    static_cast<void>(
        send_and_close(session, answer, std::min(length, static_cast<int>(sizeof answer) - 1), 1));
}

}  // namespace beacond
