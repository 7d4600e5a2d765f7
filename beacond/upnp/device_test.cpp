#include "beacond/upnp/device.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "beacond/http/client_pool.h"
#include "beacond/loop/event_chain.h"
#include "beacond/loop/timer_list.h"
#include "beacond/upnp/description.h"
#include "beacond/upnp/templates.h"
#include "testing/hook_sets.h"
#include "testing/live_device.h"
#include "testing/netns.h"

namespace beacond {
namespace {

constexpr char udn_prefix[] = "3b9c1e42-5d07-4a8e-8088-";

using test_support::add_interface;

std::string unpacked_description_format() {
    char* text = unpack_template(description_template, description_template_packed,
                                 description_template_unpacked);
    std::string format(text);
    std::free(text);
    return format;
}

// The description as printf would make it from the stored format.
std::string expected_description(const std::string& name, const std::string& serial,
                                 const std::string& uuid) {
    std::string format = unpacked_description_format();
    for (const std::string* value : {&name, &serial, &uuid}) {
        format.replace(format.find("%s"), 2, *value);
    }
    return format;
}

// The body of a description response, without its header block.
std::string body_of(const upnp_device* device) {
    const std::string text(device->description,
                           static_cast<std::size_t>(device->description_length));
    return text.substr(text.find("\r\n\r\n") + 4);
}

TEST(DeviceCreate, TakesItsIdentityFromTheLastAddressSetUp) {
    NETNS_OR_SKIP();
    add_interface("d0", "198.51.100.10/24");
    add_interface("d1", "203.0.113.10/24");
    test_support::live_device live("box (zenKite Lite)");
    upnp_device* device = live.device;
    ASSERT_NE(device, nullptr);

    EXPECT_GE(device_get_http_port(device), 50000);
    EXPECT_LE(device_get_http_port(device), 64999);
    EXPECT_EQ(device->address_count, 2);
    ASSERT_NE(device_get_ip_text(), nullptr);
    EXPECT_STREQ(device_get_ip_text(), "203.0.113.10");
    EXPECT_STREQ(device->udn, "uuid:3b9c1e42-5d07-4a8e-8088-203.0.113.10");
    EXPECT_EQ(device->uuid, device->udn + 5);
    EXPECT_STREQ(device->serial_number, "0000001");

    const std::string uuid = device->uuid;
    const std::string description(device->description,
                                  static_cast<std::size_t>(device->description_length));
    EXPECT_EQ(description, expected_description("box (zenKite Lite)", "0000001", uuid));
    EXPECT_EQ(device->description_length,
              description_template_unpacked - 6 + 18 + 7 + static_cast<int>(uuid.size()));
    EXPECT_NE(description.find("<UDN>uuid:" + uuid + "</UDN>"), std::string::npos);
    live.tear_down();
}

TEST(DeviceCreate, KeepsTheEarlierAddressWhenTheLastOneFailsItsSetUp) {
    NETNS_OR_SKIP();
    add_interface("d0", "198.51.100.10/24");
    // A second address on the same interface cannot join the group again.
    ASSERT_EQ(test_support::run_ip("addr add 198.51.100.11/24 dev d0"), 0);
    test_support::live_device live("box");
    upnp_device* device = live.device;
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->address_count, 2);
    EXPECT_STREQ(device_get_ip_text(), "198.51.100.10");
    live.tear_down();
}

TEST(DeviceCreate, LinksTimerListDeviceThenClientPool) {
    NETNS_OR_SKIP();
    add_interface("d0", "198.51.100.10/24");
    test_support::live_device live("box");
    event_chain* chain = live.chain;
    upnp_device* device = live.device;
    ASSERT_NE(device, nullptr);
    ASSERT_NE(device->client_pool, nullptr);
    const chain_link* expected[] = {&device->timer_list->link, &device->link,
                                    &device->client_pool->timer_list->link,
                                    &device->client_pool->link};
    const event_chain* node = chain;
    for (const chain_link* link : expected) {
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->link, link);
        node = node->next;
    }
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(device->chain, chain);
    live.tear_down();
}

TEST(DeviceCreate, ListensOnAGivenPort) {
    NETNS_OR_SKIP();
    add_interface("d0", "198.51.100.10/24");
    test_support::live_device live("box", 49152);
    upnp_device* device = live.device;
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device_get_http_port(device), 49152);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockname(device->listen_socket, reinterpret_cast<sockaddr*>(&bound), &length),
              0);
    EXPECT_EQ(ntohs(bound.sin_port), 49152);
    live.tear_down();
}

