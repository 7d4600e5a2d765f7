/*
 * Exercises the device's SSDP side at two levels: matching, subnet checks, scheduling and reply
 * text on a bare device, then real datagrams between sockets inside a network namespace. The bare
 * tests feed datagrams through check_search and read the outcome from the pending table and the
 * timer list. The wire tests run due timers by hand and compare what drain collects with texts
 * built by reply, alive and byebye. A replacement sendto serves the whole program: through two
 * process-wide variables it can fail sends to the SSDP group and counts those that might block.
 * The test of ssdp_send_replies has to run last, as it leaves the process without sendmmsg.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "beacond/http/http_message.h"
#include "beacond/http/parser.h"
#include "beacond/loop/event_chain.h"
#include "beacond/loop/record.h"
#include "beacond/loop/timer_list.h"
#include "beacond/upnp/device.h"
#include "beacond/upnp/ssdp_announce.h"
#include "beacond/upnp/ssdp_message.h"
#include "beacond/upnp/ssdp_search.h"
#include "testing/bare_device.h"
#include "testing/live_device.h"
#include "testing/netns.h"
#include "testing/scripted_sendmmsg.h"

namespace {

// When not 0, sendto() to the SSDP group fails with this error.
int staged_group_send_error = 0;
// Sends to the SSDP group that could have waited for room in the socket.
int blocking_group_sends = 0;

}  // namespace

// Stands in for the C library's sendto in this test program, so that a send to
// the group can be made to fail the way a real kernel may.
extern "C" ssize_t sendto(int fd, const void* data, size_t length, int flags,
                          const sockaddr* destination, socklen_t destination_length) {
    // destination is null when sendto is used on a connected socket; such a send goes straight to
    // the system call.
    if (destination != nullptr) {
        // Copied out rather than read through a cast pointer, as the caller's storage need not be
        // a sockaddr_in. The copy takes sizeof to bytes whatever destination_length says, so a
        // caller must pass at least that many.
        sockaddr_in to{};
        std::memcpy(&to, destination, sizeof to);
        if (to.sin_addr.s_addr == ::inet_addr("239.255.255.250")) {
            // Counted before the staged error is looked at, so a send that is made to fail still
            // counts. The comparison adds 1 when MSG_DONTWAIT is absent.
            blocking_group_sends += (flags & MSG_DONTWAIT) == 0;
            if (staged_group_send_error != 0) {
                // A failed sendto reports through errno and -1, so the caller sees what a kernel
                // refusal looks like, and the datagram is not sent.
                errno = staged_group_send_error;
                return -1;
            }
        }
    }
    // The raw system call, since the name sendto now means this function: calling it here would
    // recurse without end.
    return static_cast<ssize_t>(
        ::syscall(SYS_sendto, fd, data, length, flags, destination, destination_length));
}

namespace beacond {
namespace {

using std::string;

// The bare device's identity: udn_text is this text with "uuid:" in front, and bare_device relies
// on that when it points uuid into its copy of the UDN.
constexpr char uuid_text[] = "3b9c1e42-5d07-4a8e-8088-198.51.100.10";
constexpr char udn_text[] = "uuid:3b9c1e42-5d07-4a8e-8088-198.51.100.10";
// Both types end in a one-digit version. sizeof counts the terminating zero, so the first sizeof -
// 2 characters stop after the last ':' and a test can put another version there: 48 - 2 = 46 for
// this one.
constexpr char device_type[] = "urn:schemas-upnp-org:device:QueltiZenKiteLite:1";
constexpr char service_type[] = "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1";

// The result is in network byte order, as sin_addr and the device's address fields hold it, so it
// is compared and stored without conversion.
std::uint32_t ipv4(const char* text) {
    return ::inet_addr(text);
}

// A bare device for the parts that need no sockets, with its identity and
// its addresses with their netmasks.
struct bare_device : test_support::bare_device {
    // The device's udn and uuid both point into this copy, so it must last as long as the device
    // uses them.
    char udn[sizeof udn_text];
    // Declared before infos, whose initialisers read these values as each address's own peer:
    // members are set up in order of declaration.
    std::uint32_t addresses[2] = {ipv4("198.51.100.10"), ipv4("203.0.113.10")};
    // A /24 and a /25. Each address is its own peer, which stands for no point-to-point link: the
    // subnet check then runs against the address's own subnet.
    address_info infos[2] = {{ipv4("255.255.255.0"), addresses[0], 0, -1, "198.51.100.10:50123"},
                             {ipv4("255.255.255.128"), addresses[1], 0, -1, "203.0.113.10:50123"}};

    bare_device() {
        // Reply runs send through /dev/null, which is no socket: every send
        // fails, and nothing leaves the test whatever addresses the machine has.
        infos[0].reply_socket = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        // Both addresses share one descriptor, which is why the destructor closes it once. Being 0
        // or above, it is used by send_replies as it is, and the failure it meets is not a full
        // buffer, so no fresh socket is asked for either.
        infos[1].reply_socket = infos[0].reply_socket;
        std::memcpy(udn, udn_text, sizeof udn);
        device->udn = udn;
        // Skips the five characters of "uuid:", so the UUID and the UDN share one text.
        device->uuid = udn + 5;
        device->addresses = addresses;
        device->address_infos = infos;
        device->address_count = 2;
        device->http_port = 50123;
    }
    // A copy would bring along pointers to the first object's arrays and close the same descriptor
    // a second time.
    bare_device(const bare_device&) = delete;
    bare_device& operator=(const bare_device&) = delete;
    ~bare_device() { ::close(infos[0].reply_socket); }
};

struct match_case {
    const char* search_target;
    search_match expected;
};

// The fixed targets and the UDN must agree in full and in case, while for a type what counts is a
// leading number below 2. So "1x" reads as 1, no digits read as 0 and "-3" is below 2, but
// 99999999999 is held at the int limit and fails.
TEST(SsdpMatchSearchTarget, FollowsTheSearchTable) {
    bare_device bare;
    const string device_v0 = string(device_type, sizeof device_type - 2) + "0";
    const string device_v2 = string(device_type, sizeof device_type - 2) + "2";
    const string service_v2 = string(service_type, sizeof service_type - 2) + "2";
    const match_case cases[] = {
        {"upnp:rootdevice", search_match::root_device},
        {"ssdp:all", search_match::all},
        {udn_text, search_match::device_uuid},
        {device_type, search_match::device_type},
        {device_v0.c_str(), search_match::device_type},
        {"urn:schemas-upnp-org:device:QueltiZenKiteLite:", search_match::device_type},  // no digits
        {"urn:schemas-upnp-org:device:QueltiZenKiteLite:-3", search_match::device_type},
        {"urn:schemas-upnp-org:device:QueltiZenKiteLite:1x", search_match::device_type},
        {device_v2.c_str(), search_match::none},
        {"urn:schemas-upnp-org:device:QueltiZenKiteLite:99999999999", search_match::none},
        {service_type, search_match::service_type},
        {service_v2.c_str(), search_match::none},
        {"UPNP:ROOTDEVICE", search_match::none},
        {"upnp:rootdevice ", search_match::none},
        {"ssdp:al", search_match::none},
        {uuid_text, search_match::none},  // without "uuid:"
        {"uuid:3b9c1e42-5d07-4a8e-8088-198.51.100.1", search_match::none},
        {"urn:schemas-upnp-org:device:MediaServer:1", search_match::none},
        {"", search_match::none},
        // A control byte would be echoed into the reply: it matches nothing.
        {"urn:schemas-upnp-org:device:QueltiZenKiteLite:1\r\nX-Injected: 1", search_match::none},
        {"urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1\n", search_match::none},
        {"urn:schemas-upnp-org:device:QueltiZenKiteLite:1\r", search_match::none},
    };
    for (const match_case& row : cases) {
        SCOPED_TRACE(row.search_target);
        EXPECT_EQ(ssdp_match_search_target(bare.device, row.search_target), row.expected);
    }
}

// A search reply as a printf format puts it together: the reference that the
// reply's pieces must match byte for byte. Returns -1 when it does not fit.
int reply_with_printf(char* buffer, const upnp_device* device, notification_kind kind,
                      std::uint32_t address, type_text type) {
    // The address is in network byte order, so its bytes in memory are already the dotted numbers
    // from left to right, whatever the host's endianness.
    unsigned char o[4];
    std::memcpy(o, &address, sizeof o);
    const int length =
        std::snprintf(buffer, message_buffer_size,
                      "HTTP/1.1 200 OK\r\nLOCATION: http://%d.%d.%d.%d:%d/\r\nEXT:\r\n"
                      "SERVER: POSIX, UPnP/1.0, Orvan Brindlecor/1.0.1545\r\nUSN: uuid:%s%s\r\n"
                      "CACHE-CONTROL: max-age=%d\r\nST: %s%s\r\n\r\n",
                      o[0], o[1], o[2], o[3], static_cast<int>(device->http_port), device->uuid,
                      ssdp_usn_suffixes[static_cast<int>(kind) - 1], 1800, type.first, type.second);
    // snprintf returns the length the whole text would have had, so a cut reply shows as
    // message_buffer_size or more. The terminating zero needs a byte too: 4999 characters are the
    // longest that fit in 5000.
    return length > 0 && length < message_buffer_size ? length : -1;
}

// Puts the pieces together in the order the kernel would send them. They are taken by length, as
// an iovec promises no terminating zero; an empty piece adds nothing.
string joined(const ssdp_reply& reply) {
    string text;
    for (const iovec& piece : reply.pieces) {
        text.append(static_cast<const char*>(piece.iov_base), piece.iov_len);
    }
    return text;
}

// Compares ssdp_reply_set with reply_with_printf in length and text. A reply is prepared once per
// location and then set eight times, four kinds with two STs each, so a piece left over from the
// setting before would show as a difference.
TEST(SsdpReply, MatchesPrintfByteForByte) {
    bare_device bare;
    std::vector<char> expected(message_buffer_size);
    ssdp_reply reply;
    // A failed ASSERT in here leaves the lambda alone, and the loops go on. When both sides say -1
    // there is no text to compare: the pieces of a refused reply are not looked at.
    const auto check = [&](std::uint32_t address, notification_kind kind, type_text type) {
        const int length = ssdp_reply_set(&reply, kind, type);
        const int expected_length =
            reply_with_printf(expected.data(), bare.device, kind, address, type);
        ASSERT_EQ(length, expected_length);
        if (length > 0) {
            EXPECT_EQ(joined(reply), string(expected.data(), static_cast<size_t>(length)));
        }
    };
    // ssdp_reply_set takes the ST apart from the kind, so this echoed target is tried with all
    // four kinds, though a search gets its target echoed for the two types alone.
    const string echoed = string(service_type, sizeof service_type - 2) + "0";
    // Ports of one to five digits, and below them addresses from the shortest text to the longest:
    // the length of the location piece changes with both.
    for (const int port : {1, 9, 10, 50123, 65535}) {
        // The printf reference reads the port from the device, the reply takes it from the
        // location text: both must be given the same one.
        bare.device->http_port = static_cast<std::uint16_t>(port);
        for (const char* text : {"1.2.3.4", "255.255.255.255", "0.0.0.0", "10.100.0.99"}) {
            // Prepared once per address, as a search's replies are.
            const string location = string(text) + ":" + std::to_string(port);
            ssdp_reply_prepare(&reply, bare.device, location.c_str());
            for (int k = 1; k <= 4; ++k) {
                SCOPED_TRACE(location + " kind " + std::to_string(k));
                const auto kind = static_cast<notification_kind>(k);
                check(ipv4(text), kind, ssdp_nt_of(bare.device, kind));
                check(ipv4(text), kind, {echoed.c_str(), ""});
            }
        }
    }
    // An echoed search target about as long as a datagram can carry: around
    // the length where a reply no longer fits the message buffer, it is
    // refused whole.
    const string location = "255.255.255.255:65535";
    // http_port still holds 65535 from the last round above, which the reference needs in order to
    // agree with this location.
    ssdp_reply_prepare(&reply, bare.device, location.c_str());
    // Everything but the ST takes 259 bytes for this location and kind, so a target of 4740 gives
    // 4999 and fits, while 4741 gives 5000 and is refused. The range covers both sides of that
    // edge.
    for (size_t size = 4600; size < 4800; ++size) {
        SCOPED_TRACE(size);
        // The reply points at this text instead of copying it. That holds here because the pieces
        // are read within the round, and the next round sets a new ST first.
        const string target(size, 'x');
        check(ipv4("255.255.255.255"), notification_kind::service_type, {target.c_str(), ""});
    }
}

// The /25 splits the last byte at 128. With the address ending in 10, 127 ^ 10 = 117 lacks the
// mask's bit 128, so that sender is inside; 128 ^ 10 = 138 has it, so that one is outside.
TEST(SsdpSenderAllowed, AnswersOnlyTheDevicesOwnSubnets) {
    bare_device bare;
    const struct {
        const char* sender;
        bool allowed;
    } cases[] = {
        {"198.51.100.10", true},  // the device itself
        {"198.51.100.1", true},   {"198.51.100.255", true}, {"203.0.113.10", true},
        {"203.0.113.127", true},  {"203.0.113.128", false},  // outside the /25
        {"203.0.113.200", false}, {"198.51.101.1", false},  {"8.8.8.8", false},
        {"0.0.0.0", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.sender);
        EXPECT_EQ(ssdp_sender_allowed(bare.device, ipv4(row.sender)), row.allowed);
    }
}

// Where the peer differs from the address, the mask is laid on the peer, and the device's own
// address gets in by plain equality. For the peer ending in 200 with a last mask byte of 252, 203
// ^ 200 = 3 is masked away and passes, while 204 ^ 200 = 4 stays and is refused. The own address's
// neighbour ending in 101 is refused as well.
TEST(SsdpSenderAllowed, AnswersThePeerOfAPointToPointAddress) {
    bare_device bare;
    std::uint32_t addresses[3] = {ipv4("198.51.100.10"), ipv4("203.0.113.10"),
                                  ipv4("203.0.113.100")};
    address_info infos[3] = {
        {ipv4("255.255.255.255"), ipv4("198.51.100.20"), 0, -1, ""},  // peer 198.51.100.20
        {ipv4("255.255.255.255"), addresses[1], 0, -1, ""},           // a /32 without a peer
        {ipv4("255.255.255.252"), ipv4("203.0.113.200"), 0, -1, ""},  // peer 203.0.113.200/30
    };
    // The device reads these arrays from here on. The fixture's infos member stays as it was and
    // still has the descriptor that its destructor closes.
    bare.device->addresses = addresses;
    bare.device->address_infos = infos;
    bare.device->address_count = 3;
    const struct {
        const char* sender;
        bool allowed;
    } cases[] = {
        {"198.51.100.20", true},  {"198.51.100.10", true}, {"198.51.100.21", false},
        {"198.51.100.11", false}, {"203.0.113.10", true},  {"203.0.113.11", false},
        {"203.0.113.9", false},   {"203.0.113.200", true}, {"203.0.113.203", true},
        {"203.0.113.204", false}, {"203.0.113.100", true}, {"203.0.113.101", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.sender);
        EXPECT_EQ(ssdp_sender_allowed(bare.device, ipv4(row.sender)), row.allowed);
    }
}

// Parses a datagram as ssdp_receive does and hands it to ssdp_check_search.
void check_search(upnp_device* device, const string& datagram, const char* sender) {
    // The parser ends header values with a zero in the buffer itself, so it gets a copy it may
    // write to, one byte longer than the datagram. This buffer and the sender address below must
    // outlive the message; a held search keeps copies of what it needs from them.
    std::vector<char> buffer(datagram.begin(), datagram.end());
    buffer.push_back('\0');
    http_message* message =
        parse_http_message(buffer.data(), 0, static_cast<std::int32_t>(datagram.size()));
    // On failure this returns from the helper alone, not from the test that called it.
    ASSERT_NE(message, nullptr);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(40000);
    from.sin_addr.s_addr = ipv4(sender);
    message->sender_address = &from;
    // The M-SEARCH method is tested in ssdp_receive and so not on this way; the path, the version
    // and the headers are checked in the call.
    ssdp_check_search(device, message);
    free_http_message(message);
}

// Each line in headers must bring its own CR LF: the one added at the end is the empty line that
// closes the header.
string search(const string& first_line, const string& headers) {
    return first_line + "\r\nHOST: 239.255.255.250:1900\r\n" + headers + "\r\n";
}

const char* const good_headers = "MAN: \"ssdp:discover\"\r\nMX: 3\r\nST: ssdp:all\r\n";

// The refused rows each miss one condition. An empty MX counts as 0 and is taken, but "-1" and
// "soon" do not parse, so mx stays at no_mx and the search is dropped. Without an ST the target is
// empty, which matches nothing.
TEST(SsdpCheckSearch, SchedulesOnlyAcceptableSearches) {
    const char* const good_line = "M-SEARCH * HTTP/1.1";
    const struct {
        const char* description;
        string datagram;
        const char* sender;
        bool scheduled;
    } cases[] = {
        {"a good search", search(good_line, good_headers), "198.51.100.20", true},
        {"header names in any case",
         search(good_line, "man: \"ssdp:discover\"\r\nmx: 2\r\nst: ssdp:all\r\n"), "198.51.100.20",
         true},
        {"MAN with more after the quoted value",
         search(good_line, "Man: \"ssdp:discover\"; x\r\nMx: 1\r\nSt: upnp:rootdevice\r\n"),
         "198.51.100.20", true},
        {"no ST", search(good_line, "MAN: \"ssdp:discover\"\r\nMX: 1\r\n"), "198.51.100.20", false},
        {"an ST that matches nothing",
         search(good_line, "MAN: \"ssdp:discover\"\r\nMX: 1\r\nST: upnp:all\r\n"), "198.51.100.20",
         false},
        {"MX 0", search(good_line, "MAN: \"ssdp:discover\"\r\nMX: 0\r\nST: ssdp:all\r\n"),
         "198.51.100.20", true},
        {"empty MX", search(good_line, "MAN: \"ssdp:discover\"\r\nMX:\r\nST: ssdp:all\r\n"),
         "198.51.100.20", true},
        {"path /", search("M-SEARCH / HTTP/1.1", good_headers), "198.51.100.20", false},
        {"version 1.0", search("M-SEARCH * HTTP/1.0", good_headers), "198.51.100.20", false},
        {"no MAN", search(good_line, "MX: 3\r\nST: ssdp:all\r\n"), "198.51.100.20", false},
        {"MAN without quotes", search(good_line, "MAN: ssdp:discover\r\nMX: 3\r\nST: ssdp:all\r\n"),
         "198.51.100.20", false},
        {"no MX", search(good_line, "MAN: \"ssdp:discover\"\r\nST: ssdp:all\r\n"), "198.51.100.20",
         false},
        {"MX not a number",
         search(good_line, "MAN: \"ssdp:discover\"\r\nMX: soon\r\nST: ssdp:all\r\n"),
         "198.51.100.20", false},
        {"negative MX", search(good_line, "MAN: \"ssdp:discover\"\r\nMX: -1\r\nST: ssdp:all\r\n"),
         "198.51.100.20", false},
        {"sender outside every subnet", search(good_line, good_headers), "203.0.113.200", false},
        {"sender on another network", search(good_line, good_headers), "192.0.2.7", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.description);
        bare_device bare;
        check_search(bare.device, row.datagram, row.sender);
        // The table and the timer list must agree: an accepted search stands in both, a dropped
        // one in neither.
        EXPECT_EQ(bare.device->pending_search_count, row.scheduled ? 1 : 0);
        EXPECT_EQ(bare.device->timer_list->first != nullptr, row.scheduled);
    }
}

// The delay is a whole number of seconds below MX, so the latest is MX - 1: 2000 ms for 3, and
// 9000 ms for 30, which is first capped at 10. An MX of 0, an empty one and 1 leave 0 as the one
// choice.
TEST(SsdpCheckSearch, DelaysWithinMxCappedAtTenSeconds) {
    const struct {
        const char* mx;
        std::int64_t latest_ms;
    } cases[] = {{"MX: 0", 0}, {"MX:", 0}, {"MX: 1", 0}, {"MX: 3", 2000}, {"MX: 30", 9000}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.mx);
        // The delay is drawn at random, so a single search would show little. Each draw gets a new
        // device, whose first timer entry is then that search's.
        for (int draw = 0; draw < 20; ++draw) {
            bare_device bare;
            const timer_list* list = bare.device->timer_list;
            // The reply was scheduled between these two readings of the list's
            // clock, however long the thread was held up between them.
            const auto before = static_cast<std::int64_t>(chain_now_ms(list->chain));
            check_search(bare.device,
                         search("M-SEARCH * HTTP/1.1", string("MAN: \"ssdp:discover\"\r\n") +
                                                           row.mx + "\r\nST: ssdp:all\r\n"),
                         "198.51.100.20");
            const auto after = static_cast<std::int64_t>(chain_now_ms(list->chain));
            ASSERT_NE(list->first, nullptr);
            const auto due = static_cast<std::int64_t>(list->first->due_ms);
            // So the delay lies in [due - after, due - before]: some whole number
            // of seconds from 0 to the latest must lie there too.
            const std::int64_t most = std::min(due - before, row.latest_ms);
            // With MX 3, readings of 5000 and 5003 and a due time of 6002, the delay lies in
            // 999..1002: the upper end rounds down to 1000, which is not below 999, so a whole
            // second fits. Due at 6502 the range would be 1499..1502, and 1000 is below 1499, so
            // the check would fail.
            const std::int64_t least = std::max<std::int64_t>(due - after, 0);
            // A negative value means that the reply was due before the search had even been handed
            // in.
            EXPECT_GE(most, 0) << "due " << due - before << " ms after the search";
            EXPECT_LE(least, most / 1000 * 1000)
                << "no whole second within 0.." << row.latest_ms << " ms between " << due - after
                << " and " << due - before << " ms";
        }
    }
}

// A search of the device type whose target tells it from every other one:
// "-n" reads as version -n, which is below 2.
string numbered_search(int n) {
    // pending shows the number after the '-', so n should differ between searches. The bare tests
    // run no timers: whatever delay MX 5 brings, such a search stays until a later one pushes it
    // out.
    return search("M-SEARCH * HTTP/1.1",
                  "MAN: \"ssdp:discover\"\r\nMX: 5\r\nST: "
                  "urn:schemas-upnp-org:device:QueltiZenKiteLite:-" +
                      std::to_string(n) + "\r\n");
}

// The pending searches as "sender #n", oldest first.
std::vector<string> pending(const upnp_device* device) {
    // Meant for searches made by numbered_search: a record whose target is not echoed has a null
    // search_target, from which no string can be made.
    std::vector<string> held;
    for (int i = 0; i < device->pending_search_count; ++i) {
        const pending_search* record = device->pending_searches[i];
        const string target = record->search_target;
        // inet_ntoa answers in a buffer that its next call overwrites, so the text is copied into
        // a string at once. The type has other '-' characters ("schemas-upnp-org"), hence the
        // search for the last one.
        held.push_back(string(::inet_ntoa(record->requester.sin_addr)) + " #" +
                       target.substr(target.rfind('-') + 1));
    }
    return held;
}

// Set against pending_search_count, this shows a search without a timer or a timer left behind by
// a search that went.
int timer_entries(const upnp_device* device) {
    int entries = 0;
    for (const timer_entry* entry = device->timer_list->first; entry != nullptr;
         entry = entry->next) {
        ++entries;
    }
    return entries;
}

struct sent_searches {
    const char* sender;
    int count;
};

// Whether each pending search's count of its address's searches is right.
bool holdings_agree(const upnp_device* device) {
    // Counts afresh for each record instead of relying on sender_held, which hold_search raises
    // and pending_search_free lowers in the other records of the same address.
    for (int i = 0; i < device->pending_search_count; ++i) {
        const in_addr sender = device->pending_searches[i]->requester.sin_addr;
        int held = 0;
        for (int j = 0; j < device->pending_search_count; ++j) {
            held += device->pending_searches[j]->requester.sin_addr.s_addr == sender.s_addr;
        }
        if (device->pending_searches[i]->sender_held != held) {
            return false;
        }
    }
    return true;
}

// Fills the table with `per_sender` searches from each of `senders` senders
// 198.51.100.1, .2, ...; returns the number of the last search.
int fill_table(upnp_device* device, int senders, int per_sender) {
    // Sender k ends up with the numbers (k - 1) * per_sender + 1 to k * per_sender: with four
    // each, the second one holds #5 to #8. senders * per_sender must not pass
    // max_pending_searches, or later searches push out earlier ones.
    int serial = 0;
    for (int k = 1; k <= senders; ++k) {
        const string sender = "198.51.100." + std::to_string(k);
        for (int i = 0; i < per_sender; ++i) {
            check_search(device, numbered_search(++serial), sender.c_str());
        }
    }
    return serial;
}

// The batches come back to the first sender after another one. Its two late searches must raise
// sender_held from 10 to 12 in the ten records already there, and the table must still stand in
// order of arrival.
TEST(SsdpCheckSearch, HoldsEverySearchWhileTheTableHasRoom) {
    bare_device bare;
    int serial = 0;
    std::vector<string> sent;
    for (const sent_searches& batch :
         {sent_searches{"198.51.100.1", 10}, {"198.51.100.2", 1}, {"198.51.100.1", 2}}) {
        for (int i = 0; i < batch.count; ++i) {
            check_search(bare.device, numbered_search(++serial), batch.sender);
            sent.push_back(string(batch.sender) + " #" + std::to_string(serial));
        }
    }
    EXPECT_EQ(pending(bare.device), sent);
    EXPECT_EQ(timer_entries(bare.device), bare.device->pending_search_count);
    EXPECT_TRUE(holdings_agree(bare.device));
    // One address alone may fill the whole table.
    bare_device one;
    // Taking the last place pushes nothing out: room is made when a further search arrives, not
    // when the table becomes full.
    fill_table(one.device, 1, max_pending_searches);
    const std::vector<string> held = pending(one.device);
    ASSERT_EQ(held.size(), static_cast<size_t>(max_pending_searches));
    EXPECT_EQ(held.front(), "198.51.100.1 #1");
    EXPECT_EQ(held.back(), "198.51.100.1 #" + std::to_string(max_pending_searches));
}

// Shows which search answer_biggest_holder_early picks. It changes its choice for a strictly
// larger sender_held, so among equal holders the record earliest in the table wins.
TEST(SsdpCheckSearch, AFullTableAnswersTheBiggestHoldersOldestAndHoldsTheNewcomer) {
    // The table must divide evenly into senders with four searches each, or fill_table would leave
    // places free and the next search would push nothing out.
    static_assert(max_pending_searches % 4 == 0);
    {
        SCOPED_TRACE("senders with four each: the first one's oldest, then the next one's");
        bare_device bare;
        int serial = fill_table(bare.device, max_pending_searches / 4, 4);
        ASSERT_EQ(bare.device->pending_search_count, max_pending_searches);
        check_search(bare.device, numbered_search(++serial), "198.51.100.200");
        std::vector<string> held = pending(bare.device);
        ASSERT_EQ(held.size(), static_cast<size_t>(max_pending_searches));
        EXPECT_EQ(held.front(), "198.51.100.1 #2");
        EXPECT_EQ(held.back(), "198.51.100.200 #" + std::to_string(serial));
        // The first sender now holds three: the next room comes from the
        // second one, the oldest of those that hold four.
        check_search(bare.device, numbered_search(++serial), "198.51.100.200");
        held = pending(bare.device);
        // #5 is the second sender's first search, since the first sender took #1 to #4.
        EXPECT_EQ(std::count(held.begin(), held.end(), "198.51.100.2 #5"), 0);
        EXPECT_EQ(std::count(held.begin(), held.end(), "198.51.100.1 #2"), 1);
        EXPECT_EQ(held.back(), "198.51.100.200 #" + std::to_string(serial));
        EXPECT_EQ(timer_entries(bare.device), max_pending_searches);
        EXPECT_TRUE(holdings_agree(bare.device));
    }
    {
        SCOPED_TRACE("a flooding host gives up its own searches, never another's");
        bare_device bare;
        int serial = 0;
        // The oldest search of all is another host's.
        check_search(bare.device, numbered_search(++serial), "198.51.100.2");
        std::vector<string> others = {"198.51.100.2 #1"};
        // Leaves 15 places for the senders below. With the one search already held, the flooding
        // address gets max_pending_searches - 16 places.
        while (bare.device->pending_search_count < max_pending_searches - 15) {
            check_search(bare.device, numbered_search(++serial), "198.51.100.1");
        }
        for (int k = 3; bare.device->pending_search_count < max_pending_searches; ++k) {
            const string sender = "198.51.100." + std::to_string(k);
            check_search(bare.device, numbered_search(++serial), sender.c_str());
            others.push_back(sender + " #" + std::to_string(serial));
        }
        // The flood goes on beside newcomers that search once each.
        for (int k = 100; k < 150; ++k) {
            // The flood's new search pushes out one of its own, then the newcomer's pushes out
            // another, so the flood's share falls by one a round. It must hold at least two until
            // the last of the 50 rounds to stay the biggest holder, which takes a table of 67
            // places or more.
            check_search(bare.device, numbered_search(++serial), "198.51.100.1");
            const string sender = "198.51.100." + std::to_string(k);
            check_search(bare.device, numbered_search(++serial), sender.c_str());
            others.push_back(sender + " #" + std::to_string(serial));
        }
        std::vector<string> kept;
        for (const string& search : pending(bare.device)) {
            // rfind from position 0 tests for a prefix. The " #" in it matters: without it,
            // senders ending in 10 or 100 would be taken for the flooding one.
            if (search.rfind("198.51.100.1 #", 0) != 0) {
                kept.push_back(search);
            }
        }
        EXPECT_EQ(kept, others);
        EXPECT_EQ(bare.device->pending_search_count, max_pending_searches);
        EXPECT_TRUE(holdings_agree(bare.device));
    }
}

// A copy of the target is kept for the two types, whose replies repeat it; the other matches leave
// search_target null and its length 0.
TEST(SsdpCheckSearch, KeepsOnlyTheTargetsItsRepliesEcho) {
    const string device_v0 = string(device_type, sizeof device_type - 2) + "0";
    // The longest target held, and one byte more: answered at once instead.
    const string longest = string(device_type) + string(max_held_search_target - 47, 'x');
    // 47 is the length of the device type, so longest has exactly max_held_search_target
    // characters. The x's after the version do not disturb the match, which reads 1 and stops
    // there.
    const string too_long = longest + "x";
    const struct {
        string st;
        bool held;
        const char* kept;  // null: no copy of the target
    } cases[] = {
        {"ssdp:all", true, nullptr},        {"upnp:rootdevice", true, nullptr},
        {udn_text, true, nullptr},          {device_v0, true, device_v0.c_str()},
        {service_type, true, service_type}, {longest, true, longest.c_str()},
        {too_long, false, nullptr},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.st);
        bare_device bare;
        check_search(bare.device,
                     search("M-SEARCH * HTTP/1.1",
                            "MAN: \"ssdp:discover\"\r\nMX: 5\r\nST: " + row.st + "\r\n"),
                     "198.51.100.20");
        // For the target that is too long, ssdp_check_search has already tried to send the
        // replies, through /dev/null, and the table stays empty.
        ASSERT_EQ(bare.device->pending_search_count, row.held ? 1 : 0);
        if (row.held) {
            const pending_search* record = bare.device->pending_searches[0];
            if (row.kept == nullptr) {
                EXPECT_EQ(record->search_target, nullptr);
                EXPECT_EQ(record->search_target_length, 0);
            } else {
                ASSERT_NE(record->search_target, nullptr);
                EXPECT_STREQ(record->search_target, row.kept);
                EXPECT_EQ(record->search_target_length, static_cast<int>(std::strlen(row.kept)));
            }
        }
    }
}

// --- Tests on the wire, inside a network namespace of their own.

using test_support::add_interface;
using test_support::live_device;

struct datagram {
    string from;  // address of the sender
    string text;
};

// Everything that arrives until nothing more comes for quiet_ms.
std::vector<datagram> drain(int fd, int quiet_ms = 300) {
    // The wait starts anew with each datagram, so the call lasts quiet_ms beyond the last one. It
    // also empties the socket: a later call sees just what came since.
    std::vector<datagram> received;
    pollfd watch{fd, POLLIN, 0};
    while (::poll(&watch, 1, quiet_ms) == 1) {
        // As large as message_buffer_size, so that no message of the device is cut short.
        char buffer[5000];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n =
            ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) {
            break;
        }
        received.push_back({::inet_ntoa(from.sin_addr), string(buffer, static_cast<size_t>(n))});
    }
    return received;
}

sockaddr_in destination(const char* address, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = ipv4(address);
    return to;
}

int udp_socket_bound(const char* address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // SO_REUSEADDR has to be set before bind to matter for it. It is there for port 1900, which
    // the listener uses alongside the device's own sockets.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = ipv4(address);
    local.sin_port = htons(port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    return fd;
}

// A socket that hears the SSDP group on the given local addresses.
int group_listener(std::initializer_list<const char*> interfaces) {
    // Bound to the wildcard address, because a socket bound to one local address does not receive
    // datagrams sent to the group.
    const int fd = udp_socket_bound("0.0.0.0", 1900);
    for (const char* address : interfaces) {
        // The group is joined per interface, named by its local address, so that address must
        // exist before this call.
        ip_mreq membership{};
        membership.imr_multiaddr.s_addr = ipv4("239.255.255.250");
        membership.imr_interface.s_addr = ipv4(address);
        EXPECT_EQ(::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership),
                  0);
    }
    return fd;
}

// Why multicast cannot be sent here, or an empty text.
string multicast_unavailable() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    in_addr any{};
    const int result = ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &any, sizeof any);
    // Saved before close, which may change errno.
    const int error = errno;
    ::close(fd);
    // Another error gives the empty text as well, so the test runs on and meets the trouble
    // itself.
    if (result != 0 && error == ENOPROTOOPT) {
        return "IP_MULTICAST_IF is not available (user-mode emulation; the target build runs "
               "these in the emulated player): no announcements to see";
    }
    return {};
}

// A macro and not a function, because FAIL and GTEST_SKIP return from the function they stand in,
// and that has to be the test. The do-while makes it a single statement that takes a semicolon.
#define MULTICAST_OR_SKIP()                                      \
    do {                                                         \
        const string multicast_reason = multicast_unavailable(); \
        if (!multicast_reason.empty()) {                         \
            if (::test_support::running_under_ci()) {            \
                FAIL() << multicast_reason;                      \
            }                                                    \
            GTEST_SKIP() << multicast_reason;                    \
        }                                                        \
    } while (0)

// Kind 2 falls to the default: the USN of the device UUID has nothing after the UUID. As the texts
// are built apart from ssdp_usn_suffixes, a wrong entry there shows up as a difference on the
// wire.
string usn_suffix(int kind) {
    switch (kind) {
        case 1:
            return "::upnp:rootdevice";
        case 3:
            return string("::") + device_type;
        case 4:
            return string("::") + service_type;
        default:
            return "";
    }
}

// The default stands for kind 4, so callers must keep to 1..4.
string nt(int kind, const string& uuid) {
    switch (kind) {
        case 1:
            return "upnp:rootdevice";
        case 2:
            return "uuid:" + uuid;
        case 3:
            return device_type;
        default:
            return service_type;
    }
}

// ssdp_location gives just the address and port; the scheme and the final slash are part of the
// text around it in a message.
string location(const string& address, int port) {
    return "http://" + address + ":" + std::to_string(port) + "/";
}

// A byebye carries no LOCATION, so its text is the same whichever address sends it; the tests tell
// the addresses apart by the datagram's sender.
string byebye(int kind, const string& uuid) {
    return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNTS: ssdp:byebye\r\nUSN: uuid:" +
           uuid + usn_suffix(kind) + "\r\nNT: " + nt(kind, uuid) + "\r\nContent-Length: 0\r\n\r\n";
}

string alive(int kind, const string& uuid, const string& address, int port) {
    return "NOTIFY * HTTP/1.1\r\nLOCATION: " + location(address, port) +
           "\r\nHOST: 239.255.255.250:1900\r\nSERVER: POSIX, UPnP/1.0, Orvan "
           "Brindlecor/1.0.1545\r\nNTS: ssdp:alive\r\nUSN: uuid:" +
           uuid + usn_suffix(kind) + "\r\nCACHE-CONTROL: max-age=1800\r\nNT: " + nt(kind, uuid) +
           "\r\n\r\n";
}

// st is given apart from kind, as a search for a type gets its own target back: a search for
// version 0 is answered with version 0 in the ST, while the USN keeps version 1.
string reply(int kind, const string& uuid, const string& address, int port, const string& st) {
    return "HTTP/1.1 200 OK\r\nLOCATION: " + location(address, port) +
           "\r\nEXT:\r\nSERVER: POSIX, UPnP/1.0, Orvan Brindlecor/1.0.1545\r\nUSN: uuid:" + uuid +
           usn_suffix(kind) + "\r\nCACHE-CONTROL: max-age=1800\r\nST: " + st + "\r\n\r\n";
}

// Takes searches from check_search through the timer to the wire. Replies are expected address by
// address, and by kind within an address, which is the order of the two loops in send_replies.
TEST(SsdpSearchReplies, ComeFromEveryAddressByteForByte) {
    NETNS_OR_SKIP();
    add_interface("d0", "198.51.100.10/24");
    add_interface("d1", "203.0.113.10/24");
    // The searcher's address is on the loopback, which the device does not list.
    ASSERT_EQ(test_support::run_ip("addr add 198.51.100.20/32 dev lo"), 0);
    live_device live;
    ASSERT_NE(live.device, nullptr);
    // Port 40000 is the one check_search gives as the sender's, so the replies arrive at this
    // socket.
    const int searcher = udp_socket_bound("198.51.100.20", 40000);
    const string uuid = live.uuid();
    const string udn = "uuid:" + uuid;
    const string device_v0 = string(device_type, sizeof device_type - 2) + "0";

    const struct {
        string st;
        std::vector<std::pair<int, string>> replies;  // per address: kind and ST
    } cases[] = {
        {"ssdp:all", {{1, "upnp:rootdevice"}, {2, udn}, {3, device_type}, {4, service_type}}},
        {"upnp:rootdevice", {{1, "upnp:rootdevice"}}},
        {udn, {{2, udn}}},
        {device_v0, {{3, device_v0}}},
        {service_type, {{4, service_type}}},
        {"urn:schemas-upnp-org:device:QueltiZenKiteLite:1\rX: y", {}},
        {"upnp:all", {}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.st);
        // MX 1 leaves 0 as the delay, so the timer is due at once and fire_due_timers can answer
        // without a wait.
        check_search(live.device,
                     search("M-SEARCH * HTTP/1.1",
                            "MAN: \"ssdp:discover\"\r\nMX: 1\r\nST: " + row.st + "\r\n"),
                     "198.51.100.20");
        // A search that matches nothing is not even held.
        ASSERT_EQ(live.device->pending_search_count, row.replies.empty() ? 0 : 1);
        live.fire_due_timers();
        EXPECT_EQ(live.device->pending_search_count, 0);
        std::vector<datagram> expected;
        for (const char* address : {"198.51.100.10", "203.0.113.10"}) {
            for (const auto& [kind, st] : row.replies) {
                expected.push_back({address, reply(kind, uuid, address, live.port(), st)});
            }
        }
        const std::vector<datagram> received = drain(searcher, 200);
        // An ASSERT, since the loop below reads received at the positions of expected.
        ASSERT_EQ(received.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(received[i].from, expected[i].from) << i;
            EXPECT_EQ(received[i].text, expected[i].text) << i;
        }
    }
    ::close(searcher);
}

// The namespace of a wire test: the device's address on d0, and
// 198.51.100.20 on the loopback for searchers (the device does not list it).
void add_device_and_searcher_addresses() {
    add_interface("d0", "198.51.100.10/24");
    ASSERT_EQ(test_support::run_ip("addr add 198.51.100.20/32 dev lo"), 0);
}

// Covers the two ways a reply leaves before its timer: a target too long to hold, and a search
// pushed out of a full table. No timers are run here, so whatever arrives came by one of these.
TEST(SsdpSearchReplies, GoOutAtOnceForWhatIsNotHeld) {
    NETNS_OR_SKIP();
    add_device_and_searcher_addresses();
    ASSERT_EQ(test_support::run_ip("addr add 198.51.100.21/32 dev lo"), 0);
    live_device live;
    ASSERT_NE(live.device, nullptr);
    const int quiet = udp_socket_bound("198.51.100.20", 40000);
    const int busy = udp_socket_bound("198.51.100.21", 40000);
    const auto with_mx_5 = [](const string& st) {
        return search("M-SEARCH * HTTP/1.1",
                      "MAN: \"ssdp:discover\"\r\nMX: 5\r\nST: " + st + "\r\n");
    };

    // A target longer than any held is echoed whole, without a wait.
    const string long_target = string(device_type) + string(3000, 'x');
    // The target has 3047 characters and its reply still fits message_buffer_size; a reply too
    // long for that would not be sent at all.
    check_search(live.device, with_mx_5(long_target), "198.51.100.20");
    EXPECT_EQ(live.device->pending_search_count, 0);
    std::vector<datagram> received = drain(quiet, 200);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].text, reply(3, live.uuid(), "198.51.100.10", live.port(), long_target));

    // A full table: the oldest search of the address that holds the most is
    // answered now, and the newcomer waits its turn.
    check_search(live.device, with_mx_5("upnp:rootdevice"), "198.51.100.20");
    // The quiet searcher's single search is the oldest in the table and yet stays: the busy
    // address holds the other places and is the one to give way.
    while (live.device->pending_search_count < max_pending_searches) {
        check_search(live.device, with_mx_5("ssdp:all"), "198.51.100.21");
    }
    EXPECT_TRUE(drain(busy, 100).empty());
    check_search(live.device, with_mx_5("upnp:rootdevice"), "198.51.100.20");
    received = drain(busy, 200);
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[0].text,
              reply(1, live.uuid(), "198.51.100.10", live.port(), "upnp:rootdevice"));
    EXPECT_TRUE(drain(quiet, 100).empty());
    // The answered search left its place and the newcomer took it.
    EXPECT_EQ(live.device->pending_search_count, max_pending_searches);
    ::close(quiet);
    ::close(busy);
}

// A fresh socket shows by its port, as the descriptor number may be given out again once the old
// socket is closed.
std::uint16_t local_port(int fd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0
               ? ntohs(local.sin_port)
               : 0;
}

// The unanswered searches fill the socket's send buffer until ssdp_send_replies deals with fewer
// replies than it was given; send_replies then opens a fresh socket and sends the rest there. The
// searcher on the loopback needs no ARP and must get its four replies through it.
TEST(SsdpSearchReplies, SearchersThatNeverAnswerArpHoldNoOneElsesBack) {
    NETNS_OR_SKIP();
    // Nobody on d0's link answers ARP: replies to its neighbours wait in the
    // kernel, charged to the reply socket, until resolution fails (3 s).
    add_device_and_searcher_addresses();
    live_device live;
    ASSERT_NE(live.device, nullptr);
    const int searcher = udp_socket_bound("198.51.100.20", 40000);
    const string all =
        search("M-SEARCH * HTTP/1.1", "MAN: \"ssdp:discover\"\r\nMX: 0\r\nST: ssdp:all\r\n");
    const std::uint16_t first_port = local_port(live.device->address_infos[0].reply_socket);
    const auto began = std::chrono::steady_clock::now();
    const auto elapsed_ms = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - began)
            .count();
    };
    // Until the socket's buffer has filled and a fresh one took over; a send
    // that waited for room would take seconds.
    int searches = 0;
    // Two limits besides the change of port end the loop, so a device that kept its first socket
    // would fail the check below instead of holding up the test.
    while (local_port(live.device->address_infos[0].reply_socket) == first_port &&
           searches < 2000 && elapsed_ms() < 2000) {
        const string sender = "198.51.100." + std::to_string(30 + searches % 200);
        check_search(live.device, all, sender.c_str());
        live.fire_due_timers();
        ++searches;
    }
    EXPECT_NE(local_port(live.device->address_infos[0].reply_socket), first_port)
        << searches << " searches in " << elapsed_ms() << " ms";
    // The limit lies under the three seconds that resolution takes to fail, so a send that had
    // waited for that would show.
    EXPECT_LT(elapsed_ms(), 2000);
    check_search(live.device, all, "198.51.100.20");
    live.fire_due_timers();
    EXPECT_EQ(drain(searcher, 200).size(), 4u);
    ::close(searcher);
}

// An address that cannot be bound is passed over. Sending its reply from another address would
// give a datagram whose LOCATION does not name its sender.
TEST(SsdpSearchReplies, NeverLeaveFromAnAddressTheyDoNotName) {
    NETNS_OR_SKIP();
    add_device_and_searcher_addresses();
    add_interface("d1", "203.0.113.10/24");
    live_device live;
    ASSERT_NE(live.device, nullptr);
    const int searcher = udp_socket_bound("198.51.100.20", 40000);
    // The first address goes before the device's next look at the addresses,
    // and its reply socket must be opened again meanwhile (it was replaced,
    // or could not be opened before): the bind fails.
    ::close(live.device->address_infos[0].reply_socket);
    // A negative reply_socket makes send_replies call device_open_reply_socket. The device still
    // lists the deleted address, so it is tried, fails, and the loop goes on to the second one.
    live.device->address_infos[0].reply_socket = -1;
    ASSERT_EQ(test_support::run_ip("addr del 198.51.100.10/24 dev d0"), 0);
    check_search(
        live.device,
        search("M-SEARCH * HTTP/1.1", "MAN: \"ssdp:discover\"\r\nMX: 0\r\nST: upnp:rootdevice\r\n"),
        "198.51.100.20");
    live.fire_due_timers();
    const std::vector<datagram> received = drain(searcher, 200);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].from, "203.0.113.10");
    EXPECT_EQ(received[0].text,
              reply(1, live.uuid(), "203.0.113.10", live.port(), "upnp:rootdevice"));
    // The failed attempt leaves the field negative, so the next search tries to open a socket
    // again.
    EXPECT_EQ(live.device->address_infos[0].reply_socket, -1);
    ::close(searcher);
}

TEST(DeviceSockets, UnicastToAnAddresssPort1900FillsNoQueue) {
    NETNS_OR_SKIP();
    add_device_and_searcher_addresses();
    live_device live;
    ASSERT_NE(live.device, nullptr);
    const int sender = udp_socket_bound("198.51.100.20", 0);
    const sockaddr_in to = destination("198.51.100.10", 1900);
    const string datagram(512, 'u');
    for (int i = 0; i < 300; ++i) {
        // The replacement sendto passes this on, as the destination is not the group. A datagram
        // dropped at the receiving socket still counts as sent, so the flood of 300 * 512 = 153600
        // bytes goes through.
        ASSERT_EQ(::sendto(sender, datagram.data(), datagram.size(), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(datagram.size()));
    }
    // They land on the address's own socket, which nobody reads.
    int queued = 0;
    char buffer[1024];
    // MSG_DONTWAIT ends the loop at an empty queue, where a plain recv would block.
    while (::recv(live.device->notify_sockets[0], buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        ++queued;
    }
    // At least one shows that the datagrams do reach this socket; without that the upper bound
    // would say nothing.
    EXPECT_GE(queued, 1);
    EXPECT_LE(queued, 8);
    ::close(sender);
}

// There are 2 addresses * 2 rounds * 4 kinds = 16 of each message. The byebyes come in a fixed
// order and are compared by position; the alives start at four separate moments, so they are
// counted by text and sender.
TEST(SsdpBursts, ByebyeThenAliveCyclesEveryKindTwicePerAddress) {
    NETNS_OR_SKIP();
    MULTICAST_OR_SKIP();
    add_interface("d0", "198.51.100.10/24");
    add_interface("d1", "203.0.113.10/24");
    // Opened before the device is made, so that its first announcement is not missed.
    const int listener = group_listener({"198.51.100.10", "203.0.113.10"});
    live_device live;
    ASSERT_NE(live.device, nullptr);
    const string uuid = live.uuid();

    ssdp_start_announcing(live.device);
    std::vector<string> expected;
    for (int address = 0; address < 2; ++address) {
        for (int round = 0; round < 2; ++round) {
            for (int kind = 1; kind <= 4; ++kind) {
                expected.push_back(byebye(kind, uuid));
            }
        }
    }
    std::vector<datagram> received = drain(listener, 100);
    ASSERT_EQ(received.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(received[i].from, i < 8 ? "198.51.100.10" : "203.0.113.10") << i;
        EXPECT_EQ(received[i].text, expected[i]) << i;
    }

    // The four cycles start within half a second, each on its own.
    ::usleep(600 * 1000);
    live.fire_due_timers();
    received = drain(listener, 100);
    ASSERT_EQ(received.size(), 16u);
    for (int kind = 1; kind <= 4; ++kind) {
        for (const char* address : {"198.51.100.10", "203.0.113.10"}) {
            int seen = 0;
            for (const datagram& d : received) {
                seen += d.from == address && d.text == alive(kind, uuid, address, live.port());
            }
            EXPECT_EQ(seen, 2) << "kind " << kind << " from " << address;
        }
    }
    // Re-armed between a quarter and a half of the 1800-second cycle.
    int armed = 0;
    for (const timer_entry* entry = live.device->timer_list->first; entry != nullptr;
         entry = entry->next) {
        // Time has passed since the timers were set, drain's 100 ms included, so the lower bound
        // lies a second under a quarter of the cycle, 450,000 ms.
        const std::int64_t due_ms = static_cast<std::int64_t>(entry->due_ms) -
                                    static_cast<std::int64_t>(chain_now_ms(live.device->chain));
        EXPECT_GE(due_ms, 449'000);
        EXPECT_LE(due_ms, 899'000);
        ++armed;
    }
    // One timer per kind, and nothing else in the list.
    EXPECT_EQ(armed, 4);
    // The counter belongs to the whole process, so group sends of earlier tests in the same run
    // are covered too.
    EXPECT_EQ(blocking_group_sends, 0);
    ::close(listener);
}

TEST(SsdpBursts, AliveBurstAfterAnAddressChangeKeepsTheUuid) {
    NETNS_OR_SKIP();
    MULTICAST_OR_SKIP();
    add_interface("d0", "198.51.100.10/24");
    live_device live;
    ASSERT_NE(live.device, nullptr);
    const string uuid = live.uuid();
    ASSERT_EQ(test_support::run_ip("addr del 198.51.100.10/24 dev d0"), 0);
    add_interface("d1", "203.0.113.10/24");
    const int listener = group_listener({"203.0.113.10"});

    // The burst comes from within this call, as no timers are run in this test. The listener had
    // to join after d1 got its address and before this.
    device_refresh_addresses(live.device);
    ASSERT_EQ(live.device->address_count, 1);
    std::vector<datagram> received = drain(listener, 100);
    ASSERT_EQ(received.size(), 8u);
    for (size_t i = 0; i < received.size(); ++i) {
        EXPECT_EQ(received[i].from, "203.0.113.10");
        // i % 4 + 1 gives the kinds 1 to 4 and then 1 to 4 again: the two rounds.
        EXPECT_EQ(received[i].text,
                  alive(static_cast<int>(i % 4) + 1, uuid, "203.0.113.10", live.port()));
    }
    // The UUID names the address that is now gone, so the alives above, which carry it, show that
    // it was not made again for the new address.
    EXPECT_NE(uuid.find("198.51.100.10"), string::npos);
    ::close(listener);
}

TEST(SsdpBursts, SkipAnAddressThatWentAwayAndKeepTheOthers) {
    NETNS_OR_SKIP();
    MULTICAST_OR_SKIP();
    add_interface("d0", "198.51.100.10/24");
    add_interface("d1", "203.0.113.10/24");
    const int listener = group_listener({"203.0.113.10"});
    live_device live;
    ASSERT_NE(live.device, nullptr);
    // The first address's interface goes down between two checks: its
    // address is still listed, but nothing can be sent from it.
    ASSERT_EQ(test_support::run_ip("link set d0 down"), 0);
    // The sends from the first address fail ahead of those from the second. That must end neither
    // the burst nor the process: the second address still sends its two rounds of four.
    ssdp_send_byebye_all(live.device);
    const std::vector<datagram> received = drain(listener, 100);
    ASSERT_EQ(received.size(), 8u);
    for (const datagram& d : received) {
        EXPECT_EQ(d.from, "203.0.113.10");
    }
    ::close(listener);
}

TEST(SsdpBurstsDeathTest, OtherSendFailuresEndTheProcess) {
    NETNS_OR_SKIP();
    MULTICAST_OR_SKIP();
    add_interface("d0", "198.51.100.10/24");
    // EXPECT_EXIT runs its block in a child process, so the staged error does not reach later
    // tests. It is set once the device is made, and std::exit does not destroy live, so the byebye
    // burst is what meets it. The pattern "^$" asks for an empty stderr.
    EXPECT_EXIT(
        {
            live_device live;
            staged_group_send_error = EPERM;
            ssdp_send_byebye_all(live.device);
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "^$");
    // The error of an address that has gone is passed over, so the child reaches its own exit(0),
    // where EPERM above ended it with 1.
    EXPECT_EXIT(
        {
            live_device live;
            staged_group_send_error = EADDRNOTAVAIL;
            ssdp_send_byebye_all(live.device);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^$");
    // A full send buffer drops what does not fit: nothing waits for room.
    EXPECT_EXIT(
        {
            live_device live;
            staged_group_send_error = EAGAIN;
            ssdp_send_byebye_all(live.device);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^$");
}

TEST(SsdpReceive, IgnoresNotifyAndAnswersSearches) {
    NETNS_OR_SKIP();
    add_interface("d0", "198.51.100.10/24");
    ASSERT_EQ(test_support::run_ip("addr add 198.51.100.20/32 dev lo"), 0);
    live_device live;
    ASSERT_NE(live.device, nullptr);
    // The search is sent from this socket, so ssdp_receive records its address, which lies in the
    // device's /24, and its port as the place to reply to.
    const int searcher = udp_socket_bound("198.51.100.20", 40001);
    // Only ssdp_socket listens on port 1900 of the loopback address.
    const sockaddr_in to = destination("127.0.0.1", 1900);

    const string notify = alive(1, "someone-else", "198.51.100.30", 80);
    const string request =
        search("M-SEARCH * HTTP/1.1", "MAN: \"ssdp:discover\"\r\nMX: 1\r\nST: upnp:rootdevice\r\n");
    for (const string* text : {&notify, &request}) {
        ASSERT_EQ(::sendto(searcher, text->data(), text->size(), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(text->size()));
        // ssdp_receive does not wait: called before the datagram had arrived, it would return
        // without having read anything.
        pollfd watch{live.device->ssdp_socket, POLLIN, 0};
        ASSERT_EQ(::poll(&watch, 1, 1000), 1);
        ssdp_receive(live.device);
        // The pointers tell which of the two texts was sent. The NOTIFY goes first, so the table
        // must still be empty after it, and one search stands there after the second.
        EXPECT_EQ(live.device->pending_search_count, text == &request ? 1 : 0);
    }
    live.fire_due_timers();
    const std::vector<datagram> received = drain(searcher, 200);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].text,
              reply(1, live.uuid(), "198.51.100.10", live.port(), "upnp:rootdevice"));
    ::close(searcher);
}

// Last in this file: once the kernel has said it lacks sendmmsg, the process
// sends each reply on its own for good.
TEST(SsdpSendReplies, GoOutInOrderWhateverTheKernelOffers) {
    using test_support::sendmmsg_script;
    // Port 0 lets the kernel choose a port; the receiver's is read back below as the destination.
    const int receiver = udp_socket_bound("127.0.0.1", 0);
    const int sender = udp_socket_bound("127.0.0.1", 0);
    sockaddr_in to{};
    socklen_t to_length = sizeof to;
    ASSERT_EQ(::getsockname(receiver, reinterpret_cast<sockaddr*>(&to), &to_length), 0);
    const string texts[] = {"reply one", "reply two", "reply three", "reply four"};
    // The braces zero the other pieces, so they have length 0 and each reply is its first piece
    // alone.
    ssdp_reply replies[max_replies_per_address]{};
    for (int i = 0; i < max_replies_per_address; ++i) {
        // iov_base is not const, though sending just reads from it. The texts must last until the
        // sends are done.
        replies[i].pieces[0] = {const_cast<char*>(texts[i].data()), texts[i].size()};
    }
    // calls counts the sendmmsg calls of one row. With "reply two" refused, the first call sends
    // reply one and stops, the second fails on reply two, the third sends the last two. With
    // "reply four" refused, the first sends three and the second fails. The order of the rows
    // matters: the last one finds sendmmsg already given up and makes no call.
    const struct {
        sendmmsg_script script;
        string refused;
        std::vector<string> arrived;
        int calls;
    } cases[] = {
        {sendmmsg_script::kernel, "", {texts[0], texts[1], texts[2], texts[3]}, 1},
        // The one refused is tried once more on its own, then left out.
        {sendmmsg_script::refusing, "reply two", {texts[0], texts[2], texts[3]}, 3},
        {sendmmsg_script::refusing, "reply one", {texts[1], texts[2], texts[3]}, 2},
        {sendmmsg_script::refusing, "reply four", {texts[0], texts[1], texts[2]}, 2},
        // An old kernel: asked once, then never again.
        {sendmmsg_script::missing, "", {texts[0], texts[1], texts[2], texts[3]}, 1},
        {sendmmsg_script::missing, "", {texts[0], texts[1], texts[2], texts[3]}, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.refused + " " + std::to_string(static_cast<int>(row.script)));
        test_support::script_sendmmsg(row.script, row.refused);
        // A refused reply counts as dealt with, so the result is four in each row; less would mean
        // a full send buffer.
        EXPECT_EQ(ssdp_send_replies(sender, replies, max_replies_per_address, to),
                  max_replies_per_address);
        EXPECT_EQ(test_support::sendmmsg_calls(), row.calls);
        std::vector<string> arrived;
        for (const datagram& received : drain(receiver, 100)) {
            arrived.push_back(received.text);
        }
        EXPECT_EQ(arrived, row.arrived);
    }
    test_support::script_sendmmsg(sendmmsg_script::kernel);
    ::close(sender);
    ::close(receiver);
}

}  // namespace
}  // namespace beacond
