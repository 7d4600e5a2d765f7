#pragma once

namespace addtorrent {

// Where the first argument says the torrent is.
enum class torrent_source {
    local_file,  // a path, plain or after "file://"
    url,         // downloaded first
};

struct torrent_argument {
    torrent_source source;
    const char* operand;  // the path or URL, into the argument
};

// Reads the first argument: "file://" at its start names a local file (the
// path follows the prefix), otherwise "http://" anywhere makes it a URL, and
// anything else is a local path used unchanged.
torrent_argument classify_argument(const char* argument);

// True when a program would read operand as an option rather than as a path
// or URL.
bool is_option_like(const char* operand);

// Runs a program with the null-terminated argument vector argv (argv[0] is a
// path, or a name looked up on PATH) without a shell and waits for it.
// Returns the child's raw wait status, or -1 when no child could be started.
[[nodiscard]] int run_command(const char* const* argv);

// True for a wait status of a command that exited with 0.
bool command_succeeded(int status);

// Removes whatever stands at path and creates an empty file there with mode,
// exclusively and without following links. Returns 0, or -1.
[[nodiscard]] int create_private_file(const char* path, unsigned mode);

// An exclusive lock on the file at path (created with mode if missing, never
// through a link), held from construction until destruction; whoever else
// locks the same file waits until then. Not held when the file cannot be
// opened or locked.
class file_lock {
public:
    file_lock(const char* path, unsigned mode);
    file_lock(const file_lock&) = delete;
    file_lock& operator=(const file_lock&) = delete;
    ~file_lock();
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

// The whole tool for its first argument (nullptr when there is none): hands
// the torrent to the client and prints the tool's messages. Returns 0 when
// every command it ran succeeded, otherwise -1.
int add_torrent(const char* argument);

}  // namespace addtorrent
