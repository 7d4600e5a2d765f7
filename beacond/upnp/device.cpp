#include "beacond/upnp/device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <semaphore.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "beacond/http/client_pool.h"
#include "beacond/loop/event_chain.h"
#include "beacond/loop/fatal.h"
#include "beacond/loop/timer_list.h"
#include "beacond/loop/unique_fd.h"
#include "beacond/upnp/sessions.h"
#include "beacond/upnp/ssdp.h"
#include "beacond/upnp/templates.h"

namespace beacond {

namespace {

constexpr std::uint16_t ssdp_port = 1900;
// 239.255.255.250, host byte order.
constexpr std::uint32_t ssdp_group = 0xEFFFFFFAu;
constexpr unsigned char multicast_ttl = 4;
constexpr int listen_backlog = 5;
constexpr int client_pool_slots = 5;
// get_local_addresses reports at most this many.
constexpr int max_interfaces = 16;

// The address text of the device's identity, fixed once per process.
char ip_text[INET_ADDRSTRLEN];
bool ip_text_fixed = false;

void set_ip_text(std::uint32_t address) {
    format_ipv4(ip_text, address);
    ip_text_fixed = true;
}

[[nodiscard]] int set_int_option(int fd, int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value);
}

[[nodiscard]] int bind_ipv4(int fd, std::uint32_t address, std::uint16_t port) {
    sockaddr_in socket_address{};
    socket_address.sin_family = AF_INET;
    socket_address.sin_addr.s_addr = address;
    socket_address.sin_port = htons(port);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&socket_address), sizeof socket_address);
}

[[nodiscard]] int make_non_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        return -1;
    }
    return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The HTTP server's socket: the process cannot serve its description without it.
void open_listen_socket(upnp_device* device, std::uint16_t http_port) {
    if (http_port != 0) {
        device->listen_socket = watchable_fd(::socket(AF_INET, SOCK_STREAM, 0));
        if (device->listen_socket < 0 || make_non_blocking(device->listen_socket) != 0 ||
            set_int_option(device->listen_socket, SOL_SOCKET, SO_REUSEADDR, 1) != 0 ||
            bind_ipv4(device->listen_socket, INADDR_ANY, http_port) != 0) {
            fatal_exit();
        }
        device->http_port = http_port;
    } else {
        int fd = -1;
        device->http_port = bind_tcp_socket(INADDR_ANY, 0, &fd);
        device->listen_socket = watchable_fd(fd);
        if (device->http_port == 0 || device->listen_socket < 0 ||
            make_non_blocking(device->listen_socket) != 0) {
            fatal_exit();
        }
    }
    if (::listen(device->listen_socket, listen_backlog) != 0) {
        fatal_exit();
    }
}

void open_ssdp_socket(upnp_device* device) {
    device->ssdp_socket = watchable_fd(::socket(AF_INET, SOCK_DGRAM, 0));
    if (device->ssdp_socket < 0 ||
        set_int_option(device->ssdp_socket, SOL_SOCKET, SO_REUSEADDR, 1) != 0 ||
        bind_ipv4(device->ssdp_socket, INADDR_ANY, ssdp_port) != 0) {
        fatal_exit();
    }
}

// The SSDP group on one interface, for IP_ADD_MEMBERSHIP and IP_DROP_MEMBERSHIP.
ip_mreqn group_on(std::uint32_t address, int interface_index) {
    ip_mreqn membership{};
    membership.imr_multiaddr.s_addr = htonl(ssdp_group);
    membership.imr_address.s_addr = address;
    membership.imr_ifindex = interface_index;
    return membership;
}

