/*
 * Checks the file, process and path utilities against the real operating system: real files,
 * pipes, a forked child and a second thread. The filesystem tests share a fixture that gives each
 * test its own temporary directory, so fixed names such as "data" or "lock" cannot collide. Plain
 * stream helpers prepare and inspect file contents, which keeps the expected result independent of
 * the calls under test. The lock tests signal through pipes and wait with poll deadlines, so a
 * lock that never frees makes those waits fail instead of hanging.
 */
#include "foundation/system/filesystemutil.h"

#include "foundation/system/pathutil.h"
#include "foundation/system/processutil.h"
#include "foundation/time/datetime.h"
#include "testing/judge.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace qvlink::foundation {
namespace {

using FU = FilesystemUtil;

class FilesystemUtilTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // array and not a pointer to a literal. A failed assertion here skips the test body.
        char pattern[] = "/tmp/qv_fsutil_XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        d_dir = pattern;
    }
    // Takes the directory with whatever the test left in it, so tests need not delete their files.
    // The quotes keep the path a single shell word.
    void TearDown() override { testing_support::runCommand("rm -rf '" + d_dir + "'"); }

    std::string path(const char* name) const { return d_dir + "/" + name; }

    static void writeFile(const std::string& p, const std::string& content)
    {
        // The temporary stream is destroyed at the end of this statement, so the content is
        // flushed and the file closed before the caller opens it again.
        std::ofstream(p, std::ios::binary) << content;
    }
    // A missing file and an empty one both read as an empty string, so callers that must tell them
    // apart also ask FU::exists.
    static std::string readFile(const std::string& p)
    {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string d_dir;
};

TEST_F(FilesystemUtilTest, OpenPolicies)
{
    struct Case {
        // Source line of the table row, printed on failure because all rows share the same
        // assertions.
        int line;
        bool exists;
        int openPolicy;
        int ioPolicy;
        int truncatePolicy;
        bool opens;
        std::string contentAfter;  // "-" when no file is expected
    };
    // e_OPEN needs an existing file, e_CREATE and e_CREATE_PRIVATE need its absence, and
    // e_OPEN_OR_CREATE takes either. A refused open must not have truncated first: the
    // e_CREATE_PRIVATE row asks for e_TRUNCATE on an existing file and still expects "old"
    // afterwards.
    const Case cases[] = {
        {__LINE__, false, FU::e_OPEN, FU::e_READ_ONLY, FU::e_KEEP, false, "-"},
        {__LINE__, true, FU::e_OPEN, FU::e_READ_ONLY, FU::e_KEEP, true, "old"},
        {__LINE__, true, FU::e_OPEN, FU::e_WRITE_ONLY, FU::e_TRUNCATE, true, ""},
        // An existing-file open that truncates with no write access fails at
        // once and leaves the file alone.
        {__LINE__, true, FU::e_OPEN, FU::e_READ_ONLY, FU::e_TRUNCATE, false, "old"},
        {__LINE__, true, FU::e_OPEN, FU::e_APPEND_ONLY, FU::e_TRUNCATE, false, "old"},
        {__LINE__, true, FU::e_OPEN, FU::e_READ_APPEND, FU::e_TRUNCATE, false, "old"},
        {__LINE__, true, FU::e_OPEN, FU::e_READ_WRITE, FU::e_TRUNCATE, true, ""},
        {__LINE__, false, FU::e_CREATE, FU::e_WRITE_ONLY, FU::e_KEEP, true, ""},
        {__LINE__, true, FU::e_CREATE, FU::e_WRITE_ONLY, FU::e_KEEP, false, "old"},
        {__LINE__, true, FU::e_CREATE_PRIVATE, FU::e_READ_WRITE, FU::e_TRUNCATE, false, "old"},
        {__LINE__, false, FU::e_OPEN_OR_CREATE, FU::e_READ_WRITE, FU::e_KEEP, true, ""},
        {__LINE__, true, FU::e_OPEN_OR_CREATE, FU::e_READ_WRITE, FU::e_KEEP, true, "old"},
        {__LINE__, true, FU::e_OPEN_OR_CREATE, FU::e_WRITE_ONLY, FU::e_TRUNCATE, true, ""},
    };
    for (const Case& c : cases) {
        // Every row reuses one name, so the file of the previous row is unlinked first. The unlink
        // result is ignored because there may be nothing to remove.
        const std::string p = path("policy");
        ::unlink(p.c_str());
        if (c.exists) {
            writeFile(p, "old");
        }
        const FU::FileDescriptor fd = FU::open(p.c_str(), c.openPolicy, c.ioPolicy, c.truncatePolicy);
        EXPECT_EQ(c.opens, fd != FU::k_INVALID_FD) << "line " << c.line;
        if (fd != FU::k_INVALID_FD) {
            EXPECT_EQ(0, FU::close(fd));
        }
        // Existence is checked apart from content, since reading a missing file would look the
        // same as reading an empty one.
        EXPECT_EQ(c.contentAfter != "-", FU::exists(p.c_str())) << "line " << c.line;
        if (c.contentAfter != "-") {
            EXPECT_EQ(c.contentAfter, readFile(p)) << "line " << c.line;
        }
    }
}

