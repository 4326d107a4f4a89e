// The logger: stamping, recording, publishing and trigger dumps; the logger
// manager singleton and its low-level-log bridge (in child processes).

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/loggermanager.h"
#include "foundation/logging/severity.h"
#include "foundation/platform/threads.h"
#include "foundation/system/lowlevellog.h"
#include "foundation/time/datetime.h"
#include "foundation/time/systemtime.h"
#include "testing/childprocess.h"
#include "testing/countingallocator.h"
#include "testing/logcapture.h"
#include "testing/lowlevellogcapture.h"

namespace qvlink::foundation {
namespace {

using testing_support::LoggedRecord;
using testing_support::LogRecordingObserver;

// These texts are compared with the published messages character for character, so they must
// change together with the logger's markers. The ALL pair belongs to a trigger-all dump.
const char k_BEGIN[] = "--- BEGIN RECORD DUMP CAUSED BY TRIGGER ---";
const char k_END[] = "--- END RECORD DUMP CAUSED BY TRIGGER ---";
const char k_BEGIN_ALL[] = "--- BEGIN RECORD DUMP CAUSED BY TRIGGER ALL ---";
const char k_END_ALL[] = "--- END RECORD DUMP CAUSED BY TRIGGER ALL ---";

// What a test expects of one publication.
struct Expected {
    std::string d_message;
    Transmission::Cause d_cause;
    // The position counts from zero within one dump, and the length is the number of records in
    // that dump. A record passed straight through, and each marker, counts as a sequence of its
    // own: index 0, length 1.
    int d_index;
    int d_length;
};

void expectPublications(const std::vector<Expected>& expected,
                        const std::vector<LoggedRecord>& actual)
{
    // The sizes must agree before the loop may index both vectors. A failure here leaves only this
    // helper; the calling test goes on.
    ASSERT_EQ(expected.size(), actual.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].d_message, actual[i].d_message) << "publication " << i;
        // Cause, index and length are compared together as one context. They are printed one by
        // one so that a mismatch shows which of them differs.
        EXPECT_EQ(Context(expected[i].d_cause, expected[i].d_index, expected[i].d_length),
                  actual[i].d_context)
            << "publication " << i << ": " << actual[i].d_context.transmissionCause() << ' '
            << actual[i].d_context.recordIndex() << ' ' << actual[i].d_context.sequenceLength();
    }
}

// Each test must call `build` before `log`, since there is no manager until then. The manager is a
// plain object and not the singleton, so these tests can run in the test process itself.
class LoggerTest : public ::testing::Test {
  protected:
    // Called without arguments this gives the newest record first, markers around a dump, and a
    // record buffer of 32768, the same values a default configuration has.
    void build(LoggerManagerConfiguration::LogOrder order = LoggerManagerConfiguration::e_LIFO,
               LoggerManagerConfiguration::TriggerMarkers markers =
                   LoggerManagerConfiguration::e_BEGIN_END_MARKERS,
               int recordBufferSize = 32768)
    {
        LoggerManagerConfiguration configuration;
        configuration.setLogOrder(order);
        configuration.setTriggerMarkers(markers);
        configuration.defaults().setRecordBufferSize(recordBufferSize);
        d_manager = std::make_unique<LoggerManager>(configuration);
        // The fixture keeps its own reference to the observer, so the tests can read it
        // independently of the manager's registration.
        d_manager->observer()->addObserver(d_observer, "recorder");
    }

    // Logs `message` at `severity` in `category` through a pooled record.
    void log(Category* category, int severity, const std::string& message, int line = 7)
    {
        // The record is fetched before any level is looked at, so even a message that is not
        // wanted takes one from the pool. `logMessage` takes the record over and sees to its
        // return; it must not be used here afterwards.
        Logger& logger = d_manager->getLogger();
        Record* record = logger.getRecord("dir/file.cpp", line);
        record->fixedFields().setMessage(message);
        logger.logMessage(*category, severity, record);
    }

    // The two counts agree only when neither the record buffer nor an observer holds a record.
    // Comparing them avoids relying on how many objects the pool has created.
    void expectAllRecordsBackInThePool()
    {
        Logger::RecordPool& pool = d_manager->getLogger().recordPool();
        EXPECT_EQ(pool.numObjects(), pool.numAvailableObjects());
    }

