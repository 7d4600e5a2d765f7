#pragma once

namespace beacond {

inline constexpr char serial_number[] = "0000001";

// The texts that name the device, from which it builds its UDN and
// description.
struct device_identity {
    char friendly_name[270];  // "%.253s (zenKite Lite)" of the host name
    char udn_prefix[40];      // "3b9c1e42-5d07-4a8e-%d-" of the web interface's port
};

// The identity of the device on a host of this name (null, empty or "(none)":
// "Media Server") whose web interface listens on server_port.
[[nodiscard]] device_identity make_identity(const char* host_name, int server_port);

}  // namespace beacond
