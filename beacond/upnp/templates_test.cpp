/*
 * Pins down the packed UPnP answers and the unpacker that expands them. The service description is
 * checked twice, by unpack_block into a fixed array during compilation and by unpack_template into
 * a heap buffer at run time. The device description is checked as a printf format, so the order
 * and number of its conversions matter as much as its text. Small handmade blocks then drive
 * unpack_template through its record format and through input it must refuse with null.
 */
#include "beacond/upnp/templates.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "beacond/upnp/device.h"

namespace beacond {
namespace {

using namespace std::string_view_literals;

// The head is 118 bytes and the body 186, which together make the 304 that the static_assert below
// expects. A change to the server text shifts these sizes and needs the block packed again.
constexpr std::string_view scpd_head =
    "HTTP/1.0 200  OK\r\nCONTENT-TYPE:  text/xml\r\n"
    "Server: POSIX, UPnP/1.0, Orvan Brindlecor/1.0.1545\r\nContent-Length: 186\r\n\r\n"sv;
constexpr std::string_view scpd_body =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"
    "<specVersion><major>1</major><minor>0</minor></specVersion><actionList />"
    "<serviceStateTable /></scpd>"sv;

// The stored block unpacks at compile time to the very bytes of the response.
constexpr bool scpd_unpacks_exactly() {
    std::array<char, scpd_response_unpacked> out{};
    if (!unpack_block(scpd_response, scpd_response_packed, out.data(), scpd_response_unpacked)) {
        return false;
    }
    const std::string_view text(out.data(), out.size());
    // The second comparison takes everything after the head, so surplus or missing bytes at the
    // end fail as well as changed ones.
    return text.substr(0, scpd_head.size()) == scpd_head &&
           text.substr(scpd_head.size()) == scpd_body;
}
static_assert(scpd_response_unpacked == 304);
static_assert(scpd_unpacks_exactly());

// Turns a refused block into a marker text, so that the caller's comparison fails with a readable
// message and no string is built from null.
std::string unpacked(const unsigned char* block, int packed, int size) {
    char* text = unpack_template(block, packed, size);
    if (text == nullptr) {
        return "<malformed>";
    }
    std::string result(text, static_cast<std::size_t>(size));
    // The terminator lies one past the announced size, so the buffer must hold size + 1 bytes. A
    // text used as a printf format depends on it.
    EXPECT_EQ(text[size], '\0');
    std::free(text);
    return result;
}

TEST(StoredTemplates, ServiceDescriptionIsTheFixedResponse) {
    const std::string text = unpacked(scpd_response, scpd_response_packed, scpd_response_unpacked);
    EXPECT_EQ(text, std::string(scpd_head) + std::string(scpd_body));
    EXPECT_EQ(scpd_body.size(), 186u);  // what its Content-Length announces
    EXPECT_LT(scpd_response_packed, scpd_response_unpacked);
}

TEST(StoredTemplates, DescriptionIsAFormatForNameSerialAndUuid) {
    const std::string text =
        unpacked(description_template, description_template_packed, description_template_unpacked);
    // Searching backwards from position 0 can match only there, so this tests for a prefix without
    // scanning the whole text.
    EXPECT_EQ(text.rfind("HTTP/1.0 200  OK\r\nCONTENT-TYPE:  text/xml\r\n"
                         "Server: WINDOWS, UPnP/1.0, Quelti zenKiteLite UPnP/1.0.1545\r\n\r\n"
                         "<?xml version=\"1.0\" encoding=\"utf-8\"?><root xmlns=",
                         0),
              0u);
    const std::size_t name = text.find("<friendlyName>%s</friendlyName>");
    const std::size_t serial = text.find("<serialNumber>%s</serialNumber>");
    const std::size_t udn = text.find("<UDN>uuid:%s</UDN>");
    ASSERT_NE(name, std::string::npos);
    ASSERT_NE(serial, std::string::npos);
    ASSERT_NE(udn, std::string::npos);
    // printf arguments are matched by position, so name, serial number and UUID must stay in this
    // order.
    EXPECT_LT(name, serial);
    EXPECT_LT(serial, udn);
    std::size_t conversions = 0;
    // Steps over the percent sign and the letter after it. A stray percent sign, even a doubled
    // one, fails the check, because anything but three %s would not fit the three arguments.
    for (std::size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + 2)) {
        EXPECT_EQ(text[at + 1], 's') << "at " << at;
        ++conversions;
    }
    EXPECT_EQ(conversions, 3u);
    EXPECT_NE(text.find("<modelDescription /><modelName /><modelNumber />"), std::string::npos);
    EXPECT_NE(text.find("<manufacturerURL>http"), std::string::npos);
    // The search starts behind the blank line that ends the head, so the head's own line ends do
    // not count.
    EXPECT_EQ(text.find('\n', text.find("\r\n\r\n") + 4), std::string::npos) << "body is one line";
    EXPECT_EQ(text.substr(text.size() - 7), "</root>");
}

struct unpack_case {
    const char* description;
    std::vector<unsigned char> block;
    int size;
    const char* expected;  // null: malformed
};

TEST(UnpackTemplate, ReadsLiteralsAndBackReferences) {
    // A record is a literal count L, the literals, then c and h. The low six bits of c are the
    // copy length, its top two bits plus 4 * h the distance. For 0x02 and 1 that is length 2 at
    // distance 4, so "12345" gains "23".
    const unpack_case cases[] = {
        {"literals only, N = 0", {3, 'a', 'b', 'c', 0, 0}, 3, "abc"},
        {"copy of distance 2 (c = 2 | 2 << 6, h = 0)", {2, 'a', 'b', 0x82, 0, 0, 0}, 4, "abab"},
        {"L = 0 only copies", {2, 'x', 'y', 0, 0, 0, 0x82, 0}, 4, "xyxy"},
        {"distance above 3 uses h",
         {5, '1', '2', '3', '4', '5', 0x02, 1, 1, '!', 0, 0},
         8,
         "1234523!"},
        {"several records", {1, 'a', 0, 0, 1, 'b', 0, 0, 0, 0x82, 0, 1, 'c', 0, 0}, 5, "ababc"},
        {"copy reaching before the output", {1, 'a', 0x02, 1}, 3, nullptr},
        {"copy with distance 0", {1, 'a', 0x01, 0, 0, 0}, 2, nullptr},
        {"block ends before the output is complete", {2, 'a', 'b', 0, 0}, 5, nullptr},
        {"literals beyond the block", {9, 'a'}, 9, nullptr},
        {"output longer than announced", {4, 'a', 'b', 'c', 'd', 0, 0}, 2, nullptr},
    };
    for (const unpack_case& row : cases) {
        SCOPED_TRACE(row.description);
        char* text =
            unpack_template(row.block.data(), static_cast<int>(row.block.size()), row.size);
        if (row.expected == nullptr) {
            EXPECT_EQ(text, nullptr);
            // A refused block yields no buffer, so there is nothing to free.
            continue;
        }
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, row.expected);
        std::free(text);
    }
}

}  // namespace
}  // namespace beacond
