#include "beacond/http/client_pool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>
#include <utility>

#include "beacond/http/client_queue.h"
#include "beacond/http/parser.h"
#include "beacond/loop/chain_link.h"
#include "beacond/loop/record.h"
#include "beacond/loop/semaphore_lock.h"
#include "beacond/loop/sockets.h"
#include "beacond/text/number.h"

namespace beacond {
namespace {

constexpr std::int32_t idle_close_ms = 1000;
constexpr int body_step_bytes = 4096;
// The most body bytes a slot holds for a callback that takes none: far more
// than any description or control answer a peer sends, and still a small share
// of the player's memory with every slot full. A multiple of the step.
constexpr int body_held_limit = 256 * body_step_bytes;
constexpr std::string_view header_end_mark = "\r\n\r\n";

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

// Frees the slot and drops a pending idle close with it: left behind, that
// close would hit whatever connection the slot carries a second later.
bool close_connection(client_slot* slot) {
    const bool was_finished = close_socket(slot);
    // Null while the pool goes away: its timer list is gone already.
    if (slot->pool->timer_list != nullptr) {
        timer_remove(slot->pool->timer_list, slot);
    }
    return was_finished;
}

void call_back(client_slot* slot, http_message* response, http_client_error error, const char* data,
               int* consumed, int available, int done) {
    if (slot->callback != nullptr) {
        slot->callback(slot, response, error, data, consumed, available, done, slot->owner,
                       slot->user_data);
    }
}

// The last call for a request, with no body bytes.
void call_back_last(client_slot* slot, http_message* response, http_client_error error,
                    int* consumed) {
    call_back(slot, response, error, nullptr, consumed, 0, http_client_last);
}

// The final call for a request that got no usable response.
void call_back_failure(client_slot* slot, int* consumed) {
    call_back_last(slot, nullptr, http_client_error::none, consumed);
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

// Reads the first length header as atoi would (leading white space, a sign,
// digits up to the first other byte, 0 without digits), with no header giving
// -1. Returns false for a length no body can have: below -1, or int's maximum,
// at which parse_int holds every larger number and which no allocation could
// satisfy anyway.
[[nodiscard]] bool declared_length(const http_message* response, int* length) {
    *length = -1;
    const header_field* field = find_content_length(response);
    if (field == nullptr) {
        return true;
    }
    std::int32_t value = 0;
    static_cast<void>(parse_int(field->value, &value));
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
    if (!close_connection(slot)) {
        call_back_last(slot, nullptr, http_client_error::closed_before_header, nullptr);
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
        call_back_last(slot, slot->response.get(), http_client_error::none, &taken);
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

void receive_header(client_slot* slot) {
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
    const std::size_t mark = held.find(header_end_mark);
    if (mark == std::string_view::npos) {
        return;
    }
    header_complete(slot, static_cast<int>(mark + header_end_mark.size()));
}

void receive_body(client_slot* slot) {
    if (slot->consumed == slot->filled) {
        slot->consumed = 0;
        slot->filled = 0;
    }
    if (slot->filled == slot->capacity) {
        const int grown_size = slot->filled + body_step_bytes;
        if (grown_size > body_held_limit) {
            // Nobody takes the bytes of a response that has no end in sight:
            // hand over what is held as its end rather than grow without bound.
            set_finished(slot);
            if (offer_body(slot, http_client_last)) {
                end_response(slot);
            }
            return;
        }
        auto* grown = static_cast<char*>(std::malloc(static_cast<std::size_t>(grown_size)));
        if (grown == nullptr) {
            fail_response(slot);
            return;
        }
        std::memcpy(grown, slot->body.get(), static_cast<std::size_t>(slot->filled));
        slot->body.reset(grown);
        slot->capacity = grown_size;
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
    if (slot->consumed == slot->filled) {
        slot->consumed = 0;
        slot->filled = 0;
    }
    if (complete) {
        set_finished(slot);
        if (offer_body(slot, http_client_last)) {
            end_response(slot);
        }
    }
}

// Sends a request text, if there is one, with one send() and frees it. A
// failed send shows up as a reset or close on the next read.
void send_text(int fd, client_bytes* text, int length) {
    if (*text != nullptr) {
        static_cast<void>(::send(fd, text->get(), static_cast<std::size_t>(length), MSG_NOSIGNAL));
        text->reset();
    }
}

// Closes a connection that failed, connecting or established (urgent data
// or an error), and frees the slot. The request must still hear that it
// ended; a failed attempt gets `consumed`, as its table row says.
void close_failed(client_slot* slot, bool while_connecting) {
    slot->request_header.reset();
    slot->request_body.reset();
    slot->body.reset();
    slot->capacity = 0;
    slot->consumed = 0;
    slot->content_length = 0;
    if (!close_connection(slot)) {
        int taken = 0;
        call_back_failure(slot, while_connecting ? &taken : nullptr);
    }
}

// The connection attempt ended one way or the other.
void finish_connecting(client_slot* slot, bool writable, bool exceptional) {
    const int fd = slot->socket.get();
    if (writable) {
        // Linux reports a refused connection as writable, with the cause in SO_ERROR.
        int error = 0;
        socklen_t error_size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_size) != 0 || error != 0) {
            close_failed(slot, true);
            return;
        }
        sockaddr_in local{};
        socklen_t local_size = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) == 0) {
            slot->local_address = local.sin_addr.s_addr;
        }
        // The counters are still as start_request left them: nothing reaches
        // the slot while it connects.
        slot->connected = 1;
        static_cast<void>(set_non_blocking(fd, false));  // flags it cannot read, it keeps
        send_text(fd, &slot->request_header, slot->request_header_length);
        send_text(fd, &slot->request_body, slot->request_body_length);
    }
    if (exceptional) {
        close_failed(slot, true);
    }
}

client_slot* first_free_slot(http_client_pool* pool) {
    for (int i = 0; i < pool->slot_count; ++i) {
        if (!pool->slots[i].socket.valid()) {
            return &pool->slots[i];
        }
    }
    return nullptr;
}

void start_request(http_client_pool* pool, client_request* request) {
    client_slot* slot = first_free_slot(pool);
    slot->response.reset();
    slot->request_header = std::move(request->header);
    slot->request_body = std::move(request->body);
    slot->request_header_length = request->header_length;
    slot->request_body_length = request->body_length;
    slot->content_length = 0;
    slot->header_bytes = 0;
    slot->received = 0;
    slot->consumed = 0;
    slot->filled = 0;
    // Every way a slot becomes free has freed its body already.
    {
        semaphore_guard guard(&pool->queue_lock);
        slot->owner = request->owner;
        slot->user_data = request->user_data;
        slot->callback = request->callback;
        slot->finished = 0;
        slot->connected = 0;
    }

    int fd = -1;
    const std::uint16_t port = bind_tcp_socket(htonl(INADDR_ANY), 0, &fd);
    unique_fd connection(fd);
    // select() cannot watch a descriptor beyond its set, so such a socket is as
    // good as none.
    if (port == 0 || !connection.valid() || connection.get() >= watchable_fd_limit) {
        close_failed(slot, true);  // the slot stays free
        return;
    }
    static_cast<void>(set_non_blocking(connection.get(), true));
    // Success or failure shows in the descriptor sets once the attempt ends.
    static_cast<void>(::connect(connection.get(),
                                reinterpret_cast<const sockaddr*>(&request->destination),
                                sizeof request->destination));
    semaphore_guard guard(&pool->queue_lock);
    slot->socket = std::move(connection);
}

void pool_pre_select(chain_link* link, fd_set* read_set, fd_set* write_set, fd_set* except_set,
                     std::int32_t*) {
    auto* pool = record_of<http_client_pool>(link);
    int free_slots = 0;
    for (int i = 0; i < pool->slot_count; ++i) {
        if (!pool->slots[i].socket.valid()) {
            ++free_slots;
        }
    }
    for (int attempt = 0; attempt < free_slots; ++attempt) {
        client_request* request = nullptr;
        const client_pick result = client_queue_pick(pool, &request);
        if (result == client_pick::none_pending) {
            break;
        }
        if (result == client_pick::picked) {
            start_request(pool, request);
            free_record(request);
        }
    }
    for (int i = 0; i < pool->slot_count; ++i) {
        const client_slot& slot = pool->slots[i];
        if (!slot.socket.valid()) {
            continue;
        }
        FD_SET(slot.socket.get(), slot.connected != 0 ? read_set : write_set);
        FD_SET(slot.socket.get(), except_set);
    }
}

void pool_post_select(chain_link* link, int select_result, fd_set* read_set, fd_set* write_set,
                      fd_set* except_set) {
    if (select_result <= 0) {
        return;
    }
    auto* pool = record_of<http_client_pool>(link);
    for (int i = 0; i < pool->slot_count; ++i) {
        client_slot* slot = &pool->slots[i];
        // Checked per slot: a callback of an earlier slot may have closed this one.
        if (!slot->socket.valid()) {
            continue;
        }
        const int fd = slot->socket.get();
        if (slot->connected == 0) {
            if (FD_ISSET(fd, write_set) || FD_ISSET(fd, except_set)) {
                finish_connecting(slot, FD_ISSET(fd, write_set), FD_ISSET(fd, except_set));
            }
        } else if (FD_ISSET(fd, read_set)) {
            if (slot->content_length == 0) {
                receive_header(slot);
            } else {
                receive_body(slot);
            }
        } else if (FD_ISSET(fd, except_set)) {
            close_failed(slot, false);
        }
    }
}

// The chain has already torn down the pool's timer list, which it added first;
// a callback that closes another slot from here must not reach for it.
void pool_destroy(chain_link* link) {
    auto* pool = record_of<http_client_pool>(link);
    pool->timer_list = nullptr;
    for (int i = 0; i < pool->slot_count; ++i) {
        client_slot* slot = &pool->slots[i];
        if (slot->socket.valid()) {
            slot->socket.reset();
            if (slot->finished == 0) {
                call_back_last(slot, nullptr, http_client_error::pool_destroyed, nullptr);
            }
        }
    }
    // A callback may still submit: whatever it queues is reported as well.
    while (client_request* queued = client_queue_take_all(pool)) {
        client_queue_end(pool, queued, http_client_error::destroyed_while_queued);
    }
    ::sem_destroy(&pool->queue_lock);
    ::sem_destroy(&pool->pending_signal);
    // Frees each slot's response, body and request texts.
    for (int i = 0; i < pool->slot_count; ++i) {
        pool->slots[i].~client_slot();
    }
    std::free(pool->slots);
}

}  // namespace

http_client_pool* http_client_pool_create(event_chain* chain, int slot_count) {
    // calloc refused a slot array whose size does not fit size_t; so does this.
    if (slot_count < 1 || static_cast<std::size_t>(slot_count) > SIZE_MAX / sizeof(client_slot)) {
        return nullptr;
    }
    std::srand(static_cast<unsigned>(std::time(nullptr)));

    auto* pool = new_record<http_client_pool>();
    if (pool == nullptr) {
        return nullptr;
    }
    // Every slot is value-initialised below, which zero-fills it.
    void* storage = std::malloc(static_cast<std::size_t>(slot_count) * sizeof(client_slot));
    if (storage == nullptr) {
        std::free(pool);
        return nullptr;
    }
    pool->slots = static_cast<client_slot*>(storage);
    for (int i = 0; i < slot_count; ++i) {
        ::new (&pool->slots[i]) client_slot{};
        pool->slots[i].pool = pool;
    }
    pool->slot_count = slot_count;
    ::sem_init(&pool->queue_lock, 0, 1);
    ::sem_init(&pool->pending_signal, 0, 0);
    pool->link = {pool_pre_select, pool_post_select, pool_destroy};
    pool->chain = chain;
    pool->timer_list = timer_list_create(chain);
    if (pool->timer_list == nullptr) {
        pool_destroy(&pool->link);
        std::free(pool);
        return nullptr;
    }
    chain_add_link(chain, &pool->link);
    return pool;
}

void http_client_close_slot(client_slot* slot) {
    if (!slot->socket.valid()) {
        return;
    }
    slot->body.reset();
    slot->capacity = 0;
    slot->consumed = 0;
    slot->filled = 0;
    slot->response.reset();
    static_cast<void>(close_connection(slot));
    {
        semaphore_guard guard(&slot->pool->queue_lock);
        slot->owner = nullptr;
        slot->user_data = nullptr;
    }
    slot->content_length = 0;
}

char* http_client_local_address_text(const client_slot* slot) {
    auto* text = static_cast<char*>(std::malloc(INET_ADDRSTRLEN));
    if (text != nullptr) {
        format_ipv4(text, slot->local_address);
    }
    return text;
}

}  // namespace beacond
