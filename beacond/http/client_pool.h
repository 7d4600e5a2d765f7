#pragma once

#include <netinet/in.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "beacond/http/http_message.h"
#include "beacond/http/parser.h"
#include "beacond/loop/chain_link.h"
#include "beacond/loop/event_chain.h"
#include "beacond/loop/timer_list.h"
#include "beacond/loop/unique_fd.h"

namespace beacond {

// Sends HTTP requests over TCP, a fixed number of connections at a time, and
// hands each response, header and body, to the caller's callback. beacond
// creates the device's pool and runs its hooks in every iteration, but
// nothing in it submits a request: the pool is there for a caller to come
// (and for the tests, which submit from the loop's thread and from others).
struct http_client_pool;
struct client_slot;

// What a callback is told besides the response itself.
enum class http_client_error : int {
    // A response (or its next body bytes); with no response and done -1 the
    // connection could not be made or the response header was unusable.
    none = 0,
    pool_destroyed = 1,          // the request was running when the pool went away
    closed_before_header = 2,    // the server closed (or the header outgrew its buffer)
    destroyed_while_queued = 3,  // the request never started
    cancelled = 4,               // http_client_cancel ended it
};

// Value of `done`: more calls follow for this request, or this is the last.
inline constexpr int http_client_more = 0;
inline constexpr int http_client_last = -1;

// The one callback of a request, called on the chain's thread (or, for
// cancelled requests, on the thread of http_client_cancel).
// handle: the client_slot, or the pool for codes 3 and 4.
// response: the parsed header, owned by the slot; null before it is known.
// data, available: body bytes not yet taken (data may be null with 0 bytes).
// consumed: starts at 0; the callback raises it by the bytes it takes. Bytes it
// leaves are offered again, at once when it took some, otherwise together with
// the next bytes received. A response without a length ends once 1 MiB of it
// is held untaken: those bytes come with the last call, the rest is dropped.
// Null where no bytes can follow.
using http_response_callback = void (*)(void* handle, http_message* response,
                                        http_client_error error, const char* data, int* consumed,
                                        int available, int done, void* owner, void* user_data);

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

// Creates a pool of slot_count connections and adds its timer list and then
// itself to the chain, which owns both from then on. Returns nullptr when
// memory is short or slot_count is below 1.
[[nodiscard]] http_client_pool* http_client_pool_create(event_chain* chain, int slot_count);

// Closes the slot's connection at once, without a callback. For callbacks that
// have what they need.
void http_client_close_slot(client_slot* slot);

// The slot's local address in dotted-decimal form, in a new malloc'ed text of
// 16 bytes that the caller frees; nullptr when memory is short.
[[nodiscard]] char* http_client_local_address_text(const client_slot* slot);

}  // namespace beacond