    std::shared_ptr<LogRecordingObserver> d_observer = std::make_shared<LogRecordingObserver>();
    std::unique_ptr<LoggerManager> d_manager;
};

TEST_F(LoggerTest, WithDefaultLevelsAnErrorIsPublishedOnceAndAWarnNotAtAll)
{
    build();
    Category* category = d_manager->setCategory("qvlink.test");
    // The two times enclose the first log call. The second one, `after`, is also a lower bound for
    // the record logged later in this test.
    const Datetime before = CurrentTime::utc();
    log(category, Severity::e_ERROR, "error text", 42);
    const Datetime after = CurrentTime::utc();
    log(category, Severity::e_WARN, "warn text");

    expectPublications({{"error text", Transmission::e_PASSTHROUGH, 0, 1}}, d_observer->records());
    // The default record level is 0, so the published error was not buffered as well.
    EXPECT_EQ(0, d_manager->getLogger().recordBuffer()->length());
    expectAllRecordsBackInThePool();

    // The record was stamped when it was logged.
    d_observer->keepRecords();
    d_observer->clear();
    struct Keeper : Observer {
        using Observer::publish;
        // Keeping the shared pointer stops the record from returning to the pool, so its fields
        // can be inspected after the log call. The using-declaration keeps the base class's other
        // `publish` overloads visible beside this one.
        void publish(const std::shared_ptr<const Record>& record, const Context&) override
        {
            d_record = record;
        }
        std::shared_ptr<const Record> d_record;
    };
    auto keeper = std::make_shared<Keeper>();
    d_manager->observer()->addObserver(keeper, "keeper");
    log(category, Severity::e_FATAL, "kept", 42);
    ASSERT_TRUE(keeper->d_record);
    const RecordAttributes& fields = keeper->d_record->fixedFields();
    EXPECT_LE(before, fields.timestamp());
    EXPECT_GE(CurrentTime::utc(), fields.timestamp());
    // This is the tighter lower bound: the kept record was logged after `after` was taken, so its
    // stamp cannot come from the first call.
    EXPECT_LE(after, fields.timestamp());
    EXPECT_EQ(::getpid(), fields.processId());
    EXPECT_EQ(platform::currentThreadId(), fields.threadId());
    EXPECT_STREQ("qvlink.test", fields.category());
    EXPECT_EQ(Severity::e_FATAL, fields.severity());
    EXPECT_STREQ("dir/file.cpp", fields.fileName());
    EXPECT_EQ(42, fields.lineNumber());
    // Two observers hold the same record by now. The pool is complete again only after both this
    // pointer and the recorder's reference are gone.
    keeper->d_record.reset();
    d_observer->releaseRecords();
    expectAllRecordsBackInThePool();
}

TEST_F(LoggerTest, ARecordBelowTheThresholdGoesBackToThePoolUnpublished)
{
    build();
    // With all four levels at 0 not even FATAL is recorded, published or able to trigger a dump.
    Category* category = d_manager->addCategory("quiet", 0, 0, 0, 0);
    log(category, Severity::e_FATAL, "nothing");
    EXPECT_TRUE(d_observer->records().empty());
    expectAllRecordsBackInThePool();

    // The text form takes no record at all below the threshold.
    const int objects = d_manager->getLogger().recordPool().numObjects();
    d_manager->getLogger().logMessage(*category, Severity::e_ERROR, "f.cpp", 1, "text");
    EXPECT_EQ(objects, d_manager->getLogger().recordPool().numObjects());
    EXPECT_TRUE(d_observer->records().empty());

    // The same overload with a pass level of 64 does publish, which shows that the silence before
    // came from the levels and not from the text form itself.
    Category* loud = d_manager->addCategory("loud", 0, 64, 0, 0);
    d_manager->getLogger().logMessage(*loud, Severity::e_ERROR, "f.cpp", 1, "text");
    expectPublications({{"text", Transmission::e_PASSTHROUGH, 0, 1}}, d_observer->records());
}