// Sets up the sender socket of address i. Returns 0 when every step
// succeeded; a failed step leaves the address as far as it got.
int open_address_socket(upnp_device* device, int i, bool rejoining) {
    const std::uint32_t address = device->addresses[i];
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    device->notify_sockets[i] = fd;
    if (fd < 0 || set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1) != 0) {
        return -1;
    }
    static_cast<void>(
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &multicast_ttl, sizeof multicast_ttl));
    if (bind_ipv4(fd, address, ssdp_port) != 0) {
        return -1;
    }
    // The group is joined on the address's interface by its index, so that
    // the membership can be dropped by the same index once the address has
    // gone, even when its interface has gone too.
    const int interface_index = device->address_infos[i].interface_index;
    if (interface_index == 0) {
        return -1;  // its interface went away while the addresses were listed
    }
    const ip_mreqn membership = group_on(address, interface_index);
    if (::setsockopt(device->ssdp_socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership,
                     sizeof membership) != 0) {
        // An interface that keeps an address across a change stays in the group.
        return rejoining && errno == EADDRINUSE ? 0 : -1;
    }
    return 0;
}

// The address the kernel answered a request with.
std::uint32_t address_in(const ifreq& request) {
    sockaddr_in answer{};
    std::memcpy(&answer, &request.ifr_addr, sizeof answer);
    return answer.sin_addr.s_addr;
}

// Reads the netmask, the peer and the interface of every address; a host
// mask, the address itself and no interface where the kernel cannot tell.
void load_address_infos(upnp_device* device) {
    for (int i = 0; i < device->address_count; ++i) {
        device->address_infos[i] = {0xFFFFFFFFu, device->addresses[i], 0};
    }
    const unique_fd query_socket(::socket(AF_INET, SOCK_DGRAM, 0));
    if (!query_socket.valid()) {
        return;
    }
    ifreq records[max_interfaces];
    ifconf list{};
    list.ifc_len = static_cast<int>(sizeof records);
    list.ifc_req = records;
    if (::ioctl(query_socket.get(), SIOCGIFCONF, &list) != 0) {
        return;
    }
    const int listed = list.ifc_len / static_cast<int>(sizeof(ifreq));
    for (int r = 0; r < listed && r < max_interfaces; ++r) {
        if (records[r].ifr_addr.sa_family != AF_INET) {
            continue;
        }
        sockaddr_in record_address{};
        std::memcpy(&record_address, &records[r].ifr_addr, sizeof record_address);
        for (int i = 0; i < device->address_count; ++i) {
            if (device->addresses[i] != record_address.sin_addr.s_addr) {
                continue;
            }
            // With the address in the request the kernel answers for that
            // address, not for the first one of the interface.
            ifreq request = records[r];
            if (::ioctl(query_socket.get(), SIOCGIFNETMASK, &request) == 0) {
                device->address_infos[i].netmask = address_in(request);
            }
            // The destination of an address added with a peer; any other
            // address is its own.
            request = records[r];
            if (::ioctl(query_socket.get(), SIOCGIFDSTADDR, &request) == 0) {
                device->address_infos[i].peer = address_in(request);
            }
            request = records[r];
            if (::ioctl(query_socket.get(), SIOCGIFINDEX, &request) == 0) {
                device->address_infos[i].interface_index = request.ifr_ifindex;
            }
        }
    }
}

void close_address_sockets(upnp_device* device) {
    for (int i = 0; i < device->address_count; ++i) {
        if (device->notify_sockets[i] >= 0) {
            ::close(device->notify_sockets[i]);
        }
    }
    std::free(device->notify_sockets);
    std::free(device->addresses);
    device->notify_sockets = nullptr;
    device->addresses = nullptr;
    device->address_count = 0;
}

