#include "beacond/entry/host_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "beacond/entry/console.h"

namespace beacond {

namespace {

// The host-name file is refused from this size on.
constexpr std::size_t host_name_file_limit = 80;

}  // namespace

int read_host_name(char* buffer, std::size_t size) {
    // Only a regular file is opened: opening a FIFO or a device has effects of
    // its own (a writer waiting on the FIFO goes on, a tape rewinds). The
    // opened file is checked again in case the name changed in between, and
    // O_NONBLOCK keeps such a file from blocking start-up even then.
    struct stat info {};
    if (::stat("hostname", &info) != 0 || !S_ISREG(info.st_mode)) {
        return -1;
    }
    // Opened for reading and writing, so that a read-only file is refused as
    // the player's scripts expect; never written.
    const int fd = ::open("hostname", O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    char name[host_name_file_limit];
    std::size_t count = 0;
    while (count < sizeof name) {
        const ssize_t got = ::read(fd, name + count, sizeof name - count);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        count += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (count == 0 || count == sizeof name) {
        return -1;
    }
    // The last byte read (normally the line end) gives way to the terminator;
    // nothing else is trimmed.
    name[count - 1] = '\0';
    // Copied up to its first NUL and zero-padded, as strncpy would.
    const auto length =
        static_cast<std::size_t>(static_cast<const char*>(std::memchr(name, '\0', count)) - name);
    const std::size_t copied = length < size ? length : size;
    std::memcpy(buffer, name, copied);
    std::memset(buffer + copied, 0, size - copied);
    print_text(buffer, copied);
    return 0;
}

}  // namespace beacond
