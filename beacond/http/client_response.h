#pragma once

#include "beacond/http/client_pool.h"
#include "beacond/http/http_message.h"

namespace beacond {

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
