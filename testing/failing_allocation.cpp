// Linked with --wrap=malloc and --wrap=calloc, so that every allocation of the
// code linked with it comes through here and can be made to fail as on a box
// short of memory: all of them while set_allocations_failing(true) holds, and
// in a program the one numbered BEACOND_FAIL_ALLOCATION (counting from 1),
// once. BEACOND_ALLOCATION_COUNT names a file that then holds the number of
// allocations made so far, so that a test learns how many a run makes.
// Nothing here allocates.
#include "testing/failing_allocation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

// The names are the linker's: --wrap=malloc sends calls to __wrap_malloc and
// leaves the C library's own at __real_malloc.
// NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming)
extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __wrap_malloc(std::size_t size);
void* __wrap_calloc(std::size_t count, std::size_t size);
}
// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming)

namespace {

bool all_failing = false;
unsigned long made = 0;
unsigned long fail_at = 0;
int count_file = -2;  // -2: the environment not read yet

bool allocation_fails() {
    if (count_file == -2) {
        const char* number = std::getenv("BEACOND_FAIL_ALLOCATION");
        fail_at = number != nullptr ? std::strtoul(number, nullptr, 10) : 0;
        const char* path = std::getenv("BEACOND_ALLOCATION_COUNT");
        count_file =
            path != nullptr ? ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
    }
    ++made;
    if (count_file >= 0) {
        char text[24];
        const int length = std::snprintf(text, sizeof text, "%-20lu\n", made);
        static_cast<void>(::pwrite(count_file, text, static_cast<std::size_t>(length), 0));
    }
    return all_failing || made == fail_at;
}

}  // namespace

void* __wrap_malloc(std::size_t size) {
    return allocation_fails() ? nullptr : __real_malloc(size);
}

void* __wrap_calloc(std::size_t count, std::size_t size) {
    return allocation_fails() ? nullptr : __real_calloc(count, size);
}

namespace test_support {

void set_allocations_failing(bool failing) {
    all_failing = failing;
}

}  // namespace test_support
