#pragma once

#include <netinet/in.h>

#include "beacond/http/http_message.h"
#include "beacond/loop/event_chain.h"

namespace beacond {

// beacond creates the device's pool and runs its hooks, but never submits a
// request to it: the pool is there for a caller to come (and for the tests,
// which submit from the loop's thread and from others). It sends HTTP requests
// over TCP, a fixed number of connections at a time, and hands each response,
// header and body, to the caller's callback.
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

// Creates a pool of slot_count connections and adds its timer list and then
// itself to the chain, which owns both from then on. Returns nullptr when
// memory is short or slot_count is below 1.
[[nodiscard]] http_client_pool* http_client_pool_create(event_chain* chain, int slot_count);

// Queues a request to destination (its address and port are copied). header and
// body are malloc'ed buffers that the pool takes over in every case; body may
// be null with length 0. May be called from any thread. Returns 0, or -1 when
// memory is short (the request is dropped and no callback will come).
[[nodiscard]] int http_client_submit(http_client_pool* pool, char* header, int header_length,
                                     char* body, int body_length, const sockaddr_in* destination,
                                     http_response_callback callback, void* owner, void* user_data);

// Renders message as an HTTP header block followed by its body, frees the
// message (the pool takes it over in every case) and submits the text.
// Returns 0, or -1 when memory is short.
[[nodiscard]] int http_client_submit_message(http_client_pool* pool, http_message* message,
                                             const sockaddr_in* destination,
                                             http_response_callback callback, void* owner,
                                             void* user_data);

// Ends every request of owner: running ones first, then queued ones, each with
// one `cancelled` callback and the pool as handle. A running connection stays
// open, its data discarded, until the server closes it or it idles out.
// May be called from any thread.
void http_client_cancel(http_client_pool* pool, void* owner);

// Closes the slot's connection at once, without a callback. For callbacks that
// have what they need.
void http_client_close_slot(client_slot* slot);

// The slot's local address in dotted-decimal form, in a new malloc'ed text of
// 16 bytes that the caller frees; nullptr when memory is short.
[[nodiscard]] char* http_client_local_address_text(const client_slot* slot);

}  // namespace beacond
