/*
 * Carries log records from a pool to the record buffer and the observer, and creates and tears
 * down the process-wide manager that owns them. A record comes from `getRecord`, is given its
 * text, and passes to `logMessage`, which stamps it, wraps it in a shared handle and compares its
 * severity with the levels of its category. Buffered records leave later through
 * `Logger::publish`, reached from a trigger or from `publishBuffered`. While the singleton exists,
 * low-level log messages join the same path through the bridge, whose handler and cached category
 * are guarded by `g_bridgeLock`. Where both process-wide locks are needed, `g_singletonLock` is
 * taken first.
 */
#include "foundation/logging/loggermanager.h"

#include <cstring>
#include <new>

#include "foundation/logging/attributecontext.h"
#include "foundation/logging/severity.h"
#include "foundation/platform/threads.h"
#include "foundation/system/assert.h"
#include "foundation/system/lowlevellog.h"
#include "foundation/system/processutil.h"
#include "foundation/threads/qlock.h"
#include "foundation/time/datetime.h"
#include "foundation/time/systemtime.h"

namespace qvlink::foundation {

namespace {

const char k_ALREADY_INITIALIZED[] = "KOLT logger manager has already been initialized!";
const char k_BEGIN_TRIGGER[] = "--- BEGIN RECORD DUMP CAUSED BY TRIGGER ---";
const char k_END_TRIGGER[] = "--- END RECORD DUMP CAUSED BY TRIGGER ---";
const char k_BEGIN_TRIGGER_ALL[] = "--- BEGIN RECORD DUMP CAUSED BY TRIGGER ALL ---";
const char k_END_TRIGGER_ALL[] = "--- END RECORD DUMP CAUSED BY TRIGGER ALL ---";

// Serialises creation and shut-down of the singleton.
QLock g_singletonLock;

// The low-level-log bridge: its lock, its cached category and the handler
// that was in force before the manager took over.
QLock g_bridgeLock;
// Points into the registry of the current manager, so it must be cleared whenever the singleton
// goes; the next manager's first bridged message fills it again.
Category* g_bridgeCategory_p = nullptr;                 // under g_bridgeLock
LowLevelLog::Handler g_previousHandler = nullptr;       // under g_bridgeLock
// Kept per thread, so that one thread publishing a bridged message does not divert the messages of
// other threads to the default handler.
thread_local bool t_inBridge = false;

// Holds the record buffer across a dump.
class DumpGuard {
  public:
    explicit DumpGuard(RecordBuffer* buffer)
    : d_buffer_p(buffer)
    {
        // Held until the destructor runs, so an observer that throws in the middle of a dump still
        // leaves the buffer unlocked.
        d_buffer_p->lockForDump();
    }
    ~DumpGuard() { d_buffer_p->unlockAfterDump(); }
    DumpGuard(const DumpGuard&) = delete;
    DumpGuard& operator=(const DumpGuard&) = delete;

