#include "beacond/upnp/ssdp_message.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "beacond/upnp/wire.h"

namespace beacond {

namespace {

constexpr int max_age_seconds = 1800;

const char* usn_suffix(notification_kind kind) {
    return ssdp_usn_suffixes[static_cast<int>(kind) - 1];
}

struct octets {
    int a, b, c, d;
};

// The address as stored (network byte order), first octet first.
octets octets_of(std::uint32_t address) {
    unsigned char bytes[4];
    std::memcpy(bytes, &address, sizeof bytes);
    return {bytes[0], bytes[1], bytes[2], bytes[3]};
}

}  // namespace

type_text ssdp_nt_of(const upnp_device* device, notification_kind kind) {
    if (kind == notification_kind::device_uuid) {
        return {"uuid:", device->uuid};
    }
    return {usn_suffix(kind) + usn_separator, ""};
}

int ssdp_format_message(char* buffer, message_kind message, const upnp_device* device,
                        notification_kind kind, std::uint32_t address, type_text type) {
    int length;
    if (message == message_kind::byebye) {
        length = std::snprintf(buffer, message_buffer_size,
                               "NOTIFY * HTTP/1.1\r\nHOST: " BEACOND_SSDP_HOST
                               "\r\n"
                               "NTS: ssdp:byebye\r\nUSN: uuid:%s%s\r\nNT: %s%s\r\n"
                               "Content-Length: 0\r\n\r\n",
                               device->uuid, usn_suffix(kind), type.first, type.second);
    } else {
        // The alive and the reply take the same values in the same order.
        const octets o = octets_of(address);
        length =
            std::snprintf(buffer, message_buffer_size,
                          message == message_kind::alive
                              ? "NOTIFY * HTTP/1.1\r\nLOCATION: http://%d.%d.%d.%d:%d/\r\n"
                                "HOST: " BEACOND_SSDP_HOST
                                "\r\n"
                                "SERVER: " BEACOND_SERVER_PRODUCT
                                "\r\nNTS: ssdp:alive\r\n"
                                "USN: uuid:%s%s\r\nCACHE-CONTROL: max-age=%d\r\nNT: %s%s\r\n\r\n"
                              : "HTTP/1.1 200 OK\r\nLOCATION: http://%d.%d.%d.%d:%d/\r\nEXT:\r\n"
                                "SERVER: " BEACOND_SERVER_PRODUCT
                                "\r\nUSN: uuid:%s%s\r\n"
                                "CACHE-CONTROL: max-age=%d\r\nST: %s%s\r\n\r\n",
                          o.a, o.b, o.c, o.d, static_cast<int>(device->http_port), device->uuid,
                          usn_suffix(kind), max_age_seconds, type.first, type.second);
    }
    return length > 0 && length < message_buffer_size ? length : -1;
}

ssize_t ssdp_send_datagram(int fd, const char* data, int length, const sockaddr_in& destination) {
    return ::sendto(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
}

}  // namespace beacond