TEST_F(FilesystemUtilTest, ReadWriteSeekAppendAndClose)
{
    const std::string p = path("data");
    FU::FileDescriptor fd = FU::open(p.c_str(), FU::e_OPEN_OR_CREATE, FU::e_READ_WRITE, FU::e_KEEP);
    ASSERT_NE(FU::k_INVALID_FD, fd);
    EXPECT_EQ(5, FU::write(fd, "hello", 5));
    // The last argument selects the origin: 0 is the start, 1 the current position and 2 the end.
    // From offset 1 of the five bytes, a read of 8 returns the remaining 4, and the zeroed buffer
    // supplies the terminator for the string comparison.
    EXPECT_EQ(1, FU::seek(fd, 1, 0));
    char buffer[8] = {};
    EXPECT_EQ(4, FU::read(fd, buffer, 8));
    EXPECT_STREQ("ello", buffer);
    // At the end of the file a read returns 0, which keeps it distinct from the -1 of a failure.
    EXPECT_EQ(0, FU::read(fd, buffer, 8));
    // Two before the end of five bytes is offset 3. Ten back from there would be -7, so the next
    // seek is refused.
    EXPECT_EQ(3, FU::seek(fd, -2, 2));
    EXPECT_EQ(-1, FU::seek(fd, -10, 1));
    EXPECT_EQ(5, FU::getFileSize(fd));
    EXPECT_TRUE(FU::isSeekable(fd));
    EXPECT_EQ(0, FU::close(fd));
    // Nothing is opened between the two closes, so the descriptor number cannot have been reused
    // and the second close must fail.
    EXPECT_EQ(-1, FU::close(fd));  // closing twice
    EXPECT_EQ(-1, FU::read(fd, buffer, 1));

    fd = FU::open(p.c_str(), FU::e_OPEN, FU::e_APPEND_ONLY, FU::e_KEEP);
    ASSERT_NE(FU::k_INVALID_FD, fd);
    // Appending ignores the file position: despite this seek to the start, the bytes land after
    // "hello" and do not overwrite "hel".
    FU::seek(fd, 0, 0);
    EXPECT_EQ(3, FU::write(fd, "!!!", 3));
    EXPECT_EQ(0, FU::close(fd));
    EXPECT_EQ("hello!!!", readFile(p));

    int pipeFds[2];
    ASSERT_EQ(0, ::pipe(pipeFds));
    EXPECT_FALSE(FU::isSeekable(pipeFds[0]));
    EXPECT_EQ(0, FU::close(pipeFds[0]));
    EXPECT_EQ(0, FU::close(pipeFds[1]));

    // A path that is not UTF-8 is refused.
    EXPECT_EQ(FU::k_INVALID_FD,
              FU::open(path("bad\xC3").c_str(), FU::e_OPEN_OR_CREATE, FU::e_READ_WRITE, FU::e_KEEP));
    // The byte C3 begins a two-byte UTF-8 sequence that is not completed here, so the name is
    // malformed. exists answers false for it as well.
    EXPECT_FALSE(FU::exists(path("bad\xC3").c_str()));
}

