#include "mkexports/export_list.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mkexports {
namespace {

constexpr char temporary_list[] = "/tmp/exports";
constexpr char exports_list[] = "/etc/exports";
constexpr char move_command[] = "mv /tmp/exports /etc/exports";
constexpr char exported_directory[] = "/share";
constexpr char export_options[] = "(rw,sync)";
constexpr char unknown_marker[] = "*";
constexpr unsigned list_mode = 0644;  // the NFS server and exportfs read it as any user

// Closes the descriptor it holds when it goes out of scope.
class scoped_fd {
public:
    explicit scoped_fd(int fd) : fd_(fd) {}
    scoped_fd(const scoped_fd&) = delete;
    scoped_fd& operator=(const scoped_fd&) = delete;
    ~scoped_fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Looks up one IPv4 property of an interface with the given ioctl request and
// stores it as text, or "*" when the socket or the request fails.
void lookup_interface_address(unsigned long request, char* text, const char* interface_name) {
    ifreq request_record;
    std::memset(&request_record, 0, sizeof request_record);
    int result = -1;
    const scoped_fd socket_fd(::socket(AF_INET, SOCK_DGRAM, 0));
    if (socket_fd.get() >= 0) {
        request_record.ifr_addr.sa_family = AF_INET;
        std::strncpy(request_record.ifr_name, interface_name, IFNAMSIZ - 1);
        result = ::ioctl(socket_fd.get(), request, &request_record);
    }
    if (result == -1) {
        std::snprintf(text, address_text_size, "%s", unknown_marker);
        return;
    }
    sockaddr_in address;
    std::memcpy(&address, &request_record.ifr_addr, sizeof address);
    std::snprintf(text, address_text_size, "%s", ::inet_ntoa(address.sin_addr));
}

[[nodiscard]] int write_all(int fd, const char* bytes, std::size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, bytes, length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
    return 0;
}

// Reads a dotted-decimal address as inet_ntoa writes it. A few lines here
// rather than the C library's parsers, which bring a general number scanner
// into a static program.
bool parse_dotted(const char* text, in_addr* address) {
    unsigned char octets[4];
    for (int i = 0; i < 4; ++i) {
        unsigned value = 0;
        int digits = 0;
        for (; *text >= '0' && *text <= '9' && digits < 3; ++text, ++digits) {
            value = value * 10 + static_cast<unsigned>(*text - '0');
        }
        if (digits == 0 || value > 255 || *text != (i < 3 ? '.' : '\0')) {
            return false;
        }
        octets[i] = static_cast<unsigned char>(value);
        ++text;
    }
    std::memcpy(&address->s_addr, octets, sizeof octets);
    return true;
}

}  // namespace

void interface_from_argument(const char* argument, char* name) {
    name[0] = '\0';
    const char* found = std::strstr(argument, "if=");
    if (found == nullptr) {
        return;
    }
    std::size_t length = 0;
    for (const char* source = found + 3; length < interface_name_size - 1 && source[length] != '\0';
         ++length) {
        name[length] = source[length];
    }
    name[length] = '\0';
}

int format_entry(const char* ip_text, const char* netmask_text, char* entry,
                 std::size_t entry_size) {
    int length;
    in_addr address;
    in_addr netmask;
    if (std::strstr(ip_text, unknown_marker) != nullptr) {
        length = std::snprintf(entry, entry_size, "%s *%s", exported_directory, export_options);
    } else if (parse_dotted(ip_text, &address) && parse_dotted(netmask_text, &netmask)) {
        // The interface's network: its address with the host part cleared.
        address.s_addr &= netmask.s_addr;
        length = std::snprintf(entry, entry_size, "%s %s/%s%s", exported_directory,
                               ::inet_ntoa(address), netmask_text, export_options);
    } else {
        // Without a netmask the extent is unknown: the last part of the
        // address becomes 0, which is the network of the common /24.
        char network[address_text_size];
        std::snprintf(network, sizeof network, "%s", ip_text);
        char* last_dot = std::strrchr(network, '.');
        if (last_dot != nullptr) {
            *last_dot = '\0';
        }
        length = std::snprintf(entry, entry_size, "%s %s.0/%s%s", exported_directory, network,
                               netmask_text, export_options);
    }
    if (length < 0 || static_cast<std::size_t>(length) >= entry_size) {
        return -1;
    }
    return length;
}

bool is_directory(const char* path) {
    // Opening as a directory succeeds for a directory or a link to one, and
    // costs a static program far less than stat.
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

int write_new_file(const char* path, const char* bytes, std::size_t length, unsigned mode) {
    // The directory may be writable by everyone: a stale entry is removed and
    // the file created exclusively, so a planted file, link or FIFO is never
    // opened. If someone plants a new one in between, creation fails.
    if (::unlink(path) != 0 && errno != ENOENT) {
        return -1;
    }
    const scoped_fd fd(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) {
        return -1;
    }
    // The mode must not depend on the caller's umask.
    if (::fchmod(fd.get(), mode) != 0 || write_all(fd.get(), bytes, length) != 0) {
        ::unlink(path);  // a partial list must never be moved into place
        return -1;
    }
    return 0;
}

int exit_status_of(int export_result) {
    // A raw wait status of 0 is the only one that means "exited with 0";
    // -1 (no list, or no shell could be started) and every other value fail.
    return export_result == 0 ? 0 : 1;
}

}  // namespace mkexports

extern "C" {

void get_ip(char* ip_text, const char* interface_name) {
    mkexports::lookup_interface_address(SIOCGIFADDR, ip_text, interface_name);
}

void get_netmask(char* netmask_text, const char* interface_name) {
    mkexports::lookup_interface_address(SIOCGIFNETMASK, netmask_text, interface_name);
}

int exe_export(const char* ip_text, const char* netmask_text) {
    char entry[80];
    const int length = mkexports::format_entry(ip_text, netmask_text, entry, sizeof entry);
    if (length < 0 ||
        mkexports::write_new_file(mkexports::temporary_list, entry,
                                  static_cast<std::size_t>(length), mkexports::list_mode) != 0) {
        return -1;
    }
    // mv would put the list inside a directory standing at the list's name
    // (or reached through a link there) and report success; the NFS server
    // would then go on with no exports list at all.
    if (mkexports::is_directory(mkexports::exports_list)) {
        ::unlink(mkexports::temporary_list);
        return -1;
    }
    return std::system(mkexports::move_command);
}
}
