/*
 * Feeds wire texts to the parser from fenced buffers and checks the message that comes back, then
 * frees messages built or extended by hand. The tables cover first lines, headers and malformed
 * blocks; their loops pass each row to parsed_message, which checks what holds for any accepted
 * message before the test compares the row's own fields. Further tests look at exact positions,
 * the byte behind the range and long header lists. A parsed message holds views into its buffer,
 * so the buffer must outlive their use.
 */
#include "beacond/http/parser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "beacond/http/http_message.h"
#include "testing/fenced_buffer.h"

namespace beacond {
namespace {

struct http_message_free {
    void operator()(http_message* message) const { free_http_message(message); }
};
using message_ptr = std::unique_ptr<http_message, http_message_free>;

using header_list = std::vector<std::pair<std::string_view, std::string_view>>;

// Returns views, which stay valid as long as the buffer does. The walk must end on the record
// last_header names, and an empty list must leave last_header null.
header_list headers_of(const http_message* message) {
    header_list headers;
    const header_field* last = nullptr;
    for (const header_field* field = message->first_header; field != nullptr; field = field->next) {
        EXPECT_EQ(field->owned, 0);
        headers.emplace_back(field->name, field->value);
        last = field;
    }
    EXPECT_EQ(message->last_header, last);
    return headers;
}

// Every text of a parsed message lies inside the parsed range, and the byte
// behind each method, path, name and value has become a NUL.
void expect_texts_in_place(const http_message* message, const char* begin, const char* end) {
    // Null data marks a text that was not set, such as the method of a response, and passes; an
    // empty text with a place in the buffer is still checked.
    auto expect_inside = [&](std::string_view text, bool terminated) {
        if (text.data() == nullptr) {
            return;
        }
        EXPECT_GE(text.data(), begin);
        // Equality is allowed for a text that runs up to the end of the range. Its NUL then sits
        // in the spare byte, which the check below reads.
        EXPECT_LE(text.data() + text.size(), end);
        if (terminated) {
            EXPECT_EQ(text.data()[text.size()], '\0') << "behind \"" << text << "\"";
        }
    };
    expect_inside(message->method, true);
    expect_inside(message->path, true);
    // Reason and version get no NUL: in GET / HTTP/1.1 the CR still follows 1.1, so they must be
    // read by their size.
    expect_inside(message->reason, false);
    expect_inside(message->version, false);
    for (const header_field* field = message->first_header; field != nullptr; field = field->next) {
        expect_inside(field->name, true);
        expect_inside(field->value, true);
    }
}

// Parses the bytes with one writable byte behind them, then the fence, and
// checks what holds for every parsed message.
class parsed_message {
public:
    // Stops early when the parse is refused and leaves get() null, so a test that expects a
    // message has to assert on it first.
    explicit parsed_message(std::string_view wire) : bytes_(wire, 1) {
        char* begin = bytes_.data();
        message_.reset(parse_http_message(begin, 0, static_cast<std::int32_t>(bytes_.size())));
        if (message_ == nullptr) {
            return;
        }
        EXPECT_EQ(message_->body.data(), nullptr);
        EXPECT_TRUE(message_->body.empty());
        EXPECT_EQ(message_->owns_texts, 0);
        EXPECT_EQ(message_->owns_version, 0);
        EXPECT_EQ(message_->sender_address, nullptr);
        EXPECT_EQ(message_->local_address, 0u);
        expect_texts_in_place(message_.get(), begin, begin + bytes_.size());
    }
    const http_message* get() const { return message_.get(); }

private:
    // Declared ahead of message_, so it is destroyed after it, and the views in the message do not
    // outlive their bytes.
    test_support::fenced_buffer bytes_;
    message_ptr message_;
};

struct request_case {
    const char* description;
    std::string_view wire;
    std::string_view method;
    std::string_view path;
    std::string_view version;
};

// A request line is cut at single blanks, and the version comes from the last word, behind its
// last slash if it has one: GET /index yields index, GET x yields x. Two blanks in a row enclose
// an empty word, hence the empty path. A bare line feed ends no line, so in
// LoneLineFeedsMakeOneLine the last word is x with both line feeds attached.
const request_case request_cases[] = {
    {"Usual", "GET / HTTP/1.1\r\n\r\n", "GET", "/", "1.1"},
    {"MSearch", "M-SEARCH * HTTP/1.1\r\nMX: 3\r\n\r\n", "M-SEARCH", "*", "1.1"},
    {"TwoWordsTakeVersionFromPath", "GET /index\r\n\r\n", "GET", "/index", "index"},
    {"PathWithoutSlashIsItsOwnVersion", "GET x", "GET", "x", "x"},
    {"VersionFromLastOfManyWords", "GET /a b HTTP/1.0\r\n", "GET", "/a", "1.0"},
    {"DoubleBlankGivesEmptyPath", "GET  / HTTP/1.1\r\n", "GET", "", "1.1"},
    {"LowerCaseHttpIsARequest", "http/1.1 200 OK\r\n", "http/1.1", "200", "OK"},
    {"LoneLineFeedsMakeOneLine", "GET / HTTP/1.1\nHost: x\n\n", "GET", "/", "x\n\n"},
    {"BlanksOnly", " ", "", "", ""},
};

TEST(ParseHttpMessage, SplitsRequestLine) {
    for (const request_case& row : request_cases) {
        SCOPED_TRACE(row.description);
        parsed_message parsed(row.wire);
        const http_message* message = parsed.get();
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->method, row.method);
        EXPECT_EQ(message->path, row.path);
        EXPECT_EQ(message->version, row.version);
        EXPECT_EQ(message->status_code, -1);
        // Null data, not just an empty text: that is how a request differs from a response whose
        // reason is empty.
        EXPECT_EQ(message->reason.data(), nullptr);
    }
}

struct response_case {
    const char* description;
    std::string_view wire;
    std::int32_t status_code;
    std::string_view reason;
    std::string_view version;
};

// The status is read as a signed decimal up to the first other character, so 20x0 gives 20 and OK
// gives 0; values beyond 32 bits are clamped to the nearest limit. The reason is the third word
// alone, so 404 Not Found keeps Not. The lower limit is written as a subtraction because
// 2147483648 does not fit an int.
const response_case response_cases[] = {
    {"Usual", "HTTP/1.1 200 OK\r\n\r\n", 200, "OK", "1.1"},
    {"ReasonKeepsFirstWord", "HTTP/1.0 404 Not Found\r\n\r\n", 404, "Not", "1.0"},
    {"StatusDigitsThenLetters", "HTTP/1.1 20x0 OK\r\n", 20, "OK", "1.1"},
    {"StatusWithoutDigits", "HTTP/1.1 OK OK\r\n", 0, "OK", "1.1"},
    {"NegativeStatus", "HTTP/1.1 -7 X\r\n", -7, "X", "1.1"},
    {"HugeStatusClamped", "HTTP/1.1 99999999999 X\r\n", 2147483647, "X", "1.1"},
    {"HugeNegativeStatusClamped", "HTTP/1.1 -99999999999 X", -2147483647 - 1, "X", "1.1"},
    {"EmptyReason", "HTTP/1.1 200 \r\n", 200, "", "1.1"},
    {"VersionAfterLastSlash", "HTTP/x/2 200 OK", 200, "OK", "2"},
};

TEST(ParseHttpMessage, SplitsStatusLine) {
    for (const response_case& row : response_cases) {
        SCOPED_TRACE(row.description);
        parsed_message parsed(row.wire);
        const http_message* message = parsed.get();
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->status_code, row.status_code);
        EXPECT_EQ(message->reason, row.reason);
        EXPECT_EQ(message->version, row.version);
        EXPECT_EQ(message->method.data(), nullptr);
        EXPECT_EQ(message->path.data(), nullptr);
    }
}

