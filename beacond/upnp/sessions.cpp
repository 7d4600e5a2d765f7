// Placeholder until the HTTP server is written.
#include "beacond/upnp/sessions.h"

namespace beacond {

presentation_hook presentation_handler = nullptr;

void sessions_pre_select(upnp_device*, fd_set*, fd_set*, std::int32_t*) {}
void sessions_post_select(upnp_device*, fd_set*, fd_set*) {}
void sessions_destroy(upnp_device*) {}

}  // namespace beacond
