/*
 * Tests the steps behind the NFS export list: taking the interface name from an argument, looking
 * up its addresses, formatting the entry, writing the file and turning the move's result into an
 * exit status. The parsing and formatting tests run from tables, the lookup asks the running
 * system, and the file tests work in a fresh scratch directory for each test. The complete
 * exe_export is not run here, so the real /tmp/exports and /etc/exports stay untouched.
 */
#include "mkexports/export_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace mkexports {
namespace {

struct interface_case {
    const char* argument;
    const char* name;
};

constexpr interface_case interface_cases[] = {
    {"if=lan0x", "lan0x"},
    {"if=lan0xy", "lan0x"},  // longer names are cut to five characters
    {"mode=nfs,if=wan9", "wan9"},
    {"if=", ""},
    {"eth0", ""},
    {"", ""},
    {"if=if=ab", "if=ab"},  // only the first "if=" counts
    {"IF=eth0", ""},        // case matters
    {"if=a b;c", "a b;c"},
};

TEST(InterfaceFromArgument, TakesFiveCharactersAfterTheFirstMarker) {
    for (const interface_case& row : interface_cases) {
        SCOPED_TRACE(row.argument);
        char name[interface_name_size];
        // Filled with a non-zero byte, so a missing terminator shows up as extra characters
        // instead of passing by luck.
        std::memset(name, 'x', sizeof name);
        interface_from_argument(row.argument, name);
        EXPECT_STREQ(name, row.name);
    }
}

struct entry_case {
    const char* ip_text;
    const char* netmask_text;
    const char* entry;
};

constexpr entry_case entry_cases[] = {
    {"192.168.1.23", "255.255.255.0", "/share 192.168.1.0/255.255.255.0(rw,sync)"},
    {"10.1.2.3", "255.0.0.0", "/share 10.0.0.0/255.0.0.0(rw,sync)"},
    {"172.16.200.9", "255.255.0.0", "/share 172.16.0.0/255.255.0.0(rw,sync)"},
    {"192.168.1.130", "255.255.255.128", "/share 192.168.1.128/255.255.255.128(rw,sync)"},
    {"192.168.1.6", "255.255.255.252", "/share 192.168.1.4/255.255.255.252(rw,sync)"},
    {"192.168.1.23", "255.255.255.255", "/share 192.168.1.23/255.255.255.255(rw,sync)"},
    {"192.168.1.23", "0.0.0.0", "/share 0.0.0.0/0.0.0.0(rw,sync)"},
    {"192.168.1.23", "*", "/share 192.168.1.0/*(rw,sync)"},  // no mask known: ".0" last
    {"10.1.2.3", "*", "/share 10.1.2.0/*(rw,sync)"},
    {"*", "*", "/share *(rw,sync)"},
    {"*", "255.255.255.0", "/share *(rw,sync)"},  // only the address decides the form
    {"255.255.255.255", "255.255.255.255", "/share 255.255.255.255/255.255.255.255(rw,sync)"},
};

TEST(FormatEntry, WritesOneEntryWithoutLineEnd) {
    for (const entry_case& row : entry_cases) {
        SCOPED_TRACE(std::string(row.ip_text) + " " + row.netmask_text);
        // The same size that exe_export uses. The longest entry from two full addresses has 47
        // characters, so it fits.
        char entry[80];
        const int length = format_entry(row.ip_text, row.netmask_text, entry, sizeof entry);
        EXPECT_EQ(std::string(entry), row.entry);
        EXPECT_EQ(length, static_cast<int>(std::strlen(row.entry)));
    }
}

TEST(FormatEntry, RefusesABufferTooSmall) {
    char entry[20];
    // The entry needs 41 characters and a terminator. snprintf reports the full length even when
    // it cuts the text, and that is how the shortage is noticed.
    EXPECT_EQ(format_entry("192.168.1.23", "255.255.255.0", entry, sizeof entry), -1);
}

// The argument is a raw wait status with the exit code in bits 8 to 15. Handing 3 << 8 = 768
// straight to exit would keep only the low 8 bits and report success.
TEST(ExitStatusOf, SucceedsOnlyWhenTheMoveExitedWithZero) {
    EXPECT_EQ(exit_status_of(0), 0);
    EXPECT_EQ(exit_status_of(-1), 1);  // no list, or no shell
    EXPECT_EQ(exit_status_of(1 << 8), 1);
    EXPECT_EQ(exit_status_of(3 << 8), 1);  // its low 8 bits are 0
    EXPECT_EQ(exit_status_of(127 << 8), 1);
    EXPECT_EQ(exit_status_of(SIGKILL), 1);
}

// Needs a loopback interface named "lo" with its usual address. The overlong name is cut to 15
// characters before the request and must still match no interface.
TEST(InterfaceLookup, ReadsLoopbackAndMarksUnknownInterfaces) {
    char text[address_text_size];
    get_ip(text, "lo");
    EXPECT_STREQ(text, "127.0.0.1");
    get_netmask(text, "lo");
    EXPECT_STREQ(text, "255.0.0.0");
    for (const char* name : {"", "nope9", "a-name-longer-than-ifnamsiz"}) {
        SCOPED_TRACE(name);
        get_ip(text, name);
        EXPECT_STREQ(text, "*");
        get_netmask(text, name);
        EXPECT_STREQ(text, "*");
    }
}

// A scratch directory of the test's own, removed with everything in it.
class WriteNewFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "mkexports_test_XXXXXX";
        // mkdtemp replaces the X characters in place, so pattern holds the real directory name
        // only after this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/exports";
        victim_ = dir_ + "/victim";
    }
    void TearDown() override {
        const std::string command = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }

    // A file that cannot be opened reads as an empty text, so comparing it with the expected
    // content fails.
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }
    static void create(const std::string& path, const std::string& content) {
        // The temporary stream is closed at the end of this statement, so the content is in the
        // file before the next step.
        std::ofstream(path, std::ios::binary) << content;
    }
    int write_list() { return write_new_file(path_.c_str(), "entry", 5, 0644); }
    bool is_regular_file() const {
        struct stat status;
        // lstat looks at the entry itself, so a link left in place does not pass. A link count of
        // 1 shows that the file no longer shares its inode with another name.
        return ::lstat(path_.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
               status.st_nlink == 1;
    }

    std::string dir_;
    std::string path_;
    std::string victim_;
};