struct header_case {
    const char* description;
    std::string_view wire;
    header_list headers;
};

// A name runs from the line start to the first colon, blanks included. Blanks around a value are
// dropped, but tabs stay, and a value made of nothing but blanks is kept whole, as B shows. The
// empty line ends the list, so text behind it may lack a colon. It takes CR and LF together to end
// a line, so a single CR at the end of the range stays in the value.
const header_case header_cases[] = {
    {"SsdpSearch",
     "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 3\r\n"
     "ST: ssdp:all\r\n\r\n",
     {{"HOST", "239.255.255.250:1900"},
      {"MAN", "\"ssdp:discover\""},
      {"MX", "3"},
      {"ST", "ssdp:all"}}},
    {"None", "GET / HTTP/1.1\r\n\r\n", {}},
    {"InResponse", "HTTP/1.1 200 OK\r\nEXT:\r\n\r\n", {{"EXT", ""}}},
    {"SplitAtFirstColon", "GET / HTTP/1.1\r\nHost: 1.2.3.4:80\r\n\r\n", {{"Host", "1.2.3.4:80"}}},
    {"BlankBeforeColonKept", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", {{"Host ", "x"}}},
    {"ValueTrimming",
     "GET / HTTP/1.1\r\nA:   v  \r\nB:   \r\nC:\r\nD:\tv\t\r\nE: a b \r\n\r\n",
     {{"A", "v"}, {"B", "   "}, {"C", ""}, {"D", "\tv\t"}, {"E", "a b"}}},
    {"DuplicatesKeptInOrder",
     "GET / HTTP/1.1\r\nX: 1\r\nY: 2\r\nx: 3\r\n\r\n",
     {{"X", "1"}, {"Y", "2"}, {"x", "3"}}},
    {"LeadingBlankIsNoFolding", "GET / HTTP/1.1\r\n A: b\r\n\r\n", {{" A", "b"}}},
    {"NothingAfterEmptyLineExamined",
     "GET / HTTP/1.1\r\nA: b\r\n\r\nno colon\r\nC: d\r\n",
     {{"A", "b"}}},
    {"LoneLineFeedsMakeNoHeaders", "GET / HTTP/1.1\nHost: x\n\n", {}},
    {"LastHeaderWithoutLineEnd", "GET / HTTP/1.1\r\nA: b", {{"A", "b"}}},
    {"CutOffLineEndStaysInValue", "GET / HTTP/1.1\r\nA: b\r", {{"A", "b\r"}}},
    {"EmptyName", "GET / HTTP/1.1\r\n: v\r\n\r\n", {{"", "v"}}},
};

TEST(ParseHttpMessage, ListsHeadersInOrder) {
    for (const header_case& row : header_cases) {
        SCOPED_TRACE(row.description);
        parsed_message parsed(row.wire);
        ASSERT_NE(parsed.get(), nullptr);
        EXPECT_EQ(headers_of(parsed.get()), row.headers);
    }
}

struct malformed_case {
    const char* description;
    std::string_view wire;
};

// A request line needs two words and a status line three, so HTTP/1.1 200 is refused, although one
// more blank behind it would pass with an empty reason. One line without a colon refuses the whole
// block, even after good headers. A leading empty line is not skipped but taken as the first line.
const malformed_case malformed_cases[] = {
    {"HeaderLineWithoutColon", "GET / HTTP/1.1\r\nA: b\r\nno colon\r\n\r\n"},
    {"ColonlessLineFirst", "GET / HTTP/1.1\r\nnocolon\r\nA: b\r\n\r\n"},
    {"ColonlessLastLineWithoutLineEnd", "NOTIFY * HTTP/1.1\r\nA: b\r\nc"},
    {"OneWordRequest", "GET\r\n\r\n"},
    {"TwoWordResponse", "HTTP/1.1 200\r\n\r\n"},
    {"EmptyRange", ""},
    {"StartsWithEmptyLine", "\r\nGET / HTTP/1.1\r\n\r\n"},
};

TEST(ParseHttpMessage, RefusesMalformedBlocks) {
    for (const malformed_case& row : malformed_cases) {
        SCOPED_TRACE(row.description);
        parsed_message parsed(row.wire);
        EXPECT_EQ(parsed.get(), nullptr);
    }
}

TEST(ParseHttpMessage, TextsPointIntoTheBufferAtTheirPlaces) {
    // Parsed from the middle of a larger buffer, as a receiver with a prefix would.
    const std::string_view wire = "xxGET /d.xml HTTP/1.1\r\nHost:  a:1 \r\nMX:3\r\n\r\n";
    test_support::fenced_buffer bytes(wire);
    char* buffer = bytes.data();
    // The third argument is an end index, not a length: the range is bytes 2 to 43 of 44.
    message_ptr message(parse_http_message(buffer, 2, static_cast<std::int32_t>(wire.size())));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->method.data(), buffer + 2);
    EXPECT_EQ(message->method.size(), 3u);
    EXPECT_EQ(message->path.data(), buffer + 6);
    EXPECT_EQ(message->path.size(), 6u);
    EXPECT_EQ(message->version.data(), buffer + 18);
    const header_field* host = message->first_header;
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->name.data(), buffer + 23);
    EXPECT_EQ(host->value.data(), buffer + 30);
    const header_field* mx = host->next;
    ASSERT_NE(mx, nullptr);
    EXPECT_EQ(mx->name.data(), buffer + 36);
    EXPECT_EQ(mx->value.data(), buffer + 39);
    EXPECT_EQ(mx->next, nullptr);
    // NULs over the blanks behind method and path, the colons and the first
    // dropped blank or CR behind each value; nothing else changed.
    const std::string expected(
        "xxGET\0/d.xml\0HTTP/1.1\r\nHost\0  a:1\0\r\nMX\0"
        "3\0\n\r\n",
        wire.size());
    // The expected text is split before the 3 because \03 would be read as one octal escape, and
    // its explicit size keeps the bytes behind the first NUL.
    EXPECT_EQ(bytes.view(), expected);
}

