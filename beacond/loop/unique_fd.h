#pragma once

#include <unistd.h>

#include <utility>

namespace beacond {

// Owns one file descriptor and closes it when it goes out of scope.
// Move-only; -1 means "owns nothing".
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

    // Gives the descriptor up without closing it.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

    // Closes the current descriptor (if any) and takes fd instead.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);  // Linux always frees the descriptor, even on EINTR: no retry.
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace beacond
