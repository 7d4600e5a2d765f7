#include <netinet/in.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "beacond/http/http_client.h"
#include "beacond/http/parser.h"

namespace beacond {
namespace {

// Puts texts one after the other at `out`, or only counts their bytes while
// `out` is null, so that one walk over a message measures it and another
// writes it.
class text_writer {
public:
    explicit text_writer(char* out) : out_(out) {}
    void put(std::string_view text);
    std::size_t size() const { return size_; }

private:
    char* out_;
    std::size_t size_ = 0;
};

void text_writer::put(std::string_view text) {
    // An empty view may have null data, which memcpy must not be given even for zero bytes.
    if (out_ != nullptr && !text.empty()) {
        std::memcpy(out_ + size_, text.data(), text.size());
    }
    size_ += text.size();
}

// The message as HTTP text: first line, header lines, empty line, body.
void render(const http_message* message, std::string_view status, text_writer* out) {
    constexpr std::string_view crlf = "\r\n";
    if (message->status_code == -1) {
        out->put(message->method);
        out->put(" ");
        out->put(message->path);
        out->put(" HTTP/");
        out->put(message->version);
    } else {
        out->put("HTTP/");
        out->put(message->version);
        out->put(" ");
        out->put(status);
        out->put(" ");
        out->put(message->reason);
    }
    out->put(crlf);
    // Fields go out as they stand and none is added, so a body's length is declared only if the
    // message already carries that header.
    for (const header_field* field = message->first_header; field != nullptr; field = field->next) {
        out->put(field->name);
        out->put(": ");
        out->put(field->value);
        out->put(crlf);
    }
    out->put(crlf);
    out->put(message->body);
}

}  // namespace

int http_client_submit_message(http_client_pool* pool, http_message* message,
                               const sockaddr_in* destination, http_response_callback callback,
                               void* owner, void* user_data) {
    if (message == nullptr) {
        return -1;
    }
    // The longest int32, -2147483648, takes 11 characters and a NUL, so nothing is cut off and
    // status_size is the true length.
    char status[16] = {};
    int status_size = 0;
    if (message->status_code != -1) {
        status_size = std::snprintf(status, sizeof status, "%d", message->status_code);
    }
    const std::string_view status_text(status, static_cast<std::size_t>(status_size));
    text_writer measure(nullptr);
    render(message, status_text, &measure);
    const std::size_t size = measure.size();
    // The queue takes the length as an int, so a larger text ends like a failed malloc. A GET of
    // /a with version 1.1 and no headers or body measures 19 bytes and allocates 20.
    auto* text = size <= static_cast<std::size_t>(INT_MAX)
                     ? static_cast<char*>(std::malloc(size + 1))
                     : nullptr;
    if (text != nullptr) {
        text_writer write(text);
        render(message, status_text, &write);
        text[size] = '\0';
    }
    // Only now, since both walks read the message's texts; ahead of the null check, so that
    // failure frees it too.
    free_http_message(message);
    if (text == nullptr) {
        return -1;
    }
    // The body already lies behind the header in text, hence the null body. A failed submit has
    // freed text itself.
    return http_client_submit(pool, text, static_cast<int>(size), nullptr, 0, destination, callback,
                              owner, user_data);
}

}  // namespace beacond
