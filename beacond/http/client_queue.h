#pragma once

#include <netinet/in.h>

#include "beacond/http/client_pool.h"

namespace beacond {

// The pool's queue of submitted requests: submitting and cancelling from any
// thread, and what the pool's hooks take from it, all under the queue lock.

// Queues a request to destination (its address and port are copied). header and
// body are malloc'ed buffers that the pool takes over in every case; body may
// be null with length 0. May be called from any thread. Returns 0, or -1 when
// memory is short (the request is dropped and no callback will come).
[[nodiscard]] int http_client_submit(http_client_pool* pool, char* header, int header_length,
                                     char* body, int body_length, const sockaddr_in* destination,
                                     http_response_callback callback, void* owner, void* user_data);

// Ends every request of owner: running ones first, then queued ones, each with
// one `cancelled` callback and the pool as handle. A running connection stays
// open, its data discarded, until the server closes it or it idles out.
// May be called from any thread.
void http_client_cancel(http_client_pool* pool, void* owner);

// What client_queue_pick found.
enum class client_pick { none_pending, none_startable, picked };

// Takes the oldest request whose owner has nothing running.
[[nodiscard]] client_pick client_queue_pick(http_client_pool* pool, client_request** picked);

// Takes the whole queue, oldest first, linked through `next`.
[[nodiscard]] client_request* client_queue_take_all(http_client_pool* pool);

// Reports each request of a list taken from the queue and frees it with its texts.
void client_queue_end(http_client_pool* pool, client_request* list, http_client_error error);

}  // namespace beacond
