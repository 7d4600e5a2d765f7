#include "beacond/http/client_pool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "beacond/http/http_client.h"
#include "beacond/http/http_message.h"
#include "beacond/http/parser.h"
#include "beacond/loop/event_chain.h"
#include "beacond/loop/timer_list.h"
#include "testing/hook_sets.h"
#include "testing/loop_thread.h"
#include "testing/loopback.h"

namespace beacond {
namespace {

using steady = std::chrono::steady_clock;

long long ms_between(steady::time_point from, steady::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Waits until `happened` holds, for at most timeout_ms; returns whether it
// did. A step that needs another thread to have done something waits for
// that, never for a time that is usually enough: on a loaded machine no time
// is. The limit only ends the wait of a test that fails.
bool wait_until(const std::function<bool()>& happened, int timeout_ms = 10000) {
    const steady::time_point start = steady::now();
    while (!happened()) {
        if (ms_between(start, steady::now()) >= timeout_ms) {
            return false;
        }
        sleep_ms(1);
    }
    return true;
}

// The pool keeps request texts in client_bytes, which releases them with std::free, so the copy
// has to come from malloc. The terminating null is copied too, but the lengths passed on
// submission do not count it.
char* heap_copy(const std::string& text) {
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// ---------------------------------------------------------------------------
// A real HTTP server on 127.0.0.1: each accepted connection gets the next
// script, run on a thread of its own after the request has been read.

class server_connection {
public:
    // Borrows the descriptor: the worker thread that runs the script closes it once the script has
    // returned, so a script ends the connection simply by returning.
    explicit server_connection(int fd) : fd_(fd) {}
    int fd() const { return fd_; }
    void send_text(const std::string& text) const {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test program. The socket is blocking, so one send() is expected to
        // take the whole text. A failed ASSERT leaves only this function; the script goes on.
        ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }
    // Milliseconds until the client closed its end, or -1 when it did not
    // within timeout_ms. Whatever the client still sends is read and dropped.
    long long wait_for_client_close(int timeout_ms) const {
        const steady::time_point start = steady::now();
        for (;;) {
            // Worked out anew on each turn, so bytes that keep arriving do not push the deadline
            // back. A poll() that times out or is interrupted comes round to this check as well.
            const long long left = timeout_ms - ms_between(start, steady::now());
            if (left <= 0) {
                return -1;
            }
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left)) <= 0) {
                continue;
            }
            char scratch[256];
            // An orderly close gives 0 and a reset gives -1; both count as the client having
            // closed.
            if (::recv(fd_, scratch, sizeof scratch, 0) <= 0) {
                return ms_between(start, steady::now());
            }
        }
    }

private:
    int fd_;
};

using connection_script = std::function<void(server_connection&)>;

// Accepts as many connections as there are scripts, in order. Each connection has its own worker,
// so a script that sleeps or waits for the client does not hold up the next accept.
class test_server {
public:
    // request_bytes: how much each request is, header and body; 0 reads up to
    // the end of the header block.
    explicit test_server(std::vector<connection_script> scripts, std::size_t request_bytes = 0)
        : scripts_(std::move(scripts)), request_bytes_(request_bytes) {
        // Started in the body, not in the initialiser list: the thread uses workers_, mutex_ and
        // other members declared after acceptor_, and they have to be constructed before it runs.
        acceptor_ = std::thread([this] { accept_all(); });
    }
    test_server(const test_server&) = delete;
    test_server& operator=(const test_server&) = delete;
    ~test_server() {
        // The flag lets the acceptor leave its wait when a scripted connection never came. The
        // acceptor is joined before the workers because it is the one that appends to workers_.
        // Joining the workers waits for their scripts, so variables that a script captures by
        // reference have to be declared before the server.
        stopping_ = true;
        acceptor_.join();
        for (std::thread& worker : workers_) {
            worker.join();
        }
    }

    const sockaddr_in& address() const { return listener_.address; }
    int accepted() const { return accepted_; }
    int scripts_done() const { return done_; }
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return requests_;
    }
    std::vector<steady::time_point> accept_times() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return accept_times_;
    }

private:
    void accept_all() {
        for (connection_script& script : scripts_) {
            int fd = -1;
            while (fd < 0 && !stopping_) {
                pollfd ready{listener_.socket.get(), POLLIN, 0};
                // The short time-out is what lets the loop notice stopping_; a destructor waits
                // about 20 ms for it at worst when no client connects.
                if (::poll(&ready, 1, 20) == 1) {
                    fd = ::accept(listener_.socket.get(), nullptr, nullptr);
                }
            }
            if (fd < 0) {
                return;
            }
            {
                std::lock_guard<std::mutex> hold(mutex_);
                // Taken before the worker starts, so the times stand in connection order. The
                // request texts are added by the workers and stand in the order in which they were
                // read completely.
                accept_times_.push_back(steady::now());
            }
            ++accepted_;
            // The reference to the script stays valid because scripts_ does not change after
            // construction and the destructor joins the workers before the members go.
            workers_.emplace_back([this, fd, &script] {
                std::string request = read_request(fd);
                {
                    std::lock_guard<std::mutex> hold(mutex_);
                    requests_.push_back(request);
                }
                server_connection connection(fd);
                script(connection);
                ::close(fd);
                // Counted after the script and the close, so a test that sees the count in
                // scripts_done() can read what the script wrote to captured variables.
                ++done_;
            });
        }
    }

    // Gives up after 5 seconds or when the client closes and returns what has come so far, so a
    // request that is cut short shows as a text mismatch and not as a hang.
    std::string read_request(int fd) const {
        std::string request;
        const steady::time_point start = steady::now();
        while (ms_between(start, steady::now()) < 5000) {
            // Without a byte count the end of the header block ends the request, and a body that
            // arrives later would be missed. The pool sends header and body with separate send()
            // calls, so tests with a body pass the total size.
            if (request_bytes_ == 0 ? request.find("\r\n\r\n") != std::string::npos
                                    : request.size() >= request_bytes_) {
                break;
            }
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 50) != 1) {
                continue;
            }
            char buffer[4096];
            const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
            if (count <= 0) {
                break;
            }
            request.append(buffer, static_cast<std::size_t>(count));
        }
        return request;
    }

    std::vector<connection_script> scripts_;
    std::size_t request_bytes_;
    test_support::loopback_listener listener_{8};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> done_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<steady::time_point> accept_times_;
};

// A loopback address where nothing listens.
sockaddr_in refusing_address() {
    // Binding to port 0 lets the kernel choose a free port, and getsockname() reads it back. The
    // socket is closed without ever listening, so a connection to that port is refused as long as
    // no other program takes it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    ::close(fd);
    return address;
}

// ---------------------------------------------------------------------------
// The pool on a real chain, run on the test's thread.

