#pragma once

#include <netinet/in.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "beacond/http/http_client.h"
#include "beacond/http/http_message.h"
#include "beacond/http/parser.h"
#include "beacond/loop/chain_link.h"
#include "beacond/loop/event_chain.h"
#include "beacond/loop/timer_list.h"
#include "beacond/loop/unique_fd.h"

namespace beacond {

// The pool's own records and the calls between its files (the queue, the
// response side and the hooks); callers use http_client.h. Tests include it
// where they look at a slot or the queue.

struct client_bytes_free {
    void operator()(char* bytes) const { std::free(bytes); }
};
// A malloc'ed byte buffer.
using client_bytes = std::unique_ptr<char, client_bytes_free>;

struct client_message_free {
    void operator()(http_message* message) const { free_http_message(message); }
};

// Bytes of a response header, with its closing empty line, that a slot can hold.
inline constexpr int client_header_capacity = 2048;

// One connection. Free while `socket` holds nothing.
struct client_slot {
    // The parsed response header; its texts point into header_buffer. Kept after
    // the response ended, until the slot is reused or the connection closes.
    std::unique_ptr<http_message, client_message_free> response;
    // client_header_capacity bytes and one spare for the parser, which may
    // terminate the range it is given. The buffers lie behind the slots in the
    // pool's one slot array, so that the slots' own fields, which every
    // iteration reads, share a page or two and a buffer's pages are only
    // written once a response arrives.
    char* header_buffer;
    client_bytes body;            // body bytes the callback has not taken yet
    int content_length;           // 0: awaiting a header (or ended); -1: until the server closes
    int header_bytes;             // bytes held in header_buffer
    std::uint32_t local_address;  // of the connection, network byte order
    int consumed;                 // offset in body of the first byte not taken
    int filled;                   // offset in body just after the last byte received
    int capacity;                 // size of body; 0 when there is none
    int received;                 // body bytes of the current response
    unique_fd socket;
    int finished;   // 1: response over or cancelled; nothing more reaches the callback
    int connected;  // 1 once the connection is up and the request was sent
    http_client_pool* pool;
    void* owner;  // one request per owner runs at a time; the key for cancelling
    void* user_data;
    http_response_callback callback;
    client_bytes request_header;  // freed once sent
    client_bytes request_body;    // freed once sent; may be null
    int request_header_length;
    int request_body_length;
};

// A submitted request waiting for a free slot.
struct client_request {
    client_bytes header;
    client_bytes body;  // may be null
    int header_length;
    int body_length;
    sockaddr_in destination;
    void* owner;
    void* user_data;
    http_response_callback callback;
    client_request* next;
    client_request* prev;
};

struct http_client_pool {
    chain_link link;  // must stay first
    event_chain* chain;
    sem_t queue_lock;      // guards queue, pending_count and what cancel reads of the slots
    sem_t pending_signal;  // posted once per submitted request
    // Requests in queue. Written under queue_lock; read without it only to
    // see that there is nothing to dispatch, which a submission that races
    // with the read corrects by waking the chain.
    std::atomic<int> pending_count;
    client_request* queue;       // oldest first
    client_request* queue_tail;  // newest, so that submitting never walks the queue
    int slot_count;
    client_slot* slots;               // slot_count slots, then their header buffers
    beacond::timer_list* timer_list;  // idle closes only; null while the pool is destroyed
    bool watching;                    // pre_select put a slot's socket into the sets
};

// The pool's queue of submitted requests: what the pool's hooks take from it,
// under the queue lock. Submitting and cancelling are in http_client.h.

// What client_queue_pick found.
enum class client_pick { none_pending, none_startable, picked };

// Takes the oldest request whose owner has nothing running.
[[nodiscard]] client_pick client_queue_pick(http_client_pool* pool, client_request** picked);

// Takes the whole queue, oldest first, linked through `next`.
[[nodiscard]] client_request* client_queue_take_all(http_client_pool* pool);

// Reports each request of a list taken from the queue and frees it with its texts.
void client_queue_end(http_client_pool* pool, client_request* list, http_client_error error);

// A slot's side of a running request once it is connected: receiving the
// response header and body, handing them to the callback, and ending the
// response. Runs on the chain's thread.

// Reads what came for the response header; parses it once complete.
void client_receive_header(client_slot* slot);

// Reads what came for the body and offers it to the callback.
void client_receive_body(client_slot* slot);

// Closes the connection, which frees the slot, and drops a pending idle
// close with it. Returns whether the request was already finished (then no
// callback is due for it any more).
bool client_close_connection(client_slot* slot);

// The last call for a request, with no body bytes.
void client_call_back_last(client_slot* slot, http_message* response, http_client_error error,
                           int* consumed);

}  // namespace beacond
