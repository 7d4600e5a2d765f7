#include "beacond/upnp/ssdp_message.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "beacond/upnp/wire.h"

namespace beacond {

namespace {

using namespace std::string_view_literals;

// Kinds count from 1 and the table from 0: device_type, 3, reads element 2. A value outside 1 to 4
// would read outside the table.
const char* usn_suffix(notification_kind kind) {
    return ssdp_usn_suffixes[static_cast<int>(kind) - 1];
}

// A text as a piece of a datagram; the kernel only reads it.
constexpr iovec piece_of(std::string_view text) {
    return {const_cast<char*>(text.data()), text.size()};
}

iovec piece_of(const char* text) {
    return {const_cast<char*>(text), std::strlen(text)};
}

// The pieces of a reply; the empty ones are filled in per address and per kind.
constexpr iovec reply_template[reply_piece_count] = {
    piece_of("HTTP/1.1 200 OK\r\nLOCATION: http://"sv),
    {},  // "a.b.c.d:port"
    piece_of("/\r\nEXT:\r\nSERVER: " BEACOND_SERVER_PRODUCT "\r\nUSN: uuid:"sv),
    {},  // the UUID
    {},  // the kind's USN suffix
    piece_of("\r\nCACHE-CONTROL: max-age=1800\r\nST: "sv),
    {},  // the ST, in two parts
    {},
    piece_of("\r\n\r\n"sv),
};

}  // namespace

type_text ssdp_nt_of(const upnp_device* device, notification_kind kind) {
    // The UUID kind has an empty suffix, so skipping two characters there would step past its
    // terminating zero; it is answered first, in two parts.
    if (kind == notification_kind::device_uuid) {
        return {"uuid:", device->uuid};
    }
    return {usn_suffix(kind) + usn_separator, ""};
}

int ssdp_format_message(char* buffer, message_kind message, const upnp_device* device,
                        notification_kind kind, const char* location, type_text type) {
    int length;
    if (message == message_kind::byebye) {
        length = std::snprintf(buffer, message_buffer_size,
                               "NOTIFY * HTTP/1.1\r\nHOST: " BEACOND_SSDP_HOST
                               "\r\n"
                               "NTS: ssdp:byebye\r\nUSN: uuid:%s%s\r\nNT: %s%s\r\n"
                               "Content-Length: 0\r\n\r\n",
                               device->uuid, usn_suffix(kind), type.first, type.second);
    } else {
        length = std::snprintf(buffer, message_buffer_size,
                               "NOTIFY * HTTP/1.1\r\nLOCATION: http://%s/\r\n"
                               "HOST: " BEACOND_SSDP_HOST
                               "\r\n"
                               "SERVER: " BEACOND_SERVER_PRODUCT
                               "\r\nNTS: ssdp:alive\r\n"
                               "USN: uuid:%s%s\r\nCACHE-CONTROL: max-age=1800\r\nNT: %s%s\r\n\r\n",
                               location, device->uuid, usn_suffix(kind), type.first, type.second);
    }
    // snprintf returns the length the whole text needs, without the terminating zero: 4999 fits
    // the 5000 bytes, 5000 would be cut short and gives -1.
    return length > 0 && length < message_buffer_size ? length : -1;
}

void ssdp_reply_prepare(ssdp_reply* reply, const upnp_device* device, const char* location) {
    // Also empties the kind and ST pieces left from an earlier address.
    std::memcpy(reply->pieces, reply_template, sizeof reply_template);
    reply->pieces[1] = piece_of(location);
    reply->pieces[3] = piece_of(device->uuid);
}

int ssdp_reply_set(ssdp_reply* reply, notification_kind kind, type_text type) {
    reply->pieces[4] = piece_of(usn_suffix(kind));
    reply->pieces[6] = piece_of(type.first);
    reply->pieces[7] = piece_of(type.second);
    std::size_t length = 0;
    for (const iovec& piece : reply->pieces) {
        length += piece.iov_len;
    }
    // The same limit as for a printed message, though nothing is copied into a buffer here.
    return length < message_buffer_size ? static_cast<int>(length) : -1;
}

int ssdp_send_replies(int fd, ssdp_reply* replies, int count, const sockaddr_in& destination) {
    // A kernel older than 3.0, or a system call filter, may lack sendmmsg;
    // once it says so, each reply goes on its own.
    static bool one_at_a_time = false;
    mmsghdr messages[max_replies_per_address]{};
    count = count < max_replies_per_address ? count : max_replies_per_address;
    for (int i = 0; i < count; ++i) {
        msghdr& message = messages[i].msg_hdr;
        message.msg_name = const_cast<sockaddr_in*>(&destination);
        message.msg_namelen = sizeof destination;
        message.msg_iov = replies[i].pieces;
        message.msg_iovlen = reply_piece_count;
    }
    for (int sent = 0; sent < count; ++sent) {
        if (!one_at_a_time) {
            const int done = ::sendmmsg(fd, messages + sent, static_cast<unsigned>(count - sent),
                                        MSG_NOSIGNAL | MSG_DONTWAIT);
            if (done > 0) {
                sent += done - 1;  // and one more with the loop's step
                continue;
            }
            if (errno != ENOSYS) {
                if (errno == EAGAIN) {
                    return sent;
                }
                continue;  // this one failed: the rest still go
            }
            one_at_a_time = true;
        }
        if (::sendmsg(fd, &messages[sent].msg_hdr, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
            errno == EAGAIN) {
            return sent;
        }
    }
    return count;
}

ssize_t ssdp_send_datagram(int fd, const char* data, int length, const sockaddr_in& destination) {
    return ::sendto(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
}

}  // namespace beacond