TEST_F(FilesystemUtilTest, ExistsRemoveMove)
{
    const std::string a = path("a");
    const std::string b = path("b");
    writeFile(a, "first");
    writeFile(b, "second");
    EXPECT_TRUE(FU::exists(a.c_str()));
    EXPECT_TRUE(FU::exists(d_dir.c_str()));  // directories exist too
    EXPECT_EQ(0, FU::move(a.c_str(), b.c_str()));  // replaces the target
    EXPECT_FALSE(FU::exists(a.c_str()));
    EXPECT_EQ("first", readFile(b));
    // The first move took the source away, so repeating it fails, and b must survive for the
    // rename that follows.
    EXPECT_EQ(-1, FU::move(a.c_str(), b.c_str()));
    EXPECT_EQ(0, FU::rename(b.c_str(), a.c_str()));
    EXPECT_EQ(0, FU::remove(a.c_str()));
    EXPECT_EQ(-1, FU::remove(a.c_str()));
    // The directory is empty by now, so the refusal comes from its being a directory and not from
    // its contents.
    EXPECT_EQ(-1, FU::remove(d_dir.c_str()));  // not a file
}

TEST_F(FilesystemUtilTest, LastModificationTime)
{
    Datetime unchanged(2001, 2, 3, 4, 5, 6);
    // A recognisable value, to show that a failed call leaves the caller's result untouched.
    Datetime result = unchanged;
    EXPECT_EQ(-1, FU::getLastModificationTime(&result, path("missing").c_str()));
    EXPECT_TRUE(result == unchanged);

    const std::string p = path("stamped");
    writeFile(p, "x");
    // 2021-06-15 12:34:56.789 UTC, set and read back by Python.
    const std::string judged = testing_support::runPython(
        "import os, datetime, sys\n"
        "t = datetime.datetime(2021, 6, 15, 12, 34, 56, 789000, tzinfo=datetime.timezone.utc)\n"
        "ns = int(t.timestamp()) * 10**9 + 789 * 10**6\n"
        "os.utime('" + p + "', ns=(ns, ns))\n"
        "m = datetime.datetime.fromtimestamp(os.stat('" + p + "').st_mtime_ns // 10**6 / 1000, "
        "datetime.timezone.utc)\n"
        "sys.stdout.write(m.strftime('%Y %m %d %H %M %S ') + str(m.microsecond // 1000))\n");
    // Establishes that the filesystem kept the milliseconds before the utility is judged. If it
    // had not, the comparison below would say nothing about the utility.
    ASSERT_EQ("2021 06 15 12 34 56 789", judged);
    ASSERT_EQ(0, FU::getLastModificationTime(&result, p.c_str()));
    EXPECT_TRUE(result == Datetime(2021, 6, 15, 12, 34, 56, 789, 0));
}

