#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "beacond/loop/unique_fd.h"

namespace test_support {

// A TCP socket listening on 127.0.0.1 at a port the kernel picks.
struct loopback_listener {
    beacond::unique_fd socket{::socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in address{};

    explicit loopback_listener(int backlog) {
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(::listen(socket.get(), backlog), 0);
        EXPECT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    }

    // A new connection to the listener; the listener still has to accept it.
    beacond::unique_fd connect() const {
        beacond::unique_fd client(::socket(AF_INET, SOCK_STREAM, 0));
        EXPECT_EQ(
            ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
            0);
        return client;
    }
};

// Both ends of a loopback TCP connection.
struct tcp_pair {
    beacond::unique_fd client;
    beacond::unique_fd accepted;

    tcp_pair() {
        const loopback_listener listener(1);
        client = listener.connect();
        accepted = beacond::unique_fd(::accept(listener.socket.get(), nullptr, nullptr));
    }
};

}  // namespace test_support
