#include "beacond/upnp/sessions.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "beacond/loop/event_chain.h"
#include "beacond/loop/timer_list.h"
#include "beacond/loop/unique_fd.h"
#include "beacond/upnp/answer.h"
#include "beacond/upnp/templates.h"
#include "testing/bare_device.h"
#include "testing/hook_sets.h"
#include "testing/loopback.h"

namespace beacond {
namespace {

const std::string server = "Server: POSIX, UPnP/1.0, Orvan Brindlecor/1.0.1545\r\n";
const std::string bad_request =
    "HTTP/1.0 400 Bad Request\r\n" + server + "Content-Length: 0\r\n\r\n";
const std::string not_found =
    "HTTP/1.0 404 File Not Found\r\n" + server + "Content-Length: 0\r\n\r\n";
const std::string head_ok = "HTTP/1.0 200 OK\r\n" + server + "Content-Type: text/xml\r\n\r\n";
const std::string description_text =
    "HTTP/1.0 200  OK\r\nCONTENT-TYPE:  text/xml\r\n\r\n<root>the description</root>";

std::uint64_t fake_now_ms = 0;
std::uint64_t fake_clock() {
    return fake_now_ms;
}

// What the presentation handler saw last, so that tests can look at the
// request as it was dispatched, and the paths of every request in order.
std::string presented_body;
std::vector<std::string> presented_paths;

void present(http_session* session, http_message* message) {
    presented_body = std::string(message->body);
    presented_paths.emplace_back(message->path);
    const std::string text =
        "presented " + std::string(message->method) + " " + std::string(message->path);
    static_cast<void>(send_and_close(session, text.data(), static_cast<int>(text.size()), 1));
}

std::string service_description() {
    char* text = unpack_template(scpd_response, scpd_response_packed, scpd_response_unpacked);
    std::string copy(text, static_cast<std::size_t>(scpd_response_unpacked));
    std::free(text);
    return copy;
}

// A bare device record with only what the server uses: a listening socket on
// loopback, a timer list on a fake clock, a description and the subscription
// lock. The hooks are driven directly, one loop iteration per step().
class Server : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(chain_, nullptr);
        ASSERT_NE(timers_, nullptr);
        fake_now_ms = 1'000'000;
        chain_->clock = fake_clock;
        device_->description = strdup(description_text.c_str());
        device_->description_length = static_cast<int>(description_text.size());
        device_->listen_socket = listener_.socket.get();
        ::fcntl(device_->listen_socket, F_SETFL, O_NONBLOCK);
        presentation_handler = present;
        presented_body.clear();
        presented_paths.clear();
    }

    // The bare device's chain tears the timer list down afterwards.
    void TearDown() override {
        sessions_destroy(device_);
        std::free(device_->description);
        presentation_handler = nullptr;
    }

    // One iteration as the chain runs it: the timer list first, then the
    // server's hooks, waiting at most wait_ms. Returns what the server's
    // pre_select left in block_ms.
    std::int32_t step(int wait_ms = 10) {
        test_support::hook_sets sets;
        sets.pre_select(&timers_->link);
        sessions_pre_select(device_, &sets.read_set, &sets.except_set, &sets.block_ms);
        last_read_set_ = sets.read_set;
        timeval timeout{0, suseconds_t{1000} * std::min(wait_ms, sets.block_ms)};
        const int result = ::select(watchable_fd_limit, &sets.read_set, &sets.write_set,
                                    &sets.except_set, &timeout);
        if (result > 0) {
            sessions_post_select(device_, &sets.read_set, &sets.except_set);
        }
        return sets.block_ms;
    }

    unique_fd connect_client() { return listener_.connect(); }

