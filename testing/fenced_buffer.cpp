/*
 * Maps whole pages plus one, bars access to the last, and places the bytes so that they and the
 * spare ones end right at it.
 */
#include "testing/fenced_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace test_support {

fenced_buffer::fenced_buffer(std::string_view bytes, std::size_t spare_bytes) {
    page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // The added page leaves a readable one even for no bytes: with 4096-byte pages, 0 bytes give 1
    // and 10 give 2.
    std::size_t pages = (bytes.size() + spare_bytes + page_ - 1) / page_ + 1;
    void* map = ::mmap(nullptr, (pages + 1) * page_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        std::abort();
    }
    base_ = static_cast<char*>(map);
    page_ *= pages;  // from here on: the size of the readable part
    if (::mprotect(base_ + page_, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), PROT_NONE) !=
        0) {
        std::abort();
    }
    data_ = base_ + page_ - spare_bytes - bytes.size();
    // An empty view may carry a null pointer, which memcpy must not get even for length zero.
    if (!bytes.empty()) {
        std::memcpy(data_, bytes.data(), bytes.size());
    }
    size_ = bytes.size();
}

fenced_buffer::~fenced_buffer() {
    ::munmap(base_, page_ + static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
}

}  // namespace test_support
