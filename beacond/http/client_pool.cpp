#include "beacond/http/client_pool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <new>
#include <utility>

#include "beacond/http/http_client.h"
#include "beacond/loop/chain_link.h"
#include "beacond/loop/record.h"
#include "beacond/loop/semaphore_lock.h"
#include "beacond/loop/sockets.h"
#include "beacond/loop/timer_list.h"

namespace beacond {
namespace {

// The slot array: the slots, then a header buffer for each, in one block.
// Only the slots are initialised. A header buffer's bytes are never read
// before a response has been received into them, so they are left as the
// allocator hands them over: zero-filling them, as calloc does for a block
// cut from the heap, would write every page of them, where left alone they
// stay off the process's private memory until a response arrives.
constexpr std::size_t slot_stride = sizeof(client_slot) + client_header_capacity + 1;

// Sends a request text, if there is one, with one send() that never waits,
// and frees it. Returns false when the connection could not take all of it
// now: waiting for room would hold the loop, so the request fails instead.
// Any other failed send shows up as a reset or close on the next read.
bool send_text(int fd, client_bytes* text, int length) {
    if (*text == nullptr) {
        return true;
    }
    const ssize_t sent =
        ::send(fd, text->get(), static_cast<std::size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    text->reset();
    return sent == length || (sent < 0 && errno != EAGAIN);
}

// Closes a connection that failed, connecting or established (urgent data
// or an error), and frees the slot. The request must still hear that it
// ended: the callback's contract hands a failed connection attempt a
// `consumed` to write to, and a failure after connecting none.
void close_failed(client_slot* slot, bool while_connecting) {
    slot->request_header.reset();
    slot->request_body.reset();
    slot->body.reset();
    slot->capacity = 0;
    slot->consumed = 0;
    slot->content_length = 0;
    if (!client_close_connection(slot)) {
        int taken = 0;
        client_call_back_last(slot, nullptr, http_client_error::none,
                              while_connecting ? &taken : nullptr);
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
        if (!send_text(fd, &slot->request_header, slot->request_header_length) ||
            !send_text(fd, &slot->request_body, slot->request_body_length)) {
            close_failed(slot, false);
            return;
        }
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
    bool started = false;
    for (int attempt = 0; attempt < free_slots; ++attempt) {
        client_request* request = nullptr;
        const client_pick result = client_queue_pick(pool, &request);
        if (result == client_pick::none_pending) {
            break;
        }
        if (result == client_pick::picked) {
            start_request(pool, request);
            free_record(request);
            started = true;
        }
    }
    // Nothing to watch and nothing to look at after select: the idle pool's
    // usual iteration.
    pool->watching = started || free_slots < pool->slot_count;
    if (!pool->watching) {
        return;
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
    auto* pool = record_of<http_client_pool>(link);
    if (select_result <= 0 || !pool->watching) {
        return;
    }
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
                client_receive_header(slot);
            } else {
                client_receive_body(slot);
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
                client_call_back_last(slot, nullptr, http_client_error::pool_destroyed, nullptr);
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
    // A slot array whose size does not fit size_t is refused.
    if (slot_count < 1 || static_cast<std::size_t>(slot_count) > SIZE_MAX / slot_stride) {
        return nullptr;
    }
    std::srand(static_cast<unsigned>(std::time(nullptr)));

    auto* pool = new_record<http_client_pool>();
    if (pool == nullptr) {
        return nullptr;
    }
    void* storage = std::malloc(static_cast<std::size_t>(slot_count) * slot_stride);
    if (storage == nullptr) {
        std::free(pool);
        return nullptr;
    }
    pool->slots = static_cast<client_slot*>(storage);
    char* header_buffers = reinterpret_cast<char*>(pool->slots + slot_count);
    for (int i = 0; i < slot_count; ++i) {
        auto* slot = ::new (&pool->slots[i]) client_slot{};
        slot->header_buffer =
            header_buffers + static_cast<std::ptrdiff_t>(i) * (client_header_capacity + 1);
        slot->pool = pool;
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
    static_cast<void>(client_close_connection(slot));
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