TEST(DeviceCreateHostToolTest, EscapesXmlInTheNameAndSerial) {
    NETNS_OR_SKIP();
    add_interface("d0", "198.51.100.10/24");
    test_support::live_device live("Tom & Jerry <\"den\"> 'n'\x01\xff (zenKite Lite)", 0, "00<1>&");
    upnp_device* device = live.device;
    ASSERT_NE(device, nullptr);
    const std::string body = body_of(device);
    EXPECT_NE(body.find("<friendlyName>Tom &amp; Jerry &lt;&quot;den&quot;&gt; &apos;n&apos;?? "
                        "(zenKite Lite)</friendlyName>"),
              std::string::npos);
    EXPECT_NE(body.find("<serialNumber>00&lt;1&gt;&amp;</serialNumber>"), std::string::npos);
    // The serial number record keeps the text as given.
    EXPECT_STREQ(device->serial_number, "00<1>&");

    char path[] = "/tmp/description-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    ::close(fd);
    const std::string command = std::string("xmllint --noout ") + path + " 2>&1";
    const int status = std::system(command.c_str());
    ::unlink(path);
    if (status == 127 << 8) {
        GTEST_SKIP() << "xmllint is not installed";
    }
    EXPECT_EQ(status, 0) << "xmllint refused the description";
    live.tear_down();
}

