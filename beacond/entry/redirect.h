#pragma once

#include "beacond/http/http_message.h"
#include "beacond/upnp/device.h"

namespace beacond {

// The presentation handler: redirects every request for "/web..." to the
// player's web interface on server_port, and closes the connection.
void redirect_presentation(http_session* session, http_message* message);

}  // namespace beacond
