#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "beacond/http/client_pool.h"
#include "beacond/http/http_client.h"
#include "beacond/http/http_helpers.h"
#include "beacond/http/parser.h"
#include "beacond/loop/semaphore_lock.h"
#include "beacond/loop/timer_list.h"

namespace beacond {
namespace {

constexpr std::int32_t idle_close_ms = 1000;
constexpr int body_step_bytes = 4096;
// The most body bytes a slot holds for a callback that takes none: far more
// than any description or control answer a peer sends, and still a small share
// of the player's memory with every slot full. A multiple of the step.
constexpr int body_held_limit = 256 * body_step_bytes;

// http_client_cancel may set `finished` from another thread, so the chain's
// thread reads and sets it under the queue lock as well.
bool is_finished(client_slot* slot) {
    semaphore_guard guard(&slot->pool->queue_lock);
    return slot->finished != 0;
}

void set_finished(client_slot* slot) {
    semaphore_guard guard(&slot->pool->queue_lock);
    slot->finished = 1;
}

// Closes the connection, which frees the slot. Returns whether the request was
// already finished (then no callback is due for it any more).
bool close_socket(client_slot* slot) {
    semaphore_guard guard(&slot->pool->queue_lock);
    slot->socket.reset();
    return slot->finished != 0;
}

void call_back(client_slot* slot, http_message* response, http_client_error error, const char* data,
               int* consumed, int available, int done) {
    if (slot->callback != nullptr) {
        slot->callback(slot, response, error, data, consumed, available, done, slot->owner,
                       slot->user_data);
    }
}

// The final call for a request that got no usable response.
void call_back_failure(client_slot* slot, int* consumed) {
    client_call_back_last(slot, nullptr, http_client_error::none, consumed);
}

// Whether the slot still carries the request the last callback was about: a
// callback may close the slot, or cancel its own owner.
bool still_ours(client_slot* slot, int done) {
    if (!slot->socket.valid()) {
        return false;
    }
    return done == http_client_last || !is_finished(slot);
}

// Offers body[consumed, filled) once and moves `consumed` past what was taken.
[[nodiscard]] bool offer_body(client_slot* slot, int done) {
    const int available = slot->filled - slot->consumed;
    const char* data = slot->body != nullptr ? slot->body.get() + slot->consumed : nullptr;
    int taken = 0;
    call_back(slot, slot->response.get(), http_client_error::none, data, &taken, available, done);
    if (!still_ours(slot, done)) {
        return false;
    }
    slot->consumed += std::clamp(taken, 0, available);
    return true;
}

// Offers the bytes, then keeps offering what is left at the start of the
// buffer for as long as the callback takes some but not all of them.
[[nodiscard]] bool deliver_body(client_slot* slot, int done) {
    for (;;) {
        if (!offer_body(slot, done)) {
            return false;
        }
        if (slot->consumed == slot->filled || slot->consumed == 0) {
            return true;
        }
        // A forward copy to a lower address is safe where the ranges overlap.
        char* body = slot->body.get();
        for (int i = slot->consumed; i < slot->filled; ++i) {
            body[i - slot->consumed] = body[i];
        }
        slot->filled -= slot->consumed;
        slot->consumed = 0;
    }
}

void idle_close(void* data) {
    auto* slot = static_cast<client_slot*>(data);
    if (slot->socket.valid()) {
        static_cast<void>(close_socket(slot));
    }
}

// The connection stays open a little longer, in case the server closes it
// itself, and is never used for another request.
void end_response(client_slot* slot) {
    slot->content_length = 0;
    slot->body.reset();
    slot->capacity = 0;
    slot->consumed = 0;
    slot->filled = 0;
    set_finished(slot);
    if (timer_add(slot->pool->timer_list, slot, idle_close_ms, idle_close, nullptr) != 0) {
        idle_close(slot);  // without the wait, rather than never
    }
}

void fail_response(client_slot* slot) {
    set_finished(slot);
    call_back_failure(slot, nullptr);
    if (slot->socket.valid()) {
        end_response(slot);
    }
}

// The declared body length, -1 without one (or with -1 itself). Returns
// false for a length no body can have: below -1, or int's maximum, at which
// the reading holds every larger number and which no allocation could
// satisfy anyway.
[[nodiscard]] bool declared_length(const http_message* response, int* length) {
    const std::int32_t value = read_content_length(response, -1);
    if (value < -1 || value == INT32_MAX) {
        return false;
    }
    *length = value;
    return true;
}

// The server closed the connection (or the header outgrew its buffer, which
// makes recv() read nothing).
void server_closed(client_slot* slot) {
    slot->response.reset();
    slot->body.reset();
    slot->capacity = 0;
    if (!client_close_connection(slot)) {
        client_call_back_last(slot, nullptr, http_client_error::closed_before_header, nullptr);
    }
}

void header_complete(client_slot* slot, int header_end) {
    slot->response.reset(parse_http_message(slot->header_buffer, 0, header_end));
    if (slot->response == nullptr) {
        fail_response(slot);
        return;
    }
    slot->response->local_address = slot->local_address;
    slot->received = 0;
    slot->consumed = 0;
    slot->filled = 0;
    int length = -1;
    if (!declared_length(slot->response.get(), &length)) {
        fail_response(slot);
        return;
    }
    if (length == 0) {
        // Bytes after the header of an empty response are not part of it.
        set_finished(slot);
        int taken = 0;
        client_call_back_last(slot, slot->response.get(), http_client_error::none, &taken);
        if (slot->socket.valid()) {
            end_response(slot);
        }
        return;
    }
    const int size = length == -1 ? body_step_bytes : length;
    slot->body.reset(static_cast<char*>(std::malloc(static_cast<std::size_t>(size))));
    if (slot->body == nullptr) {
        fail_response(slot);
        return;
    }
    slot->capacity = size;
    slot->content_length = length;

    // The header buffer is smaller than one body step, so the bytes that came
    // with the header always fit; beyond a declared length they are not body.
    int early = slot->header_bytes - header_end;
    if (length != -1) {
        early = std::min(early, length);
    }
    if (early == 0) {
        int taken = 0;
        call_back(slot, slot->response.get(), http_client_error::none, nullptr, &taken, 0,
                  http_client_more);
        return;
    }
    std::memcpy(slot->body.get(), slot->header_buffer + header_end,
                static_cast<std::size_t>(early));
    slot->filled = early;
    slot->received = early;
    if (length == -1 || early < length) {
        static_cast<void>(deliver_body(slot, http_client_more));
        return;
    }
    set_finished(slot);
    if (deliver_body(slot, http_client_last)) {
        end_response(slot);
    }
}

// Once the callback has taken everything, the next bytes go to the start again.
void rewind_when_taken(client_slot* slot) {
    if (slot->consumed == slot->filled) {
        slot->consumed = 0;
        slot->filled = 0;
    }
}

// Offers what is held as the response's last bytes and ends it.
void finish_with_last_offer(client_slot* slot) {
    set_finished(slot);
    if (offer_body(slot, http_client_last)) {
        end_response(slot);
    }
}

// Makes room for the next bytes in a full buffer. Returns false when the
// response ended instead.
[[nodiscard]] bool make_body_room(client_slot* slot) {
    if (slot->filled != slot->capacity) {
        return true;
    }
    const int grown_size = slot->filled + body_step_bytes;
    if (grown_size > body_held_limit) {
        // Nobody takes the bytes of a response that has no end in sight:
        // hand over what is held as its end rather than grow without bound.
        finish_with_last_offer(slot);
        return false;
    }
    auto* grown = static_cast<char*>(std::malloc(static_cast<std::size_t>(grown_size)));
    if (grown == nullptr) {
        fail_response(slot);
        return false;
    }
    std::memcpy(grown, slot->body.get(), static_cast<std::size_t>(slot->filled));
    slot->body.reset(grown);
    slot->capacity = grown_size;
    return true;
}

}  // namespace

// A pending idle close left behind would hit whatever connection the slot
// carries a second later.
bool client_close_connection(client_slot* slot) {
    const bool was_finished = close_socket(slot);
    // Null while the pool goes away: its timer list is gone already.
    if (slot->pool->timer_list != nullptr) {
        timer_remove(slot->pool->timer_list, slot);
    }
    return was_finished;
}

void client_call_back_last(client_slot* slot, http_message* response, http_client_error error,
                           int* consumed) {
    call_back(slot, response, error, nullptr, consumed, 0, http_client_last);
}

void client_receive_header(client_slot* slot) {
    const ssize_t count =
        ::recv(slot->socket.get(), slot->header_buffer + slot->header_bytes,
               static_cast<std::size_t>(client_header_capacity - slot->header_bytes), 0);
    if (count == 0) {
        server_closed(slot);
        return;
    }
    if (is_finished(slot) || count < 0) {
        return;  // finished: whatever still comes is dropped; failed: try again next time
    }
    slot->header_bytes += static_cast<int>(count);
    if (slot->header_bytes < 5) {
        return;
    }
    const std::string_view held(slot->header_buffer, static_cast<std::size_t>(slot->header_bytes));
    const std::size_t mark = find_header_end(held, 0);
    if (mark == std::string_view::npos) {
        return;
    }
    header_complete(slot, static_cast<int>(mark + 4));
}

void client_receive_body(client_slot* slot) {
    rewind_when_taken(slot);
    if (!make_body_room(slot)) {
        return;
    }
    int room = slot->capacity - slot->filled;
    if (slot->content_length != -1) {
        // Whatever follows the declared length is not body.
        room = std::min(room, slot->content_length - slot->received);
    }
    const ssize_t count = ::recv(slot->socket.get(), slot->body.get() + slot->filled,
                                 static_cast<std::size_t>(room), 0);
    if (count < 0) {
        return;
    }
    const int got = static_cast<int>(count);
    slot->received = slot->received > INT_MAX - got ? INT_MAX : slot->received + got;
    const bool complete =
        count == 0 || (slot->content_length != -1 && slot->received >= slot->content_length);
    if (is_finished(slot)) {
        // Cancelled: the bytes are dropped.
        if (complete) {
            end_response(slot);
        }
        return;
    }
    slot->filled += got;
    if (!deliver_body(slot, http_client_more)) {
        return;
    }
    rewind_when_taken(slot);
    if (complete) {
        finish_with_last_offer(slot);
    }
}

}  // namespace beacond
