/*
 * Exercises the building blocks of the tool one by one; the torrent client itself is never
 * started. Classification, the option check and the status check are pure functions compared with
 * literal values, while the remaining tests run real child processes and work on real files. Those
 * tests share one fixture under several alias names, which gives each test a fresh directory and
 * removes it afterwards, so they don't depend on each other's order.
 */
#include "addtorrent/torrent_add.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace addtorrent {
namespace {

struct classify_case {
    const char* argument;
    torrent_source source;
    const char* operand;
};

const classify_case classify_cases[] = {
    {"file:///data/x.torrent", torrent_source::local_file, "/data/x.torrent"},
    {"/data/x.torrent", torrent_source::local_file, "/data/x.torrent"},
    {"http://host/x.torrent", torrent_source::url, "http://host/x.torrent"},
    {"see http://host/x", torrent_source::url, "see http://host/x"},  // anywhere in it
    {"file:///http://x", torrent_source::local_file, "/http://x"},    // the prefix wins
    {"https://host/x.torrent", torrent_source::local_file, "https://host/x.torrent"},
    {"HTTP://host/x", torrent_source::local_file, "HTTP://host/x"},  // case matters
    {"file://", torrent_source::local_file, ""},
    {"", torrent_source::local_file, ""},
};

TEST(ClassifyArgument, TestsFilePrefixBeforeUrl) {
    for (const classify_case& row : classify_cases) {
        SCOPED_TRACE(row.argument);
        const torrent_argument torrent = classify_argument(row.argument);
        EXPECT_EQ(torrent.source, row.source);
        EXPECT_STREQ(torrent.operand, row.operand);
    }
}

TEST(IsOptionLike, CatchesALeadingDashOnly) {
    EXPECT_TRUE(is_option_like("-O/etc/passwd"));
    EXPECT_TRUE(is_option_like("--help"));
    EXPECT_TRUE(is_option_like("-"));
    EXPECT_FALSE(is_option_like("a-b"));
    EXPECT_FALSE(is_option_like("./-x"));
    // For an empty operand the first character read is the terminator, which is not a dash.
    EXPECT_FALSE(is_option_like(""));
}

TEST(CommandSucceeded, OnlyForAnExitWithZero) {
    EXPECT_TRUE(command_succeeded(0));
    // The -1 is what run_command returns when it has no child status to give.
    EXPECT_FALSE(command_succeeded(-1));
    // Raw status of an exit with 1: the exit code sits in the second byte, so the value is 256.
    EXPECT_FALSE(command_succeeded(1 << 8));
    EXPECT_FALSE(command_succeeded(SIGKILL));
}

// A scratch directory of the test's own, removed with everything in it.
class Scratch : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so it needs a writable string.
        std::string pattern = ::testing::TempDir() + "addtorrent_test_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        const std::string command = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

    std::string dir_;
};

using RunCommand = Scratch;

TEST_F(RunCommand, ReportsTheRawWaitStatus) {
    const char* const succeeding[] = {"true", nullptr};  // found on PATH
    EXPECT_EQ(run_command(succeeding), 0);

    const char* const failing[] = {"/bin/sh", "-c", "exit 3", nullptr};
    // The raw status is 768 (3 << 8), which is why the wait macros must unpack it.
    const int failed = run_command(failing);
    ASSERT_TRUE(WIFEXITED(failed));
    EXPECT_EQ(WEXITSTATUS(failed), 3);

    // $$ is the shell's own process id, so the direct child dies by the signal.
    const char* const killed[] = {"/bin/sh", "-c", "kill -KILL $$", nullptr};
    const int signalled = run_command(killed);
    ASSERT_TRUE(WIFSIGNALED(signalled));
    EXPECT_EQ(WTERMSIG(signalled), SIGKILL);

    // The fork succeeds and only the exec fails, so the result is the child's exit with 127, not
    // -1.
    const char* const missing[] = {"/nonexistent/program", nullptr};
    const int not_run = run_command(missing);
    ASSERT_TRUE(WIFEXITED(not_run));
    EXPECT_EQ(WEXITSTATUS(not_run), 127);
}

