#include "beacond/upnp/gena.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "beacond/http/parser.h"
#include "beacond/loop/unique_fd.h"
#include "beacond/upnp/device.h"
#include "testing/bare_device.h"

namespace beacond {
namespace {

const std::string invalid_sid = "HTTP/1.1 412 Invalid SID\r\nContent-Length: 0\r\n\r\n";
const std::string cancelled = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// A bare device holding one subscription "uuid:kept", and a session on a socket
// pair whose other end the test reads.
class gena_fixture {
public:
    gena_fixture() {
        auto* record = static_cast<event_subscription*>(std::calloc(1, sizeof(event_subscription)));
        record->sid = strdup("uuid:kept");
        record->sid_length = 9;
        device_->subscriptions = record;
        device_->subscription_count = 1;
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        peer_ = unique_fd(pair[1]);
        session_.socket = pair[0];
        session_.device = device_;
    }

    gena_fixture(const gena_fixture&) = delete;
    gena_fixture& operator=(const gena_fixture&) = delete;

    ~gena_fixture() {
        if (session_.socket != 0) {
            ::close(session_.socket);
        }
        if (message_ != nullptr) {
            free_http_message(message_);
        }
        while (event_subscription* record = device_->subscriptions) {
            device_->subscriptions = record->next;
            std::free(record->sid);
            std::free(record);
        }
    }

    // Parses the request, runs the handler and returns the answer; "(open)"
    // when the handler left the connection open.
    std::string handle(void (*handler)(http_message*, http_session*), const std::string& request) {
        text_ = request;
        message_ = parse_http_message(text_.data(), 0, static_cast<std::int32_t>(text_.size()));
        EXPECT_NE(message_, nullptr);
        handler(message_, &session_);
        if (session_.socket != 0) {
            return "(open)";
        }
        std::string answer;
        char chunk[256];
        ssize_t got;
        while ((got = ::recv(peer_.get(), chunk, sizeof chunk, 0)) > 0) {
            answer.append(chunk, static_cast<std::size_t>(got));
        }
        return answer;
    }

    upnp_device* device() const { return device_; }

private:
    test_support::bare_device bare_;
    upnp_device* device_ = bare_.device;
    http_session session_{};
    unique_fd peer_;
    std::string text_;
    http_message* message_ = nullptr;
};

struct unsubscribe_case {
    const char* request;
    std::string answer;
    int remaining;  // subscriptions left afterwards
};

TEST(Gena, UnsubscribeLooksUpTheLastSidHeader) {
    const std::vector<unsubscribe_case> cases = {
        {"UNSUBSCRIBE /MediaService/event HTTP/1.1\r\nSID: uuid:kept\r\n\r\n", cancelled, 0},
        {"UNSUBSCRIBE XMediaService/event HTTP/1.1\r\nsid: uuid:kept\r\n\r\n", cancelled, 0},
        {"UNSUBSCRIBE /MediaService/event HTTP/1.1\r\nSID: uuid:other\r\nSID: uuid:kept\r\n\r\n",
         cancelled, 0},
        {"UNSUBSCRIBE /MediaService/event HTTP/1.1\r\nSID: uuid:kept\r\nSID: uuid:other\r\n\r\n",
         invalid_sid, 1},
        {"UNSUBSCRIBE /MediaService/event HTTP/1.1\r\nSID : uuid:kept\r\n\r\n", invalid_sid, 1},
        {"UNSUBSCRIBE /MediaService/event HTTP/1.1\r\nSID: uuid:kep\r\n\r\n", invalid_sid, 1},
        {"UNSUBSCRIBE /MediaService/event HTTP/1.1\r\n\r\n", invalid_sid, 1},
        {"UNSUBSCRIBE /MediaService/events HTTP/1.1\r\nSID: uuid:kept\r\n\r\n", "(open)", 1},
        {"UNSUBSCRIBE /other HTTP/1.1\r\nSID: uuid:kept\r\n\r\n", "(open)", 1},
    };
    for (const unsubscribe_case& row : cases) {
        SCOPED_TRACE(row.request);
        gena_fixture gena;
        EXPECT_EQ(gena.handle(handle_unsubscribe, row.request), row.answer);
        EXPECT_EQ(gena.device()->subscription_count, row.remaining);
        EXPECT_EQ(gena.device()->subscriptions != nullptr, row.remaining != 0);
        // The lock is free again.
        EXPECT_EQ(::sem_trywait(&gena.device()->subscription_lock), 0);
        ::sem_post(&gena.device()->subscription_lock);
    }
}

TEST(Gena, SubscribeRefusesEveryRequest) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"SUBSCRIBE /MediaService/event HTTP/1.1\r\nCallback: <http://198.51.100.9:5000/>\r\n"
         "NT: upnp:event\r\nTimeout: Second-1800\r\n\r\n",
         "HTTP/1.1 412 Invalid Service Name\r\n\r\n"},
        {"SUBSCRIBE /elsewhere HTTP/1.1\r\n\r\n", "HTTP/1.1 412 Invalid Service Name\r\n\r\n"},
        {"SUBSCRIBE /MediaService/event HTTP/1.1\r\nSID : uuid:kept\r\n\r\n",
         "HTTP/1.1 412 Invalid Service Name\r\n\r\n"},
        // Even the SID of an existing subscription is no renewal that can be granted.
        {"SUBSCRIBE /MediaService/event HTTP/1.1\r\nSID: uuid:kept\r\n\r\n",
         "HTTP/1.1 412 Precondition Failed\r\n\r\n"},
        {"SUBSCRIBE /MediaService/event HTTP/1.1\r\nsId:\r\n\r\n",
         "HTTP/1.1 412 Precondition Failed\r\n\r\n"},
        {"SUBSCRIBE /elsewhere HTTP/1.1\r\nSID: x\r\n\r\n",
         "HTTP/1.1 412 Precondition Failed\r\n\r\n"},
    };
    for (const auto& [request, answer] : cases) {
        SCOPED_TRACE(request);
        gena_fixture gena;
        EXPECT_EQ(gena.handle(handle_subscribe, request), answer);
        EXPECT_EQ(gena.device()->subscription_count, 1);
    }
}

}  // namespace
}  // namespace beacond
