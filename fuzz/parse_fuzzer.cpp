// Parses the input as a received header block. The buffer holds the input and
// exactly one writable byte behind it, as the receivers provide.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "beacond/http/http_message.h"
#include "beacond/http/parser.h"

namespace {

// Bounds of the current input, set before each parse and read by check_text.
const char* range_begin;
const char* range_end;  // the spare byte

// A null view stands for an absent part and must be empty. Any other view must lie within the
// input. For 10 input bytes it may end at offset 10, where its terminator would occupy the spare
// byte.
void check_text(std::string_view text, bool terminated) {
    if (text.data() == nullptr) {
        if (!text.empty()) {
            std::abort();
        }
        return;
    }
    if (text.data() < range_begin || text.data() + text.size() > range_end) {
        std::abort();
    }
    if (terminated && text.data()[text.size()] != '\0') {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The parser takes its length as a signed 32-bit number, so longer inputs would not survive
    // the cast below.
    if (size > 0x7fffffff) {
        return 0;
    }
    std::unique_ptr<char[]> buffer(new char[size + 1]);
    std::memcpy(buffer.get(), data, size);
    // Not zero, so a terminator found here must have been written by the parser.
    buffer[size] = 'x';
    range_begin = buffer.get();
    range_end = buffer.get() + size;

    beacond::http_message* message =
        beacond::parse_http_message(buffer.get(), 0, static_cast<std::int32_t>(size));
    if (message == nullptr) {
        return 0;
    }
    // A status of -1 together with an absent reason marks a request, and exactly then a method
    // must be present.
    const bool request = message->status_code == -1 && message->reason.data() == nullptr;
    if (request != (message->method.data() != nullptr)) {
        std::abort();
    }
    check_text(message->method, true);
    check_text(message->path, true);
    // Reason and version are only checked for their range, as no terminator is required behind
    // them.
    check_text(message->reason, false);
    check_text(message->version, false);
    const beacond::header_field* last = nullptr;
    for (const beacond::header_field* field = message->first_header; field != nullptr;
         field = field->next) {
        check_text(field->name, true);
        check_text(field->value, true);
        // Trimmed values neither begin nor end with a blank, unless all blanks.
        const std::string_view value = field->value;
        if (!value.empty() && value.find_first_not_of(' ') != std::string_view::npos &&
            (value.front() == ' ' || value.back() == ' ')) {
            std::abort();
        }
        if (field->name.find(':') != std::string_view::npos) {
            std::abort();
        }
        last = field;
    }
    // With no headers the walk leaves last null, so last_header must be null too.
    if (message->last_header != last) {
        std::abort();
    }
    beacond::free_http_message(message);
    return 0;
}