TEST_F(RunCommand, HandsEachArgumentOverUnchanged) {
    const std::string output = dir_ + "/argument";
    // Holds a blank, quotes, a variable, backquotes, a semicolon, a backslash and a star: a shell
    // parsing it again would alter it.
    const char* const tricky = "http://h/a b\"c$HOME`id`;d'e\\f*";
    // After the script come $0 ("sh"), $1 (the tricky text) and $2 (the output path).
    const char* const argv[] = {"/bin/sh",      "-c",   R"(printf %s "$1" > "$2")", "sh", tricky,
                                output.c_str(), nullptr};
    EXPECT_EQ(run_command(argv), 0);
    EXPECT_EQ(read(output), tricky);
}

using CreatePrivateFile = Scratch;

TEST_F(CreatePrivateFile, ReplacesWhateverStandsThere) {
    const std::string path = dir_ + "/temp.torrent";
    const std::string victim = dir_ + "/victim";
    std::ofstream(victim) << "precious";
    // With no mask, the mode found is exactly the one requested; a mask such as 077 would hide one
    // that is too wide.
    const mode_t old_mask = ::umask(0);

    struct stat status;
    for (const char* planted : {"nothing", "link", "dangling link", "file", "fifo"}) {
        SCOPED_TRACE(planted);
        ::unlink(path.c_str());
        const std::string kind = planted;
        if (kind == "link") {
            ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
        } else if (kind == "dangling link") {
            // An open that followed this link with O_CREAT would make the missing target, which
            // the last check looks for.
            ASSERT_EQ(::symlink((dir_ + "/created").c_str(), path.c_str()), 0);
        } else if (kind == "file") {
            std::ofstream(path) << "old";
        } else if (kind == "fifo") {
            ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
        }
        EXPECT_EQ(create_private_file(path.c_str(), 0600), 0);
        // lstat doesn't follow links, so a link left in place would fail the regular-file check.
        ASSERT_EQ(::lstat(path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        EXPECT_EQ(status.st_size, 0);
    }
    ::umask(old_mask);
    EXPECT_EQ(read(victim), "precious");
    EXPECT_NE(::access((dir_ + "/created").c_str(), F_OK), 0);
}

TEST_F(CreatePrivateFile, FailsWhenADirectoryStandsInTheWay) {
    const std::string path = dir_ + "/temp.torrent";
    // unlink refuses a directory with an error other than ENOENT, so creation stops there.
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    EXPECT_EQ(create_private_file(path.c_str(), 0600), -1);
}

using FileLock = Scratch;

// True when a file description of its own can lock path at once.
bool lockable(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // flock belongs to the open file description, so this probe conflicts with a lock held in the
    // same process. LOCK_NB makes it return instead of waiting for a holder that cannot proceed.
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return locked;
}

TEST_F(FileLock, IsExclusiveUntilDestroyedAndLeavesTheFile) {
    const std::string path = dir_ + "/temp.torrent.lock";
    {
        const file_lock lock(path.c_str(), 0600);
        ASSERT_TRUE(lock.held());
        EXPECT_FALSE(lockable(path));
    }
    // Also shows that the file is still there, because lockable returns false when it cannot open
    // the path.
    EXPECT_TRUE(lockable(path));
    {
        const file_lock again(path.c_str(), 0600);  // the file left behind serves again
        EXPECT_TRUE(again.held());
        EXPECT_FALSE(lockable(path));
    }
}

TEST_F(FileLock, IsNotHeldThroughALinkOrOnADirectory) {
    const std::string path = dir_ + "/temp.torrent.lock";
    const std::string target = dir_ + "/target";
    for (const char* planted : {"link", "dangling link", "directory"}) {
        SCOPED_TRACE(planted);
        const std::string kind = planted;
        ::unlink(target.c_str());
        if (kind == "directory") {
            ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        } else {
            if (kind == "link") {
                std::ofstream(target) << "precious";
            }
            ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        }
        {
            const file_lock lock(path.c_str(), 0600);
            EXPECT_FALSE(lock.held());
            if (kind == "link") {
                // Checked while the lock object is still alive, as its destruction would release a
                // wrongly taken lock.
                EXPECT_TRUE(lockable(target));  // not locked through the link
            }
        }
        if (kind == "link") {
            EXPECT_EQ(read(target), "precious");
        } else {
            // For the dangling link this shows that O_CREAT made nothing through it.
            EXPECT_NE(::access(target.c_str(), F_OK), 0);
        }
        // remove handles an empty directory as well as a link, and takes the link rather than its
        // target.
        ASSERT_EQ(::remove(path.c_str()), 0);
    }
}

}  // namespace
}  // namespace addtorrent
