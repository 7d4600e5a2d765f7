#pragma once

#include <netinet/in.h>

#include "beacond/http/client_pool.h"
#include "beacond/http/http_message.h"

namespace beacond {

// Renders message as an HTTP header block followed by its body, frees the
// message (the pool takes it over in every case) and submits the text.
// Returns 0, or -1 when memory is short.
[[nodiscard]] int http_client_submit_message(http_client_pool* pool, http_message* message,
                                             const sockaddr_in* destination,
                                             http_response_callback callback, void* owner,
                                             void* user_data);

}  // namespace beacond
