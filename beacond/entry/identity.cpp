#include "beacond/entry/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace beacond {

int server_port = default_server_port;
event_chain* main_chain = nullptr;

namespace {

// Set by the first SIGINT or SIGTERM; later ones must not touch a chain that
// may already be torn down.
volatile std::sig_atomic_t stop_signalled = 0;

// The host-name file is refused from this size on.
constexpr std::size_t host_name_file_limit = 80;

}  // namespace

void print_usage(const char* program, int status) {
    std::printf(
        "\nUsage : <program> [--port port] [--help]\n"
        "\nprogram            : \"%s\""
        "\n--port port        : server Port Number (default=%d)"
        "\n--help             : show this usage\n",
        program, default_server_port);
    std::exit(status);
}

int read_host_name(char* buffer, std::size_t size) {
    // Only a regular file is opened: opening a FIFO or a device has effects of
    // its own (a writer waiting on the FIFO goes on, a tape rewinds). The
    // opened file is checked again in case the name changed in between, and
    // O_NONBLOCK keeps such a file from blocking start-up even then.
    struct stat info {};
    if (::stat("hostname", &info) != 0 || !S_ISREG(info.st_mode)) {
        return -1;
    }
    // Opened for reading and writing (a read-only file is refused, as before),
    // never written.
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
    std::strncpy(buffer, name, size);
    std::printf("%s", buffer);
    std::fflush(stdout);
    return 0;
}

void handle_sigint(int) {
    if (stop_signalled != 0) {
        return;
    }
    stop_signalled = 1;
    const int saved_errno = errno;
    if (main_chain != nullptr) {
        chain_stop(main_chain);
    }
    errno = saved_errno;
}

}  // namespace beacond