TEST_F(LoggerTest, ATriggerDumpsTheBufferNewestFirstBetweenMarkers)
{
    build();
    // The levels are record, pass, trigger and trigger-all. Here INFO is only buffered (192),
    // ERROR and worse are also published at once (64), FATAL also starts a dump (32), and
    // trigger-all is off (0).
    Category* category = d_manager->addCategory("qvlink.decode", 192, 64, 32, 0);
    log(category, Severity::e_INFO, "info 1");
    log(category, Severity::e_INFO, "info 2");
    log(category, Severity::e_INFO, "info 3");
    EXPECT_TRUE(d_observer->records().empty());
    // The fatal record meets three levels at once. It is buffered and published first and only
    // then starts the dump, so it appears twice and is itself part of the dump: three infos plus
    // one make a length of 4.
    log(category, Severity::e_FATAL, "fatal", 99);

    const std::vector<LoggedRecord> publications = d_observer->records();
    expectPublications({{"fatal", Transmission::e_PASSTHROUGH, 0, 1},
                        {k_BEGIN, Transmission::e_TRIGGER, 0, 1},
                        {"fatal", Transmission::e_TRIGGER, 0, 4},
                        {"info 3", Transmission::e_TRIGGER, 1, 4},
                        {"info 2", Transmission::e_TRIGGER, 2, 4},
                        {"info 1", Transmission::e_TRIGGER, 3, 4},
                        {k_END, Transmission::e_TRIGGER, 0, 1}},
                       publications);
    // A dump empties the buffer, so the same records are not dumped again by the next trigger.
    EXPECT_EQ(0, d_manager->getLogger().recordBuffer()->length());
    // The markers carry the trigger's category and severity, and are one
    // record published twice.
    ASSERT_EQ(7u, publications.size());
    EXPECT_EQ("qvlink.decode", publications[1].d_category);
    EXPECT_EQ(Severity::e_FATAL, publications[1].d_severity);
    // Equal addresses show that the closing marker reuses the opening marker's record, and the
    // next check shows that the fatal record was shared, not copied, between its two publications.
    EXPECT_EQ(publications[1].d_record_p, publications[6].d_record_p);
    EXPECT_EQ(publications[0].d_record_p, publications[2].d_record_p);
    expectAllRecordsBackInThePool();
}

TEST_F(LoggerTest, AFifoTriggerDumpsTheOldestFirst)
{
    build(LoggerManagerConfiguration::e_FIFO);
    Category* category = d_manager->addCategory("qvlink.decode", 192, 64, 32, 0);
    log(category, Severity::e_INFO, "info 1");
    log(category, Severity::e_INFO, "info 2");
    log(category, Severity::e_INFO, "info 3");
    log(category, Severity::e_FATAL, "fatal");
    // Only the order of the records is reversed. The index still follows the order of publication,
    // so "info 1" gets 0 and the fatal record, buffered last, gets 3.
    expectPublications({{"fatal", Transmission::e_PASSTHROUGH, 0, 1},
                        {k_BEGIN, Transmission::e_TRIGGER, 0, 1},
                        {"info 1", Transmission::e_TRIGGER, 0, 4},
                        {"info 2", Transmission::e_TRIGGER, 1, 4},
                        {"info 3", Transmission::e_TRIGGER, 2, 4},
                        {"fatal", Transmission::e_TRIGGER, 3, 4},
                        {k_END, Transmission::e_TRIGGER, 0, 1}},
                       d_observer->records());
}

TEST_F(LoggerTest, WithoutMarkersTheDumpIsTheRecordsAlone)
{
    build(LoggerManagerConfiguration::e_LIFO, LoggerManagerConfiguration::e_NO_MARKERS);
    Category* category = d_manager->addCategory("qvlink.decode", 192, 64, 32, 0);
    log(category, Severity::e_INFO, "info 1");
    log(category, Severity::e_INFO, "info 2");
    log(category, Severity::e_INFO, "info 3");
    log(category, Severity::e_FATAL, "fatal");
    // Dropping the markers removes two of the seven publications but leaves the numbering alone,
    // since markers are never counted in the dump's length.
    expectPublications({{"fatal", Transmission::e_PASSTHROUGH, 0, 1},
                        {"fatal", Transmission::e_TRIGGER, 0, 4},
                        {"info 3", Transmission::e_TRIGGER, 1, 4},
                        {"info 2", Transmission::e_TRIGGER, 2, 4},
                        {"info 1", Transmission::e_TRIGGER, 3, 4}},
                       d_observer->records());
}