    static void send_all(const unique_fd& client, const std::string& bytes) {
        ASSERT_EQ(::send(client.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    // Waits up to timeout_ms for something to read on the client's side: an
    // answer sent in the last iteration may still be on its way there (a
    // loaded kernel, the emulated player's now and then, delivers a loopback
    // segment a moment after send() returned).
    static void await_arrival(const unique_fd& client, int timeout_ms) {
        pollfd readable{client.get(), POLLIN, 0};
        static_cast<void>(::poll(&readable, 1, timeout_ms));
    }

    // Runs the loop until the server has closed the client's connection (or
    // `steps` iterations passed) and returns what the client received.
    std::string drain(const unique_fd& client, bool* closed, int steps = 50) {
        std::string received;
        *closed = false;
        for (int i = 0; i < steps && !*closed; ++i) {
            step();
            if (i + 1 == steps) {
                await_arrival(client, 200);
            }
            char chunk[4096];
            ssize_t got;
            while ((got = ::recv(client.get(), chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
                received.append(chunk, static_cast<std::size_t>(got));
            }
            // A reset after the answer (unread bytes on the server's side) ends it too.
            *closed = got == 0 || (got < 0 && errno != EAGAIN);
        }
        return received;
    }

    std::string exchange(const std::string& request, bool* closed) {
        unique_fd client = connect_client();
        send_all(client, request);
        return drain(client, closed);
    }

    int busy_slots() const {
        int busy = 0;
        for (const http_session& session : device_->sessions) {
            busy += session.socket != 0 ? 1 : 0;
        }
        return busy;
    }

    bool listening() const { return FD_ISSET(device_->listen_socket, &last_read_set_); }

    test_support::bare_device bare_;
    test_support::loopback_listener listener_{5};
    event_chain* chain_ = bare_.chain;
    timer_list* timers_ = bare_.device->timer_list;
    upnp_device* device_ = bare_.device;
    const sockaddr_in& address_ = listener_.address;
    fd_set last_read_set_{};
};

struct dispatch_case {
    const char* request;
    std::string answer;  // what the client receives before the connection ends
};

TEST_F(Server, AnswersEveryRowOfTheDispatchTable) {
    const std::string scpd = service_description();
    const std::vector<dispatch_case> cases = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", description_text},
        {"GET /MediaService/scpd.xml HTTP/1.1\r\n\r\n", scpd},
        {"GET XMediaService/scpd.xml HTTP/1.1\r\n\r\n", scpd},  // first byte not examined
        {"GET /MediaService/scpd.xmlx HTTP/1.1\r\n\r\n", not_found},
        {"GET /index.html HTTP/1.1\r\n\r\n", not_found},
        {"HEAD / HTTP/1.1\r\n\r\n", head_ok},
        {"HEAD /MediaService/scpd.xml HTTP/1.0\r\n\r\n", head_ok},
        {"HEAD /index.html HTTP/1.0\r\n\r\n", not_found},
        {"POST /MediaService/control HTTP/1.1\r\n\r\n", not_found},
        {"POST /other HTTP/1.1\r\n\r\n", ""},  // no answer, closed at once
        {"get / HTTP/1.1\r\n\r\n", bad_request},
        {"GETS / HTTP/1.1\r\n\r\n", bad_request},
        {"PUT / HTTP/1.1\r\n\r\n", bad_request},
        {"OPTIONS * HTTP/1.1\r\n\r\n", bad_request},
        {"GET /web HTTP/1.1\r\n\r\n", "presented GET /web"},
        {"GET /web/x HTTP/1.1\r\n\r\n", "presented GET /web/x"},
        {"GET /website HTTP/1.1\r\n\r\n", "presented GET /website"},
        {"POST /web HTTP/1.1\r\n\r\n", "presented POST /web"},
        {"SUBSCRIBE /web HTTP/1.1\r\n\r\n", "presented SUBSCRIBE /web"},
        {"GET /we HTTP/1.1\r\n\r\n", not_found},
        {"SUBSCRIBE /MediaService/event HTTP/1.1\r\nCallback: <http://1.2.3.4/>\r\n"
         "NT: upnp:event\r\nTimeout: Second-1800\r\n\r\n",
         "HTTP/1.1 412 Invalid Service Name\r\n\r\n"},
        {"SUBSCRIBE /other HTTP/1.1\r\n\r\n", "HTTP/1.1 412 Invalid Service Name\r\n\r\n"},
        {"SUBSCRIBE /MediaService/event HTTP/1.1\r\nSID: uuid:1\r\n\r\n",
         "HTTP/1.1 412 Precondition Failed\r\n\r\n"},
        {"SUBSCRIBE /other HTTP/1.1\r\nsid:\r\n\r\n", "HTTP/1.1 412 Precondition Failed\r\n\r\n"},
        {"UNSUBSCRIBE /MediaService/event HTTP/1.1\r\nSID: uuid:1\r\n\r\n",
         "HTTP/1.1 412 Invalid SID\r\nContent-Length: 0\r\n\r\n"},
        {"UNSUBSCRIBE XMediaService/event HTTP/1.1\r\n\r\n",
         "HTTP/1.1 412 Invalid SID\r\nContent-Length: 0\r\n\r\n"},
        {"UNSUBSCRIBE /other HTTP/1.1\r\nSID: uuid:1\r\n\r\n", ""},
        // A header line without a colon: the block does not parse.
        {"GET / HTTP/1.1\r\nno colon here\r\n\r\n", bad_request},
        {"GET\r\n\r\n", bad_request},
        // Two requests back to back: only the first is answered.
        {"GET /index.html HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n", not_found},
    };
    for (const dispatch_case& row : cases) {
        SCOPED_TRACE(row.request);
        bool closed = false;
        EXPECT_EQ(exchange(row.request, &closed), row.answer);
        EXPECT_TRUE(closed);
        EXPECT_EQ(busy_slots(), 0);
    }
}

TEST_F(Server, HasNoDescriptionToServeBeforeTheDeviceHasAnAddress) {
    std::free(device_->description);
    device_->description = nullptr;
    device_->description_length = 0;
    bool closed = false;
    EXPECT_EQ(exchange("GET / HTTP/1.1\r\n\r\n", &closed), not_found);
    EXPECT_EQ(exchange("HEAD / HTTP/1.1\r\n\r\n", &closed), not_found);
    EXPECT_EQ(exchange("GET /MediaService/scpd.xml HTTP/1.1\r\n\r\n", &closed),
              service_description());
}

TEST_F(Server, RefusesContentLengthsItWillNotBuffer) {
    struct length_case {
        const char* value;
        std::string answer;
    };
    const std::vector<length_case> cases = {
        {"-1", bad_request},
        {"-2147483648", bad_request},
        {"99999999999", bad_request},
        {"4294967296", bad_request},
        {"16385", bad_request},
        {"1000000000", bad_request},
        {"0", "presented POST /web"},
        {"-0", "presented POST /web"},
        {"abc", "presented POST /web"},  // no digits reads as 0, as atoi does
        {"3", "presented POST /web"},
        {" +3", "presented POST /web"},
        {"3xyz", "presented POST /web"},  // leading digits count
    };
    for (const length_case& row : cases) {
        SCOPED_TRACE(row.value);
        bool closed = false;
        const std::string request =
            std::string("POST /web HTTP/1.1\r\nContent-Length: ") + row.value + "\r\n\r\nabc";
        EXPECT_EQ(exchange(request, &closed), row.answer);
        EXPECT_TRUE(closed);
    }
}

TEST_F(Server, CountsOnlyTheFirstContentLengthInAnyCase) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"CONTENT-LENGTH: 4\r\n", "abcd"},
        {"content-length-x: 2\r\n", "ab"},  // only 14 bytes of the name are compared
        {"Content-Length: 1\r\nContent-Length: 4\r\n", "a"},
        {"Content-Length: x\r\nContent-Length: 4\r\n", ""},
        {"Content-Lengt: 4\r\n", ""},
    };
    for (const auto& [headers, body] : cases) {
        SCOPED_TRACE(headers);
        bool closed = false;
        EXPECT_EQ(exchange("POST /web HTTP/1.1\r\n" + headers + "\r\nabcd", &closed),
                  "presented POST /web");
        EXPECT_EQ(presented_body, body);
    }
}

TEST_F(Server, AnswersARequestDeliveredOneByteAtATime) {
    unique_fd client = connect_client();
    const std::string request = "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n";
    for (char byte : request) {
        step();
        send_all(client, std::string(1, byte));
        fake_now_ms += 50;  // well inside the header time-out
    }
    bool closed = false;
    EXPECT_EQ(drain(client, &closed), not_found);
    EXPECT_TRUE(closed);
}

TEST_F(Server, ClosesASilentConnectionAfterThreeSeconds) {
    unique_fd client = connect_client();
    step();
    EXPECT_EQ(busy_slots(), 1);
    fake_now_ms += 2999;
    step();
    EXPECT_EQ(busy_slots(), 1);
    fake_now_ms += 1;
    bool closed = false;
    EXPECT_EQ(drain(client, &closed, 5), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(busy_slots(), 0);
}

TEST_F(Server, ClosesARequestWithBareLineFeedsAtTheTimeOut) {
    unique_fd client = connect_client();
    send_all(client, "GET / HTTP/1.1\n\n");
    bool closed = false;
    EXPECT_EQ(drain(client, &closed, 5), "");
    EXPECT_FALSE(closed);
    fake_now_ms += 3000;
    EXPECT_EQ(drain(client, &closed, 5), "");
    EXPECT_TRUE(closed);
}

TEST_F(Server, EndsAHeaderBlockLongerThanTheBufferWithoutAnAnswer) {
    unique_fd client = connect_client();
    send_all(client, "GET / HTTP/1.1\r\nX: " + std::string(session_buffer_size, 'a'));
    bool closed = false;
    EXPECT_EQ(drain(client, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(busy_slots(), 0);
}

TEST_F(Server, DispatchesABodyThatArrivesLaterOnlyWhenComplete) {
    unique_fd client = connect_client();
    step();
    fake_now_ms += 2000;
    send_all(client, "POST /web HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123");
    step();
    EXPECT_EQ(presented_body, "");
    // The header time-out no longer applies once the headers are complete.
    fake_now_ms += 1500;
    step();
    send_all(client, "456");
    step();
    EXPECT_EQ(presented_body, "");
    EXPECT_EQ(busy_slots(), 1);
    send_all(client, "789");
    bool closed = false;
    EXPECT_EQ(drain(client, &closed), "presented POST /web");
    EXPECT_TRUE(closed);
    EXPECT_EQ(presented_body, "0123456789");
}

TEST_F(Server, ClosesAConnectionWhoseBodyNeverComes) {
    unique_fd client = connect_client();
    step();
    fake_now_ms += 1000;
    send_all(client, "POST /web HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123");
    bool closed = false;
    EXPECT_EQ(drain(client, &closed, 3), "");
    fake_now_ms += 2999;  // 3999 ms after the connection, 2999 after the headers
    EXPECT_EQ(drain(client, &closed, 3), "");
    EXPECT_FALSE(closed);
    EXPECT_EQ(busy_slots(), 1);
    fake_now_ms += 1;
    EXPECT_EQ(drain(client, &closed, 3), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(busy_slots(), 0);
}

TEST_F(Server, ClosesAConnectionThatEndsBeforeTheBody) {
    unique_fd client = connect_client();
    send_all(client, "POST /web HTTP/1.1\r\nContent-Length: 10\r\n\r\n01");
    step();
    step();
    ::shutdown(client.get(), SHUT_WR);
    bool closed = false;
    EXPECT_EQ(drain(client, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(busy_slots(), 0);
    EXPECT_EQ(presented_body, "");
}

TEST_F(Server, ClosesAConnectionWithUrgentData) {
    unique_fd client = connect_client();
    step();
    ASSERT_EQ(::send(client.get(), "!", 1, MSG_OOB), 1);
    bool closed = false;
    EXPECT_EQ(drain(client, &closed), "");
    EXPECT_TRUE(closed);
}

TEST_F(Server, ServesFiveAtOnceAndAcceptsTheSixthWhenASlotIsFree) {
    std::vector<unique_fd> clients;
    clients.reserve(6);
    for (int i = 0; i < 6; ++i) {
        clients.push_back(connect_client());
    }
    // One connection per iteration; the next select finds the others still
    // waiting at once.
    for (int accepted = 1; accepted <= 5; ++accepted) {
        EXPECT_GT(step(), 1);  // the listening socket is still watched
        EXPECT_EQ(busy_slots(), accepted);
        EXPECT_NE(device_->sessions[accepted - 1].socket, 0);  // lowest free slot first
    }
    // All slots busy: the listening socket is left out and the loop looks again soon.
    EXPECT_EQ(step(), 1);
    EXPECT_FALSE(listening());
    send_all(clients[0], "GET / HTTP/1.1\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(drain(clients[0], &closed), description_text);
    step();
    EXPECT_EQ(busy_slots(), 5);  // the sixth took the freed slot
    for (std::size_t i = 1; i < clients.size(); ++i) {
        send_all(clients[i], "GET /index.html HTTP/1.1\r\n\r\n");
        EXPECT_EQ(drain(clients[i], &closed), not_found);
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(busy_slots(), 0);
}

// A request that came with its connection needs no second select: it is
// served in the iteration that accepts it.
TEST_F(Server, ServesARequestThatCameWithItsConnectionInTheAcceptingIteration) {
    std::vector<unique_fd> clients;
    for (const char* path : {"/web/a", "/web/b", "/web/c"}) {
        clients.push_back(connect_client());
        send_all(clients.back(), std::string("GET ") + path + " HTTP/1.1\r\n\r\n");
    }
    unique_fd silent = connect_client();
    for (std::size_t i = 0; i < clients.size(); ++i) {
        step();
        EXPECT_EQ(presented_paths.size(), i + 1);
        EXPECT_EQ(busy_slots(), 0);
        // The answer left in that iteration, but loopback hands it over when
        // the kernel runs its deferred network work, which on a busy machine
        // can come after this thread's next call.
        pollfd answered{clients[i].get(), POLLIN, 0};
        EXPECT_EQ(::poll(&answered, 1, 5000), 1);
        char answer[64];
        await_arrival(clients[i], 1000);
        const ssize_t got = ::recv(clients[i].get(), answer, sizeof answer, MSG_DONTWAIT);
        EXPECT_EQ(std::string(answer, got > 0 ? static_cast<std::size_t>(got) : 0),
                  "presented GET " + presented_paths.at(i));
    }
    EXPECT_EQ(presented_paths, (std::vector<std::string>{"/web/a", "/web/b", "/web/c"}));
    step();
    EXPECT_EQ(busy_slots(), 1);  // the silent one waits for its request
    send_all(silent, "GET /web/d HTTP/1.1\r\n\r\n");
    step();
    EXPECT_EQ(presented_paths.back(), "/web/d");
    EXPECT_EQ(busy_slots(), 0);
}

// The receive right after accepting is only a try: a connection that stays
// silent never holds the loop, not even where its socket would wait (here a
// receive time-out, which accepted sockets inherit from the listening one).
TEST_F(Server, ASilentConnectionNeverHoldsTheAcceptingIteration) {
    const timeval wait{1, 0};
    ASSERT_EQ(::setsockopt(device_->listen_socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
    unique_fd silent = connect_client();
    const auto start = std::chrono::steady_clock::now();
    step();
    const auto held = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(busy_slots(), 1);
    EXPECT_LT(held, std::chrono::milliseconds(250));
    send_all(silent, "GET / HTTP/1.1\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(drain(silent, &closed), description_text);
    EXPECT_TRUE(closed);
}

// Nor does a peer that reads nothing hold the loop while it is answered: what
// the socket cannot take at once is cut off, and the connection closed.
TEST_F(Server, APeerThatDoesNotReadNeverHoldsTheLoop) {
    std::string large = description_text;
    while (large.size() < std::size_t{1024} * 1024) {
        large += "<padding>the description of a device with a great many services</padding>";
    }
    std::free(device_->description);
    device_->description = strdup(large.c_str());
    device_->description_length = static_cast<int>(large.size());
    // Small buffers on both ends; a send time-out bounds a send that would
    // wait. A send that waited would take the whole 30 s; the bound below
    // lies far under that and far over what a loaded machine adds.
    const int small = 4096;
    const timeval wait{30, 0};
    ASSERT_EQ(::setsockopt(device_->listen_socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(::setsockopt(device_->listen_socket, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait), 0);
    unique_fd client(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ASSERT_EQ(
        ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address_), sizeof address_), 0);
    send_all(client, "GET / HTTP/1.1\r\n\r\n");

    const auto start = std::chrono::steady_clock::now();
    step();  // accepts, receives and answers at once
    step();
    const auto held = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(busy_slots(), 0);
    EXPECT_LT(held, std::chrono::seconds(10));
    bool closed = false;
    const std::string received = drain(client, &closed);
    EXPECT_TRUE(closed);
    EXPECT_GT(received.size(), 0u);
    EXPECT_LT(received.size(), large.size());
    EXPECT_TRUE(received == large.substr(0, received.size()));
}

TEST_F(Server, FreesTheSlotOfARequestThatGetsNoAnswer) {
    std::vector<unique_fd> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(connect_client());
        send_all(clients.back(), i % 2 == 0 ? "POST /other HTTP/1.1\r\n\r\n"
                                            : "UNSUBSCRIBE /other HTTP/1.1\r\n\r\n");
    }
    unique_fd sixth = connect_client();
    send_all(sixth, "GET / HTTP/1.1\r\n\r\n");
    bool closed = false;
    // No time-out is needed: the fake clock never moves. An iteration frees
    // one slot, but one whose request a loaded kernel delivers a moment late
    // takes two.
    EXPECT_EQ(drain(sixth, &closed, 20), description_text);
    EXPECT_TRUE(closed);
    for (const unique_fd& client : clients) {
        EXPECT_EQ(drain(client, &closed, 2), "");
        EXPECT_TRUE(closed);
    }
}

TEST_F(Server, SlowClientsHoldTheSixthNoLongerThanTheTimeOut) {
    std::vector<unique_fd> slow;
    slow.reserve(5);
    for (int i = 0; i < 5; ++i) {
        slow.push_back(connect_client());
    }
    step();
    fake_now_ms += 1500;
    unique_fd sixth = connect_client();
    send_all(sixth, "GET / HTTP/1.1\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(drain(sixth, &closed, 5), "");
    fake_now_ms += 1500;  // the slow ones' time-out
    EXPECT_EQ(drain(sixth, &closed, 5), description_text);
    EXPECT_TRUE(closed);
}

TEST_F(Server, ServesAConnectionAcceptedOnDescriptorZero) {
    unique_fd client = connect_client();
    unique_fd saved(::dup(0));
    ASSERT_TRUE(saved.valid());
    ::close(0);
    step();  // descriptor 0 goes to the accepted side
    EXPECT_EQ(busy_slots(), 1);
    send_all(client, "GET / HTTP/1.1\r\n\r\n");
    bool closed = false;
    const std::string answer = drain(client, &closed);
    const bool zero_free = ::fcntl(0, F_GETFD) == -1;
    ::dup2(saved.get(), 0);
    EXPECT_EQ(answer, description_text);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(zero_free);  // the connection moved off it and was closed
}

TEST_F(Server, RefusesConnectionsOnDescriptorsSelectCannotWatch) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit saved = limit;
    const rlim_t wanted = rlim_t{watchable_fd_limit} + 16;
    if (limit.rlim_max < wanted) {
        GTEST_SKIP() << "the descriptor limit is too low to reach " << watchable_fd_limit;
    }
    limit.rlim_cur = wanted;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<unique_fd> fillers;
    for (;;) {
        unique_fd filler(::open("/dev/null", O_RDONLY));
        if (filler.get() >= watchable_fd_limit - 1) {
            break;  // the client takes 1023, the accepted side 1024
        }
        fillers.push_back(std::move(filler));
    }
    unique_fd client = connect_client();
    step();
    const int busy = busy_slots();  // refused at once, never watched
    bool closed = false;
    const std::string answer = drain(client, &closed, 3);
    fillers.clear();
    EXPECT_EQ(answer, "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(busy, 0);
    client.reset();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // Descriptors below the limit are served again.
    EXPECT_EQ(exchange("GET / HTTP/1.1\r\n\r\n", &closed), description_text);
}

// Out of descriptors, accept() fails while the connection keeps waiting and
// the listening socket stays readable: watching it on would spin the loop.
TEST_F(Server, RestsFromAcceptingWhileOutOfDescriptors) {
    unique_fd client = connect_client();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest_free = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    step();  // accept() fails with EMFILE
    const int busy_when_out = busy_slots();
    const std::int32_t resting_block_ms = step();
    const bool watched_while_out = listening();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(busy_when_out, 0);
    EXPECT_FALSE(watched_while_out);
    EXPECT_EQ(resting_block_ms, 100);  // the loop comes back when the rest is over

    fake_now_ms += 99;
    step();
    EXPECT_FALSE(listening());
    fake_now_ms += 1;
    step();
    EXPECT_TRUE(listening());
    EXPECT_EQ(busy_slots(), 1);  // the waiting connection was taken
    send_all(client, "GET / HTTP/1.1\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(drain(client, &closed), description_text);
    EXPECT_TRUE(closed);
}

TEST(SendAndClose, SurvivesAPeerThatIsGone) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ::close(pair[1]);
    http_session session{};
    session.socket = pair[0];
    // Without MSG_NOSIGNAL this would raise SIGPIPE and end the test binary.
    EXPECT_EQ(send_and_close(&session, "x", 1, 1), -1);
    EXPECT_EQ(session.socket, 0);
    EXPECT_EQ(::fcntl(pair[0], F_GETFD), -1);
}

TEST(SendAndClose, SendsWithoutClosingUnlessAsked) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    unique_fd peer(pair[1]);
    http_session session{};
    session.socket = pair[0];
    EXPECT_EQ(send_and_close(&session, "abc", 3, 0), 3);
    EXPECT_EQ(session.socket, pair[0]);
    EXPECT_EQ(send_and_close(&session, "abc", 0, 1), -1);  // nothing to send, only closes
    EXPECT_EQ(session.socket, 0);
    EXPECT_EQ(send_and_close(&session, "abc", 3, 1), -1);  // a free slot sends nothing
    char buffer[8];
    EXPECT_EQ(::recv(peer.get(), buffer, sizeof buffer, 0), 3);
    EXPECT_EQ(::recv(peer.get(), buffer, sizeof buffer, 0), 0);
}

}  // namespace
}  // namespace beacond