// Replaces the device's addresses by the host's current ones, with room for
// their sockets (not opened yet) and their details; the earlier per-address
// sockets are closed and the earlier details go to *earlier, for the caller
// to free. Returns -1 and leaves the device as it was when the host cannot be
// asked (no descriptor or memory left for the query).
[[nodiscard]] int list_addresses(upnp_device* device, address_info** earlier) {
    std::uint32_t* addresses = nullptr;
    const int count = try_get_local_addresses(&addresses);
    if (count < 0) {
        return -1;
    }
    const auto size = static_cast<std::size_t>(count);
    auto* sockets = static_cast<int*>(std::malloc(size * sizeof(int) + 1));
    auto* infos = static_cast<address_info*>(std::malloc(size * sizeof(address_info) + 1));
    if (sockets == nullptr || infos == nullptr) {
        std::free(addresses);
        std::free(sockets);
        std::free(infos);
        return -1;
    }
    close_address_sockets(device);
    *earlier = device->address_infos;
    device->addresses = addresses;
    device->address_count = count;
    device->notify_sockets = sockets;
    device->address_infos = infos;
    load_address_infos(device);
    return 0;
}

// Sets up the sender socket of every listed address. Returns the index of the
// last address whose set-up completed, or -1.
int open_address_sockets(upnp_device* device, bool rejoining) {
    int last_complete = -1;
    for (int i = 0; i < device->address_count; ++i) {
        device->notify_sockets[i] = -1;
        if (open_address_socket(device, i, rejoining) == 0) {
            last_complete = i;
        }
    }
    return last_complete;
}

// Leaves the SSDP group on every interface of the earlier addresses that has
// none of the current ones. The kernel keeps a membership until it is
// dropped, even for an interface that is gone, and refuses new ones once a
// socket holds its limit (20 by default): without this, a device whose
// interfaces come and go would stop hearing searches on new ones.
void leave_lost_interfaces(upnp_device* device, const address_info* earlier, int earlier_count) {
    for (int e = 0; e < earlier_count; ++e) {
        const int interface_index = earlier[e].interface_index;
        bool kept = interface_index == 0;
        for (int i = 0; i < device->address_count && !kept; ++i) {
            kept = device->address_infos[i].interface_index == interface_index;
        }
        if (!kept) {
            // Only the index counts; a second address of the same interface
            // finds nothing left to drop.
            const ip_mreqn membership = group_on(INADDR_ANY, interface_index);
            static_cast<void>(::setsockopt(device->ssdp_socket, IPPROTO_IP, IP_DROP_MEMBERSHIP,
                                           &membership, sizeof membership));
        }
    }
}

// Opens every socket of the device. The address text of the identity is the
// last address that completed its set-up.
void device_open_sockets(upnp_device* device, int notify_cycle, std::uint16_t http_port) {
    device->notify_cycle = notify_cycle;
    open_listen_socket(device, http_port);
    device->ssdp_sender = {};
    device->ssdp_sender.sin_family = AF_INET;
    device->ssdp_sender.sin_port = htons(ssdp_port);
    device->ssdp_sender_length = sizeof device->ssdp_sender;
    // The group is joined on ssdp_socket per address, so it must exist first.
    open_ssdp_socket(device);
    address_info* none = nullptr;
    if (list_addresses(device, &none) != 0) {
        fatal_exit();
    }
    const int last_complete = open_address_sockets(device, false);
    if (last_complete >= 0) {
        set_ip_text(device->addresses[last_complete]);
    }
}

// The five XML special characters and their entities, in the same order.
constexpr char xml_specials[] = "&<>\"'";
constexpr const char* xml_entities[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};

// The length of the character that starts at text when XML can carry it, else
// 0. Reads no further than a byte that ends the character early, so never
// beyond a terminating zero.
std::size_t xml_character_length(const unsigned char* text) {
    const unsigned lead = text[0];
    if (lead < 0x80) {
        return lead >= 0x20 || lead == '\t' || lead == '\n' || lead == '\r' ? 1 : 0;
    }
    if (lead < 0xC2 || lead > 0xF4) {
        return 0;  // a continuation byte, or a lead that only starts overlong or too large forms
    }
    const std::size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t value = lead & (0x3Fu >> (length - 1));
    for (std::size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xC0) != 0x80) {
            return 0;
        }
        value = value << 6 | (text[i] & 0x3Fu);
    }
    // Overlong forms, UTF-16 surrogates, values beyond Unicode, and the two
    // non-characters that XML excludes.
    constexpr std::uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < shortest[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF ||
        (value >= 0xFFFE && value <= 0xFFFF)) {
        return 0;
    }
    return length;
}

