// Concurrent use of the library's logging layer: the observer while its
// sinks change and its file rotates, the once-only set-up, the secure log's
// writer thread and its bounded queue, and appenders of one set of files in
// two threads and in two processes.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/encryptlogging.h"
#include "foundation/logging/fileobserver.h"
#include "foundation/logging/loggingutil.h"
#include "foundation/logging/logobserver.h"
#include "foundation/logging/rollingoverfileappender.h"
#include "foundation/logging/severity.h"
#include "foundation/system/filesystemutil.h"
#include "securelogjudge.h"
#include "testing/childprocess.h"
#include "testing/judge.h"

namespace qvlink::foundation {
namespace {

using testing_support::CapturedOutput;
using testing_support::pathExists;
using testing_support::readWholeFile;
using testing_support::runInChild;
using testing_support::TemporaryDirectory;

const char k_DEFAULT_INTEGRITY_HEX[] = "71766c696e6b2d7365637572656c6f67";

TEST(LogObserverConcurrencyTest, PublishingWhileSinksChangeAndTheFileRotates)
{
    // Publishers rotate the file (the rotation callback runs inside a
    // publication) while another thread keeps replacing the callback, whose
    // write lock must not stall a rotation.
    TemporaryDirectory dir;
    FileObserver fileObserver(0);
    // A record is written as its message and a newline: 200 + 1 = 201 bytes, the unit that the
    // size check at the end relies on.
    fileObserver.setLogFormat("%m\n", "%m\n");
    const std::string path = dir.file("c.log");
    ASSERT_EQ(0, fileObserver.fileObserver2().enableFileLogging(path.c_str()));
    // Declared after fileObserver, which it is given by address, and so destroyed before it.
    LogObserver observer;
    observer.setObserver(&fileObserver, Severity::e_TRACE);
    observer.enableFileRotation(2, 1);

    std::atomic<int> received{0};
    std::atomic<bool> publishing{true};
    std::thread changer([&] {
        for (int i = 0; i < 2000 && publishing.load(); ++i) {
            // The threshold is e_OFF for even i and e_TRACE for odd i, so publications can meet
            // either. How many records the callback receives depends on timing, and the count is
            // therefore not checked.
            observer.setCallback([&](const Record&) { received.fetch_add(1); },
                                 i % 2 ? Severity::e_TRACE : Severity::e_OFF);
        }
    });
    std::vector<std::thread> publishers;
    for (int t = 0; t < 4; ++t) {
        publishers.emplace_back([&, t] {
            const std::string filler(200, char('a' + t));
            for (int i = 0; i < 300; ++i) {
                auto record = std::make_shared<Record>();
                record->fixedFields().setMessage(filler);
                record->fixedFields().setSeverity(Severity::e_INFO);
                observer.publish(std::shared_ptr<const Record>(record), Context());
            }
        });
    }
    for (std::thread& publisher : publishers) {
        publisher.join();
    }
    // Cleared only once the publishers are joined, so the changer is not told to stop while
    // records are still coming; it may finish its 2000 rounds sooner. The files are read after all
    // threads have ended.
    publishing = false;
    changer.join();
    // The 1200 records make 241,200 bytes, enough to rotate repeatedly. Two rolled files are to be
    // kept, so a third must not exist.
    EXPECT_TRUE(pathExists(rolledLogFileName(path, 1)));
    EXPECT_TRUE(pathExists(rolledLogFileName(path, 2)));
    EXPECT_FALSE(pathExists(rolledLogFileName(path, 3)));
    // Every line in every file is one whole record.
    for (const std::string& name :
         {path, rolledLogFileName(path, 1), rolledLogFileName(path, 2)}) {
        const std::string text = readWholeFile(name);
        EXPECT_EQ(0u, text.size() % 201) << name;
    }
}

TEST(LoggingUtilConcurrencyTest, TheSetUpRunsOnceWhateverTheCallers)
{
    // The child process confines the changed environment and the once-only set-up, which would
    // otherwise carry over to other tests.
    runInChild([] {
        ::setenv("QVLINK_LOGLEVEL", "bogus", 1);
        ::unsetenv("QVLINK_LOGFILE");
        CapturedOutput err(2);
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([] { LoggingUtil::initializeFromEnvironment(); });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        // Compared for equality: a second run of the set-up by another of the six threads would
        // repeat the message and fail.
        EXPECT_EQ("QVLINK_LOGLEVEL contains a non-valid log level: bogus.  Log Level will "
                  "default to WARN.\n",
                  err.text());
    });
}

TEST(EncryptLoggingConcurrencyTest, IdsFromManyThreadsAreUniqueAndComplete)
{
    TemporaryDirectory dir;
    const int threads = 4;
    const int perThread = 500;
    {
        // The inner scope ends the writer before the file is judged, so messages still queued have
        // to be written by then. The 2000 messages are far below the queue's limit, and none may
        // be missing.
        EncryptLogging writer("w", dir.path(), 1 << 24, 1);
        std::vector<std::thread> loggers;
        for (int t = 0; t < threads; ++t) {
            loggers.emplace_back([&writer, t] {
                for (int i = 0; i < perThread; ++i) {
                    const std::string text = "t" + std::to_string(t) + " " + std::to_string(i);
                    EXPECT_EQ(0, writer.log(Severity::e_INFO, text.c_str()));
                }
            });
        }
        for (std::thread& logger : loggers) {
            logger.join();
        }
    }
    std::string output;
    ASSERT_TRUE(testing::judgeSecureLog({dir.file("w.log")}, k_DEFAULT_INTEGRITY_HEX, &output))
        << output.substr(0, 2000);
    const auto lines = testing_support::splitLines(output);
    ASSERT_EQ(std::size_t(threads * perThread), lines.size());
    std::vector<int> lastOfThread(threads, -1);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(std::to_string(i), lines[i][1]) << "ids in order of acceptance";
        // The text "t2 17" arrives as two fields, t2 and 17. The thread number is read from one
        // character, which works for at most ten threads.
        const int t = lines[i][3][1] - '0';
        const int n = std::stoi(lines[i][4]);
        EXPECT_EQ(lastOfThread[std::size_t(t)] + 1, n) << "each thread's messages in order";
        lastOfThread[std::size_t(t)] = n;
    }
}

TEST(EncryptLoggingConcurrencyTest, AFullQueueDropsTheOldestMessages)
{
    // The test holds the lock of the files, so the writer stalls in its
    // first append; what is logged meanwhile waits in the queue, which keeps
    // the newest 262,144 messages.
    TemporaryDirectory dir;
    const int total = 2 * 262144 + 10;
    {
        EncryptLogging writer("w", dir.path(), 1 << 30, 0);
        const FilesystemUtil::FileDescriptor lock = FilesystemUtil::open(
            dir.file("w.log.lck").c_str(), FilesystemUtil::e_OPEN, FilesystemUtil::e_READ_WRITE,
            FilesystemUtil::e_KEEP);
        ASSERT_NE(FilesystemUtil::k_INVALID_FD, lock);
        // Held before the first message is logged, so that the writer cannot append any of them
        // until the lock is released.
        ASSERT_EQ(0, FilesystemUtil::lock(lock, true));
        for (int i = 0; i < total; ++i) {
            // Each call must return 0, even when its message pushes an older one out: the caller
            // is not told of a drop.
            ASSERT_EQ(0, writer.log(Severity::e_DEBUG, "m"));
        }
        // Has to come before the writer's scope ends, or its thread would still be stalled when
        // the rest of the queue is to be written.
        FilesystemUtil::unlock(lock);
        FilesystemUtil::close(lock);
    }
    std::string output;
    ASSERT_TRUE(testing::judgeSecureLog({dir.file("w.log")}, k_DEFAULT_INTEGRITY_HEX, &output))
        << output.substr(0, 2000);
    const auto lines = testing_support::splitLines(output);
    ASSERT_GE(lines.size(), 262144u);
    ASSERT_LT(lines.size(), std::size_t(total)) << "messages were dropped";
    // The last 262,144 records are the newest messages, without a gap.
    const std::size_t newest = lines.size() - 262144;
    for (std::size_t i = newest; i < lines.size(); ++i) {
        ASSERT_EQ(std::to_string(total - 262144 + int(i - newest)), lines[i][1]) << i;
    }
    // Before them, the few that the writer had taken, then the gap.
    for (std::size_t i = 0; i < newest; ++i) {
        ASSERT_LT(std::stoi(lines[i][1]), total - 262144) << i;
        if (i > 0) {
            ASSERT_LT(std::stoi(lines[i - 1][1]), std::stoi(lines[i][1]));
        }
    }
}

// Appends `count` blocks "<tag><number>" padded to 64 bytes to the files of
// "s" in `dir`.
void appendBlocks(const std::string& dir, char tag, int count)
{
    // Each call has its own appender, so two callers work on the same files through separate
    // objects. Together they write 800 blocks of 64 bytes, 51,200 in all; that fits into 50 files
    // of 1024, within the 64 allowed, so no block has to be rolled away.
    RollingOverFileAppender appender("s", dir, 1024, 64);
    for (int i = 0; i < count; ++i) {
        std::string block = std::string(1, tag) + std::to_string(i);
        block.resize(63, '.');
        block.push_back('\n');
        ASSERT_EQ(0, appender.append(block.data(), int(block.size())));
    }
}

// Checks that the files of "s" hold every block of each tag exactly once,
// in order, and only whole blocks.
void expectAllBlocks(const std::string& dir, const std::vector<char>& tags, int count)
{
    std::string all;
    // Goes from the highest number down to s.log, from the oldest file to the newest, so that the
    // joined text is in the order of writing.
    for (int n = 63; n >= 0; --n) {
        const std::string name =
            n == 0 ? dir + "/s.log" : dir + "/s." + std::to_string(n) + ".log";
        if (pathExists(name)) {
            const std::string text = readWholeFile(name);
            EXPECT_EQ(0u, text.size() % 64) << name;
            EXPECT_LE(text.size(), 1024u + 64u) << name;
            all += text;
        }
    }
    std::vector<int> next(256, 0);
    for (std::size_t at = 0; at + 64 <= all.size(); at += 64) {
        const unsigned char tag = static_cast<unsigned char>(all[at]);
        // atoi stops at the first dot of the padding. After a16 only a17 is accepted: a18 would
        // mean a lost block, a second a16 a repeated one.
        const int number = std::atoi(all.c_str() + at + 1);
        ASSERT_EQ(next[tag], number) << "tag " << all[at];
        ++next[tag];
    }
    // Blocks missing at the end leave no gap to notice, so the totals are compared too; after
    // number 399 the next is 400.
    for (char tag : tags) {
        EXPECT_EQ(count, next[static_cast<unsigned char>(tag)]) << tag;
    }
}

TEST(RollingOverFileAppenderConcurrencyTest, TwoAppendersInOneProcessTakeTurns)
{
    TemporaryDirectory dir;
    std::thread first([&] { appendBlocks(dir.path(), 'a', 400); });
    std::thread second([&] { appendBlocks(dir.path(), 'b', 400); });
    first.join();
    second.join();
    expectAllBlocks(dir.path(), {'a', 'b'}, 400);
}

TEST(RollingOverFileAppenderConcurrencyTest, TwoProcessesTakeTurns)
{
    // The test starts its own program again, and this variable tells the second process only to
    // write. It returns without checking the files, as the first process may still be appending.
    if (const char* role = std::getenv("QV_TEST_APPENDER_DIR")) {
        // The other process's part.
        appendBlocks(role, 'p', 400);
        return;
    }
    TemporaryDirectory dir;
    char self[4096];
    // readlink adds no terminator, so one byte is kept free for it.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    // The filter limits the second process to this one test, and its stderr joins the pipe so that
    // failures show in the message below.
    const std::string command = "QV_TEST_APPENDER_DIR='" + dir.path() + "' '" + self +
                                "' --gtest_filter=RollingOverFileAppenderConcurrencyTest."
                                "TwoProcessesTakeTurns 2>&1";
    FILE* other = ::popen(command.c_str(), "r");
    ASSERT_NE(nullptr, other);
    appendBlocks(dir.path(), 'q', 400);
    std::string output;
    char buffer[4096];
    std::size_t n;
    // Reading to the end keeps the other process from blocking on a full pipe.
    while ((n = std::fread(buffer, 1, sizeof buffer, other)) > 0) {
        output.append(buffer, n);
    }
    // pclose waits for the process and returns its exit status, non-zero if its part failed; only
    // after that are the files complete.
    EXPECT_EQ(0, ::pclose(other)) << output;
    expectAllBlocks(dir.path(), {'p', 'q'}, 400);
}

}  // namespace
}  // namespace qvlink::foundation
