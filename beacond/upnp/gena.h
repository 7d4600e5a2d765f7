#pragma once

#include "beacond/http/http_message.h"
#include "beacond/upnp/device_record.h"

namespace beacond {

// Refuses a SUBSCRIBE (new subscription or renewal) and closes the connection.
void handle_subscribe(http_message* message, http_session* session);

// Refuses an UNSUBSCRIBE for the event URL and closes the connection.
void handle_unsubscribe(http_message* message, http_session* session);

}  // namespace beacond