char* copy_text(const char* text) {
    const std::size_t length = std::strlen(text);
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text, length + 1);
    }
    return copy;
}

// Writes the template with each "%s" replaced by the next of the three texts,
// as XML character data so that any host name gives a well-formed
// description, and "%%" by "%"; out must hold the template's length plus the
// texts' escaped lengths. Returns the length written.
int fill_template(char* out, const char* format, const char* const (&texts)[3]) {
    char* start = out;
    int next = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == 's' && next < 3) {
            out += xml_escape(out, texts[next]);
            ++next;
            ++p;
        } else if (p[0] == '%' && p[1] == '%') {
            *out++ = '%';
            ++p;
        } else {
            *out++ = *p;
        }
    }
    *out = '\0';
    return static_cast<int>(out - start);
}

// The UDN and the description, from the address text; they never change
// afterwards. Returns -1, with neither built, when memory is short.
[[nodiscard]] int build_identity(upnp_device* device) {
    const std::size_t udn_size = std::strlen(device->udn_prefix) + std::strlen(ip_text) + 6;
    char* udn = static_cast<char*>(std::malloc(udn_size));
    if (udn == nullptr) {
        return -1;
    }
    std::snprintf(udn, udn_size, "uuid:%s%s", device->udn_prefix, ip_text);
    const char* const texts[3] = {device->friendly_name, device->serial_number, udn + 5};
    std::size_t size = static_cast<std::size_t>(description_template_unpacked) + 1;
    for (const char* text : texts) {
        size += xml_escape(nullptr, text);
    }
    char* format = unpack_template(description_template, description_template_packed,
                                   description_template_unpacked);
    char* description = static_cast<char*>(std::malloc(size));
    if (format == nullptr || description == nullptr) {
        std::free(format);
        std::free(description);
        std::free(udn);
        return -1;
    }
    device->description_length = fill_template(description, format, texts);
    std::free(format);
    device->description = description;
    device->udn = udn;
    device->uuid = udn + 5;
    return 0;
}

// The three loop hooks. Announcements and searches are in ssdp.cpp, the HTTP
// server in sessions.cpp.
void device_pre_select(chain_link* link, fd_set* read_set, fd_set*, fd_set* except_set,
                       std::int32_t* block_ms) {
    auto* device = record_of<upnp_device>(link);
    if (device->started == 0) {
        ssdp_start_announcing(device);
    }
    if (device->addresses_changed != 0) {
        ssdp_refresh_addresses(device);
    }
    FD_SET(device->ssdp_socket, read_set);
    sessions_pre_select(device, read_set, except_set, block_ms);
}

void device_post_select(chain_link* link, int select_result, fd_set* read_set, fd_set*,
                        fd_set* except_set) {
    auto* device = record_of<upnp_device>(link);
    if (select_result <= 0) {
        return;
    }
    sessions_post_select(device, read_set, except_set);
    if (FD_ISSET(device->ssdp_socket, read_set)) {
        ssdp_receive(device);
    }
}

void device_destroy(chain_link* link) {
    auto* device = record_of<upnp_device>(link);
    ssdp_send_byebye_all(device);
    ::sem_destroy(&device->subscription_lock);
    close_address_sockets(device);
    std::free(device->address_infos);
    ::close(device->ssdp_socket);
    ::close(device->listen_socket);
    std::free(device->udn);
    std::free(device->udn_prefix);
    std::free(device->serial_number);
    std::free(device->friendly_name);
    std::free(device->description);
    for (event_subscription* subscription = device->subscriptions; subscription != nullptr;) {
        event_subscription* next = subscription->next;
        std::free(subscription->sid);
        std::free(subscription);
        subscription = next;
    }
    sessions_destroy(device);
}

}  // namespace