TEST_F(LoggerTest, ATriggerWithAnEmptyBufferPublishesOnlyTheMarkers)
{
    build();
    // Record and pass levels of 0 keep the fatal message out of the buffer and stop its direct
    // publication, yet the trigger level of 32 still fires.
    Category* category = d_manager->addCategory("c", 0, 0, 32, 0);
    log(category, Severity::e_FATAL, "not recorded");
    expectPublications({{k_BEGIN, Transmission::e_TRIGGER, 0, 1},
                        {k_END, Transmission::e_TRIGGER, 0, 1}},
                       d_observer->records());

    // A single buffered record is dumped as a sequence of one.
    d_observer->clear();
    // Record and trigger level are both 32, so the record is buffered before its own trigger
    // empties the buffer. The pass level of 0 explains why there is no separate publication.
    Category* recorded = d_manager->addCategory("r", 32, 0, 32, 0);
    log(recorded, Severity::e_FATAL, "alone");
    expectPublications({{k_BEGIN, Transmission::e_TRIGGER, 0, 1},
                        {"alone", Transmission::e_TRIGGER, 0, 1},
                        {k_END, Transmission::e_TRIGGER, 0, 1}},
                       d_observer->records());
    expectAllRecordsBackInThePool();
}

TEST_F(LoggerTest, ATriggerAllMarksWithTriggerAndDumpsWithTriggerAll)
{
    build();
    Category* recorded = d_manager->addCategory("recorded", 128, 0, 0, 0);
    // The triggering category records nothing, so its fatal message is missing from the dump. What
    // comes out are the two infos of the other category, since the buffer is shared by all
    // categories.
    Category* trigger = d_manager->addCategory("trigger", 0, 0, 0, 32);
    log(recorded, Severity::e_INFO, "info 1");
    log(recorded, Severity::e_INFO, "info 2");
    log(trigger, Severity::e_FATAL, "fatal");
    // The two causes differ on purpose: the markers carry the plain trigger cause even here, and
    // only the dumped records carry trigger-all.
    expectPublications({{k_BEGIN_ALL, Transmission::e_TRIGGER, 0, 1},
                        {"info 2", Transmission::e_TRIGGER_ALL, 0, 2},
                        {"info 1", Transmission::e_TRIGGER_ALL, 1, 2},
                        {k_END_ALL, Transmission::e_TRIGGER, 0, 1}},
                       d_observer->records());

    // Trigger and trigger-all together: the trigger dump comes first and
    // leaves nothing for the second.
    d_observer->clear();
    // The earlier dump left the buffer empty, so this part starts clean. The pass level is 0
    // again, which keeps direct publications out of the expected list.
    Category* both = d_manager->addCategory("both", 128, 0, 32, 32);
    log(both, Severity::e_INFO, "info");
    log(both, Severity::e_FATAL, "fatal");
    expectPublications({{k_BEGIN, Transmission::e_TRIGGER, 0, 1},
                        {"fatal", Transmission::e_TRIGGER, 0, 2},
                        {"info", Transmission::e_TRIGGER, 1, 2},
                        {k_END, Transmission::e_TRIGGER, 0, 1},
                        {k_BEGIN_ALL, Transmission::e_TRIGGER, 0, 1},
                        {k_END_ALL, Transmission::e_TRIGGER, 0, 1}},
                       d_observer->records());
}

TEST_F(LoggerTest, PublishBufferedDumpsWithTheGivenCause)
{
    build();
    Category* category = d_manager->addCategory("c", 128, 0, 0, 0);
    log(category, Severity::e_INFO, "one");
    // Called directly, the dump has no markers although the configuration asks for them; they
    // belong to dumps started by a log message.
    d_manager->publishBuffered(Transmission::e_TRIGGER_ALL);
    expectPublications({{"one", Transmission::e_TRIGGER_ALL, 0, 1}}, d_observer->records());
    // The first call emptied the buffer, so the second has nothing to publish and the count stays
    // at 1.
    d_manager->publishBuffered(Transmission::e_TRIGGER);
    EXPECT_EQ(1u, d_observer->records().size());
}

