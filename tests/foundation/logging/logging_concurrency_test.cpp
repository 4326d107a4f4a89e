// The logging core under concurrent use: categories bound and changed from
// several threads, and statements logging from several threads through the
// whole path (record pool, record buffer, trigger dumps, broadcast, file
// observer with rotation) while levels change. Run under ThreadSanitizer.

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/categorymanager.h"
#include "foundation/logging/fileobserver.h"
#include "foundation/logging/log.h"
#include "foundation/logging/loggermanager.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"

namespace qvlink::foundation {
namespace {

using testing_support::LogRecordingObserver;

// Each test sets worker threads logging or binding holders and afterwards checks a settled state
// with exact values. `runThreads` gives each thread its index and returns only when all have
// joined, so what follows it reads finished results. In two tests a further `changer` thread
// alters levels until `stop` is set, which happens after the workers end, so changes overlap their
// whole run. The tests that need the logger manager singleton run in a child process and destroy
// the singleton there.
template <class Body>
void runThreads(int count, Body body)
{
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back(body, i);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

TEST(CategoryConcurrency, HoldersBoundAndChangedFromManyThreadsAgree)
{
    // Static holders outlive the local `manager`, so they must be detached from it before the test
    // returns.
    static CategoryHolder s_holders[4];
    CategoryManager manager;
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        int round = 0;
        while (!stop.load()) {
            // Cycles the second level through 32, 64, up to 224 and then back to 32, so it is
            // never zero while the holders are being bound.
            const int level = 32 * (1 + round++ % 7);
            manager.visitCategories([&](Category* c) { c->setLevels(0, level, 0, 0); });
        }
    });
    runThreads(8, [&](int id) {
        for (int i = 0; i < 200; ++i) {
            const std::string name = "cat." + std::to_string(i % 4);
            CategoryHolder* holder = &s_holders[i % 4];
            // Eight threads compete for four names. A thread that finds no category tries to add
            // it, and may lose that race to another thread; the second lookup binds the holder in
            // either case. The length of 4 checked below shows that no name was added twice.
            if (!manager.lookupCategory(holder, name.c_str())) {
                manager.addCategory(holder, name.c_str(), 0, 64, 0, 0);
                manager.lookupCategory(holder, name.c_str());
            }
            (void)id;
        }
    });
    stop = true;
    changer.join();
    EXPECT_EQ(4, manager.length());
    for (int i = 0; i < 4; ++i) {
        Category* category = manager.lookupCategory(("cat." + std::to_string(i)).c_str());
        ASSERT_NE(nullptr, category);
        EXPECT_EQ(category, s_holders[i].category());
        EXPECT_EQ(category->threshold(), s_holders[i].threshold());
        // With the changer gone, a level set on the category itself must show through the holder,
        // which proves the two are still linked and did not just happen to hold equal values.
        category->setLevels(0, 0, 0, 200);
        EXPECT_EQ(200, s_holders[i].threshold());
    }
    manager.detachHolders();
}

// Of the 400 rounds a worker runs, rounds 0, 50 and so on up to 350 log the FATAL line, 8 per
// worker, amid the ERROR and INFO traffic.
void logFromWorker(int id, int round)
{
    QV_LOG_SET_CATEGORY("qvlink.conc.shared");
    QV_LOG_ERROR << "worker " << id << " round " << round;
    QV_LOG_INFO << "info " << id << " round " << round;
    if (round % 50 == 0) {
        QV_LOG_FATAL << "trigger " << id;
    }
}

// A category whose levels stay put: every line reaches the file.
void logSteadily(int id, int round)
{
    QV_LOG_SET_CATEGORY("qvlink.steady");
    QV_LOG_ERROR << "steady " << id << " " << round;
}

// The padding varies the message from no dots to 299, so records of many sizes pass through the
// pool, the buffer and the file.
void logOwnCategory(int id, int round)
{
    QV_LOG_SET_CATEGORY("qvlink.conc.own");
    QV_LOG_WARN << "own " << id << " " << round << std::string(round % 300, '.');
}

TEST(LoggingConcurrencyDeathTest, StatementsFromManyThreadsWhileLevelsChange)
{
    // The singleton and the holders behind the logging statements last as long as the process, so
    // a child keeps their state apart from other tests.
    testing_support::runInChild([] {
        testing_support::TemporaryDirectory dir;
        auto recorder = std::make_shared<LogRecordingObserver>();
        LoggerManagerConfiguration configuration;
        configuration.defaults().setRecordBufferSize(8192);
        LoggerManager::createSingleton(recorder, configuration);
        LoggerManager& manager = LoggerManager::singleton();

        auto file = std::make_shared<FileObserver>(Severity::e_OFF);
        // The check of the file at the end relies on this format: the category follows a space, so
        // each line contains " qvlink.", and the one newline comes last.
        file->setLogFormat("%d %t %s %c %m\n", "%m\n");
        // Atomic because a rotation can happen on whichever thread is logging at that moment.
        std::atomic<int> rotations{0};
        file->fileObserver2().setRotationCallback([&](int status, const char*) {
            if (status == 0) {
                ++rotations;
            }
        });
        file->fileObserver2().setRotationSize(4);
        // A failed ASSERT returns from the lambda, so these stand before `changer` starts: leaving
        // the scope with a joinable std::thread would terminate the process.
        ASSERT_EQ(0, file->fileObserver2().enableFileLogging(dir.file("conc.log").c_str()));
        ASSERT_EQ(0, manager.observer()->addObserver(file, "file"));
        // Added with explicit levels, under a name that "qvlink.conc.*" does not match, so the
        // changer leaves it alone.
        ASSERT_NE(nullptr, manager.addCategory("qvlink.steady", 0, 64, 0, 0));

        std::atomic<bool> stop{false};
        std::thread changer([&] {
            const int levels[][4] = {{192, 64, 32, 0}, {0, 128, 0, 0}, {0, 64, 0, 32},
                                     {255, 255, 0, 0}, {0, 0, 0, 0}};
            int round = 0;
            while (!stop.load()) {
                const int* l = levels[round++ % 5];
                manager.setCategoryLevels("qvlink.conc.*", l[0], l[1], l[2], l[3]);
                manager.setDefaultLevels(l[0], l[1], l[2], l[3]);
                // `round` was already incremented above, so the first name ends in 1. The modulus
                // limits this to 40 names: categories are first added while others log, then the
                // same names are asked for again.
                manager.setCategory(("qvlink.conc.new." + std::to_string(round % 40)).c_str());
                std::this_thread::yield();
            }
        });
        runThreads(6, [](int id) {
            for (int round = 0; round < 400; ++round) {
                logFromWorker(id, round);
                logOwnCategory(id, round);
                logSteadily(id, round);
            }
        });
        stop = true;
        changer.join();

        // A settled state: holders agree with their categories again.
        manager.setCategoryLevels("qvlink.conc.*", 0, 96, 0, 0);
        Category* shared = manager.lookupCategory("qvlink.conc.shared");
        ASSERT_NE(nullptr, shared);
        EXPECT_EQ(96, shared->threshold());
        EXPECT_GT(recorder->records().size(), 0u);
        int steady = 0;
        for (const testing_support::LoggedRecord& p : recorder->records()) {
            EXPECT_EQ(0u, p.d_category.find("qvlink.")) << p.d_category;
            steady += p.d_category == "qvlink.steady";
        }
        // 6 workers times 400 rounds gives 2400 records. The count is exact because this
        // category's levels never change, so a smaller number means a lost record and a larger one
        // a duplicate.
        EXPECT_EQ(6 * 400, steady);
        EXPECT_GT(rotations.load(), 0);

        // Every line of the current file is whole.
        std::string name;
        // Asks the observer which file is in use now, after the rotations, instead of assuming the
        // name given when logging was enabled.
        ASSERT_TRUE(file->fileObserver2().isFileLoggingEnabled(&name));
        LoggerManager::destroySingleton();
        const std::string text = testing_support::readWholeFile(name);
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            // A last line without its newline would be a torn write.
            ASSERT_NE(std::string::npos, end);
            const std::string line = text.substr(start, end - start);
            EXPECT_NE(std::string::npos, line.find(" qvlink.")) << line;
            start = end + 1;
        }
        EXPECT_EQ(1, recorder->releaseCount());
    });
}

TEST(LoggingConcurrencyDeathTest, ManyThreadsBindTheSameStatementHolder)
{
    testing_support::runInChild([] {
        auto recorder = std::make_shared<LogRecordingObserver>();
        LoggerManager::createSingleton(recorder);
        std::atomic<int> ready{0};
        runThreads(8, [&](int id) {
            ++ready;
            // Holds each thread until all eight have arrived, so that their first statements meet
            // an unbound holder at nearly the same time.
            while (ready.load() < 8) {
                std::this_thread::yield();
            }
            logOwnCategory(id, 0);
            logOwnCategory(id, 1);
        });
        // WARN is below the default pass level: nothing published, but the
        // holder was bound once and follows level changes.
        EXPECT_TRUE(recorder->records().empty());
        LoggerManager::singleton().setCategoryLevels("qvlink.conc.own", 0, 96, 0, 0);
        // Raising the pass level to 96 lets WARN through. The one record shows that the holder
        // bound by the other threads saw the change.
        logOwnCategory(9, 9);
        EXPECT_EQ(1u, recorder->records().size());
        LoggerManager::destroySingleton();
    });
}

}  // namespace
}  // namespace qvlink::foundation