struct call {
    void* handle;
    bool from_pool;  // handle is the pool
    int status;      // of the response; 0 without one
    http_client_error error;
    // Kept only to compare buffer positions between calls. The memory belongs to the slot and may
    // be gone after the run; the content is in `bytes`.
    const char* data;
    std::string bytes;
    bool consumed_given;
    int available;
    int done;
    void* owner;
    void* user_data;
    std::string local_address;  // of the slot, when a response came with the call
    steady::time_point at;
};

// Negative because 0 is a real choice: a callback that takes nothing.
constexpr int all_bytes = -1;

class pool_run {
public:
    explicit pool_run(int slot_count = 5) {
        chain_ = chain_create();
        pool_ = http_client_pool_create(chain_, slot_count);
        watch_ = timer_list_create(chain_);
        started_ = steady::now();
    }
    // The watching timer and, by default, each request's user_data hold this object's address, so
    // it must not be copied.
    pool_run(const pool_run&) = delete;
    pool_run& operator=(const pool_run&) = delete;
    ~pool_run() {
        if (!ran_) {
            current = this;  // teardown may still call back
            tear_down();
        }
    }

    http_client_pool* pool() const { return pool_; }
    event_chain* chain() const { return chain_; }
    const std::vector<call>& calls() const { return calls_; }
    bool timed_out() const { return timed_out_; }
    steady::time_point started() const { return started_; }
    // Calls recorded so far; other threads (the test servers) may read it.
    int calls_made() const { return calls_made_; }

    // Bytes the callback takes on its n-th call; all of them after the list.
    std::vector<int> takes;
    // Runs after each call has been recorded.
    std::function<void(const call&)> on_call;
    // Checked every 10 ms on the chain's thread; the run stops once it holds.
    std::function<bool()> stop_when;
    // Runs once on the chain's thread, every 10 ms until it returns true.
    std::function<bool()> action;

    void submit(const std::string& header, const sockaddr_in& destination, void* owner,
                void* user_data = nullptr, const std::string& body = "") {
        // An empty body goes in as a null pointer with length 0. Neither copy is freed here: both
        // belong to the pool once submitted.
        char* body_copy = body.empty() ? nullptr : heap_copy(body);
        ASSERT_EQ(http_client_submit(pool_, heap_copy(header), static_cast<int>(header.size()),
                                     body_copy, static_cast<int>(body.size()), &destination, record,
                                     owner, user_data != nullptr ? user_data : this),
                  0);
    }

    // Runs the chain until stop_when holds or timeout_ms passed; the chain
    // and the pool are gone afterwards.
    void run(int timeout_ms = 8000) {
        deadline_ = steady::now() + std::chrono::milliseconds(timeout_ms);
        // Arms the first check only; poll() arms each following one itself.
        EXPECT_EQ(timer_add(watch_, this, 10, poll, nullptr), 0);
        // Set before the loop starts, since the chain is gone when chain_run() returns and the
        // destructor must not run it a second time.
        ran_ = true;
        chain_run(chain_);
    }

    // Ends a chain that never ran: only its teardown happens.
    void tear_down() {
        ran_ = true;
        chain_stop(chain_);
        chain_run(chain_);
    }

    // Counts calls marked as last, which can exceed the number of requests: a complete body that
    // is only partly taken is offered again, marked as last once more.
    int calls_with_done() const {
        int count = 0;
        for (const call& seen : calls_) {
            count += seen.done == http_client_last ? 1 : 0;
        }
        return count;
    }

    std::string body() const {
        std::string all;
        for (const call& seen : calls_) {
            all += seen.bytes;
        }
        return all;
    }

    // Every call goes through here; user_data is the run unless a test says otherwise.
    static pool_run* current;

private:
    static void record(void* handle, http_message* response, http_client_error error,
                       const char* data, int* consumed, int available, int done, void* owner,
                       void* user_data) {
        pool_run* self = current;
        call seen{handle,
                  handle == self->pool_,
                  response != nullptr ? response->status_code : 0,
                  error,
                  data,
                  data != nullptr ? std::string(data, static_cast<std::size_t>(available)) : "",
                  consumed != nullptr,
                  available,
                  done,
                  owner,
                  user_data,
                  "",
                  steady::now()};
        if (response != nullptr && handle != self->pool_) {
            char* text = http_client_local_address_text(static_cast<client_slot*>(handle));
            seen.local_address = text;
            std::free(text);
        }
        const std::size_t index = self->calls_.size();
        self->calls_.push_back(seen);
        if (consumed != nullptr) {
            const int take = index < self->takes.size() ? self->takes[index] : all_bytes;
            *consumed += take == all_bytes ? available : take;
        }
        if (self->on_call) {
            self->on_call(self->calls_.back());
        }
        ++self->calls_made_;
    }

    // Runs as a timer on the chain's thread, the same one that makes the response callbacks here,
    // so stop_when and action can read calls_ without a lock. The timer fires once per
    // timer_add(), so it renews itself at the end, except when it has just stopped the chain.
    static void poll(void* data) {
        auto* self = static_cast<pool_run*>(data);
        // An action that returns false is tried again at the next check; one that returns true is
        // dropped so that it cannot run twice.
        if (self->action && self->action()) {
            self->action = nullptr;
        }
        const bool expired = steady::now() > self->deadline_;
        if (expired || (self->stop_when && self->stop_when())) {
            // Running out of time takes precedence: if the condition holds only at a check after
            // the deadline, the run still counts as timed out.
            self->timed_out_ = expired;
            chain_stop(self->chain_);
            return;
        }
        EXPECT_EQ(timer_add(self->watch_, self, 10, poll, nullptr), 0);
    }

    event_chain* chain_ = nullptr;
    http_client_pool* pool_ = nullptr;
    timer_list* watch_ = nullptr;
    std::vector<call> calls_;
    std::atomic<int> calls_made_{0};
    steady::time_point deadline_;
    steady::time_point started_;
    bool timed_out_ = false;
    bool ran_ = false;
};

pool_run* pool_run::current = nullptr;

class ClientPool : public ::testing::Test {
protected:
    void SetUp() override {
        run_ = std::make_unique<pool_run>();
        ASSERT_NE(run_->pool(), nullptr);
        pool_run::current = run_.get();
    }
    void TearDown() override { pool_run::current = nullptr; }

    // A fresh pool for the next row of a table.
    void next_row() {
        // The new run is built before the assignment destroys the old one. If the old one never
        // ran, its destructor tears its chain down there, which also releases the run that SetUp
        // made and a table test does not use.
        run_ = std::make_unique<pool_run>();
        ASSERT_NE(run_->pool(), nullptr);
        // Has to follow the assignment, because the destructor of a run that never ran points
        // `current` at itself.
        pool_run::current = run_.get();
    }

