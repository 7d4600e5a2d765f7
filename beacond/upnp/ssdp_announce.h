#pragma once

#include "beacond/upnp/device_record.h"
#include "beacond/upnp/ssdp_message.h"

namespace beacond {

// The schedule of one periodic alive cycle; the data of its timer entry.
struct alive_timer {
    upnp_device* device;
    notification_kind kind;
};

// First iteration: the byebye burst, then the four alive cycles.
void ssdp_start_announcing(upnp_device* device);

// Sends the alive (or byebye) message of every kind twice from every address.
// A send that fails because its address went away skips that address; any
// other failed send ends the process.
void ssdp_send_alive_all(upnp_device* device);
void ssdp_send_byebye_all(upnp_device* device);

}  // namespace beacond