TEST_F(FilesystemUtilTest, MapAndGranularity)
{
    const std::size_t granularity = FU::allocationGranularity();
    EXPECT_EQ(std::size_t(::sysconf(_SC_PAGESIZE)), granularity);

    const std::string p = path("mapped");
    FU::FileDescriptor fd = FU::open(p.c_str(), FU::e_OPEN_OR_CREATE, FU::e_READ_WRITE, FU::e_KEEP);
    ASSERT_NE(FU::k_INVALID_FD, fd);
    // A non-null start value shows that a failed map sets the address to null. Here the mode is 0,
    // which asks for neither reading nor writing.
    void* address = reinterpret_cast<void*>(1);
    EXPECT_EQ(-1, FU::map(fd, &address, 0, 16, 0));
    EXPECT_EQ(nullptr, address);
    EXPECT_EQ(-1, FU::map(fd, &address, 0, 16, FU::e_MAP_READ));  // nothing to read yet
    // The file is still empty, so a writable mapping has to extend it to 16 bytes. Touching a
    // mapped page that lies wholly past the end of a file raises SIGBUS.
    ASSERT_EQ(0, FU::map(fd, &address, 0, 16, FU::e_MAP_READ | FU::e_MAP_WRITE));
    std::memcpy(address, "mapped bytes", 12);
    EXPECT_EQ(0, FU::unmap(address, 16));
    EXPECT_EQ(0, FU::close(fd));
    // Twelve bytes were copied into a 16-byte mapping, so four zero bytes from the extension
    // remain at the end.
    EXPECT_EQ(std::string("mapped bytes") + std::string(4, '\0'), readFile(p));
}

// Reads one byte from `fd` within `milliseconds`; false when none came.
bool readsWithin(int fd, int milliseconds)
{
    pollfd entry = {fd, POLLIN, 0};
    // A timeout gives 0 and an error gives -1; both count as no byte. A closed write end also
    // wakes poll, but then the read returns 0 and the answer is still false.
    if (::poll(&entry, 1, milliseconds) != 1) {
        return false;
    }
    char c;
    return ::read(fd, &c, 1) == 1;
}

TEST_F(FilesystemUtilTest, FirstByteLockExcludesAnotherProcess)
{
    const std::string p = path("lock");
    const FU::FileDescriptor fd = FU::open(p.c_str(), FU::e_OPEN_OR_CREATE, FU::e_READ_WRITE, FU::e_KEEP);
    ASSERT_NE(FU::k_INVALID_FD, fd);
    ASSERT_EQ(0, FU::lock(fd, true));

    // The child reports on ready just before it asks for the lock and on locked once that call
    // returns. Both pipes are made before the fork so that parent and child share them.
    int ready[2];
    int locked[2];
    ASSERT_EQ(0, ::pipe(ready));
    ASSERT_EQ(0, ::pipe(locked));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child opens the file anew instead of using the inherited descriptor, which makes it
        // a holder of its own.
        const FU::FileDescriptor other = FU::open(p.c_str(), FU::e_OPEN, FU::e_READ_WRITE, FU::e_KEEP);
        if (::write(ready[1], "r", 1) != 1) {
            ::_exit(2);
        }
        // The result leaves the child as its exit status: 0 for a lock obtained, 1 for a failed
        // lock, 2 for a failed pipe write. _exit keeps the child from running the parent's exit
        // handlers.
        const int rc = FU::lock(other, false);
        if (::write(locked[1], "l", 1) != 1) {
            ::_exit(2);
        }
        ::_exit(rc == 0 ? 0 : 1);
    }
    // The 10 seconds are an upper limit and end as soon as the byte arrives, whereas the 300
    // milliseconds below are spent in full when the test passes.
    ASSERT_TRUE(readsWithin(ready[0], 10000));
    // The child stays blocked while the lock is held.
    EXPECT_FALSE(readsWithin(locked[0], 300));
    EXPECT_EQ(0, FU::unlock(fd));
    EXPECT_TRUE(readsWithin(locked[0], 10000));
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    FU::close(fd);
    for (int f : {ready[0], ready[1], locked[0], locked[1]}) {
        ::close(f);
    }
}