TEST_F(LoggerTest, ARecordLargerThanTheBufferIsNotKept)
{
    // The buffer limit of 2000 is smaller than the message of 3000 characters below, so that
    // record can never fit.
    build(LoggerManagerConfiguration::e_LIFO, LoggerManagerConfiguration::e_NO_MARKERS, 2000);
    Category* category = d_manager->addCategory("c", 192, 0, 32, 0);
    log(category, Severity::e_INFO, std::string(3000, 'x'));
    EXPECT_EQ(0, d_manager->getLogger().recordBuffer()->length());
    // An oversized record must not spoil the buffer for those after it. This one is kept, and with
    // the fatal record it makes a dump of length 2.
    log(category, Severity::e_INFO, "small");
    log(category, Severity::e_FATAL, "go");
    expectPublications({{"go", Transmission::e_TRIGGER, 0, 2},
                        {"small", Transmission::e_TRIGGER, 1, 2}},
                       d_observer->records());
    expectAllRecordsBackInThePool();
}

TEST_F(LoggerTest, AnObserverThatKeepsRecordsHoldsThemUntilReleased)
{
    build();
    d_observer->keepRecords();
    Category* category = d_manager->setCategory("c");
    log(category, Severity::e_ERROR, "kept");
    Logger::RecordPool& pool = d_manager->getLogger().recordPool();
    // The observer holds one reference, so exactly one object is missing from the available ones,
    // whatever the size of the pool.
    EXPECT_EQ(pool.numObjects() - 1, pool.numAvailableObjects());
    // The logger passes the request on to its observers. The recorder then drops its reference,
    // and the record goes back to the pool.
    d_manager->getLogger().releaseRecords();
    EXPECT_EQ(1, d_observer->releaseCount());
    expectAllRecordsBackInThePool();
}

TEST(LoggerManagerMemory, EverythingComesFromTheManagersAllocatorAndGoesBack)
{
    testing_support::CountingAllocator allocator;
    auto observer = std::make_shared<LogRecordingObserver>();
    {
        // The inner block ends the manager's life before the outstanding allocations are counted.
        // The allocator and the observer are declared outside it and outlive the manager.
        LoggerManager manager(LoggerManagerConfiguration(), &allocator);
        manager.observer()->addObserver(observer, "recorder");
        Category* category = manager.addCategory("c", 192, 64, 32, 0);
        Logger& logger = manager.getLogger();
        for (int i = 0; i < 20; ++i) {
            Record* record = logger.getRecord("a/rather/long/source/file/name.cpp", i);
            record->fixedFields().setMessage(std::string(300, 'x'));
            EXPECT_EQ(&allocator, record->allocator());
            // The remainder is zero for 0 and 10, so those two records are fatal and dump the
            // buffer. The others are infos, and those after 10 meet no later trigger, so the
            // manager's destructor has to deal with what is still buffered.
            logger.logMessage(*category, i % 10 ? Severity::e_INFO : Severity::e_FATAL, record);
        }
        EXPECT_GT(allocator.allocations(), 0u);
    }
    EXPECT_EQ(0u, allocator.outstanding());
    // Destroying the manager tells the observer once to release its records.
    EXPECT_EQ(1, observer->releaseCount());
}

