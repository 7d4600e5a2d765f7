/*
 * Checks the two identity texts against a table of literal results, covering the default name,
 * unusual port values and a name that is too long.
 */
#include "beacond/entry/identity.h"

#include <gtest/gtest.h>

#include <string>

namespace beacond {
namespace {

struct identity_case {
    const char* host_name;
    int server_port;
    const char* friendly_name;
    const char* udn_prefix;
};

TEST(MakeIdentity, NamesTheHostAndThePortOrTheDefaults) {
    // The table keeps only pointers into this string and the next, so both must outlive it.
    const std::string long_name(300, 'n');
    // Of 300 characters 253 remain; with the 15 of the suffix and the terminator that makes 269,
    // within the 270-byte field.
    const std::string cut_name = std::string(253, 'n') + " (zenKite Lite)";
    const identity_case cases[] = {
        {"box", 8088, "box (zenKite Lite)", "3b9c1e42-5d07-4a8e-8088-"},
        {"", 8088, "Media Server (zenKite Lite)", "3b9c1e42-5d07-4a8e-8088-"},
        {nullptr, 9000, "Media Server (zenKite Lite)", "3b9c1e42-5d07-4a8e-9000-"},
        {"(none)", 0, "Media Server (zenKite Lite)", "3b9c1e42-5d07-4a8e-0-"},
        // Only the exact text stands for an unnamed host.
        {"(none) ", 8088, "(none)  (zenKite Lite)", "3b9c1e42-5d07-4a8e-8088-"},
        {"box", -1, "box (zenKite Lite)", "3b9c1e42-5d07-4a8e--1-"},
        {"box", 2147483647, "box (zenKite Lite)", "3b9c1e42-5d07-4a8e-2147483647-"},
        {long_name.c_str(), 8088, cut_name.c_str(), "3b9c1e42-5d07-4a8e-8088-"},
    };
    for (const identity_case& row : cases) {
        SCOPED_TRACE(row.host_name != nullptr ? row.host_name : "(null)");
        const device_identity identity = make_identity(row.host_name, row.server_port);
        EXPECT_STREQ(identity.friendly_name, row.friendly_name);
        EXPECT_STREQ(identity.udn_prefix, row.udn_prefix);
    }
}

}  // namespace
}  // namespace beacond