// Classic POSIX record locks belong to the process, so they alone would let a second descriptor of
// the same process through. This test demands that two descriptors exclude each other here too.
TEST_F(FilesystemUtilTest, FirstByteLockExcludesASecondHolderInTheProcess)
{
    const std::string p = path("lock2");
    const FU::FileDescriptor first = FU::open(p.c_str(), FU::e_OPEN_OR_CREATE, FU::e_READ_WRITE, FU::e_KEEP);
    const FU::FileDescriptor second = FU::open(p.c_str(), FU::e_OPEN, FU::e_READ_WRITE, FU::e_KEEP);
    ASSERT_NE(FU::k_INVALID_FD, first);
    ASSERT_NE(FU::k_INVALID_FD, second);
    ASSERT_EQ(0, FU::lock(first, true));

    int locked[2];
    ASSERT_EQ(0, ::pipe(locked));
    int rc = -1;
    // Until the join, checks must be EXPECT and not ASSERT: an early return would destroy a
    // joinable thread, which terminates the program.
    std::thread holder([&] {
        rc = FU::lock(second, true);
        (void)!::write(locked[1], "l", 1);
    });
    EXPECT_FALSE(readsWithin(locked[0], 300));
    EXPECT_EQ(0, FU::unlock(first));
    EXPECT_TRUE(readsWithin(locked[0], 10000));
    // The thread writes rc without a lock, so it may be read only after this join.
    holder.join();
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0, FU::unlock(second));
    FU::close(first);
    FU::close(second);
    ::close(locked[0]);
    ::close(locked[1]);
}

TEST(ProcessUtilTest, IdAndName)
{
    EXPECT_EQ(int(::getpid()), ProcessUtil::getProcessId());
    std::string name = "unchanged";
    ASSERT_EQ(0, ProcessUtil::getProcessName(&name));
    // argv[0] may be relative or a symbolic link, so it is resolved before the comparison. A
    // relative one resolves correctly only while the working directory is unchanged.
    const std::string argv0 = ::testing::internal::GetArgvs()[0];
    char resolved[PATH_MAX];
    ASSERT_NE(nullptr, ::realpath(argv0.c_str(), resolved));
    EXPECT_EQ(std::string(resolved), name);
}

TEST(PathUtilTest, RootsAndSegments)
{
    struct RootCase {
        const char* path;
        int root;
    };
    // The root is the run of leading separators that anchors the path: one for "/var/log", two for
    // "//server/share". A drive prefix such as "C:" has none.
    const RootCase roots[] = {
        {"", 0}, {"a/b", 0}, {"/", 1}, {"/var/log", 1}, {"//server/share", 2}, {"C:", 0},
    };
    for (const RootCase& c : roots) {
        EXPECT_EQ(c.root, PathUtil::rootLength(c.path)) << c.path;
    }
    EXPECT_EQ(1, PathUtil::rootLength("/a", 1));

    EXPECT_FALSE(PathUtil::hasLastSegment(""));
    // Separators alone make no segment, while trailing ones do not hide the segment before them.
    EXPECT_FALSE(PathUtil::hasLastSegment("///"));
    EXPECT_TRUE(PathUtil::hasLastSegment("/a//"));
    EXPECT_TRUE(PathUtil::hasLastSegment("a"));

    struct AppendCase {
        const char* path;
        const char* component;
        int length;
        const char* expected;
    };
    // A length of -1 takes the whole component, and 3 takes "log" out of "logfile". An empty path
    // or a bare root gets no extra separator, and an empty component leaves the path as it was.
    const AppendCase appends[] = {
        {"", "log", -1, "log"},
        {"/", "log", -1, "/log"},
        {"/var", "log", -1, "/var/log"},
        {"/var/", "log", -1, "/var//log"},  // a leaf ending in a separator still receives one
        {"var", "logfile", 3, "var/log"},
        {"/var", "", -1, "/var"},
    };
    for (const AppendCase& c : appends) {
        std::string path = c.path;
        PathUtil::appendSegment(&path, c.component, c.length);
        EXPECT_EQ(c.expected, path) << c.path << " + " << c.component;
    }
}

}  // namespace
}  // namespace qvlink::foundation