TEST(LoggerManagerDefaults, ValuesAsConstructed)
{
    LoggerManagerConfiguration configuration;
    // This is a reference into the configuration, so the checks further down see each later change
    // without fetching the defaults again.
    const LoggerManagerDefaults& defaults = configuration.defaults();
    EXPECT_EQ(32768, defaults.recordBufferSize());
    EXPECT_EQ(8192, defaults.loggerBufferSize());
    EXPECT_EQ(0, defaults.defaultRecordLevel());
    EXPECT_EQ(64, defaults.defaultPassLevel());
    EXPECT_EQ(0, defaults.defaultTriggerLevel());
    EXPECT_EQ(0, defaults.defaultTriggerAllLevel());
    EXPECT_EQ(LoggerManagerConfiguration::e_LIFO, configuration.logOrder());
    EXPECT_EQ(1, configuration.logOrder());
    EXPECT_EQ(1, configuration.triggerMarkers());

    // One level out of range, 256 above or -1 below, makes the whole call fail with -1.
    EXPECT_EQ(-1, configuration.setDefaultThresholdLevelsIfValid(0, 256, 0, 0));
    EXPECT_EQ(-1, configuration.setDefaultThresholdLevelsIfValid(0, 0, -1, 0));
    // A refused call changes nothing, not even the levels that were valid: the second attempt
    // carried a pass level of 0, but it is still 64.
    EXPECT_EQ(64, defaults.defaultPassLevel());
    EXPECT_EQ(0, configuration.setDefaultThresholdLevelsIfValid(1, 2, 3, 4));
    EXPECT_EQ(ThresholdLevels(1, 2, 3, 4), defaults.defaultThresholdLevels());

    LoggerManager manager(configuration);
    // The default category takes its levels from the configuration when the manager is built.
    EXPECT_EQ(ThresholdLevels(1, 2, 3, 4), manager.defaultCategory()->levels());
}

// --- The singleton, in child processes -------------------------------------

TEST(LoggerManagerSingletonDeathTest, CreationRegistersTheObserverAndASecondOnlyWarns)
{
    testing_support::runInChild([] {
        EXPECT_FALSE(LoggerManager::isInitialized());
        auto first = std::make_shared<LogRecordingObserver>();
        auto second = std::make_shared<LogRecordingObserver>();
        LoggerManager::createSingleton(first);
        ASSERT_TRUE(LoggerManager::isInitialized());
        LoggerManager* manager = &LoggerManager::singleton();
        // The result 1 means that the name is taken: the observer given at creation is registered
        // under exactly this name, so `second` is not added.
        EXPECT_EQ(1, manager->observer()->addObserver(second, "__oBsErVeR__"));

        // Let WARN records of the default category through, then create again.
        EXPECT_EQ(1, manager->setCategoryLevels("", 0, 96, 0, 0));
        // The existing manager stays in place and the new observer is ignored. The warning goes
        // through the default category, whose standard pass level of 64 would have dropped it
        // without the change above.
        LoggerManager::createSingleton(second);
        EXPECT_EQ(manager, &LoggerManager::singleton());
        const auto publications = first->records();
        ASSERT_EQ(1u, publications.size());
        EXPECT_EQ("KOLT logger manager has already been initialized!",
                  publications[0].d_message);
        EXPECT_EQ(Severity::e_WARN, publications[0].d_severity);
        EXPECT_EQ("", publications[0].d_category);
        EXPECT_TRUE(second->records().empty());
        EXPECT_EQ(1, manager->observer()->numObservers());

        LoggerManager::destroySingleton();
        EXPECT_FALSE(LoggerManager::isInitialized());
        EXPECT_EQ(1, first->releaseCount());
        // `second` was refused both times, by name and by the repeated creation, so the shutdown
        // never reaches it.
        EXPECT_EQ(0, second->releaseCount());
        LoggerManager::destroySingleton();  // nothing left: nothing happens
    });
}

