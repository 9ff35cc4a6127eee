// Whole-line output: a line goes out whole through short writes and interruptions, and a
// write that fails midway leaves the file at the end of the last complete line.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "output.h"
#include "support/engine_builders.h"

namespace {

using quarrow::cli::LineWriter;
using quarrow::test::TempDir;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A write that behaves like a nearly full disk: it takes at most `chunk` bytes per call,
// returns EINTR every other call, and fails with ENOSPC once `room` bytes are written.
// When it fails, another writer first appends `intruder` to the file through its own
// descriptor `intruderFd` (once), as a second process writing to the same file would.
struct FakeDisk {
    static size_t room;
    static size_t chunk;
    static int calls;
    static int intruderFd;
    static std::string intruder;
    static ssize_t write(int fd, const void* data, size_t size) {
        if (++calls % 2 == 0) {
            errno = EINTR;
            return -1;
        }
        if (room == 0) {
            if (!intruder.empty()) {
                EXPECT_EQ(::write(intruderFd, intruder.data(), intruder.size()),
                          static_cast<ssize_t>(intruder.size()));
                intruder.clear();
            }
            errno = ENOSPC;
            return -1;
        }
        const size_t n = std::min({size, chunk, room});
        const ssize_t written = ::write(fd, data, n);
        if (written > 0) {
            room -= static_cast<size_t>(written);
        }
        return written;
    }
};
size_t FakeDisk::room = 0;
size_t FakeDisk::chunk = 0;
int FakeDisk::calls = 0;
int FakeDisk::intruderFd = -1;
std::string FakeDisk::intruder;

std::string line(char c, size_t length) {
    return std::string(length - 1, c) + "\n";
}

TEST(LineWriter, ShortWritesAndInterruptionsStillGiveWholeLines) {
    TempDir d;
    const int fd = open(d.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    FakeDisk::room = 1 << 20;
    FakeDisk::chunk = 7;
    FakeDisk::calls = 0;
    LineWriter writer(fd, FakeDisk::write);
    std::string error;
    const std::string a = line('a', 5000), b = line('b', 3);
    EXPECT_TRUE(writer.writeLine(a, error)) << error;
    EXPECT_TRUE(writer.writeLine(b, error)) << error;
    close(fd);
    EXPECT_EQ(slurp(d.file("out")), a + b);
    EXPECT_GT(FakeDisk::calls, 700);  // 5000 bytes in chunks of 7, every other call EINTR
}

TEST(LineWriter, AFailureMidLineCutsBackItsOwnPartialLineOnly) {
    const std::string first = line('x', 4100), second = line('y', 5300);
    const std::string partial = second.substr(0, 4096);
    struct Case {
        const char* name;
        int flags;
        std::string before;    // already in the file
        std::string intruder;  // appended by another writer after the partial line
        std::string after;     // the file in the end
    } cases[] = {
        {"truncated file", O_WRONLY | O_CREAT | O_TRUNC, "", "", first + "z\n"},
        {"appending to a file (>>)", O_WRONLY | O_CREAT | O_APPEND, "earlier run\n", "",
         "earlier run\n" + first + "z\n"},
        // The partial line is no longer the end of the file: cutting it off would take
        // the other writer's line with it, so it stays.
        {"another writer appended after it", O_WRONLY | O_CREAT | O_APPEND, "earlier run\n",
         "other\n", "earlier run\n" + first + partial + "other\nz\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        std::ofstream(d.file("out"), std::ios::binary) << c.before;
        const int fd = open(d.file("out").c_str(), c.flags, 0600);
        ASSERT_GE(fd, 0);
        FakeDisk::intruderFd = open(d.file("out").c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(FakeDisk::intruderFd, 0);
        FakeDisk::intruder = c.intruder;
        // Room for the first line and part of the second.
        FakeDisk::room = first.size() + partial.size();
        FakeDisk::chunk = 4096;
        FakeDisk::calls = 0;
        LineWriter writer(fd, FakeDisk::write);
        std::string error;
        EXPECT_TRUE(writer.writeLine(first, error)) << error;
        EXPECT_FALSE(writer.writeLine(second, error));
        EXPECT_EQ(error, std::strerror(ENOSPC));
        // The next line starts where the broken one did, or at the end of the file.
        FakeDisk::room = 100;
        EXPECT_TRUE(writer.writeLine("z\n", error)) << error;
        close(fd);
        close(FakeDisk::intruderFd);
        EXPECT_EQ(slurp(d.file("out")), c.after);
    }
}

TEST(LineWriter, DevFullFailsWithTheReasonAndWritesNothing) {
    const int fd = open("/dev/full", O_WRONLY);
    if (fd < 0) {
        GTEST_SKIP() << "no /dev/full here";
    }
    LineWriter writer(fd);
    std::string error;
    EXPECT_FALSE(writer.writeLine("{}\n", error));
    EXPECT_EQ(error, std::strerror(ENOSPC));
    close(fd);
}

TEST(StandardDescriptors, EachClosedOneIsOpenedOnDevNull) {
    // In a child, so the test runner's own descriptors stay as they are.
    for (int closedFd = 0; closedFd <= 2; ++closedFd) {
        SCOPED_TRACE(closedFd);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(closedFd);
            const unsigned mask = quarrow::cli::ensureStandardDescriptors();
            struct stat st, null;
            const bool onNull = fstat(closedFd, &st) == 0 && stat("/dev/null", &null) == 0 &&
                                st.st_rdev == null.st_rdev && S_ISCHR(st.st_mode);
            // The next descriptor opened is past the standard three.
            const int next = open("/dev/null", O_RDONLY);
            _exit(mask == (1u << closedFd) && onNull && next > 2 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

}  // namespace
