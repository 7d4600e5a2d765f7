/*
 * Runs the redirect handler on real socket ends and compares the exact bytes its peer reads until
 * end of stream, once with an IPv4 address to fall back on and once with none.
 */
#include "beacond/entry/redirect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "beacond/entry/command_line.h"
#include "beacond/loop/unique_fd.h"
#include "beacond/upnp/description.h"
#include "beacond/upnp/device.h"
#include "testing/loopback.h"

namespace beacond {
namespace {

// Returns when recv() gives 0 or an error, so the handler must really have closed its end; a
// socket left open would block here.
std::string read_to_end(int fd) {
    std::string text;
    char chunk[256];
    ssize_t got;
    while ((got = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
}

TEST(RedirectPresentation, NamesTheWebInterfacePortAndCloses) {
    // This binary creates no device, so there is no address text: the redirect
    // names the address the client reached the server on.
    ASSERT_EQ(device_get_ip_text(), nullptr);
    for (const int port : {8088, 9000, 0}) {
        SCOPED_TRACE(port);
        server_port = port;
        test_support::tcp_pair connection;
        http_session session{};
        session.socket = connection.accepted.release();  // the redirect closes it
        redirect_presentation(&session, nullptr);
        EXPECT_EQ(session.socket, 0);
        EXPECT_EQ(read_to_end(connection.client.get()),
                  "HTTP/1.0 302 Temporary Redirect\r\nLocation: http://127.0.0.1:" +
                      std::to_string(port) + "/\r\n\r\n");
    }
    // The port is a global, so the default goes back for later tests.
    server_port = default_server_port;
}

TEST(RedirectPresentation, AnswersCompletelyWhenNoAddressIsKnown) {
    // A Unix socket's name is not AF_INET, which takes the handler into its 503 branch.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    unique_fd peer(pair[1]);
    http_session session{};
    session.socket = pair[0];
    redirect_presentation(&session, nullptr);
    EXPECT_EQ(session.socket, 0);
    EXPECT_EQ(read_to_end(peer.get()),
              "HTTP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace beacond