TEST(LoggerManagerSingletonDeathTest, TheManagerTakesTheLowLevelLogOverForItsLifetime)
{
    testing_support::runInChild([] {
        // The capture has to be installed before the manager, because the manager gives the
        // low-level log back to whatever handler it found at its own creation.
        testing_support::LowLevelLogCapture capture;
        auto observer = std::make_shared<LogRecordingObserver>();
        LoggerManagerConfiguration configuration;
        // The pass level is raised to 96 because the standard 64 would drop the WARN message sent
        // below.
        configuration.setDefaultThresholdLevelsIfValid(0, 96, 0, 0);
        LoggerManager::createSingleton(observer, configuration);

        QV_LLOG_WARN("low-level %d", 5);
        QV_LLOG_ERROR("second");
        QV_LLOG(LowLevelLog::e_FATAL, "third");
        // While the manager lives its own handler replaces the earlier one; a message does not go
        // to both.
        EXPECT_TRUE(capture.messages().empty());

        const auto publications = observer->records();
        ASSERT_EQ(3u, publications.size());
        EXPECT_EQ("low-level 5", publications[0].d_message);
        EXPECT_EQ("VOSK.LOG", publications[0].d_category);
        EXPECT_EQ(Severity::e_WARN, publications[0].d_severity);
        EXPECT_EQ(Severity::e_ERROR, publications[1].d_severity);
        EXPECT_EQ(Severity::e_FATAL, publications[2].d_severity);
        Category* category = LoggerManager::singleton().lookupCategory("VOSK.LOG");
        ASSERT_NE(nullptr, category);
        // The category for low-level messages starts from the configured default levels like any
        // other.
        EXPECT_EQ(ThresholdLevels(0, 96, 0, 0), category->levels());

        // A WARN no longer passes once the category's pass level is ERROR.
        category->setLevels(0, 64, 0, 0);
        QV_LLOG_WARN("dropped");
        EXPECT_EQ(3u, observer->records().size());

        // Shut down, the manager hands the low-level log back to the handler
        // that was in force before it.
        LoggerManager::destroySingleton();
        QV_LLOG_WARN("after");
        const auto messages = capture.messages();
        // Exactly one message is expected: the capture saw nothing from the manager's lifetime,
        // only what came after the shutdown.
        ASSERT_EQ(1u, messages.size());
        EXPECT_EQ(LowLevelLog::e_WARN, messages[0].severity);
        EXPECT_EQ("after", messages[0].text);

        // A manager created again takes over again, with a fresh category.
        LoggerManager::createSingleton(observer, configuration);
        // The pass level of 64 set earlier went away with the old category, so this WARN passes at
        // 96 again. The reused observer still has its three records, which makes four, while the
        // capture stays at one.
        QV_LLOG_WARN("again");
        EXPECT_EQ(4u, observer->records().size());
        EXPECT_EQ(1u, capture.messages().size());
        LoggerManager::destroySingleton();
    });
}

TEST(LoggerManagerSingletonDeathTest, LowLevelRecordsKeepTheirFileAndLine)
{
    testing_support::runInChild([] {
        auto keeper = std::make_shared<LogRecordingObserver>();
        LoggerManager::createSingleton(keeper);
        // The number is counted from this line, so the statement must directly follow it.
        const int line = __LINE__ + 1;
        QV_LLOG_ERROR("where");
        ASSERT_FALSE(keeper->records().empty());
        EXPECT_EQ(__FILE__, keeper->records().back().d_file);
        EXPECT_EQ(line, keeper->records().back().d_line);
        LoggerManager::destroySingleton();
    });
}

TEST(LoggerManagerSingletonDeathTest, WithoutAManagerTheLowLevelLogWritesToStandardError)
{
    testing_support::runInChild([] {
        // A manager may be created without an observer. Creating and destroying one first shows
        // that the shutdown also restores the handler that writes to standard error.
        LoggerManager::createSingleton(nullptr);
        LoggerManager::destroySingleton();
        testing_support::CapturedOutput error(2);
        QV_LLOG_WARN("plain %s", "text");
        const std::string text = error.text();
        // The texts are searched for separately because the parts of the line around them are not
        // under test. The second one also shows that the format argument was filled in.
        EXPECT_NE(std::string::npos, text.find("WARN ")) << text;
        EXPECT_NE(std::string::npos, text.find(" plain text\n")) << text;
    });
}

TEST(LoggerManagerSingletonDeathTest, AnUnknownLowLevelSeverityIsAnAssertionFailure)
{
    // In this style the child runs the test program afresh up to the death statement instead of
    // continuing from a bare fork, which matters when threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The manager must exist first, so that its handler is the one that receives the severity -1.
    // All this happens in the dying child, so no singleton is left behind for later tests.
    EXPECT_DEATH(
        {
            LoggerManager::createSingleton(nullptr);
            LowLevelLog::logFormatted(-1, __FILE__, __LINE__, "bad severity");
        },
        "");
}

}  // namespace
}  // namespace qvlink::foundation
