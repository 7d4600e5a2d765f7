#include "beacond/entry/identity.h"

#include <cstdio>
#include <cstring>

namespace beacond {

device_identity make_identity(const char* host_name, int server_port) {
    // "(none)" is the kernel's name for a host never named, which the file
    // holds when it was copied from the kernel's.
    if (host_name == nullptr || host_name[0] == '\0' || std::strcmp(host_name, "(none)") == 0) {
        host_name = "Media Server";
    }
    device_identity identity{};
    std::snprintf(identity.friendly_name, sizeof identity.friendly_name, "%.253s (zenKite Lite)",
                  host_name);
    std::snprintf(identity.udn_prefix, sizeof identity.udn_prefix, "3b9c1e42-5d07-4a8e-%d-",
                  server_port);
    return identity;
}

}  // namespace beacond
