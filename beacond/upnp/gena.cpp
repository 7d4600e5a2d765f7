#include "beacond/upnp/gena.h"

#include <semaphore.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "beacond/loop/locked_queue.h"
#include "beacond/upnp/sessions.h"

namespace beacond {

namespace {

using namespace std::string_view_literals;

// The service has no evented variables, so no subscription is ever created:
// a new one is refused, and renewals and cancellations find nothing.
constexpr std::string_view no_new_subscription = "HTTP/1.1 412 Invalid Service Name\r\n\r\n"sv;
constexpr std::string_view unknown_renewal = "HTTP/1.1 412 Precondition Failed\r\n\r\n"sv;
constexpr std::string_view unknown_sid = "HTTP/1.1 412 Invalid SID\r\nContent-Length: 0\r\n\r\n"sv;
constexpr std::string_view cancelled = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"sv;

void answer(http_session* session, std::string_view text) {
    static_cast<void>(send_and_close(session, text.data(), static_cast<int>(text.size()), 1));
}

// The first byte of the path is not examined.
bool is_event_url(std::string_view path) {
    constexpr std::string_view rest = "MediaService/event"sv;
    return path.size() == rest.size() + 1 && std::string_view(path.data() + 1, rest.size()) == rest;
}

// The last header named SID (in any letter case), or null.
const header_field* find_sid(const http_message* message) {
    const header_field* sid = nullptr;
    for (const header_field* field = message->first_header; field != nullptr; field = field->next) {
        if (field->name.size() == 3 && ::strncasecmp(field->name.data(), "SID", 3) == 0) {
            sid = field;
        }
    }
    return sid;
}

}  // namespace

void handle_subscribe(http_message* message, http_session* session) {
    // Callback, NT and Timeout make no difference; a renewal cannot name a
    // subscription that exists, whatever the path.
    answer(session, find_sid(message) == nullptr ? no_new_subscription : unknown_renewal);
}

void handle_unsubscribe(http_message* message, http_session* session) {
    const header_field* field = find_sid(message);
    const std::string_view sid = field != nullptr ? field->value : std::string_view();
    upnp_device* device = session->device;
    semaphore_lock(&device->subscription_lock);
    if (is_event_url(message->path)) {
        event_subscription* found = device->subscriptions;
        while (found != nullptr && (found->sid_length != static_cast<int>(sid.size()) ||
                                    std::memcmp(found->sid, sid.data(), sid.size()) != 0)) {
            found = found->next;
        }
        if (found == nullptr) {
            answer(session, unknown_sid);
        } else {
            if (found->prev != nullptr) {
                found->prev->next = found->next;
            } else {
                device->subscriptions = found->next;
            }
            if (found->next != nullptr) {
                found->next->prev = found->prev;
            }
            --device->subscription_count;
            std::free(found->sid);
            std::free(found);
            answer(session, cancelled);
        }
    }
    // Any other path gets no answer.
    ::sem_post(&device->subscription_lock);
}

}  // namespace beacond