TEST(ParseHttpMessage, WritesBehindTheRangeOnlyWithoutFinalLineBreak) {
    // No spare byte: the fence follows the range, so a write there would crash.
    for (std::string_view wire :
         {"GET / HTTP/1.1\r\nA: b\r\n\r\n", "GET / HTTP/1.1\r\n", "HTTP/1.1 200 OK"}) {
        SCOPED_TRACE(wire);
        // The status line has no line break and still needs no spare byte, since its last text is
        // the reason, which gets no NUL.
        test_support::fenced_buffer bytes(wire);
        message_ptr message(
            parse_http_message(bytes.data(), 0, static_cast<std::int32_t>(bytes.size())));
        EXPECT_NE(message, nullptr);
    }
    // A range that ends inside a value or the path terminates it in the spare byte.
    for (std::string_view wire : {"GET / HTTP/1.1\r\nA: b", "GET /x", "GET / HTTP/1.1\r\nA:"}) {
        SCOPED_TRACE(wire);
        test_support::fenced_buffer bytes(wire, 1);
        // A byte other than NUL goes in first, so a NUL found afterwards must have been written by
        // the parse.
        bytes.data()[bytes.size()] = 'z';
        message_ptr message(
            parse_http_message(bytes.data(), 0, static_cast<std::int32_t>(bytes.size())));
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(bytes.data()[bytes.size()], '\0');
    }
}

