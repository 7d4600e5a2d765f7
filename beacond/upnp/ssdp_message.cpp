#include "beacond/upnp/ssdp_message.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "beacond/upnp/wire.h"

namespace beacond {

namespace {

using namespace std::string_view_literals;

const char* usn_suffix(notification_kind kind) {
    return ssdp_usn_suffixes[static_cast<int>(kind) - 1];
}

// The constant pieces of the three messages, between their variable parts.
// A search is answered with four replies, so they are put together with
// plain copies: a printf would spend most of a search's time parsing its
// format again for each.
constexpr std::string_view notify_start = "NOTIFY * HTTP/1.1\r\n"sv;
constexpr std::string_view reply_start = "HTTP/1.1 200 OK\r\nLOCATION: http://"sv;
constexpr std::string_view alive_location = "LOCATION: http://"sv;
constexpr std::string_view reply_after_location =
    "/\r\nEXT:\r\nSERVER: " BEACOND_SERVER_PRODUCT "\r\nUSN: uuid:"sv;
constexpr std::string_view alive_after_location =
    "/\r\nHOST: " BEACOND_SSDP_HOST "\r\nSERVER: " BEACOND_SERVER_PRODUCT
    "\r\nNTS: ssdp:alive\r\nUSN: uuid:"sv;
constexpr std::string_view byebye_head =
    "HOST: " BEACOND_SSDP_HOST "\r\nNTS: ssdp:byebye\r\nUSN: uuid:"sv;
constexpr std::string_view max_age = "\r\nCACHE-CONTROL: max-age=1800"sv;
constexpr std::string_view reply_type = "\r\nST: "sv;
constexpr std::string_view notify_type = "\r\nNT: "sv;
constexpr std::string_view blank_line = "\r\n\r\n"sv;
constexpr std::string_view byebye_end = "\r\nContent-Length: 0\r\n\r\n"sv;

// The longest "a.b.c.d:port" text.
constexpr std::size_t max_location_size = 21;

// Writes value in decimal at end; returns the end of the digits.
char* put_decimal(char* end, unsigned value) {
    char digits[5];
    char* first = digits + sizeof digits;
    do {
        *--first = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    const auto size = static_cast<std::size_t>(digits + sizeof digits - first);
    std::memcpy(end, first, size);
    return end + size;
}

// The address as stored (network byte order), first octet first, and the
// port: "a.b.c.d:port", into text (max_location_size bytes).
std::string_view location_of(char* text, std::uint32_t address, unsigned port) {
    unsigned char octets[4];
    std::memcpy(octets, &address, sizeof octets);
    char* end = text;
    for (const unsigned char octet : octets) {
        end = put_decimal(end, octet);
        *end++ = '.';
    }
    end[-1] = ':';
    end = put_decimal(end, port);
    return {text, static_cast<std::size_t>(end - text)};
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
    char location[max_location_size];
    std::string_view pieces[11];
    int count = 0;
    if (message == message_kind::reply) {
        pieces[count++] = reply_start;
    } else {
        pieces[count++] = notify_start;
    }
    if (message == message_kind::byebye) {
        pieces[count++] = byebye_head;
    } else {
        if (message == message_kind::alive) {
            pieces[count++] = alive_location;
        }
        pieces[count++] = location_of(location, address, device->http_port);
        pieces[count++] =
            message == message_kind::alive ? alive_after_location : reply_after_location;
    }
    pieces[count++] = device->uuid;
    pieces[count++] = usn_suffix(kind);
    if (message != message_kind::byebye) {
        pieces[count++] = max_age;
    }
    pieces[count++] = message == message_kind::reply ? reply_type : notify_type;
    pieces[count++] = type.first;
    pieces[count++] = type.second;
    pieces[count++] = message == message_kind::byebye ? byebye_end : blank_line;

    std::size_t length = 0;
    for (int i = 0; i < count; ++i) {
        length += pieces[i].size();
    }
    if (length >= message_buffer_size) {
        return -1;  // only an echoed search target can be this long
    }
    char* end = buffer;
    for (int i = 0; i < count; ++i) {
        std::memcpy(end, pieces[i].data(), pieces[i].size());
        end += pieces[i].size();
    }
    return static_cast<int>(length);
}

ssize_t ssdp_send_datagram(int fd, const char* data, int length, const sockaddr_in& destination) {
    return ::sendto(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
}

}  // namespace beacond
