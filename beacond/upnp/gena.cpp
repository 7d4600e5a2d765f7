#include "beacond/upnp/gena.h"

#include <semaphore.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "beacond/http/http_helpers.h"
#include "beacond/loop/intrusive_list.h"
#include "beacond/loop/semaphore_lock.h"
#include "beacond/upnp/answer.h"

namespace beacond {

namespace {

using namespace std::string_view_literals;

// The service has no evented variables, so no subscription is ever created:
// a new one is refused, and renewals and cancellations find nothing.
constexpr std::string_view no_new_subscription = "HTTP/1.1 412 Invalid Service Name\r\n\r\n"sv;
constexpr std::string_view unknown_renewal = "HTTP/1.1 412 Precondition Failed\r\n\r\n"sv;
constexpr std::string_view unknown_sid = "HTTP/1.1 412 Invalid SID\r\nContent-Length: 0\r\n\r\n"sv;
constexpr std::string_view cancelled = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"sv;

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
    answer_and_close(session, find_sid(message) == nullptr ? no_new_subscription : unknown_renewal);
}

void handle_unsubscribe(http_message* message, http_session* session) {
    const header_field* field = find_sid(message);
    const std::string_view sid = field != nullptr ? field->value : std::string_view();
    upnp_device* device = session->device;
    semaphore_guard guard(&device->subscription_lock);
    if (is_service_path(message->path, "MediaService/event"sv)) {
        event_subscription* found = device->subscriptions;
        while (found != nullptr && (found->sid_length != static_cast<int>(sid.size()) ||
                                    std::memcmp(found->sid, sid.data(), sid.size()) != 0)) {
            found = found->next;
        }
        if (found == nullptr) {
            answer_and_close(session, unknown_sid);
        } else {
            list_unlink(&device->subscriptions, found);
            --device->subscription_count;
            std::free(found->sid);
            std::free(found);
            answer_and_close(session, cancelled);
        }
    }
    // Any other path gets no answer.
}

}  // namespace beacond