TEST(ParseHttpMessage, RangeEndsWhereTheCallerSays) {
    // A header line beyond the range must not be seen, though it has no colon.
    const std::string_view wire = "GET / HTTP/1.1\r\nA: b\r\nbroken";
    test_support::fenced_buffer bytes(wire);
    // The first line with its break takes bytes 0 to 15 and the header 16 to 21, so 22 is the
    // index of the b in broken.
    message_ptr message(parse_http_message(bytes.data(), 0, 22));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(headers_of(message.get()), (header_list{{"A", "b"}}));
    EXPECT_EQ(bytes.view().substr(22), "broken");
}

TEST(ParseHttpMessage, ListsManyHeadersInOrder) {
    // Counted before the parse, all of them end up in the one block; the ends
    // of lines beyond the first few dozen are found again while parsing, up
    // to a last line that may end with the range.
    std::string wire = "NOTIFY * HTTP/1.1";
    std::vector<std::string> texts;
    for (int i = 0; i < 50; ++i) {
        texts.push_back("H" + std::to_string(i));
        texts.push_back("v" + std::to_string(i));
        // The break goes in front of each header, so wire itself ends in v49 without one; the loop
        // below parses that as its second block.
        wire += "\r\n" + texts[texts.size() - 2] + ": " + texts.back();
    }
    header_list expected;
    // The views are taken after texts is filled: a push_back that regrows the vector moves the
    // strings, and views of short ones would dangle.
    for (std::size_t i = 0; i < texts.size(); i += 2) {
        expected.emplace_back(texts[i], texts[i + 1]);
    }
    for (const std::string& block : {wire + "\r\n\r\n", wire}) {
        SCOPED_TRACE(block.size());
        parsed_message parsed(block);
        ASSERT_NE(parsed.get(), nullptr);
        EXPECT_EQ(headers_of(parsed.get()), expected);
    }
}

