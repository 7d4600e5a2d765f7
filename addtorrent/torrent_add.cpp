#include "addtorrent/torrent_add.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace addtorrent {
namespace {

constexpr char client_program[] = "/mnt/kvr7302/bin/btcli";
constexpr char client_state_directory[] = "/opt/kvrhttpd/localhost.drives/HARD_DISK/.btpd";
constexpr char download_directory[] = "/opt/kvrhttpd/localhost.drives/HARD_DISK/Download";
constexpr char temporary_torrent[] = "/tmp/temp.torrent";
constexpr char temporary_torrent_lock[] = "/tmp/temp.torrent.lock";
constexpr char file_prefix[] = "file://";
constexpr std::size_t file_prefix_length = sizeof file_prefix - 1;
constexpr unsigned temporary_torrent_mode = 0600;
constexpr unsigned lock_mode = 0600;

// Room beyond the argument's length in the command buffer, which holds the
// operand handed to the children: the fixed parts of the longest command line
// (149 characters and a terminator) would fit as well.
constexpr std::size_t command_buffer_extra = 150;

bool client_installed() {
    const int fd = ::open(client_program, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

bool add_succeeded(const char* torrent_path) {
    const char* const argv[] = {client_program, "-d",   client_state_directory,
                                "add",          "-d",   download_directory,
                                torrent_path,   nullptr};
    return command_succeeded(run_command(argv));
}

// Downloads the torrent into the tool's own temporary file, hands it to the
// client and removes it again. The add and the removal run even after a
// failed download, so nothing is left behind.
bool add_downloaded(const char* url) {
    // Every download goes through the one temporary name: a run that started
    // beside this one would replace or remove the file between the download
    // and the add, and one of the torrents would be lost. Runs that download
    // take turns, from before the file is made until after it is removed; a
    // run that cannot take its turn fails rather than race.
    const file_lock turn(temporary_torrent_lock, lock_mode);
    if (!turn.held()) {
        return false;
    }
    // /tmp is shared: the download must go into a file of the tool's own, never
    // through whatever someone else left at that name.
    if (create_private_file(temporary_torrent, temporary_torrent_mode) != 0) {
        return false;
    }
    const char* const download[] = {"wget", "-O", temporary_torrent, url, nullptr};
    const bool downloaded = command_succeeded(run_command(download));
    const bool added = add_succeeded(temporary_torrent);
    const char* const remove[] = {"rm", "-f", temporary_torrent, nullptr};
    const bool removed = command_succeeded(run_command(remove));
    return downloaded && added && removed;
}

// Returns 0 when the torrent was handed over, otherwise -1.
int hand_over(const char* argument) {
    const std::size_t argument_length = std::strlen(argument);
    char* command_buffer = static_cast<char*>(std::malloc(argument_length + command_buffer_extra));
    if (command_buffer == nullptr) {
        return -1;
    }
    const torrent_argument torrent = classify_argument(argument);
    bool succeeded = false;
    if (!is_option_like(torrent.operand)) {
        // The children get their operand from the command buffer, one argument
        // each, never through a shell.
        std::memcpy(command_buffer, torrent.operand, std::strlen(torrent.operand) + 1);
        succeeded = torrent.source == torrent_source::url ? add_downloaded(command_buffer)
                                                          : add_succeeded(command_buffer);
    }
    std::free(command_buffer);
    return succeeded ? 0 : -1;
}

}  // namespace

torrent_argument classify_argument(const char* argument) {
    if (std::strncmp(argument, file_prefix, file_prefix_length) == 0) {
        return {torrent_source::local_file, argument + file_prefix_length};
    }
    if (std::strstr(argument, "http://") != nullptr) {
        return {torrent_source::url, argument};
    }
    return {torrent_source::local_file, argument};
}

bool is_option_like(const char* operand) {
    return operand[0] == '-';
}

int run_command(const char* const* argv) {
    const pid_t child = ::fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        // execvp's prototype predates const; it does not change the vector.
        ::execvp(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);  // as a shell reports a command it cannot run
    }
    int status;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

bool command_succeeded(int status) {
    return status == 0;
}

int create_private_file(const char* path, unsigned mode) {
    if (::unlink(path) != 0 && errno != ENOENT) {
        return -1;
    }
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        return -1;
    }
    ::close(fd);
    return 0;
}

// The lock file stays when the lock is released: were it removed, a run still
// waiting on the old file and a later run that made a new one of that name
// would both hold the lock. The descriptor, and with it the lock, is not
// passed on to the commands.
file_lock::file_lock(const char* path, unsigned mode)
    : fd_(::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode)) {
    if (fd_ < 0) {
        return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
}

file_lock::~file_lock() {
    if (fd_ >= 0) {
        ::close(fd_);  // releases the lock
    }
}

int add_torrent(const char* argument) {
    int status = -1;
    if (argument != nullptr) {
        if (!client_installed()) {
            std::fputs("VQL bittorrent feature not found.\n", stdout);
            return -1;
        }
        status = hand_over(argument);
    }
    if (status < 0) {
        // The same text as "Error adding torrent: %s\n" would print, without
        // bringing a whole formatter into a static program.
        std::fputs("Error adding torrent: ", stdout);
        std::fputs(argument != nullptr ? argument : "", stdout);
        std::fputs("\n", stdout);
        return -1;
    }
    return 0;
}

}  // namespace addtorrent
