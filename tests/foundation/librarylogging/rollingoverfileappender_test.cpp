// The rolling-over file appender: file names, the rollover cases, the
// statuses of failed opens and failed rollovers, private files, and the
// records it logs.

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/rollingoverfileappender.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"

namespace qvlink::foundation {
namespace {

using testing_support::CallbackLogCapture;
using testing_support::pathExists;
using testing_support::readWholeFile;
using testing_support::runInChild;
using testing_support::TemporaryDirectory;
using testing_support::writeWholeFile;

// The appender takes a pointer and an int length rather than a string, so no terminating null is
// relied on. Its status comes back unchanged, where 0 means that the block was written without
// trouble.
int append(RollingOverFileAppender* appender, const std::string& data)
{
    return appender->append(data.data(), int(data.size()));
}

// The contents of files 0 .. count - 1 of base name "b" in `dir` ("-" for a
// missing file).
std::vector<std::string> contents(const TemporaryDirectory& dir, int count)
{
    std::vector<std::string> result;
    for (int n = 0; n < count; ++n) {
        // The current file carries no number: n = 0 gives b.log, n = 2 gives b.2.log.
        const std::string name =
            n == 0 ? dir.file("b.log") : dir.file("b." + std::to_string(n) + ".log");
        // A file holding just "-" would look missing here, so no test should append that text
        // alone.
        result.push_back(pathExists(name) ? readWholeFile(name) : "-");
    }
    return result;
}

using Files = std::vector<std::string>;

TEST(RollingOverFileAppenderTest, FileNames)
{
    TemporaryDirectory dir;
    struct Case {
        std::string directory;
        const char* current;
        const char* backup;
        const char* lock;
    };
    // The second directory ends in a slash, yet the expected names are built from dir.path()
    // without it: the appender must not double the separator.
    const Case cases[] = {
        {dir.path(), "/b.log", "/b.3.log", "/b.log.lck"},
        {dir.path() + "/", "/b.log", "/b.3.log", "/b.log.lck"},
    };
    for (const Case& c : cases) {
        RollingOverFileAppender appender("b", c.directory, 100, 5);
        EXPECT_TRUE(appender.isOpen());
        EXPECT_EQ(dir.path() + c.current, appender.fileName(0));
        // Nothing has been appended, so backup 3 does not exist; the name is composed from the
        // number alone.
        EXPECT_EQ(dir.path() + c.backup, appender.fileName(3));
        EXPECT_EQ(dir.path() + c.lock, appender.lockFileName());
        // The lock file is there as soon as the appender is constructed, before the first append.
        EXPECT_TRUE(pathExists(dir.path() + c.lock));
    }
}

TEST(RollingOverFileAppenderTest, AnEmptyDirectoryIsTheCurrentFolder)
{
    // chdir changes the working directory of the whole process, so it is done in a child to keep
    // the other tests unaffected.
    runInChild([] {
        TemporaryDirectory dir;
        ASSERT_EQ(0, ::chdir(dir.path().c_str()));
        // The limit is 2 bytes and "one" has 3, so b.log is already over it when "two" arrives.
        // "one" moves to b.1.log, and b.2.log, though allowed, is not yet made.
        RollingOverFileAppender appender("b", "", 2, 3);
        EXPECT_EQ("b.log", appender.fileName(0));
        EXPECT_EQ("b.1.log", appender.fileName(1));
        EXPECT_EQ(0, append(&appender, "one"));
        EXPECT_EQ(0, append(&appender, "two"));
        EXPECT_EQ((Files{"two", "one", "-"}), contents(dir, 3));
        // Steps out of the folder before `dir` is destroyed at the end of the lambda.
        ASSERT_EQ(0, ::chdir("/"));
    });
}

TEST(RollingOverFileAppenderTest, ASizeLimitOfZeroPutsOneBlockInEachFile)
{
    TemporaryDirectory dir;
    // Six blocks meet a maximum of four files: F ends in b.log, E, D and C in backups 1 to 3,
    // while A and B have been replaced. The maximum includes the current file, which is why a
    // fifth file must be missing.
    RollingOverFileAppender appender("b", dir.path(), 0, 4);
    for (const char* block : {"A", "B", "C", "D", "E", "F"}) {
        EXPECT_EQ(0, append(&appender, block));
    }
    EXPECT_EQ((Files{"F", "E", "D", "C", "-"}), contents(dir, 5));
}

TEST(RollingOverFileAppenderTest, BlocksStayTogetherBelowTheLimit)
{
    TemporaryDirectory dir;
    // Each block has 2 bytes, so three of them reach the limit of 6: "gh" finds "abcdef" full and
    // starts a new file, and "mn" does the same to "ghijkl".
    RollingOverFileAppender appender("b", dir.path(), 6, 3);
    for (const char* block : {"ab", "cd", "ef", "gh", "ij", "kl", "mn"}) {
        EXPECT_EQ(0, append(&appender, block));
    }
    // A file that reached 6 bytes rolls over before the next block.
    EXPECT_EQ((Files{"mn", "ghijkl", "abcdef", "-"}), contents(dir, 4));
}

TEST(RollingOverFileAppenderTest, AMaximumCountOfOneOnlyClears)
{
    TemporaryDirectory dir;
    // With room for one file there is no backup to move to. "aaaa" reaches the limit of 4, so the
    // next append empties b.log and writes "bb"; the old bytes are lost.
    RollingOverFileAppender appender("b", dir.path(), 4, 1);
    EXPECT_EQ(0, append(&appender, "aaaa"));
    EXPECT_EQ(0, append(&appender, "bb"));
    EXPECT_EQ((Files{"bb", "-"}), contents(dir, 2));
}

TEST(RollingOverFileAppenderTest, RolloverShiftsTheUnbrokenRun)
{
    struct Case {
        const char* what;
        int maxCount;
        Files before;  // files 0 .. 4, "-" for missing
        Files after;
    };
    // A shift stops at the first gap. In the first case file 2 is missing, so files 0 and 1 move
    // to 1 and 2, and file 3 keeps its content. Without a gap, the file with the highest permitted
    // number is overwritten.
    const Case cases[] = {
        {"0, 1 and 3 with a maximum of 5: 3 is untouched", 5,
         {"zero", "one", "-", "three", "-"}, {"new", "zero", "one", "three", "-"}},
        {"0 to 3 with a maximum of 4: the oldest is replaced", 4,
         {"zero", "one", "two", "three", "-"}, {"new", "zero", "one", "two", "-"}},
        {"only the current file", 3, {"zero", "-", "-", "-", "-"},
         {"new", "zero", "-", "-", "-"}},
        {"a maximum of 2 replaces backup 1", 2, {"zero", "one", "-", "-", "-"},
         {"new", "zero", "-", "-", "-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryDirectory dir;
        // The files must be in place before the appender is constructed, because it opens b.log
        // and has to find the old content there.
        for (int n = 0; n < 5; ++n) {
            if (c.before[n] != "-") {
                const std::string name =
                    n == 0 ? dir.file("b.log") : dir.file("b." + std::to_string(n) + ".log");
                writeWholeFile(name, c.before[n]);
            }
        }
        // "zero" is exactly 4 bytes long, so the very first append rolls over. Bytes left by an
        // earlier run thus count towards the limit.
        RollingOverFileAppender appender("b", dir.path(), 4, c.maxCount);
        EXPECT_EQ(0, append(&appender, "new"));
        EXPECT_EQ(c.after, contents(dir, 5));
    }
}

TEST(RollingOverFileAppenderTest, FilesAreCreatedForTheOwnerOnly)
{
    TemporaryDirectory dir;
    // With no umask bits set, the modes seen below are those the appender itself asks for,
    // whatever the environment of the test run.
    const mode_t saved = ::umask(0);
    {
        // The limit of 1 byte makes "two" roll over, so the mode of a newly made backup is checked
        // as well as that of the current file.
        RollingOverFileAppender appender("b", dir.path(), 1, 3);
        append(&appender, "one");
        append(&appender, "two");
        for (const std::string& name :
             {appender.fileName(0), appender.fileName(1), appender.lockFileName()}) {
            struct stat info;
            ASSERT_EQ(0, ::stat(name.c_str(), &info)) << name;
            EXPECT_EQ(0600u, info.st_mode & 0777u) << name;
        }
    }
    ::umask(saved);
}

TEST(RollingOverFileAppenderTest, ALinkInPlaceOfTheLogFileIsNotFollowed)
{
    TemporaryDirectory dir;
    const std::string target = dir.file("target");
    writeWholeFile(target, "keep");
    // The target exists and can be written, so an open that followed the link would succeed; the
    // appender stays closed only because it refuses the link.
    ASSERT_EQ(0, ::symlink(target.c_str(), dir.file("b.log").c_str()));
    RollingOverFileAppender appender("b", dir.path(), 100, 3);
    EXPECT_FALSE(appender.isOpen());
    EXPECT_EQ(RollingOverFileAppender::e_NOT_OPEN, append(&appender, "data"));
    EXPECT_EQ("keep", readWholeFile(target));
}

TEST(RollingOverFileAppenderTest, AFailedCopyKeepsTheCurrentFileAndTheBlock)
{
    // Backup 1 is a link to a file elsewhere: the copy refuses to follow it,
    // so the current file is neither copied nor cleared, and the block is
    // still appended.
    TemporaryDirectory dir;
    const std::string elsewhere = dir.file("elsewhere");
    writeWholeFile(elsewhere, "untouched");
    ASSERT_EQ(0, ::symlink(elsewhere.c_str(), dir.file("b.1.log").c_str()));
    RollingOverFileAppender appender("b", dir.path(), 4, 2);
    EXPECT_EQ(0, append(&appender, "full"));
    // A non-zero status does not mean that the block was lost: this code reports the failed
    // rollover, while "more" still goes to the end of the full file.
    EXPECT_EQ(RollingOverFileAppender::e_ROLLOVER_FAILED, append(&appender, "more"));
    EXPECT_EQ("fullmore", readWholeFile(dir.file("b.log")));
    EXPECT_EQ("untouched", readWholeFile(elsewhere));
}

TEST(RollingOverFileAppenderTest, AMissingDirectoryIsReportedOnEachAppend)
{
    runInChild([] {
        CallbackLogCapture logged;
        TemporaryDirectory dir;
        const std::string name = dir.file("missing/b.log");
        RollingOverFileAppender appender("b", dir.file("missing"), 100, 3);
        EXPECT_FALSE(appender.isOpen());
        // An append on a closed appender tries the open again, and so reports the failure again.
        EXPECT_EQ(1, append(&appender, "x"));
        EXPECT_EQ(1, append(&appender, "y"));
        const std::string line = "ERROR qvlink.session.FileAppender Failed to open " + name;
        // One line comes from the constructor and one from each of the two appends.
        EXPECT_EQ((std::vector<std::string>{line, line, line}), logged.namedLines());
    });
}

TEST(RollingOverFileAppenderTest, AnUnopenableLockFileClosesTheAppender)
{
    runInChild([] {
        CallbackLogCapture logged;
        TemporaryDirectory dir;
        // A directory under the lock file's name cannot be opened for writing, not even by root,
        // whom permission bits would not stop.
        ASSERT_EQ(0, ::mkdir(dir.file("b.log.lck").c_str(), 0700));
        RollingOverFileAppender appender("b", dir.path(), 100, 3);
        EXPECT_FALSE(appender.isOpen());
        EXPECT_EQ(1, append(&appender, "x"));
        // One failure comes from the constructor and one from the append. The assertion also
        // guards the index below.
        ASSERT_EQ(2u, logged.namedLines().size());
        EXPECT_EQ("ERROR qvlink.session.FileAppender Failed to open " + dir.file("b.log.lck"),
                  logged.namedLines()[0]);

        // Once the lock file can be made, the next append opens both.
        ASSERT_EQ(0, ::rmdir(dir.file("b.log.lck").c_str()));
        EXPECT_EQ(0, append(&appender, "y"));
        EXPECT_TRUE(appender.isOpen());
        // Only "y" is found: the refused "x" was not kept for later.
        EXPECT_EQ("y", readWholeFile(dir.file("b.log")));
    });
}

TEST(RollingOverFileAppenderTest, AFailedRolloverIsLogged)
{
    runInChild([] {
        CallbackLogCapture logged;
        TemporaryDirectory dir;
        // The directory occupies the name of backup 1, so the copy has nowhere to go. The limit of
        // 1 byte makes the second append attempt it.
        ASSERT_EQ(0, ::mkdir(dir.file("b.1.log").c_str(), 0700));
        RollingOverFileAppender appender("b", dir.path(), 1, 2);
        EXPECT_EQ(0, append(&appender, "a"));
        EXPECT_EQ(3, append(&appender, "b"));
        const std::string line =
            "ERROR qvlink.session.FileAppender Failed to rollover " + dir.file("b.log");
        // Just one line: the first append had nothing to roll over and logged nothing.
        EXPECT_EQ((std::vector<std::string>{line}), logged.namedLines());
        EXPECT_EQ("ab", readWholeFile(dir.file("b.log")));
    });
}

}  // namespace
}  // namespace qvlink::foundation