TEST(ParseHttpMessage, FailureAfterManyHeadersLeaksNothing) {
    // Under AddressSanitizer the header records built before the bad line
    // would show up as leaks.
    std::string wire = "NOTIFY * HTTP/1.1\r\n";
    for (int i = 0; i < 50; ++i) {
        wire += "H" + std::to_string(i) + ": v\r\n";
    }
    wire += "bad\r\n\r\n";
    test_support::fenced_buffer bytes(wire);
    EXPECT_EQ(parse_http_message(bytes.data(), 0, static_cast<std::int32_t>(bytes.size())),
              nullptr);
}

// Returns a malloc'ed copy that free_http_message can release with std::free. The closing NUL is
// needed because a string_view made from a char pointer measures it up to the first NUL.
char* heap_text(std::string_view text) {
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

TEST(FreeHttpMessage, ReleasesOwnedTexts) {
    // Under AddressSanitizer any owned text left behind is a leak, and freeing
    // a text the message does not own is an invalid free.
    auto* message = static_cast<http_message*>(std::calloc(1, sizeof(http_message)));
    message->method = heap_text("GET");
    message->path = heap_text("/");
    message->body = heap_text("body");
    // Stands for method, path and body; the version has a flag of its own, so both must be set
    // here.
    message->owns_texts = 1;
    message->version = heap_text("1.1");
    message->owns_version = 1;
    auto* owned = static_cast<header_field*>(std::calloc(1, sizeof(header_field)));
    owned->name = heap_text("A");
    owned->value = heap_text("b");
    owned->owned = 1;
    // The record itself is still freed. Its owned flag stays 0, because passing this static array
    // to std::free would be an error.
    static char borrowed_text[] = "C";
    auto* borrowed = static_cast<header_field*>(std::calloc(1, sizeof(header_field)));
    borrowed->name = borrowed_text;
    borrowed->value = borrowed_text;
    owned->next = borrowed;
    message->first_header = owned;
    message->last_header = borrowed;
    free_http_message(message);
    free_http_message(nullptr);
}

TEST(FreeHttpMessage, ReleasesRecordsAddedToAParsedMessage) {
    // A parsed message's own records share its allocation; one added by hand
    // is freed on its own. Under AddressSanitizer a mix-up is a leak or an
    // invalid free.
    test_support::fenced_buffer bytes(std::string_view("GET / HTTP/1.1\r\nA: b\r\nC: d\r\n\r\n"));
    http_message* message =
        parse_http_message(bytes.data(), 0, static_cast<std::int32_t>(bytes.size()));
    ASSERT_NE(message, nullptr);
    auto* added = static_cast<header_field*>(std::calloc(1, sizeof(header_field)));
    added->name = heap_text("E");
    added->value = heap_text("f");
    added->owned = 1;
    // last_header is not null here, as two headers were parsed. The link and last_header must
    // change together, or a walk would end on a different record.
    message->last_header->next = added;
    message->last_header = added;
    free_http_message(message);
}

}  // namespace
}  // namespace beacond
