#include "beacond/upnp/sessions.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "beacond/http/http_helpers.h"
#include "beacond/http/parser.h"
#include "beacond/loop/event_chain.h"
#include "beacond/loop/timer_list.h"
#include "beacond/text/prefix.h"
#include "beacond/upnp/answer.h"
#include "beacond/upnp/gena.h"
#include "beacond/upnp/templates.h"
#include "beacond/upnp/wire.h"

namespace beacond {

presentation_hook presentation_handler = nullptr;

namespace {

using namespace std::string_view_literals;

constexpr std::int32_t header_timeout_ms = 3000;
// A body that was announced but never comes must not hold a slot for good.
constexpr std::int32_t body_timeout_ms = 3000;
// How long accepting rests once the process or the system ran out of
// descriptors: the connection stays waiting and keeps the listening socket
// readable, so trying again at once would spin. Descriptors come back when a
// connection ends, within a few seconds at most.
constexpr std::int32_t accept_pause_ms = 100;
// The handlers never read a body, so a request announcing a larger one is
// refused before anything is allocated for it.
constexpr std::int32_t body_limit = 16 * 1024;

constexpr std::string_view bad_request =
    "HTTP/1.0 400 Bad Request\r\nServer: " BEACOND_SERVER_PRODUCT
    "\r\n"
    "Content-Length: 0\r\n\r\n"sv;
constexpr std::string_view not_found =
    "HTTP/1.0 404 File Not Found\r\nServer: " BEACOND_SERVER_PRODUCT
    "\r\n"
    "Content-Length: 0\r\n\r\n"sv;
constexpr std::string_view head_ok = "HTTP/1.0 200 OK\r\nServer: " BEACOND_SERVER_PRODUCT
                                     "\r\n"
                                     "Content-Type: text/xml\r\n\r\n"sv;

void close_session(http_session* session) {
    static_cast<void>(send_and_close(session, nullptr, 0, 1));
}

// The request's body length (0 without a Content-Length), or -1 when it is
// negative or beyond body_limit.
std::int32_t content_length(const http_message* message) {
    const std::int32_t value = read_content_length(message, 0);
    // Read unsigned, a negative value lies beyond the limit as well.
    return static_cast<std::uint32_t>(value) > body_limit ? -1 : value;
}

// Timer callback: closes a connection that did not deliver its header block,
// or the body it announced, in time.
void session_expired(void* session) {
    auto* expired = static_cast<http_session*>(session);
    if (expired->socket != 0) {
        close_session(expired);
    }
}

void send_service_description(http_session* session) {
    char* text = unpack_template(scpd_response, scpd_response_packed, scpd_response_unpacked);
    if (text == nullptr) {
        close_session(session);
        return;
    }
    static_cast<void>(send_and_close(session, text, scpd_response_unpacked, 1));
    std::free(text);
}

// Answers a complete request by its method and path: the dispatch table.
void dispatch_request(http_message* message, http_session* session) {
    const std::string_view method = message->method;
    const std::string_view path = message->path;
    if (has_prefix(path, "/web"sv)) {
        if (presentation_handler != nullptr) {
            presentation_handler(session, message);
        } else {
            answer_and_close(session, not_found);
        }
        return;
    }
    // A device that never had an address has no description to serve yet.
    const bool description = path == "/"sv && session->device->description != nullptr;
    const bool service_description = is_service_path(path, "MediaService/scpd.xml"sv);
    if (method == "GET"sv) {
        if (description) {
            static_cast<void>(send_and_close(session, session->device->description,
                                             session->device->description_length, 1));
        } else if (service_description) {
            send_service_description(session);
        } else {
            answer_and_close(session, not_found);
        }
    } else if (method == "HEAD"sv) {
        answer_and_close(session, description || service_description ? head_ok : not_found);
    } else if (method == "POST"sv) {
        if (is_service_path(path, "MediaService/control"sv)) {
            answer_and_close(session, not_found);
        }
    } else if (method == "SUBSCRIBE"sv) {
        handle_subscribe(message, session);
    } else if (method == "UNSUBSCRIBE"sv) {
        handle_unsubscribe(message, session);
    } else {
        answer_and_close(session, bad_request);
    }
}

// Every connection carries one request. One that got no answer (a POST to
// another path, an UNSUBSCRIBE of another URL) is closed here, so that its slot
// is free again at once.
void complete_request(http_session* session) {
    session->request_complete = 1;
    dispatch_request(session->message, session);
    if (session->socket != 0) {
        close_session(session);
    }
}

void receive_header(http_session* session) {
    const std::int32_t held = session->header_bytes;
    // A full buffer asks for 0 bytes and reads 0, which ends the connection:
    // header blocks longer than the buffer are never answered.
    // Never waits: the first try right after accepting may come before the request.
    const ssize_t count =
        ::recv(session->socket, session->buffer + held,
               static_cast<std::size_t>(session_buffer_size - held), MSG_DONTWAIT);
    if (count == 0) {
        close_session(session);
        return;
    }
    if (count < 0) {
        return;
    }
    session->header_bytes = held + static_cast<std::int32_t>(count);
    const std::string_view received(session->buffer,
                                    static_cast<std::size_t>(session->header_bytes));
    // The empty line may straddle what was held and what just came.
    const std::size_t found =
        find_header_end(received, held > 3 ? static_cast<std::size_t>(held - 3) : 0);
    if (found == std::string_view::npos) {
        return;
    }
    const auto header_end = static_cast<std::int32_t>(found + 4);
    session->message = parse_http_message(session->buffer, 0, header_end);
    const std::int32_t length = session->message != nullptr ? content_length(session->message) : -1;
    if (length < 0) {
        answer_and_close(session, bad_request);
        return;
    }
    const std::int32_t extra = session->header_bytes - header_end;
    if (extra >= length) {
        // Bytes after the body (a second request) are ignored.
        if (length > 0) {
            session->message->body = {session->buffer + header_end,
                                      static_cast<std::size_t>(length)};
        }
        complete_request(session);
        return;
    }
    session->body_buffer = static_cast<char*>(std::malloc(static_cast<std::size_t>(length)));
    if (session->body_buffer == nullptr) {
        close_session(session);
        return;
    }
    std::memcpy(session->body_buffer, session->buffer + header_end,
                static_cast<std::size_t>(extra));
    session->body_expected = length;
    session->body_received = extra;
    timer_list* timers = session->device->timer_list;
    timer_remove(timers, session);
    if (timer_add(timers, session, body_timeout_ms, session_expired, nullptr) != 0) {
        close_session(session);  // nothing would end a body that never comes
    }
}

void receive_body(http_session* session) {
    const ssize_t count = ::recv(
        session->socket, session->body_buffer + session->body_received,
        static_cast<std::size_t>(session->body_expected - session->body_received), MSG_DONTWAIT);
    if (count == 0) {
        close_session(session);
        return;
    }
    if (count < 0) {
        return;
    }
    session->body_received += static_cast<std::int32_t>(count);
    if (session->body_received == session->body_expected) {
        session->message->body = {session->body_buffer,
                                  static_cast<std::size_t>(session->body_received)};
        complete_request(session);
    }
}

// Receives what came for the header block, or for the body once the header
// block announced one.
void session_receive(http_session* session) {
    if (session->body_buffer == nullptr) {
        receive_header(session);
    } else {
        receive_body(session);
    }
}

// Returns an accepted connection that select can watch and that cannot be
// taken for a free slot, or -1 when there is none.
int accept_connection(int listen_socket) {
    int fd = ::accept(listen_socket, nullptr, nullptr);
    if (fd == 0) {
        // 0 marks a free slot: move the connection to another descriptor.
        fd = ::fcntl(0, F_DUPFD, 1);
        ::close(0);
    }
    return watchable_fd(fd);
}

void resume_accepting(void* accept_paused) {
    *static_cast<int*>(accept_paused) = 0;
}

// Accepts one waiting connection into the lowest free slot. Further waiting
// connections keep the listening socket readable, so the next select returns
// at once for them; trying accept() until it fails would cost a failing call,
// which allocates and frees a socket in the kernel, on nearly every request.
void accept_into_free_slot(upnp_device* device, fd_set* read_set) {
    http_session* session = device->sessions;
    while (session->socket != 0) {
        if (++session == std::end(device->sessions)) {
            return;  // all busy: the connection waits in the backlog
        }
    }
    errno = 0;  // a refused descriptor beyond select's reach leaves no error behind
    const int fd = accept_connection(device->listen_socket);
    if (fd < 0) {
        // Without memory for the timer that ends the rest, accepting goes on.
        if ((errno == EMFILE || errno == ENFILE) &&
            timer_add(device->timer_list, &device->accept_paused, accept_pause_ms, resume_accepting,
                      nullptr) == 0) {
            device->accept_paused = 1;
        }
        return;
    }
    if (timer_add(device->timer_list, session, header_timeout_ms, session_expired, nullptr) != 0) {
        ::close(fd);  // a connection that nothing would time out is not taken
        return;
    }
    std::free(session->body_buffer);
    if (session->message != nullptr) {
        free_http_message(session->message);
    }
    session->body_buffer = nullptr;
    session->message = nullptr;
    session->body_expected = 0;
    session->header_bytes = 0;
    session->body_received = 0;
    session->socket = fd;
    session->request_complete = 0;
    session->device = device;
    // The request usually comes with the connection: try to receive it in the
    // pass below rather than after another select. The try never waits, and
    // finding nothing yet changes nothing.
    FD_SET(fd, read_set);
}

}  // namespace

void sessions_pre_select(upnp_device* device, fd_set* read_set, fd_set* except_set,
                         std::int32_t* block_ms) {
    bool slot_free = false;
    for (const http_session& session : device->sessions) {
        if (session.socket == 0) {
            slot_free = true;
        } else if (session.request_complete == 0) {
            FD_SET(session.socket, read_set);
            FD_SET(session.socket, except_set);
        }
    }
    if (slot_free) {
        if (device->accept_paused == 0) {
            FD_SET(device->listen_socket, read_set);
        }
    } else if (*block_ms > 1) {
        // Further connections wait in the backlog; look again for a free slot soon.
        *block_ms = 1;
    }
}

void sessions_post_select(upnp_device* device, fd_set* read_set, fd_set* except_set) {
    if (FD_ISSET(device->listen_socket, read_set)) {
        accept_into_free_slot(device, read_set);
    }
    for (http_session& session : device->sessions) {
        if (session.socket == 0) {
            continue;
        }
        if (FD_ISSET(session.socket, read_set)) {
            session_receive(&session);
        }
        if (session.socket != 0 && FD_ISSET(session.socket, except_set)) {
            close_session(&session);
        }
        // A connection closes in many places: an answer sent (answer.cpp,
        // which knows no timer list), a handler that gives none, a failed
        // receive, its own time-out. This loop runs after every one of them,
        // so its time-out is cancelled here, once, and none can forget it.
        if (session.socket == 0) {
            timer_remove(device->timer_list, &session);
        }
    }
}

void sessions_destroy(upnp_device* device) {
    for (http_session& session : device->sessions) {
        if (session.socket != 0) {
            close_session(&session);
        }
        std::free(session.body_buffer);
        session.body_buffer = nullptr;
        if (session.message != nullptr) {
            free_http_message(session.message);
            session.message = nullptr;
        }
    }
}

}  // namespace beacond
