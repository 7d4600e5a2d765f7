// Linked into the programs of the static (musl) build only: the C library's
// printf family and heap, served by runtime/ instead of musl's much larger
// ones (see format.h and allocator.h), and a plain strstr. Being object files
// on the link line, these definitions come before the C library's and keep
// its versions out.
#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "runtime/allocator.h"
#include "runtime/format.h"

namespace {

struct stream_sink : runtime::format_sink {
    std::FILE* stream;
    bool failed = false;
};

void write_to_stream(runtime::format_sink* sink, const char* text, std::size_t length) {
    auto* self = static_cast<stream_sink*>(sink);
    if (std::fwrite(text, 1, length, self->stream) != length) {
        self->failed = true;
    }
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
    return runtime::allocate(size);
}

void* calloc(std::size_t count, std::size_t size) {
    return runtime::allocate_zeroed(count, size);
}

void* realloc(void* block, std::size_t size) {
    return runtime::reallocate(block, size);
}

void free(void* block) {
    runtime::release(block);
}

int vsnprintf(char* buffer, std::size_t size, const char* format, std::va_list arguments) {
    return runtime::format_to_buffer(buffer, size, format, arguments);
}

int vfprintf(std::FILE* stream, const char* format, std::va_list arguments) {
    stream_sink sink;
    sink.write = write_to_stream;
    sink.stream = stream;
    const int length = runtime::format(&sink, format, arguments);
    return sink.failed ? -1 : length;
}

// musl's strstr is the two-way algorithm (1.6 KB), linear in every case; the
// programs look for short prefixes in short texts, where a plain scan is as
// good.
char* strstr(const char* text, const char* wanted) {
    for (;; ++text) {
        std::size_t i = 0;
        while (wanted[i] != '\0' && text[i] == wanted[i]) {
            ++i;
        }
        if (wanted[i] == '\0') {
            return const_cast<char*>(text);
        }
        if (text[0] == '\0') {
            return nullptr;
        }
    }
}

}  // extern "C"