  private:
    RecordBuffer* d_buffer_p;
};

}  // namespace

// The low-level log's handler while a manager exists.
struct LoggerManagerBridge {
    static void handle(int severity, const char* file, int line, const char* message);
};

void LoggerManagerBridge::handle(int severity, const char* file, int line, const char* message)
{
    // Indexed directly by the low-level severity, so the order of the entries has to follow that
    // of `LowLevelLog`, with its `e_FATAL` at 0.
    static const int k_SEVERITIES[] = {Severity::e_FATAL, Severity::e_ERROR, Severity::e_WARN,
                                       Severity::e_INFO,  Severity::e_DEBUG, Severity::e_TRACE};
    if (severity < LowLevelLog::e_FATAL || severity > LowLevelLog::e_TRACE) {
        // Reported before the bridge lock is taken: the assertion report
        // itself comes back through this handler.
        QV_ASSERT_INVOKE("Unknown low-level log severity");
    }
    if (t_inBridge) {
        // A low-level message raised while this thread publishes one (by an
        // observer, say) would wait for the bridge lock it holds.
        LowLevelLog::defaultHandler(severity, file, line, message);
        return;
    }
    t_inBridge = true;
    // Declared before the lock guard and so destroyed after it: the flag stays set until the
    // bridge lock has been released, and it is cleared on every way out, exceptions included.
    struct Reset {
        ~Reset() { t_inBridge = false; }
    } reset;

    // Held until the message has been published. `destroySingleton` needs the same lock to clear
    // the pointer, so the manager cannot be destroyed under a bridged message.
    QLockGuard guard(&g_bridgeLock);
    // Looked up again under the lock, because a thread may have entered this handler just before
    // `destroySingleton` put the previous one back.
    LoggerManager* manager = LoggerManager::singletonPointer();
    if (!manager) {
        LowLevelLog::defaultHandler(severity, file, line, message);
        return;
    }
    if (!g_bridgeCategory_p) {
        g_bridgeCategory_p = manager->setCategory(LoggerManager::k_LOW_LEVEL_LOG_CATEGORY);
    }
    Logger& logger = manager->getLogger();
    Record* record = logger.getRecord(file, line);
    record->fixedFields().setMessage(message ? message : "");
    logger.logMessage(*g_bridgeCategory_p, k_SEVERITIES[severity], record);
}

// --- LoggerManagerDefaults -------------------------------------------------

int LoggerManagerDefaults::setDefaultThresholdLevelsIfValid(int recordLevel, int passLevel,
                                                            int triggerLevel,
                                                            int triggerAllLevel)
{
    if (!ThresholdLevels::areValid(recordLevel, passLevel, triggerLevel, triggerAllLevel)) {
        return -1;
    }
    // Reached only when all four levels are valid, so a rejected call leaves the old set whole.
    d_levels = ThresholdLevels(recordLevel, passLevel, triggerLevel, triggerAllLevel);
    return 0;
}

// --- Logger ----------------------------------------------------------------

Logger::Logger(const std::shared_ptr<Observer>& observer, RecordBuffer* recordBuffer,
               const PublishAllCallback& publishAll,
               LoggerManagerConfiguration::LogOrder logOrder,
               LoggerManagerConfiguration::TriggerMarkers triggerMarkers, Allocator* allocator)
: d_recordPool(-1, allocator)
, d_observer(observer)
, d_recordBuffer_p(recordBuffer)
, d_publishAll(publishAll)
, d_logOrder(logOrder)
, d_triggerMarkers(triggerMarkers)
, d_allocator_p(AllocatorDefaults::choose(allocator))
{
    QV_ASSERT_OPT(observer);
    QV_ASSERT_OPT(recordBuffer);
}

// Both steps drop shared handles whose deleter gives the record back to `d_recordPool`. They run
// in the destructor body because the pool, a member, is still alive there.
Logger::~Logger()
{
    releaseRecords();
    d_recordBuffer_p->removeAll();
}

void Logger::releaseRecords()
{
    d_observer->releaseRecords();
}

// The caller holds the record until it passes it to `logMessage`, which either returns it to the
// pool or puts it under a shared handle.
Record* Logger::getRecord(const char* fileName, int lineNumber)
{
    Record* record = d_recordPool.getObject();
    record->fixedFields().setFileName(fileName);
    record->fixedFields().setLineNumber(lineNumber);
    return record;
}

std::shared_ptr<const Record> Logger::share(Record* record)
{
    RecordPool* pool = &d_recordPool;
    // The deleter keeps a bare pointer to the pool, so the pool must outlive each handle,
    // including those kept by the buffer and by observers. The `const_cast` is needed because
    // handles expose the record as const while the pool takes it back for reuse.
    return std::shared_ptr<const Record>(
        record, [pool](const Record* done) { pool->releaseObject(const_cast<Record*>(done)); },
        StlAllocator<Record>(d_allocator_p));
}

// Sends the begin marker, the dump and the end marker in that order. With three buffered records
// and markers on, a plain trigger makes five publications: one marker, records 0 to 2 of 3, one
// marker.
void Logger::publishTrigger(const Record& trigger, Transmission::Cause cause)
{
    const bool all = cause == Transmission::e_TRIGGER_ALL;
    auto dump = [&] {
        if (all) {
            // Calling an empty `std::function` would throw, so a logger built without a callback
            // dumps nothing for a trigger-all.
            if (d_publishAll) {
                d_publishAll(Transmission::e_TRIGGER_ALL);
            }
        }
        else {
            publish(Transmission::e_TRIGGER);
        }
    };
    if (d_triggerMarkers == LoggerManagerConfiguration::e_NO_MARKERS) {
        dump();
        return;
    }

    const RecordAttributes& fields = trigger.fixedFields();
    // One pooled record serves as both markers. It takes over the trigger's fixed fields, so that
    // the markers can be matched to the record that caused the dump, and then only its message
    // changes.
    Record* marker = getRecord(fields.fileName(), fields.lineNumber());
    const std::shared_ptr<const Record> handle = share(marker);
    marker->fixedFields().copyFixedFields(fields);
    // Markers carry the `e_TRIGGER` cause for a trigger-all dump too; only their text tells the
    // two apart. They go straight to the observer and do not enter the record buffer.
    const Context context(Transmission::e_TRIGGER, 0, 1);

    marker->fixedFields().setMessage(all ? k_BEGIN_TRIGGER_ALL : k_BEGIN_TRIGGER);
    d_observer->publish(handle, context);
    dump();
    marker->fixedFields().setMessage(all ? k_END_TRIGGER_ALL : k_END_TRIGGER);
    d_observer->publish(handle, context);
}

// Lower numbers are more severe, and a level applies when it is at least the severity. The four
// tests are independent: with levels 96, 64, 32, 0 a record of severity 32 is buffered, published
// at once and then dumped by its own trigger, so the observer gets it twice, while the trigger-all
// level 0 does not apply.
void Logger::logMessage(const Category& category, int severity, Record* record)
{
    QV_ASSERT_OPT(record);
    // A copy, so that all the tests below use the same set even if another thread changes the
    // category's levels meanwhile.
    const ThresholdLevels levels = category.levels();
    // With the default levels 0, 64, 0, 0 the highest is 64, so a WARN record (96) goes back to
    // the pool here, unstamped.
    if (levels.maxLevel() < severity) {
        d_recordPool.releaseObject(record);
        return;
    }

    RecordAttributes& fields = record->fixedFields();
    fields.setTimestamp(CurrentTime::utc());
    fields.setCategory(category.categoryName());
    fields.setSeverity(severity);
    fields.setProcessId(ProcessUtil::cachedProcessId());
    fields.setThreadId(platform::currentThreadId());

    // From here on the handle owns the record, which must not be released by hand any more. The
    // raw pointer stays usable below because this handle lives to the end of the function.
    const std::shared_ptr<const Record> handle = share(record);

    // Comes before the trigger tests, so that a record which sets off a dump can appear in it.
    if (levels.recordLevel() >= severity) {
        d_recordBuffer_p->pushBack(handle);  // a refusal only means it is not kept
    }
    if (levels.passLevel() >= severity) {
        d_observer->publish(handle, Context(Transmission::e_PASSTHROUGH, 0, 1));
    }
    if (levels.triggerLevel() >= severity) {
        publishTrigger(*record, Transmission::e_TRIGGER);
    }
    if (levels.triggerAllLevel() >= severity) {
        publishTrigger(*record, Transmission::e_TRIGGER_ALL);
    }
}

void Logger::logMessage(const Category& category, int severity, const char* fileName,
                        int lineNumber, const char* message)
{
    // Turns a disabled message away before a record is taken from the pool or any text is copied.
    if (category.threshold() < severity) {
        return;
    }
    Record* record = getRecord(fileName, lineNumber);
    record->fixedFields().setMessage(message ? message : "");
    logMessage(category, severity, record);
}

// Empties the buffer as it publishes. For records A, B, C in order of arrival, LIFO sends C, B, A
// and FIFO sends A, B, C, each with index 0, 1, 2 of 3. An empty buffer publishes nothing.
void Logger::publish(Transmission::Cause cause)
{
    DumpGuard guard(d_recordBuffer_p);
    // Read once under the dump lock, as it is both the loop bound and the total reported in each
    // context.
    const int n = d_recordBuffer_p->length();
    if (n == 1) {
        d_observer->publish(d_recordBuffer_p->back(), Context(cause, 0, 1));
        d_recordBuffer_p->popBack();
    }
    else if (n > 1 && d_logOrder == LoggerManagerConfiguration::e_LIFO) {
        for (int i = 0; i < n; ++i) {
            // Published before it is popped, so the buffer still holds its handle during the call.
            d_observer->publish(d_recordBuffer_p->back(), Context(cause, i, n));
            d_recordBuffer_p->popBack();
        }
    }
    else if (n > 1) {
        for (int i = 0; i < n; ++i) {
            d_observer->publish(d_recordBuffer_p->front(), Context(cause, i, n));
            d_recordBuffer_p->popFront();
        }
    }
}

// --- LoggerManager ---------------------------------------------------------

std::atomic<LoggerManager*> LoggerManager::s_singleton_p{nullptr};

// Members are built in their order of declaration, so the observer and the record buffer exist
// before the logger that is given them. The callback captures `this` but runs only for a
// trigger-all record, after construction.
LoggerManager::LoggerManager(const LoggerManagerConfiguration& configuration,
                             Allocator* allocator)
: d_allocator_p(AllocatorDefaults::choose(allocator))
, d_observerOwner(std::allocate_shared<BroadcastObserver>(
      StlAllocator<BroadcastObserver>(d_allocator_p), d_allocator_p))
, d_observer_p(d_observerOwner.get())
, d_defaultLevels(configuration.defaults().defaultThresholdLevels())
, d_categoryManager(d_allocator_p)
, d_loggers(std::less<Logger*>(), StlAllocator<Logger*>(d_allocator_p))
, d_recordBuffer(configuration.defaults().recordBufferSize(), d_allocator_p)
, d_logger(d_observerOwner, &d_recordBuffer,
           [this](Transmission::Cause cause) { publishBuffered(cause); },
           configuration.logOrder(), configuration.triggerMarkers(), d_allocator_p)
, d_defaultCategory_p(nullptr)
{
    d_loggers.insert(&d_logger);
    const ThresholdLevels& levels = d_defaultLevels;
    // The category with the empty name is made here so that `setCategoryImpl` has something to
    // fall back on.
    d_defaultCategory_p =
        d_categoryManager.addCategory(nullptr, "", levels.recordLevel(), levels.passLevel(),
                                      levels.triggerLevel(), levels.triggerAllLevel());
}

LoggerManager::~LoggerManager()
{
    // Sinks go first, so they receive nothing during the rest of the teardown. Holders are
    // detached while the categories still exist; a static holder of a log statement would
    // otherwise keep pointing at a freed category.
    d_observer_p->removeAllObservers();
    d_categoryManager.detachHolders();
    {
        ReaderWriterMutexGuard guard(&d_loggersLock, ReaderWriterMutexGuard::e_WRITE);
        d_loggers.clear();
    }
    // The members go next: the logger releases its records and empties the
    // record buffer, then the buffer, the categories and the broadcast
    // observer are freed.
}

void LoggerManager::createSingleton(const std::shared_ptr<Observer>& observer,
                                    const LoggerManagerConfiguration& configuration,
                                    Allocator* allocator)
{
    QLockGuard guard(&g_singletonLock);
    LoggerManager* manager = singletonPointer();
    if (manager) {
        // Runs before `observer` is registered below, so a newly passed observer does not receive
        // it. It is also subject to the levels of the empty-name category: at the default
        // threshold of 64 a WARN message (96) is dropped.
        manager->getLogger().logMessage(*manager->defaultCategory(), Severity::e_WARN, __FILE__,
                                        __LINE__, k_ALREADY_INITIALIZED);
    }
    else {
        Allocator* global = AllocatorDefaults::globalAllocator(allocator);
        void* memory = global->allocate(sizeof(LoggerManager));
        // The memory is obtained separately from construction, so it has to be given back by hand
        // when the constructor throws. The singleton pointer is still null then, and a later call
        // can try again.
        try {
            manager = new (memory) LoggerManager(configuration, global);
        }
        catch (...) {
            global->deallocate(memory);
            throw;
        }
        AttributeContext::initialize(&manager->d_categoryManager, global);
        // Stored only once the manager and the attribute context are set up. The release order
        // pairs with the acquire load in `singletonPointer`, so a thread that sees the pointer
        // also sees the finished object.
        s_singleton_p.store(manager, std::memory_order_release);

        QLockGuard bridgeGuard(&g_bridgeLock);
        // Installed after the pointer is stored, because the handler looks the manager up through
        // it.
        g_previousHandler = LowLevelLog::setHandler(&LoggerManagerBridge::handle);
    }
    if (observer) {
        manager->observer()->addObserver(observer, k_OBSERVER_NAME);
    }
}

// Waits only for bridged messages in progress. Other threads must already have finished with
// references obtained from `singleton()`.
void LoggerManager::destroySingleton()
{
    QLockGuard guard(&g_singletonLock);
    LoggerManager* manager = singletonPointer();
    if (!manager) {
        return;
    }
    {
        // Taking this lock lets a bridged message finish first. The handler, the pointer and the
        // cached category then change together, so a late call into the bridge finds no manager
        // and uses the default handler.
        QLockGuard bridgeGuard(&g_bridgeLock);
        LowLevelLog::setHandler(g_previousHandler ? g_previousHandler
                                                  : &LowLevelLog::defaultHandler);
        g_previousHandler = nullptr;
        s_singleton_p.store(nullptr, std::memory_order_release);
        g_bridgeCategory_p = nullptr;
        AttributeContext::reset();
    }
    // Copied out first, because the member is gone once the destructor has run.
    Allocator* allocator = manager->d_allocator_p;
    // The bridge lock is free again by now, and low-level messages raised during destruction go to
    // the restored handler instead of the dying manager.
    manager->~LoggerManager();
    allocator->deallocate(manager);
}

LoggerManager& LoggerManager::singleton()
{
    LoggerManager* manager = singletonPointer();
    QV_ASSERT_OPT(manager);
    return *manager;
}

void LoggerManager::publishBuffered(Transmission::Cause cause)
{
    // A shared lock is enough, since the set is only read; it keeps the destructor from clearing
    // the set during the loop.
    ReaderWriterMutexGuard guard(&d_loggersLock, ReaderWriterMutexGuard::e_READ);
    for (Logger* logger : d_loggers) {
        logger->publish(cause);
    }
}

Category* LoggerManager::addCategory(const char* name, int recordLevel, int passLevel,
                                     int triggerLevel, int triggerAllLevel)
{
    return d_categoryManager.addCategory(nullptr, name, recordLevel, passLevel, triggerLevel,
                                         triggerAllLevel);
}

Category* LoggerManager::lookupCategory(const char* name)
{
    return d_categoryManager.lookupCategory(name);
}

Category* LoggerManager::setCategory(const char* name)
{
    return setCategoryImpl(nullptr, name);
}

Category* LoggerManager::setCategory(CategoryHolder* holder, const char* name)
{
    return setCategoryImpl(holder, name);
}

// Looks up first and creates only on a miss, passing `holder` along each time so that it is bound
// by whichever call succeeds.
Category* LoggerManager::setCategoryImpl(CategoryHolder* holder, const char* name)
{
    QV_ASSERT_OPT(name);
    Category* category = d_categoryManager.lookupCategory(holder, name);
    if (category) {
        return category;
    }
    // Taken as a copy, so the defaults lock is not held while the category registry is called.
    const ThresholdLevels levels = defaultLevels();
    category = d_categoryManager.addCategory(holder, name, levels.recordLevel(),
                                             levels.passLevel(), levels.triggerLevel(),
                                             levels.triggerAllLevel());
    if (!category) {
        // Another thread created the name in between.
        category = d_categoryManager.lookupCategory(holder, name);
        if (!category) {
            // Last resort when the name can be neither created nor found: the empty-name category
            // made by the constructor.
            category = d_categoryManager.lookupCategory(holder, "");
        }
    }
    return category;
}

int LoggerManager::setDefaultLevels(int recordLevel, int passLevel, int triggerLevel,
                                    int triggerAllLevel)
{
    if (!ThresholdLevels::areValid(recordLevel, passLevel, triggerLevel, triggerAllLevel)) {
        return -1;
    }
    ReaderWriterMutexGuard guard(&d_defaultLevelsLock, ReaderWriterMutexGuard::e_WRITE);
    d_defaultLevels = ThresholdLevels(recordLevel, passLevel, triggerLevel, triggerAllLevel);
    return 0;
}

ThresholdLevels LoggerManager::defaultLevels()
{
    ReaderWriterMutexGuard guard(&d_defaultLevelsLock, ReaderWriterMutexGuard::e_READ);
    // The copy is made under the lock, so the four values always come from one `setDefaultLevels`
    // call or from the initial configuration.
    return d_defaultLevels;
}

int LoggerManager::setCategoryLevels(const char* pattern, int recordLevel, int passLevel,
                                     int triggerLevel, int triggerAllLevel)
{
    QV_ASSERT_OPT(pattern);
    if (!ThresholdLevels::areValid(recordLevel, passLevel, triggerLevel, triggerAllLevel)) {
        return -1;
    }
    const std::size_t length = std::strlen(pattern);
    // The length test also keeps `length - 1` from wrapping round on an empty pattern, which is
    // then treated as the exact name of the default category.
    if (length == 0 || pattern[length - 1] != '*') {
        Category* category = lookupCategory(pattern);
        if (!category) {
            // An unknown name is not created; such a category gets the default levels if it is
            // made later.
            return 0;
        }
        category->setLevels(recordLevel, passLevel, triggerLevel, triggerAllLevel);
        return 1;
    }
    // Drops only the star. For "qvlink.*" the length is 8 and the prefix 7, so "qvlink.session"
    // matches but "qvlink" does not. A lone "*" gives prefix length 0, where `strncmp` returns 0
    // for every name.
    const std::size_t prefixLength = length - 1;
    int count = 0;
    d_categoryManager.visitCategories([&](Category* category) {
        if (std::strncmp(category->categoryName(), pattern, prefixLength) == 0) {
            category->setLevels(recordLevel, passLevel, triggerLevel, triggerAllLevel);
            ++count;
        }
    });
    return count;
}

}  // namespace qvlink::foundation
