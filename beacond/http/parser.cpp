#include "beacond/http/parser.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "beacond/http/http_message.h"
#include "beacond/loop/intrusive_list.h"
#include "beacond/loop/record.h"
#include "beacond/text/number.h"
#include "beacond/text/prefix.h"

namespace beacond {
namespace {

// A parsed message's header records follow it in the same allocation.
static_assert(sizeof(http_message) % alignof(header_field) == 0);
header_field* headers_behind(http_message* message) {
    return reinterpret_cast<header_field*>(message + 1);
}

// Where the line that starts at `from` ends: at the next CR LF that lies whole
// inside the range, or at the range's end. A lone LF is no line break, and a
// CR LF cut off by the end belongs to the line.
std::int32_t line_end(const char* buffer, std::int32_t from, std::int32_t end) {
    const char* const last = buffer + end - 1;  // a CR here has no LF inside the range
    for (const char* p = buffer + from; p < last; ++p) {
        p = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(last - p)));
        if (p == nullptr) {
            break;
        }
        if (p[1] == '\n') {
            return static_cast<std::int32_t>(p - buffer);
        }
    }
    return end;
}

// The ends of a block's lines, found once before anything is parsed: the
// NUL bytes the parse writes may fall on the CR that ends a line, and the
// header lines must be counted before the message is allocated. The first
// `stored` ends are kept; a block with more lines than that (rare: requests
// carry a handful) has the rest found again while it is parsed.
struct line_ends {
    static constexpr std::int32_t stored = 24;
    std::int32_t stop[stored];
    // Header lines after the first line, up to the first empty line or the
    // range's end.
    std::int32_t header_count;
};

void find_line_ends(const char* buffer, std::int32_t start, std::int32_t end, line_ends* ends) {
    std::int32_t line = 0;  // the first line is no header line
    for (std::int32_t line_start = start;; ++line) {
        const std::int32_t line_stop = line_end(buffer, line_start, end);
        if (line_stop == line_start && line > 0) {
            break;
        }
        if (line < line_ends::stored) {
            ends->stop[line] = line_stop;
        }
        if (line_stop == end) {
            ++line;
            break;
        }
        line_start = line_stop + 2;
    }
    ends->header_count = line - 1;
}

// The text behind the last '/', which for "HTTP/1.1" is "1.1".
std::string_view version_of(std::string_view word) {
    const char* const end = word.data() + word.size();
    const char* version = end;
    while (version != word.data() && version[-1] != '/') {
        --version;
    }
    return {version, static_cast<std::size_t>(end - version)};
}

// Ends a text in place; the byte behind it is a separator the parse no longer needs.
void terminate_behind(std::string_view text) {
    const_cast<char*>(text.data())[text.size()] = '\0';
}

// Only blanks are trimmed: a tab is part of the value. A value of blanks only
// is kept as it is.
std::string_view trimmed(std::string_view value) {
    const char* first = value.data();
    const char* last = first + value.size();
    while (first != last && *first == ' ') {
        ++first;
    }
    if (first == last) {
        return value;
    }
    while (last[-1] == ' ') {
        --last;
    }
    return {first, static_cast<std::size_t>(last - first)};
}

// The words of the first line are cut at every single blank, so two blanks in
// a row give an empty word.
[[nodiscard]] int parse_first_line(std::string_view line, http_message* message) {
    std::string_view words[3];
    std::string_view last;
    int count = 0;
    const char* word = line.data();
    const char* const end = word + line.size();
    for (;;) {
        const void* blank = std::memchr(word, ' ', static_cast<std::size_t>(end - word));
        const char* const word_end = blank != nullptr ? static_cast<const char*>(blank) : end;
        last = std::string_view(word, static_cast<std::size_t>(word_end - word));
        if (count < 3) {
            words[count] = last;
        }
        ++count;
        if (word_end == end) {
            break;
        }
        word = word_end + 1;
    }
    // Requests, by far the most of what comes, fail on the first byte.
    if (!line.empty() && line.front() == 'H' && has_prefix(line, "HTTP/")) {
        if (count < 3) {
            return -1;
        }
        message->version = version_of(words[0]);
        // The status word goes through the same strtol conversion as atoi,
        // with overflow clamped to the int32 limits instead of undefined; the
        // value of a leading number is wanted even when other bytes follow it.
        std::int32_t status_code = 0;
        static_cast<void>(parse_int(words[1], &status_code));
        message->status_code = status_code;
        message->reason = words[2];
        return 0;
    }
    if (count < 2) {
        return -1;
    }
    message->method = words[0];
    message->path = words[1];
    message->status_code = -1;
    message->version = version_of(last);
    terminate_behind(message->method);
    terminate_behind(message->path);
    return 0;
}

// Fills the next of the header records that were allocated with the message.
[[nodiscard]] int parse_header_line(std::string_view line, http_message* message) {
    const void* colon = std::memchr(line.data(), ':', line.size());
    if (colon == nullptr) {
        return -1;
    }
    const auto name_size = static_cast<std::size_t>(static_cast<const char*>(colon) - line.data());
    const std::string_view name(line.data(), name_size);
    const std::string_view value =
        trimmed(std::string_view(line.data() + name_size + 1, line.size() - name_size - 1));
    auto* field = ::new (headers_behind(message) + message->inline_headers)
        header_field{name, value, 0, nullptr};
    ++message->inline_headers;
    list_append(&message->first_header, &message->last_header, field);
    terminate_behind(field->name);
    terminate_behind(field->value);
    return 0;
}

// One allocation for the message and all of its header records, which are
// counted first: a request costs one malloc and one free, however many
// headers it carries.
http_message* allocate_message(std::int32_t header_count) {
    // The header records are made as their lines are parsed.
    return new_record_with_tail<http_message>(static_cast<std::size_t>(header_count) *
                                              sizeof(header_field));
}

// Until the parse succeeds the message owns nothing but its own block.
struct message_block_free {
    void operator()(http_message* message) const { std::free(message); }
};
using message_block = std::unique_ptr<http_message, message_block_free>;

}  // namespace

http_message* parse_http_message(char* buffer, std::int32_t start, std::int32_t end) {
    if (end < start) {
        end = start;  // a reversed range is empty rather than a huge one
    }
    line_ends ends;
    find_line_ends(buffer, start, end, &ends);
    message_block message(allocate_message(ends.header_count));
    if (message == nullptr) {
        return nullptr;
    }
    // Header lines follow the first line up to the first empty line or the
    // range's end; the counting stopped at the same place.
    std::int32_t line_start = start;
    for (std::int32_t line = 0; line <= ends.header_count; ++line) {
        const std::int32_t line_stop =
            line < line_ends::stored ? ends.stop[line] : line_end(buffer, line_start, end);
        const std::string_view line_text(buffer + line_start,
                                         static_cast<std::size_t>(line_stop - line_start));
        if (line == 0) {
            if (parse_first_line(line_text, message.get()) != 0) {
                return nullptr;
            }
        } else if (parse_header_line(line_text, message.get()) != 0) {
            return nullptr;
        }
        line_start = line_stop + 2;
    }
    return message.release();
}

void free_http_message(http_message* message) {
    if (message == nullptr) {
        return;
    }
    // The message's own records come first in the list; records added by
    // hand behind them are freed one by one.
    std::int32_t own_records = message->inline_headers;
    header_field* field = message->first_header;
    while (field != nullptr) {
        header_field* next = field->next;
        if (field->owned != 0) {
            std::free(const_cast<char*>(field->name.data()));
            std::free(const_cast<char*>(field->value.data()));
        }
        if (own_records > 0) {
            --own_records;
        } else {
            std::free(field);
        }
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