std::size_t xml_escape(char* out, const char* text) {
    std::size_t length = 0;
    const auto* next = reinterpret_cast<const unsigned char*>(text);
    while (*next != 0) {
        const auto* special =
            static_cast<const char*>(std::memchr(xml_specials, *next, sizeof xml_specials - 1));
        std::size_t step = 1;
        const char* piece = "?";
        std::size_t size = 1;
        if (special != nullptr) {
            piece = xml_entities[special - xml_specials];
            size = std::strlen(piece);
        } else if (const std::size_t character = xml_character_length(next); character > 0) {
            piece = reinterpret_cast<const char*>(next);
            size = step = character;
        }
        if (out != nullptr) {
            std::memcpy(out + length, piece, size);
        }
        length += size;
        next += step;
    }
    return length;
}

upnp_device* device_create(event_chain* chain, const char* friendly_name, const char* udn_prefix,
                           const char* serial_number, int notify_cycle, std::uint16_t http_port) {
    auto* device = new_record<upnp_device>();
    if (device == nullptr) {
        return nullptr;
    }
    // A random HTTP port depends on this seed.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    ip_text_fixed = false;
    device_open_sockets(device, notify_cycle, http_port);
    device->link = {device_pre_select, device_post_select, device_destroy};
    device->started = 0;
    device->serial_number = copy_text(serial_number);
    device->friendly_name = copy_text(friendly_name);
    device->udn_prefix = copy_text(udn_prefix);
    if (device->serial_number == nullptr || device->friendly_name == nullptr ||
        device->udn_prefix == nullptr) {
        fatal_exit();
    }
    // The timer list goes first, so that due announcements, replies and
    // time-outs fire before the device's own hook in every iteration.
    device->timer_list = timer_list_create(chain);
    if (device->timer_list == nullptr) {
        fatal_exit();
    }
    chain_add_link(chain, &device->link);
    device->client_pool = http_client_pool_create(chain, client_pool_slots);
    if (device->client_pool == nullptr) {
        fatal_exit();
    }
    device->chain = chain;
    device->addresses_changed = 0;
    if (ip_text_fixed && build_identity(device) != 0) {
        fatal_exit();
    }
    ::sem_init(&device->subscription_lock, 0, 1);
    return device;
}

void device_addresses_changed(upnp_device* device) {
    device->addresses_changed = 1;
    chain_wake(device->chain);
}

const char* device_get_ip_text() {
    return ip_text_fixed ? ip_text : nullptr;
}

std::uint16_t device_get_http_port(const upnp_device* device) {
    return device->http_port;
}

// Kept out of line: GCC would otherwise copy the snprintf call, with its
// arguments on the stack, into each of its three callers.
[[gnu::noinline]] void format_ipv4(char* text, std::uint32_t address) {
    unsigned char octets[4];
    std::memcpy(octets, &address, sizeof octets);
    std::snprintf(text, INET_ADDRSTRLEN, "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
}

int device_reopen_address_sockets(upnp_device* device) {
    const int earlier_count = device->address_count;
    address_info* earlier = nullptr;  // kept until the memberships are sorted out
    if (list_addresses(device, &earlier) != 0) {
        return address_listing_failed;
    }
    // Memberships are dropped before new ones are made, so that a socket at
    // the kernel's limit has room for them.
    leave_lost_interfaces(device, earlier, earlier_count);
    std::free(earlier);
    return open_address_sockets(device, true);
}

int device_fix_identity(upnp_device* device, std::uint32_t address) {
    if (device->udn != nullptr) {
        return 0;
    }
    set_ip_text(address);
    if (build_identity(device) != 0) {
        ip_text_fixed = false;
        return -1;
    }
    return 0;
}

}  // namespace beacond
