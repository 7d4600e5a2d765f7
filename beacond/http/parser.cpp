#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "beacond/http/http_message.h"
#include "beacond/text/token.h"

namespace beacond {
namespace {

struct token_list_free {
    void operator()(token_list* list) const { free_token_list(list); }
};
using token_list_owner = std::unique_ptr<token_list, token_list_free>;

struct http_message_free {
    void operator()(http_message* message) const { free_http_message(message); }
};
using http_message_owner = std::unique_ptr<http_message, http_message_free>;

// Nothing in the daemon recovers from a failed allocation of a message record,
// so it ends the process rather than looking like a malformed message.
template <class T>
T* allocate_record() {
    void* storage = std::malloc(sizeof(T));
    if (storage == nullptr) {
        std::abort();
    }
    return ::new (storage) T{};
}

std::int32_t offset_in(const char* buffer, std::string_view text) {
    return static_cast<std::int32_t>(text.data() - buffer);
}

token_list_owner split_view(const char* buffer, std::string_view text, std::string_view delimiter) {
    const std::int32_t start = offset_in(buffer, text);
    return token_list_owner(
        split_string(buffer, start, start + static_cast<std::int32_t>(text.size()), delimiter));
}

// The text behind the last '/', which for "HTTP/1.1" is "1.1".
std::string_view version_of(std::string_view word) {
    const std::size_t slash = word.rfind('/');
    if (slash != std::string_view::npos) {
        word.remove_prefix(slash + 1);
    }
    return word;
}

// Ends a text in place; the byte behind it is a separator the parse no longer needs.
void terminate_behind(char* buffer, std::string_view text) {
    buffer[offset_in(buffer, text) + static_cast<std::int32_t>(text.size())] = '\0';
}

// Only blanks are trimmed: a tab is part of the value. A value of blanks only
// is kept as it is.
std::string_view trimmed(std::string_view value) {
    const std::size_t first = value.find_first_not_of(' ');
    if (first == std::string_view::npos) {
        return value;
    }
    value.remove_prefix(first);
    value.remove_suffix(value.size() - value.find_last_not_of(' ') - 1);
    return value;
}

[[nodiscard]] int parse_first_line(char* buffer, std::string_view line, http_message* message) {
    token_list_owner words = split_view(buffer, line, " ");
    if (has_prefix(line, "HTTP/")) {
        if (words->count < 3) {
            return -1;
        }
        const token* status = words->first->next;
        message->version = version_of(words->first->text);
        // The status word goes through the same strtol conversion as atoi,
        // with overflow clamped to the int32 limits instead of undefined; the
        // value of a leading number is wanted even when other bytes follow it.
        std::int32_t status_code = 0;
        static_cast<void>(parse_int(status->text, &status_code));
        message->status_code = status_code;
        message->reason = status->next->text;
        return 0;
    }
    if (words->count < 2) {
        return -1;
    }
    message->method = words->first->text;
    message->path = words->first->next->text;
    message->status_code = -1;
    message->version = version_of(words->last->text);
    terminate_behind(buffer, message->method);
    terminate_behind(buffer, message->path);
    return 0;
}

[[nodiscard]] int parse_header_line(char* buffer, std::string_view line, http_message* message) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        return -1;
    }
    auto* field = allocate_record<header_field>();
    field->name = std::string_view(line.data(), colon);
    field->value = trimmed(std::string_view(line.data() + colon + 1, line.size() - colon - 1));
    if (message->last_header == nullptr) {
        message->first_header = field;
    } else {
        message->last_header->next = field;
    }
    message->last_header = field;
    terminate_behind(buffer, field->name);
    terminate_behind(buffer, field->value);
    return 0;
}

}  // namespace

http_message* parse_http_message(char* buffer, std::int32_t start, std::int32_t end) {
    http_message_owner message(allocate_record<http_message>());
    token_list_owner lines(split_string(buffer, start, end, "\r\n"));
    if (parse_first_line(buffer, lines->first->text, message.get()) != 0) {
        return nullptr;
    }
    for (const token* line = lines->first->next; line != nullptr && !line->text.empty();
         line = line->next) {
        if (parse_header_line(buffer, line->text, message.get()) != 0) {
            return nullptr;
        }
    }
    return message.release();
}

void free_http_message(http_message* message) {
    if (message == nullptr) {
        return;
    }
    header_field* field = message->first_header;
    while (field != nullptr) {
        header_field* next = field->next;
        if (field->owned != 0) {
            std::free(const_cast<char*>(field->name.data()));
            std::free(const_cast<char*>(field->value.data()));
        }
        std::free(field);
        field = next;
    }
    if (message->owns_texts != 0) {
        std::free(const_cast<char*>(message->method.data()));
        std::free(const_cast<char*>(message->path.data()));
        std::free(const_cast<char*>(message->reason.data()));
        std::free(const_cast<char*>(message->body.data()));
    }
    if (message->owns_version != 0) {
        std::free(const_cast<char*>(message->version.data()));
    }
    std::free(message);
}

}  // namespace beacond