    // Stops once `count` last calls came, after `linger_ms` more.
    void stop_after_last_calls(int count, int linger_ms = 0) {
        pool_run* run = run_.get();
        // Remembers when the count was first reached. It lives outside the lambda because the time
        // must last from one check to the next; the default time_point stands for "not reached
        // yet".
        auto since = std::make_shared<steady::time_point>();
        run->stop_when = [run, count, linger_ms, since] {
            if (run->calls_with_done() < count) {
                return false;
            }
            if (*since == steady::time_point{}) {
                *since = steady::now();
            }
            // The extra time keeps the pool running after the expected end, so that a surplus
            // callback would still be recorded and fail the test.
            return ms_between(*since, steady::now()) >= linger_ms;
        };
    }

    std::unique_ptr<pool_run> run_;
};

const std::string get_request = "GET /x HTTP/1.1\r\nHost: test\r\n\r\n";

// The idle close of a connection whose response ended comes no sooner than
// 1000 ms after the response's last call, less the clocks' rounding.
constexpr long long idle_close_floor_ms = 950;

// ---------------------------------------------------------------------------

struct delivery_case {
    const char* description;
    std::vector<std::string> chunks;  // sent 60 ms apart
    std::string body;                 // what the callbacks must see, in order
};

// One row per way the bytes of a declared-length response can arrive.
const delivery_case delivery_cases[] = {
    {"all at once", {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world"}, "hello world"},
    {"header first",
     {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", "hello", " world"},
     "hello world"},
    {"header in pieces",
     {"HTTP/1.1 200 OK\r\nConte", "nt-length:  11\r\n\r", "\nhello world"},
     "hello world"},
    {"part with the header",
     {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhel", "lo world"},
     "hello world"},
    // Bytes after the declared length are not body, with the header or after it.
    {"extra with the header", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello world"}, "hello"},
    {"extra after the header",
     {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", "lo world"},
     "hello"},
};

// The 60 ms pauses make the pool meet the pieces in separate reads. In the last row the length is
// 5 and "hel" comes with the header, so of the following "lo world" only 2 bytes belong to the
// body.
TEST_F(ClientPool, ResponseWithContentLengthIsDeliveredWhole) {
    for (const delivery_case& row : delivery_cases) {
        SCOPED_TRACE(row.description);
        next_row();
        std::vector<std::string> chunks = row.chunks;
        test_server server({[chunks](server_connection& connection) {
            for (const std::string& chunk : chunks) {
                connection.send_text(chunk);
                sleep_ms(60);
            }
            // The server keeps its end open, so the end of the response has to come from the
            // declared length and cannot come from a close.
            connection.wait_for_client_close(3000);
        }});
        sockaddr_in destination = server.address();
        destination.sin_family = AF_UNSPEC;  // the pool sets the family itself
        int owner = 0;
        run_->submit(get_request, destination, &owner);
        stop_after_last_calls(1, 100);
        run_->run();

        ASSERT_FALSE(run_->timed_out());
        ASSERT_FALSE(run_->calls().empty());
        EXPECT_EQ(run_->body(), row.body);
        EXPECT_EQ(run_->calls_with_done(), 1);
        for (const call& seen : run_->calls()) {
            EXPECT_FALSE(seen.from_pool);
            EXPECT_EQ(seen.status, 200);
            EXPECT_EQ(seen.error, http_client_error::none);
            EXPECT_TRUE(seen.consumed_given);
            EXPECT_EQ(seen.owner, &owner);
            EXPECT_EQ(seen.user_data, run_.get());
            EXPECT_EQ(seen.local_address, "127.0.0.1");
        }
        EXPECT_EQ(run_->calls().back().done, http_client_last);
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0], get_request);
    }
}

TEST_F(ClientPool, RequestBodyFollowsTheHeader) {
    // The header is 39 bytes long, so the server waits for 43 before it answers. Otherwise it
    // could answer, and the test could compare, before the separately sent body had arrived.
    const std::string header = "POST /p HTTP/1.1\r\nContent-Length: 4\r\n\r\n";
    test_server server({[](server_connection& connection) {
                           connection.send_text("HTTP/1.1 204 None\r\nContent-Length: 0\r\n\r\n");
                       }},
                       header.size() + 4);
    run_->submit(header, server.address(), nullptr, nullptr, "data");
    stop_after_last_calls(1);
    run_->run();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], header + "data");
}

// The most a connection's send buffer may grow to, from tcp_wmem.
std::size_t largest_send_buffer() {
    std::size_t low = 0;
    std::size_t initial = 0;
    std::size_t most = 4u << 20;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_wmem", "r")) {
        static_cast<void>(std::fscanf(f, "%zu %zu %zu", &low, &initial, &most));
        std::fclose(f);
    }
    return most;
}

TEST_F(ClientPool, ARequestTheConnectionCannotTakeNowFailsWithoutHoldingTheLoop) {
    // A server that never reads: once its window and the socket's buffer are
    // full, a send that waited for room would wait until the server went.
    test_support::loopback_listener silent(1);
    const std::string body(2 * largest_send_buffer() + (1u << 20), 'b');
    std::atomic<bool> ended{false};
    std::atomic<bool> rescued{false};
    std::thread rescue([&] {
        // Only a loop that waits in send() needs this.
        if (!wait_until([&ended] { return ended.load(); })) {
            rescued = true;
            silent.socket.reset();  // resets the connection, ending any wait
        }
    });
    run_->submit(
        "POST /big HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
        silent.address, nullptr, nullptr, body);
    stop_after_last_calls(1);
    run_->run(15000);
    ended = true;
    rescue.join();
    EXPECT_FALSE(rescued) << "the loop waited for room in the connection";
    EXPECT_FALSE(run_->timed_out());
    ASSERT_EQ(run_->calls_with_done(), 1);
    EXPECT_EQ(run_->calls().back().status, 0);
}

// Sends the pieces one after the other, each once the pool has called back
// for the one before, so that no read can take two pieces at once; returns
// once it has called back for the last.
void send_after_calls(server_connection& connection, const pool_run* run,
                      const std::vector<std::string>& pieces) {
    int due = 0;
    for (const std::string& piece : pieces) {
        ASSERT_TRUE(wait_until([run, due] { return run->calls_made() >= due; }))
            << "the pool did not call back before \"" << piece << '"';
        connection.send_text(piece);
        ++due;
    }
    ASSERT_TRUE(wait_until([run, due] { return run->calls_made() >= due; }))
        << "the pool did not call back for the last piece";
}

TEST_F(ClientPool, ResponseWithoutLengthEndsWhenTheServerCloses) {
    const pool_run* run = run_.get();
    // The server closes once the pool has called back for each piece.
    test_server server({[run](server_connection& connection) {
        send_after_calls(connection, run, {"HTTP/1.0 200 OK\r\nServer: t\r\n\r\n", "abc", "defg"});
    }});
    int owner = 0;
    run_->submit(get_request, server.address(), &owner);
    stop_after_last_calls(1);
    run_->run();

    ASSERT_FALSE(run_->timed_out());
    EXPECT_EQ(run_->body(), "abcdefg");
    const std::vector<call>& calls = run_->calls();
    ASSERT_GE(calls.size(), 3u);
    // Header first, with no bytes yet; then the bytes as they come.
    EXPECT_EQ(calls[0].status, 200);
    EXPECT_EQ(calls[0].available, 0);
    EXPECT_EQ(calls[0].done, http_client_more);
    EXPECT_EQ(calls[1].bytes, "abc");
    EXPECT_EQ(calls[1].done, http_client_more);
    EXPECT_EQ(calls[2].bytes, "defg");
    EXPECT_EQ(calls[2].done, http_client_more);
    EXPECT_EQ(calls.back().done, http_client_last);
    EXPECT_EQ(run_->calls_with_done(), 1);
}

TEST_F(ClientPool, DeclaredLengthZeroGivesOneCallAndClosesAfterASecond) {
    long long closed_after_ms = -2;
    steady::time_point closed_at;
    test_server server({[&closed_after_ms, &closed_at](server_connection& connection) {
        connection.send_text("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nignored");
        closed_after_ms = connection.wait_for_client_close(4000);
        closed_at = steady::now();
    }});
    run_->submit(get_request, server.address(), nullptr);
    run_->stop_when = [&server] { return server.scripts_done() == 1; };
    run_->run();

    ASSERT_FALSE(run_->timed_out());
    ASSERT_EQ(run_->calls().size(), 1u);
    const call& only = run_->calls()[0];
    EXPECT_EQ(only.status, 200);
    EXPECT_EQ(only.data, nullptr);
    EXPECT_EQ(only.available, 0);
    EXPECT_TRUE(only.consumed_given);
    EXPECT_EQ(only.done, http_client_last);
    ASSERT_GE(closed_after_ms, 0) << "the connection did not idle out";
    // From the call, not from the server's send: a server thread that lost the
    // processor after sending would see the close sooner than a second later.
    const long long idle_ms = ms_between(only.at, closed_at);
    EXPECT_GE(idle_ms, idle_close_floor_ms);
    EXPECT_LE(idle_ms, 2500);
}

struct partial_case {
    const char* description;
    std::vector<std::string> chunks;  // body bytes, each sent once the bytes before were offered
    // Entry 0 answers the call that brings the header without body bytes, which is why both rows
    // start with 0.
    std::vector<int> takes;
    std::vector<std::string> offered;  // the bytes of the first calls with data
};

const partial_case partial_cases[] = {
    // Taking part: called again at once with the rest at the start of the buffer.
    {"takes 10 of 25",
     {"0123456789abcdefghijklmno"},
     {0, 10},
     {"0123456789abcdefghijklmno", "abcdefghijklmno"}},
    // Taking nothing: the bytes wait and come again with the next ones.
    {"takes nothing", {"abc", "def"}, {0, 0}, {"abc", "abcdef"}},
};

TEST_F(ClientPool, UntakenBytesAreOfferedAgain) {
    for (const partial_case& row : partial_cases) {
        SCOPED_TRACE(row.description);
        next_row();
        std::vector<std::string> pieces = row.chunks;
        pieces.insert(pieces.begin(), "HTTP/1.1 200 OK\r\n\r\n");
        const pool_run* run = run_.get();
        test_server server({[pieces, run](server_connection& connection) {
            send_after_calls(connection, run, pieces);
        }});
        run_->takes = row.takes;
        run_->submit(get_request, server.address(), nullptr);
        stop_after_last_calls(1);
        run_->run();

        ASSERT_FALSE(run_->timed_out());
        std::vector<const call*> with_data;
        for (const call& seen : run_->calls()) {
            if (seen.available > 0) {
                with_data.push_back(&seen);
            }
        }
        ASSERT_GE(with_data.size(), row.offered.size());
        for (std::size_t i = 0; i < row.offered.size(); ++i) {
            EXPECT_EQ(with_data[i]->bytes, row.offered[i]) << "call " << i;
            EXPECT_EQ(with_data[i]->done, http_client_more);
            // Always from the start of the body buffer.
            EXPECT_EQ(with_data[i]->data, with_data[0]->data);
        }
        EXPECT_EQ(run_->calls().back().done, http_client_last);
    }
}

TEST_F(ClientPool, PartlyTakenCompleteBodyIsOfferedAgainAsLast) {
    test_server server({[](server_connection& connection) {
        connection.send_text(
            "HTTP/1.1 200 OK\r\nContent-Length: 25\r\n\r\n0123456789abcdefghijklmno");
        connection.wait_for_client_close(3000);
    }});
    run_->takes = {10};
    run_->submit(get_request, server.address(), nullptr);
    // A single request gives two last calls here. The body is complete at the first one, the
    // callback takes 10 of its 25 bytes, and the other 15 come in a second call that is marked as
    // last too.
    stop_after_last_calls(2);
    run_->run();

    ASSERT_EQ(run_->calls().size(), 2u);
    EXPECT_EQ(run_->calls()[0].bytes, "0123456789abcdefghijklmno");
    EXPECT_EQ(run_->calls()[1].bytes, "abcdefghijklmno");
    EXPECT_EQ(run_->calls()[1].data, run_->calls()[0].data);
    EXPECT_EQ(run_->calls()[1].done, http_client_last);
}

struct owner_case {
    const char* description;
    bool same_owner;
    bool server_closes_first;
};

const owner_case owner_cases[] = {
    {"same owner waits for the idle close", true, false},
    {"same owner starts when the server closes", true, true},
    {"other owners run side by side", false, false},
};

// What a callback that never takes a byte saw; the bytes of every call are
// not kept, since they add up to hundreds of megabytes here.
struct untaken_calls {
    int count = 0;
    int last_calls = 0;
    http_client_error error = http_client_error::none;
    int status = 0;
    std::string last_bytes;

    static void take_nothing(void*, http_message* response, http_client_error error,
                             const char* data, int*, int available, int done, void*,
                             void* user_data) {
        auto* seen = static_cast<untaken_calls*>(user_data);
        ++seen->count;
        seen->error = error;
        seen->status = response != nullptr ? response->status_code : 0;
        if (done == http_client_last) {
            ++seen->last_calls;
            // Only the last call's bytes are copied. The data pointer may be null when no bytes
            // are available, and the empty text then stands in for it with length 0.
            seen->last_bytes.assign(data != nullptr ? data : "",
                                    static_cast<std::size_t>(available));
        }
    }
};

// A response without a length whose bytes nobody takes would grow its buffer
// until the size overflowed; it ends at 1 MiB held instead.
TEST_F(ClientPool, UntakenBodyWithoutLengthEndsAtTheLimit) {
    constexpr std::size_t limit = 1 << 20;
    std::string sent(limit + std::size_t{64} * 1024, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) {
        sent[i] = static_cast<char>('a' + i % 26);
    }
    long long closed_after_ms = -2;
    test_server server({[&sent, &closed_after_ms](server_connection& connection) {
        connection.send_text("HTTP/1.0 200 OK\r\n\r\n");
        connection.send_text(sent);
        // The pool copies its growing buffer at every step, a few seconds of
        // work on a loaded machine; a pool without the limit never closes.
        closed_after_ms = connection.wait_for_client_close(30000);
    }});
    untaken_calls seen;
    const sockaddr_in destination = server.address();
    ASSERT_EQ(http_client_submit(run_->pool(), heap_copy(get_request),
                                 static_cast<int>(get_request.size()), nullptr, 0, &destination,
                                 untaken_calls::take_nothing, nullptr, &seen),
              0);
    run_->stop_when = [&server] { return server.scripts_done() == 1; };
    run_->run(40000);

    ASSERT_FALSE(run_->timed_out());
    EXPECT_GT(seen.count, 1);
    EXPECT_EQ(seen.last_calls, 1);
    EXPECT_EQ(seen.error, http_client_error::none);
    EXPECT_EQ(seen.status, 200);
    EXPECT_EQ(seen.last_bytes.size(), limit);
    EXPECT_TRUE(seen.last_bytes == sent.substr(0, limit));  // (a mismatch would print megabytes)
    // The rest is dropped and the connection idles out like any ended response.
    EXPECT_GE(closed_after_ms, 0);
}

TEST_F(ClientPool, OneRequestPerOwnerAtATime) {
    for (const owner_case& row : owner_cases) {
        SCOPED_TRACE(row.description);
        next_row();
        // Microseconds from origin; 32 bits, as a 64-bit atomic needs libatomic on the box.
        std::atomic<int> answered_us{-1};
        constexpr int not_yet = -2;
        std::atomic<int> client_closed_first{not_yet};  // as wait_for_client_close gives it
        const steady::time_point origin = steady::now();
        test_server server(
            {[&, row](server_connection& connection) {
                 // A request that may run beside this one connects at once; one
                 // that may not must still be waiting when the answer goes.
                 static_cast<void>(wait_until([&server] { return server.accepted() == 2; },
                                              row.same_owner ? 300 : 10000));
                 answered_us = static_cast<int>(
                     std::chrono::duration_cast<std::chrono::microseconds>(steady::now() - origin)
                         .count());
                 connection.send_text("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
                 if (!row.server_closes_first) {
                     client_closed_first =
                         static_cast<int>(connection.wait_for_client_close(10000));
                 }
             },
             [](server_connection& connection) {
                 connection.send_text("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
                 connection.wait_for_client_close(4000);
             }});
        int first_owner = 0;
        int second_owner = 0;
        run_->submit(get_request, server.address(), &first_owner);
        run_->submit(get_request, server.address(), row.same_owner ? &first_owner : &second_owner);
        stop_after_last_calls(2);
        run_->run();

        ASSERT_FALSE(run_->timed_out());
        ASSERT_EQ(server.accept_times().size(), 2u);
        EXPECT_EQ(run_->body(), "ok");
        const steady::time_point second_connected = server.accept_times()[1];
        const steady::time_point answered = origin + std::chrono::microseconds(answered_us.load());
        if (!row.same_owner) {
            EXPECT_LT(second_connected, answered) << "the second request waited for the first";
            continue;
        }
        EXPECT_GT(second_connected, answered) << "the second request ran beside the first";
        // The first request's only call came before the second could start.
        const long long gap_ms = ms_between(run_->calls()[0].at, second_connected);
        if (row.server_closes_first) {
            EXPECT_LT(gap_ms, idle_close_floor_ms) << "the slot waited for its idle close";
        } else {
            // The server's thread may still be waiting to see the close.
            ASSERT_TRUE(wait_until([&] { return client_closed_first != not_yet; }));
            EXPECT_GE(client_closed_first.load(), 0) << "the slot waited for the server to close";
            EXPECT_GE(gap_ms, idle_close_floor_ms) << "the slot was free before its idle close";
        }
    }
}

TEST_F(ClientPool, CancelEndsTheRunningRequestFirstThenTheQueuedOne) {
    const pool_run* run = run_.get();
    test_server server({[run](server_connection& connection) {
        // Too late: whatever arrives after the cancel is dropped.
        ASSERT_TRUE(wait_until([run] { return run->calls_made() >= 2; }));
        connection.send_text("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }});
    int owner = 0;
    int running = 1;
    int queued = 2;
    run_->submit(get_request, server.address(), &owner, &running);
    run_->submit(get_request, server.address(), &owner, &queued);
    http_client_pool* pool = run_->pool();
    run_->action = [&server, pool, &owner] {
        if (server.requests().size() != 1) {
            return false;
        }
        http_client_cancel(pool, &owner);
        return true;
    };
    // Until the pool has read the answer and the server's close after it.
    run_->stop_when = [&server, pool] {
        return server.scripts_done() == 1 && !pool->slots[0].socket.valid();
    };
    run_->run();

    ASSERT_FALSE(run_->timed_out());
    ASSERT_EQ(run_->calls().size(), 2u);
    for (const call& seen : run_->calls()) {
        EXPECT_TRUE(seen.from_pool);
        EXPECT_EQ(seen.error, http_client_error::cancelled);
        EXPECT_EQ(seen.status, 0);
        EXPECT_FALSE(seen.consumed_given);
        EXPECT_EQ(seen.done, http_client_last);
        EXPECT_EQ(seen.owner, &owner);
    }
    EXPECT_EQ(run_->calls()[0].user_data, &running);
    EXPECT_EQ(run_->calls()[1].user_data, &queued);
    EXPECT_EQ(server.accepted(), 1);
}

TEST_F(ClientPool, CancelAfterTheLastCallIsSilent) {
    test_server server({[](server_connection& connection) {
        connection.send_text("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        connection.wait_for_client_close(3000);
    }});
    int owner = 0;
    http_client_pool* pool = run_->pool();
    run_->submit(get_request, server.address(), &owner);
    run_->on_call = [pool, &owner](const call& seen) {
        if (seen.done == http_client_last) {
            // Called from inside the last callback. The slot still carries this owner but its
            // request is over, so the cancel must find nothing to report.
            http_client_cancel(pool, &owner);  // the slot is still open, waiting to idle out
        }
    };
    stop_after_last_calls(1, 100);
    run_->run();
    ASSERT_EQ(run_->calls().size(), 1u);
    EXPECT_EQ(run_->calls()[0].error, http_client_error::none);
}

TEST_F(ClientPool, DestroyReportsRunningAndQueuedRequestsButNotFinishedOnes) {
    test_server silent({[](server_connection& connection) {
        connection.wait_for_client_close(4000);  // never answers
    }});
    test_server server({[](server_connection& connection) {
        connection.send_text("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        connection.wait_for_client_close(4000);
    }});
    int busy = 0;
    int done = 0;
    int running = 1;
    int queued = 2;
    run_->submit(get_request, silent.address(), &busy, &running);
    run_->submit(get_request, silent.address(), &busy, &queued);
    run_->submit(get_request, server.address(), &done);
    // At this point the pool holds all three states at once: a request in progress, one queued
    // behind it for the same owner, and an answered one whose connection has not idled out yet.
    run_->stop_when = [this, &silent] {
        return silent.requests().size() == 1 && run_->calls_with_done() == 1;
    };
    run_->run();

    ASSERT_FALSE(run_->timed_out());
    const std::vector<call>& calls = run_->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].owner, &done);
    // Teardown walks the slots first and empties the queue afterwards, which fixes this order. The
    // running request is reported with its slot as the handle, the queued one with the pool, as it
    // never had a slot.
    EXPECT_EQ(calls[1].error, http_client_error::pool_destroyed);
    EXPECT_FALSE(calls[1].from_pool);
    EXPECT_EQ(calls[1].user_data, &running);
    EXPECT_EQ(calls[2].error, http_client_error::destroyed_while_queued);
    EXPECT_TRUE(calls[2].from_pool);
    EXPECT_EQ(calls[2].user_data, &queued);
    for (std::size_t i = 1; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].status, 0);
        EXPECT_FALSE(calls[i].consumed_given);
        EXPECT_EQ(calls[i].done, http_client_last);
    }
}

// The chain tears the pool's timer list down before the pool, so a callback
// that closes another slot while the pool goes away must not reach for it.
TEST_F(ClientPool, DestroyCallbackMayCloseAnotherSlot) {
    test_server silent(
        {[](server_connection& connection) { connection.wait_for_client_close(4000); },
         [](server_connection& connection) { connection.wait_for_client_close(4000); }});
    int first = 0;
    int second = 0;
    run_->submit(get_request, silent.address(), &first);
    run_->submit(get_request, silent.address(), &second);
    http_client_pool* pool = run_->pool();
    run_->on_call = [pool](const call& seen) {
        // Two of the five slots are open when teardown begins. The first callback closes all but
        // its own, and closing a free slot returns at once. Teardown then finds the second socket
        // gone and passes over it.
        for (int i = 0; i < pool->slot_count; ++i) {
            if (&pool->slots[i] != seen.handle) {
                http_client_close_slot(&pool->slots[i]);
            }
        }
    };
    run_->stop_when = [&silent] { return silent.requests().size() == 2; };
    run_->run();

    ASSERT_FALSE(run_->timed_out());
    // The closed slot's request ends without a callback, as a close always does.
    ASSERT_EQ(run_->calls().size(), 1u);
    EXPECT_EQ(run_->calls()[0].error, http_client_error::pool_destroyed);
    // Slots are handed out from the lowest free index and torn down in the same direction, so the
    // request submitted first is the one that is reported.
    EXPECT_EQ(run_->calls()[0].owner, &first);
}

TEST_F(ClientPool, RefusedConnectionIsAFailedAttempt) {
    test_server server({[](server_connection& connection) {
        connection.send_text("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        connection.wait_for_client_close(3000);
    }});
    int owner = 0;
    // Both requests have the same owner, so the second can start only if the failed attempt really
    // freed the slot and the owner.
    run_->submit(get_request, refusing_address(), &owner);
    // The same owner may go on once the slot is free again.
    run_->submit(get_request, server.address(), &owner);
    stop_after_last_calls(2);
    run_->run();

    ASSERT_FALSE(run_->timed_out());
    const std::vector<call>& calls = run_->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[0].from_pool);
    EXPECT_EQ(calls[0].status, 0);
    EXPECT_EQ(calls[0].error, http_client_error::none);
    EXPECT_EQ(calls[0].data, nullptr);
    // A failed attempt passes a `consumed` pointer even though there are no bytes; a failure after
    // connecting passes null. Together with the missing response this is how a callback can tell
    // the two apart.
    EXPECT_TRUE(calls[0].consumed_given);
    EXPECT_EQ(calls[0].available, 0);
    EXPECT_EQ(calls[0].done, http_client_last);
    EXPECT_EQ(calls[1].bytes, "ok");
}

struct header_case {
    const char* description;
    std::string response;  // sent at once; the server closes 300 ms later
    int status;            // of the response; 0 for none
    http_client_error error;
    std::string body;
};

std::string header_of_size(std::size_t size) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX: ";
    // The fixed start is 39 bytes and the closing line ends are 4, so size 2048 gets 2005 letters.
    // A size below 43 would make the unsigned count wrap round.
    head += std::string(size - head.size() - 4, 'a');
    return head + "\r\n\r\n";
}

// A header that never completes within its buffer ends as closed_before_header, while one that
// completes but cannot be used ends as `none` without a response. 2147483648 is one more than the
// largest int. A length of -1 equals the pool's own mark for "until the server closes" and is
// accepted as such, unlike -5. A length without digits acts like 0.
const header_case header_cases[] = {
    {"header of 2048 bytes fits", header_of_size(2048) + "ok", 200, http_client_error::none, "ok"},
    {"header of 2049 bytes", header_of_size(2049) + "ok", 0,
     http_client_error::closed_before_header, ""},
    {"no end of header", "HTTP/1.1 200 OK\r\nX: y\r\n", 0, http_client_error::closed_before_header,
     ""},
    {"header line without a colon", "HTTP/1.1 200 OK\r\nno colon\r\n\r\nok", 0,
     http_client_error::none, ""},
    {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nok", 0,
     http_client_error::none, ""},
    {"length beyond int", "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\nok", 0,
     http_client_error::none, ""},
    {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nok", 0,
     http_client_error::none, ""},
    {"length -1 reads to the close", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nok", 200,
     http_client_error::none, "ok"},
    {"length that is no number ends at the header",
     "HTTP/1.1 200 OK\r\ncontent-length: many\r\n\r\nok", 200, http_client_error::none, ""},
    {"length with trailing text", "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 2 bytes\r\n\r\nok", 200,
     http_client_error::none, "ok"},
};

TEST_F(ClientPool, ResponseHeaderOutcomes) {
    for (const header_case& row : header_cases) {
        SCOPED_TRACE(row.description);
        next_row();
        std::string response = row.response;
        test_server server({[response](server_connection& connection) {
            connection.send_text(response);
            // Keeps the close well behind the data, so rows that end at the header or at a
            // declared length have to end by themselves, while the rows without a usable end are
            // finished by the close.
            sleep_ms(300);
        }});
        run_->submit(get_request, server.address(), nullptr);
        stop_after_last_calls(1, 50);
        run_->run();

        ASSERT_FALSE(run_->timed_out());
        ASSERT_FALSE(run_->calls().empty());
        const call& last = run_->calls().back();
        EXPECT_EQ(last.status, row.status);
        EXPECT_EQ(last.error, row.error);
        EXPECT_EQ(last.done, http_client_last);
        EXPECT_EQ(run_->body(), row.body);
        EXPECT_EQ(run_->calls_with_done(), 1);
        // These rows fail after connecting and before any response was handed over, so the single
        // call has no bytes to offer and no `consumed` to write to.
        if (row.status == 0) {
            EXPECT_EQ(run_->calls().size(), 1u);
            EXPECT_FALSE(last.consumed_given);
        }
    }
}

TEST_F(ClientPool, UrgentDataEndsTheRequestWithAFailure) {
    test_server server({[](server_connection& connection) {
        connection.send_text("HTTP/1.1 200 OK\r\n");
        // Gives the pool time to read the unfinished header first, so that the urgent byte arrives
        // alone and shows up in the exception set while the slot still waits for the rest.
        sleep_ms(100);
        ASSERT_EQ(::send(connection.fd(), "!", 1, MSG_OOB | MSG_NOSIGNAL), 1);
        connection.wait_for_client_close(3000);
    }});
    run_->submit(get_request, server.address(), nullptr);
    stop_after_last_calls(1);
    run_->run();
    ASSERT_FALSE(run_->timed_out());
    ASSERT_EQ(run_->calls().size(), 1u);
    EXPECT_EQ(run_->calls()[0].status, 0);
    EXPECT_EQ(run_->calls()[0].error, http_client_error::none);
    EXPECT_EQ(run_->calls()[0].done, http_client_last);
}

TEST_F(ClientPool, ClosedSlotKeepsNoIdleCloseForItsNextConnection) {
    test_server server({[](server_connection& connection) {
                            connection.send_text("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
                            connection.wait_for_client_close(3000);
                        },
                        [](server_connection& connection) {
                            // Answers after the first response's idle close was due.
                            sleep_ms(1500);
                            connection.send_text("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
                            connection.wait_for_client_close(3000);
                        }});
    int owner = 0;
    run_->submit(get_request, server.address(), &owner);
    run_->submit(get_request, server.address(), &owner);
    pool_run* run = run_.get();
    run_->action = [run] {
        // Waits until 200 ms after the first response, well before its idle close is due at about
        // 1000 ms. Closing the slot now lets the second request start, and its answer takes 1500
        // ms. A timer left over from the first connection would therefore fire in between and cut
        // the second one off.
        if (run->calls().empty() || ms_between(run->calls()[0].at, steady::now()) < 200) {
            return false;
        }
        http_client_close_slot(static_cast<client_slot*>(run->calls()[0].handle));
        return true;
    };
    stop_after_last_calls(2);
    run_->run();
    ASSERT_FALSE(run_->timed_out());
    ASSERT_EQ(run_->calls().size(), 2u);
    EXPECT_EQ(run_->calls()[1].bytes, "ok");
    EXPECT_EQ(run_->calls()[1].handle, run_->calls()[0].handle);  // the same slot again
}

TEST_F(ClientPool, SubmittedMessageIsRenderedAsText) {
    struct render_case {
        const char* description;
        std::string parsed;  // header block the message is parsed from
        std::string body;
        std::string sent;
    };
    // Rendering builds the text from the parsed parts and does not copy the original. Blanks
    // around a value are dropped, an empty value still gets its colon and space, and the status
    // text is reduced to its first word, so "Not Found" goes out as "Not".
    const render_case cases[] = {
        {"request", "GET /x HTTP/1.1\r\nHost:   a:80  \r\nX-Empty:\r\n\r\n", "BODY",
         "GET /x HTTP/1.1\r\nHost: a:80\r\nX-Empty: \r\n\r\nBODY"},
        {"response", "HTTP/1.0 404 Not Found\r\nA: b\r\n\r\n", "",
         "HTTP/1.0 404 Not\r\nA: b\r\n\r\n"},
    };
    for (const render_case& row : cases) {
        SCOPED_TRACE(row.description);
        next_row();
        test_server server({[](server_connection& connection) {
                               connection.send_text("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
                           }},
                           row.sent.size());
        std::vector<char> buffer(row.parsed.begin(), row.parsed.end());
        // The parser may write a terminator just behind the range it is given, so the buffer needs
        // one byte more than the length passed to it.
        buffer.push_back('\0');
        http_message* message =
            parse_http_message(buffer.data(), 0, static_cast<std::int32_t>(row.parsed.size()));
        ASSERT_NE(message, nullptr);
        message->body = row.body;
        ASSERT_EQ(http_client_submit_message(run_->pool(), message, &server.address(), nullptr,
                                             nullptr, nullptr),
                  0);
        // The rendering is done: the buffer the message pointed into may go.
        std::fill(buffer.begin(), buffer.end(), 'z');
        run_->stop_when = [&server] { return server.scripts_done() == 1; };
        run_->run();
        ASSERT_FALSE(run_->timed_out());
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0], row.sent);
    }
}

// ---------------------------------------------------------------------------
// Hooks driven directly, without a running loop.

using test_support::hook_sets;

// Runs the pool's pre_select hook once. Queued requests are given slots and begin connecting
// there, so their effects can be inspected straight after the call.
void pre_select(http_client_pool* pool, hook_sets* sets) {
    static_cast<void>(sets->pre_select(&pool->link));
}

TEST_F(ClientPool, IdlePoolWatchesNothingAndLeavesTheTimeOut) {
    http_client_pool* pool = run_->pool();
    for (int round = 0; round < 3; ++round) {
        hook_sets sets;
        pre_select(pool, &sets);
        EXPECT_TRUE(sets.empty());
        // The day that hook_sets starts with, in milliseconds. The pool has no deadline of its
        // own, so the value must come back unchanged.
        EXPECT_EQ(sets.block_ms, 86'400'000);
        // Claims one ready descriptor although the pool watches none, as happens when another link
        // of the chain is the one with work. The hook must return without looking at its slots.
        pool->link.post_select(&pool->link, 1, &sets.read_set, &sets.write_set, &sets.except_set);
    }
    EXPECT_EQ(pool->timer_list->first, nullptr);
    run_->tear_down();
    EXPECT_TRUE(run_->calls().empty());
}

TEST_F(ClientPool, WaitingConnectionIsWatchedForWritingWithoutLoweringTheTimeOut) {
    test_server server(
        {[](server_connection& connection) { connection.wait_for_client_close(3000); }});
    run_->submit(get_request, server.address(), nullptr);
    hook_sets sets;
    // Only this half of an iteration runs. Even if the kernel completes the connection meanwhile,
    // the slot goes on counting as connecting, because only post_select moves it on.
    pre_select(run_->pool(), &sets);
    const int fd = run_->pool()->slots[0].socket.get();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(FD_ISSET(fd, &sets.write_set));
    EXPECT_TRUE(FD_ISSET(fd, &sets.except_set));
    EXPECT_FALSE(FD_ISSET(fd, &sets.read_set));
    EXPECT_EQ(sets.block_ms, 86'400'000);
    run_->tear_down();
    // The pool went away with the request still connecting.
    ASSERT_EQ(run_->calls().size(), 1u);
    EXPECT_EQ(run_->calls()[0].error, http_client_error::pool_destroyed);
}

// Takes every free descriptor below `limit` and gives them back at the end.
class descriptor_filler {
public:
    explicit descriptor_filler(int limit) {
        for (int fd = 0; fd < limit; ++fd) {
            // open() returns the lowest free number, so filling each gap in ascending order leaves
            // no number below the limit. The next socket the pool creates then lies at or beyond
            // it.
            if (::fcntl(fd, F_GETFD) == -1) {
                const int taken = ::open("/dev/null", O_RDONLY);
                if (taken < 0) {
                    break;
                }
                taken_.push_back(taken);
            }
        }
    }
    ~descriptor_filler() {
        for (int fd : taken_) {
            ::close(fd);
        }
    }

private:
    std::vector<int> taken_;
};

TEST_F(ClientPool, RequestWithoutAUsableSocketFailsAndFreesItsSlot) {
    enum class shortage { no_descriptor, beyond_select };
    for (shortage kind : {shortage::no_descriptor, shortage::beyond_select}) {
        SCOPED_TRACE(kind == shortage::no_descriptor ? "no descriptor left" : "beyond select");
        next_row();
        int owner = 0;
        run_->submit(get_request, refusing_address(), &owner);
        hook_sets sets;
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        {
            // Opening and closing a file reveals the lowest free number. New descriptors must be
            // below the soft limit, so if this number is 7 and the limit is set to 7, then 0 to 6
            // are taken and the next socket() fails. Descriptors already open stay usable.
            const int lowest_free = ::open("/dev/null", O_RDONLY);
            ASSERT_GE(lowest_free, 0);
            ::close(lowest_free);
            if (kind == shortage::no_descriptor) {
                rlimit none = saved;
                none.rlim_cur = static_cast<rlim_t>(lowest_free);
                ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
                pre_select(run_->pool(), &sets);
                // Restored right after the hook, so that nothing else in the test program meets
                // the shortage. Only the soft limit was lowered, which is why it may be raised
                // again.
                ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
            } else {
                // Descriptors beyond the select limit must exist for this case.
                rlimit more = saved;
                // Twice the select limit leaves room for the descriptors beyond it; a soft limit
                // that is already higher is kept.
                more.rlim_cur = std::max<rlim_t>(saved.rlim_cur, rlim_t{2} * watchable_fd_limit);
                ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &more), 0);
                {
                    descriptor_filler filler(watchable_fd_limit);
                    pre_select(run_->pool(), &sets);
                }
                ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
            }
        }
        // The new socket never reached the slot: start_request stores it only after the checks, so
        // the slot stayed free and nothing was put into the sets.
        EXPECT_TRUE(sets.empty());
        EXPECT_FALSE(run_->pool()->slots[0].socket.valid());
        ASSERT_EQ(run_->calls().size(), 1u);
        const call& failed = run_->calls()[0];
        EXPECT_FALSE(failed.from_pool);
        EXPECT_EQ(failed.status, 0);
        EXPECT_EQ(failed.error, http_client_error::none);
        EXPECT_TRUE(failed.consumed_given);
        EXPECT_EQ(failed.done, http_client_last);
        EXPECT_EQ(failed.owner, &owner);
        run_->tear_down();
        EXPECT_EQ(run_->calls().size(), 1u);  // nothing left to report at teardown
    }
}

// The state of a thread of this process, from /proc ('S': asleep in a
// system call), or 0 when it cannot be read.
char thread_state(int thread_id) {
    const std::string path = "/proc/self/task/" + std::to_string(thread_id) + "/stat";
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return 0;
    }
    char text[512] = {};
    static_cast<void>(std::fread(text, 1, sizeof text - 1, file));
    std::fclose(file);
    // The name in parentheses may hold anything; the state follows the last ')'.
    const char* name_end = std::strrchr(text, ')');
    return name_end != nullptr && name_end[1] == ' ' ? name_end[2] : '\0';
}

// Requests may come from any thread, also while the loop waits in select()
// with nothing else to do for a day.
TEST(ClientPoolThreads, SubmissionFromAnotherThreadStartsAtOnce) {
    test_server server({[](server_connection& connection) {
        connection.send_text("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        connection.wait_for_client_close(3000);
    }});
    event_chain* chain = chain_create();
    ASSERT_NE(chain, nullptr);
    http_client_pool* pool = http_client_pool_create(chain, 5);
    ASSERT_NE(pool, nullptr);
    struct outcome {
        std::atomic<int> last_calls{0};
        std::atomic<int> status{0};
    } seen;
    http_response_callback record = [](void*, http_message* response, http_client_error,
                                       const char*, int*, int, int done, void*, void* user_data) {
        auto* into = static_cast<outcome*>(user_data);
        if (done == http_client_last) {
            into->status = response != nullptr ? response->status_code : 0;
            ++into->last_calls;
        }
    };
    // A timer due at once tells the chain's thread.
    timer_list* probe = timer_list_create(chain);
    ASSERT_NE(probe, nullptr);
    std::atomic<int> loop_thread_id{0};
    ASSERT_EQ(timer_add(
                  probe, &loop_thread_id, 0,
                  [](void* data) {
                      *static_cast<std::atomic<int>*>(data) =
                          static_cast<int>(::syscall(SYS_gettid));
                  },
                  nullptr),
              0);
    test_support::loop_thread loop(chain);
    // Then nothing is due for a day: once that thread sleeps, it waits in select().
    ASSERT_TRUE(wait_until(
        [&loop_thread_id] { return loop_thread_id != 0 && thread_state(loop_thread_id) == 'S'; }));
    const sockaddr_in destination = server.address();
    ASSERT_EQ(http_client_submit(pool, heap_copy(get_request), static_cast<int>(get_request.size()),
                                 nullptr, 0, &destination, record, nullptr, &seen),
              0);
    // Only the submission's wake-up can end that wait: no time-out would.
    EXPECT_TRUE(wait_until([&seen] { return seen.last_calls != 0; }));
    EXPECT_EQ(server.accept_times().size(), 1u);
    EXPECT_EQ(seen.last_calls, 1);
    EXPECT_EQ(seen.status, 200);
}

TEST_F(ClientPool, LocalAddressTextIsDottedDecimal) {
    client_slot& slot = run_->pool()->slots[0];
    // The slot holds its address in network byte order, so htonl() makes the bytes in memory C0 A8
    // 01 0A on any machine. The slot needs no connection, as only this field is read.
    slot.local_address = htonl(0xC0A8010Au);  // 192.168.1.10
    char* text = http_client_local_address_text(&slot);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "192.168.1.10");
    std::free(text);
    // The longest possible text: 15 characters and the terminator fill the 16-byte result exactly.
    slot.local_address = htonl(0xFFFFFFFFu);
    text = http_client_local_address_text(&slot);
    EXPECT_STREQ(text, "255.255.255.255");
    std::free(text);
    run_->tear_down();
}

}  // namespace
}  // namespace beacond
