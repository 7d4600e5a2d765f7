#pragma once

#include <cstddef>
#include <string_view>

namespace test_support {

// Copies bytes to the very end of a readable page that is followed by an
// inaccessible one, so reading even one byte past the end crashes the test.
// spare_bytes writable bytes may be reserved behind the data (a parser that
// writes one NUL behind its range needs one).
class fenced_buffer {
public:
    explicit fenced_buffer(std::string_view bytes, std::size_t spare_bytes = 0);
    fenced_buffer(const fenced_buffer&) = delete;
    fenced_buffer& operator=(const fenced_buffer&) = delete;
    ~fenced_buffer();

    char* data() { return data_; }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {data_, size_}; }

private:
    char* base_ = nullptr;
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t page_ = 0;
};

}  // namespace test_support