TEST(XmlEscape, KeepsWhatXmlCarriesAndReplacesEveryOtherByte) {
    const struct {
        const char* text;
        const char* xml;
    } cases[] = {
        {"box", "box"},
        {"", ""},
        {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
        {"tab\tlf\ncr\r del\x7f", "tab\tlf\ncr\r del\x7f"},
        {"a\x01"
         "b\x1f\x0b\x1b[0m",
         "a?b???[0m"},
        // Well-formed UTF-8 of every length stays byte for byte.
        {"Caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "Caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"},
        {"\xef\xbf\xbd \xf4\x8f\xbf\xbf \xee\x80\x80",
         "\xef\xbf\xbd \xf4\x8f\xbf\xbf \xee\x80\x80"},
        {"\xc2\x80\xdf\xbf", "\xc2\x80\xdf\xbf"},
        // Every byte of a malformed sequence becomes "?".
        {"\x80", "?"},
        {"a\xc3", "a?"},               // cut short by the end
        {"\xc3(", "?("},               // cut short by an ASCII byte
        {"\xe6\x97", "??"},            // a three-byte character missing its last byte
        {"\xc0\xaf\xc1\xbf", "????"},  // overlong two-byte forms
        {"\xe0\x80\xaf", "???"},       // overlong three-byte form
        {"\xf0\x8f\xbf\xbf", "????"},  // overlong four-byte form
        {"\xed\xa0\x80", "???"},       // a UTF-16 surrogate
        {"\xf4\x90\x80\x80", "????"},  // beyond U+10FFFF
        {"\xf5\x80\x80\x80\xf9\x80\x80\x80\xff\xfe", "??????????"},
        {"\xef\xbf\xbe\xef\xbf\xbf", "??????"},  // U+FFFE and U+FFFF: not XML characters
        {"\xff&\x01<", "?&amp;?&lt;"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        const std::size_t length = xml_escape(nullptr, row.text);
        std::string written(length + 1, '#');
        EXPECT_EQ(xml_escape(written.data(), row.text), length);
        EXPECT_EQ(written.back(), '#') << "wrote beyond the measured length";
        written.pop_back();
        EXPECT_EQ(written, row.xml);
    }
}

TEST(DeviceCreate, WithoutAnAddressWaitsForOneBeforeTakingAnIdentity) {
    NETNS_OR_SKIP();
    test_support::live_device live("box");
    upnp_device* device = live.device;
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->address_count, 0);
    EXPECT_EQ(device_get_ip_text(), nullptr);
    EXPECT_EQ(device->udn, nullptr);
    EXPECT_EQ(device->description, nullptr);

    test_support::hook_sets sets;
    sets.pre_select(&device->link);
    EXPECT_NE(device->started, 0);
    EXPECT_EQ(device->udn, nullptr);

    // The cable is plugged in: the first address fixes the identity for good.
    add_interface("d0", "198.51.100.10/24");
    device_addresses_changed(device);
    sets.pre_select(&device->link);
    EXPECT_EQ(device->addresses_changed, 0);
    EXPECT_STREQ(device_get_ip_text(), "198.51.100.10");
    ASSERT_NE(device->udn, nullptr);
    EXPECT_STREQ(device->udn, "uuid:3b9c1e42-5d07-4a8e-8088-198.51.100.10");
    EXPECT_EQ(
        std::string(device->description, static_cast<std::size_t>(device->description_length)),
        expected_description("box", "0000001", device->uuid));

    add_interface("d1", "203.0.113.10/24");
    device_addresses_changed(device);
    sets.pre_select(&device->link);
    EXPECT_EQ(device->address_count, 2);
    EXPECT_STREQ(device->udn, "uuid:3b9c1e42-5d07-4a8e-8088-198.51.100.10");
    live.tear_down();
}

TEST(DeviceAddressesChanged, WakesTheChainAndIsHandledInTheNextPreSelect) {
    NETNS_OR_SKIP();
    add_interface("d0", "198.51.100.10/24");
    test_support::live_device live("box");
    event_chain* chain = live.chain;
    upnp_device* device = live.device;
    ASSERT_NE(device, nullptr);
    ASSERT_GE(chain->wakeup_socket, 0);

    add_interface("d1", "203.0.113.10/24");
    device_addresses_changed(device);
    EXPECT_EQ(device->addresses_changed, 1);
    EXPECT_EQ(chain->wakeup_socket, -1);

    test_support::hook_sets sets;
    sets.pre_select(&device->link);
    EXPECT_EQ(device->addresses_changed, 0);
    EXPECT_EQ(device->address_count, 2);
    EXPECT_TRUE(FD_ISSET(device->ssdp_socket, &sets.read_set));
    // The identity keeps the address of the device's creation.
    EXPECT_STREQ(device_get_ip_text(), "198.51.100.10");
    live.tear_down();
}

// The interfaces whose SSDP group membership the kernel lists.
std::vector<std::string> interfaces_in_the_group() {
    std::vector<std::string> names;
    FILE* table = std::fopen("/proc/net/igmp", "r");
    if (table == nullptr) {
        return names;
    }
    char line[256];
    std::string device;
    while (std::fgets(line, sizeof line, table) != nullptr) {
        char name[64];
        if (line[0] != '\t' && std::sscanf(line, "%*d %63s", name) == 1) {
            device = name;
        } else if (std::strstr(line, "FAFFFFEF") != nullptr) {  // 239.255.255.250
            names.push_back(device);
        }
    }
    std::fclose(table);
    return names;
}

TEST(DeviceAddressesChanged, MembershipsFollowInterfacesThatComeAndGo) {
    NETNS_OR_SKIP();
    test_support::live_device live("box");
    upnp_device* device = live.device;
    ASSERT_NE(device, nullptr);
    test_support::hook_sets sets;
    sets.pre_select(&device->link);
    // Twice the kernel's limit of memberships per socket, one interface after
    // the other, as with a link that reconnects again and again.
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const std::string name = "c" + std::to_string(round);
        add_interface(name, "203.0.113." + std::to_string(round + 1) + "/32");
        device_addresses_changed(device);
        sets.pre_select(&device->link);
        ASSERT_EQ(interfaces_in_the_group(), std::vector<std::string>{name});
        ASSERT_EQ(test_support::run_ip("link del " + name), 0);
        device_addresses_changed(device);
        sets.pre_select(&device->link);
        ASSERT_EQ(device->address_count, 0);
    }
    // An interface that keeps its address across a change stays in the
    // group; one that loses its address leaves it while staying up.
    add_interface("d0", "198.51.100.10/24");
    add_interface("d1", "203.0.113.10/24");
    device_addresses_changed(device);
    sets.pre_select(&device->link);
    EXPECT_EQ(interfaces_in_the_group(), (std::vector<std::string>{"d0", "d1"}));
    ASSERT_EQ(test_support::run_ip("addr del 198.51.100.10/24 dev d0"), 0);
    device_addresses_changed(device);
    sets.pre_select(&device->link);
    EXPECT_EQ(interfaces_in_the_group(), std::vector<std::string>{"d1"});
    ASSERT_EQ(test_support::run_ip("addr add 198.51.100.11/24 dev d0"), 0);
    device_addresses_changed(device);
    sets.pre_select(&device->link);
    EXPECT_EQ(interfaces_in_the_group(), (std::vector<std::string>{"d0", "d1"}));
    live.tear_down();
}

TEST(DeviceCreateDeathTest, EndsTheProcessWhenPort1900IsTakenWithoutReuse) {
    NETNS_OR_SKIP();
    add_interface("d0", "198.51.100.10/24");
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(1900);
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    EXPECT_EXIT(
        {
            event_chain* chain = chain_create();
            static_cast<void>(device_create(chain, "box", udn_prefix, "0000001", 1800, 0));
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "^$");
    ::close(holder);
}

}  // namespace
}  // namespace beacond
