#include <netinet/in.h>
#include <semaphore.h>

#include <utility>

#include "beacond/http/client_pool.h"
#include "beacond/http/http_client.h"
#include "beacond/loop/event_chain.h"
#include "beacond/loop/intrusive_list.h"
#include "beacond/loop/record.h"
#include "beacond/loop/semaphore_lock.h"

namespace beacond {
namespace {

bool owner_is_running(const http_client_pool* pool, void* owner) {
    for (int i = 0; i < pool->slot_count; ++i) {
        if (pool->slots[i].socket.valid() && pool->slots[i].owner == owner) {
            return true;
        }
    }
    return false;
}

// Takes a request out of the queue; the caller holds the queue lock.
void take_request(http_client_pool* pool, client_request* request) {
    list_unlink(&pool->queue, request, &pool->queue_tail);
    --pool->pending_count;
}

// The one call for a request that ends without a slot's help (cancelled, or
// gone with the pool): the pool is the handle.
void report_to_pool(http_client_pool* pool, http_response_callback callback,
                    http_client_error error, void* owner, void* user_data) {
    if (callback != nullptr) {
        callback(pool, nullptr, error, nullptr, nullptr, 0, http_client_last, owner, user_data);
    }
}

// Takes the queued requests of owner and returns them in queue order, linked
// through `next`. The caller holds the queue lock.
client_request* take_queued(http_client_pool* pool, void* owner) {
    client_request* taken = nullptr;
    client_request* tail = nullptr;
    client_request* request = pool->queue;
    while (request != nullptr) {
        client_request* next = request->next;
        if (request->owner == owner) {
            take_request(pool, request);
            list_append(&taken, &tail, request);
        }
        request = next;
    }
    return taken;
}

}  // namespace

void client_queue_end(http_client_pool* pool, client_request* list, http_client_error error) {
    while (list != nullptr) {
        client_request* request = list;
        list = request->next;
        report_to_pool(pool, request->callback, error, request->owner, request->user_data);
        free_record(request);
    }
}

client_pick client_queue_pick(http_client_pool* pool, client_request** picked) {
    // An idle pool, which is every pool of beacond's in every iteration, is
    // told apart without a lock or a failing sem_trywait. A submission that
    // comes after these reads wakes the chain, so the next iteration sees it.
    int signals = 0;
    if (::sem_getvalue(&pool->pending_signal, &signals) == 0 && signals <= 0 &&
        pool->pending_count.load(std::memory_order_acquire) <= 0) {
        return client_pick::none_pending;
    }
    const bool signalled = ::sem_trywait(&pool->pending_signal) == 0;
    semaphore_guard guard(&pool->queue_lock);
    if (!signalled && pool->pending_count <= 0) {
        return client_pick::none_pending;
    }
    for (client_request* request = pool->queue; request != nullptr; request = request->next) {
        if (!owner_is_running(pool, request->owner)) {
            take_request(pool, request);
            *picked = request;
            return client_pick::picked;
        }
    }
    return client_pick::none_startable;
}

client_request* client_queue_take_all(http_client_pool* pool) {
    semaphore_guard guard(&pool->queue_lock);
    client_request* all = pool->queue;
    pool->queue = nullptr;
    pool->queue_tail = nullptr;
    pool->pending_count = 0;
    return all;
}

int http_client_submit(http_client_pool* pool, char* header, int header_length, char* body,
                       int body_length, const sockaddr_in* destination,
                       http_response_callback callback, void* owner, void* user_data) {
    client_bytes owned_header(header);
    client_bytes owned_body(body);
    if (header == nullptr || header_length < 0 || body_length < 0 ||
        (body == nullptr && body_length != 0)) {
        return -1;
    }
    auto* request = new_record<client_request>();
    if (request == nullptr) {
        return -1;
    }
    request->header = std::move(owned_header);
    request->body = std::move(owned_body);
    request->header_length = header_length;
    request->body_length = body_length;
    request->destination.sin_family = AF_INET;
    request->destination.sin_port = destination->sin_port;
    request->destination.sin_addr = destination->sin_addr;
    request->owner = owner;
    request->user_data = user_data;
    request->callback = callback;
    {
        semaphore_guard guard(&pool->queue_lock);
        ++pool->pending_count;
        list_append(&pool->queue, &pool->queue_tail, request);
    }
    ::sem_post(&pool->pending_signal);
    chain_wake(pool->chain);
    return 0;
}

void http_client_cancel(http_client_pool* pool, void* owner) {
    // An owner runs one request at a time, so at most one slot can match.
    bool running = false;
    void* running_user_data = nullptr;
    http_response_callback running_callback = nullptr;
    client_request* cancelled = nullptr;
    {
        semaphore_guard guard(&pool->queue_lock);
        for (int i = 0; i < pool->slot_count; ++i) {
            client_slot& slot = pool->slots[i];
            // A finished request has had its last callback already.
            if (slot.socket.valid() && slot.owner == owner && slot.finished == 0) {
                slot.finished = 1;
                running = true;
                running_user_data = slot.user_data;
                running_callback = slot.callback;
            }
        }
        cancelled = take_queued(pool, owner);
    }
    if (running) {
        report_to_pool(pool, running_callback, http_client_error::cancelled, owner,
                       running_user_data);
    }
    client_queue_end(pool, cancelled, http_client_error::cancelled);
}

}  // namespace beacond