TEST_F(WriteNewFile, CreatesTheFileWithItsModeWhateverTheUmask) {
    // With this umask, open alone would turn 0644 into 0600, and only the later fchmod restores
    // the mode. The check that follows does not abort the test, so the old umask is put back even
    // when writing fails.
    const mode_t old_mask = ::umask(077);
    EXPECT_EQ(write_list(), 0);
    ::umask(old_mask);
    struct stat status;
    ASSERT_EQ(::lstat(path_.c_str(), &status), 0);
    // Drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(read(path_), "entry");
}

TEST_F(WriteNewFile, ReplacesAStaleFileInsteadOfWritingIntoIt) {
    create(victim_, "precious");
    // Both names share one inode, so truncating or writing through path_ would change the victim.
    // Unlinking removes just the name.
    ASSERT_EQ(::link(victim_.c_str(), path_.c_str()), 0);  // a hard link to someone's file
    EXPECT_EQ(write_list(), 0);
    EXPECT_EQ(read(victim_), "precious");
    EXPECT_TRUE(is_regular_file());
    EXPECT_EQ(read(path_), "entry");
}

TEST_F(WriteNewFile, NeverWritesThroughAPlantedLink) {
    create(victim_, "precious");
    ASSERT_EQ(::symlink(victim_.c_str(), path_.c_str()), 0);
    EXPECT_EQ(write_list(), 0);
    EXPECT_EQ(read(victim_), "precious");
    EXPECT_TRUE(is_regular_file());
    EXPECT_EQ(read(path_), "entry");
}

TEST_F(WriteNewFile, NeverCreatesTheTargetOfADanglingLink) {
    ASSERT_EQ(::symlink(victim_.c_str(), path_.c_str()), 0);
    EXPECT_EQ(write_list(), 0);
    // Opening a dangling link with O_CREAT alone would create its target, so the victim must still
    // be absent.
    EXPECT_NE(::access(victim_.c_str(), F_OK), 0);
    EXPECT_TRUE(is_regular_file());
}

// Opening a FIFO for writing waits until a reader appears, so without the prior unlink this test
// could hang.
TEST_F(WriteNewFile, ReplacesAPlantedFifoWithoutBlocking) {
    ASSERT_EQ(::mkfifo(path_.c_str(), 0666), 0);
    EXPECT_EQ(write_list(), 0);
    EXPECT_TRUE(is_regular_file());
}

TEST_F(WriteNewFile, FailsWhenADirectoryStandsInTheWay) {
    // unlink refuses a directory with an error other than ENOENT, so write_new_file returns before
    // it opens anything.
    ASSERT_EQ(::mkdir(path_.c_str(), 0755), 0);
    EXPECT_EQ(write_list(), -1);
    struct stat status;
    ASSERT_EQ(::lstat(path_.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
}

TEST_F(WriteNewFile, FailsInAMissingDirectory) {
    const std::string missing = dir_ + "/missing/exports";
    // Here unlink reports ENOENT, which is accepted, and it is the open that fails for lack of a
    // parent directory.
    EXPECT_EQ(write_new_file(missing.c_str(), "entry", 5, 0644), -1);
}

}  // namespace
}  // namespace mkexports
