#ifndef FOUNDATION_LOGGING_LOGGERMANAGER_H
#define FOUNDATION_LOGGING_LOGGERMANAGER_H

// The logger manager: the process-wide singleton through which every log
// record passes. It owns the category registry, the broadcast observer to
// which the sinks are attached, the record buffer and one `Logger`. While it
// exists it is also the handler of the low-level log, whose messages become
// records of the category "VOSK.LOG".
//
// The logger judges each record by the four levels of its category:
//  - record level: the record is kept in the record buffer;
//  - pass level: it is published at once, with context (PASSTHROUGH, 0, 1);
//  - trigger level: the record buffer is dumped to the observer (TRIGGER);
//  - trigger-all level: every logger's buffer is dumped (TRIGGER_ALL).
// A dump is framed by a begin and an end marker record unless the
// configuration turns markers off, and goes newest first (LIFO) unless the
// configuration asks for FIFO.
//
// Lock order: the category registry's lock, the record buffer's mutex
// (held for a whole dump), the broadcast observer's registry lock (shared
// while publishing), then the observers' own locks. Creation and shut-down
// of the singleton are serialised by a process-wide queue lock.

#include <atomic>
#include <functional>
#include <memory>
#include <set>

#include "foundation/logging/broadcastobserver.h"
#include "foundation/logging/category.h"
#include "foundation/logging/categorymanager.h"
#include "foundation/logging/observer.h"
#include "foundation/logging/record.h"
#include "foundation/logging/recordbuffer.h"
#include "foundation/logging/thresholdlevels.h"
#include "foundation/memory/allocator.h"
#include "foundation/threads/objectpool.h"
#include "foundation/threads/readerwritermutex.h"

namespace qvlink::foundation {

class LoggerManagerDefaults {
  public:
    static constexpr int k_DEFAULT_RECORD_BUFFER_SIZE = 32768;
    static constexpr int k_DEFAULT_LOGGER_BUFFER_SIZE = 8192;
    static constexpr int k_DEFAULT_RECORD_LEVEL = 0;
    static constexpr int k_DEFAULT_PASS_LEVEL = 64;
    static constexpr int k_DEFAULT_TRIGGER_LEVEL = 0;
    static constexpr int k_DEFAULT_TRIGGER_ALL_LEVEL = 0;

    // Sizes in bytes.
    void setRecordBufferSize(int size) { d_recordBufferSize = size; }
    void setLoggerBufferSize(int size) { d_loggerBufferSize = size; }

    // Sets the four default levels: 0; -1 when one lies outside 0..255
    // (nothing changes).
    int setDefaultThresholdLevelsIfValid(int recordLevel, int passLevel, int triggerLevel,
                                         int triggerAllLevel);

    int recordBufferSize() const { return d_recordBufferSize; }
    int loggerBufferSize() const { return d_loggerBufferSize; }
    int defaultRecordLevel() const { return d_levels.recordLevel(); }
    int defaultPassLevel() const { return d_levels.passLevel(); }
    int defaultTriggerLevel() const { return d_levels.triggerLevel(); }
    int defaultTriggerAllLevel() const { return d_levels.triggerAllLevel(); }
    const ThresholdLevels& defaultThresholdLevels() const { return d_levels; }

  private:
    int d_recordBufferSize = k_DEFAULT_RECORD_BUFFER_SIZE;
    int d_loggerBufferSize = k_DEFAULT_LOGGER_BUFFER_SIZE;
    ThresholdLevels d_levels{k_DEFAULT_RECORD_LEVEL, k_DEFAULT_PASS_LEVEL,
                             k_DEFAULT_TRIGGER_LEVEL, k_DEFAULT_TRIGGER_ALL_LEVEL};
};

class LoggerManagerConfiguration {
  public:
    enum LogOrder { e_FIFO = 0, e_LIFO = 1 };
    enum TriggerMarkers { e_NO_MARKERS = 0, e_BEGIN_END_MARKERS = 1 };

    LoggerManagerDefaults& defaults() { return d_defaults; }
    const LoggerManagerDefaults& defaults() const { return d_defaults; }

    // Sets the defaults' four levels: 0, or -1 when one is invalid.
    int setDefaultThresholdLevelsIfValid(int recordLevel, int passLevel, int triggerLevel,
                                         int triggerAllLevel)
    {
        return d_defaults.setDefaultThresholdLevelsIfValid(recordLevel, passLevel, triggerLevel,
                                                           triggerAllLevel);
    }

    void setLogOrder(LogOrder order) { d_logOrder = order; }
    void setTriggerMarkers(TriggerMarkers markers) { d_triggerMarkers = markers; }

    LogOrder logOrder() const { return d_logOrder; }
    TriggerMarkers triggerMarkers() const { return d_triggerMarkers; }

  private:
    LoggerManagerDefaults d_defaults;
    LogOrder d_logOrder = e_LIFO;
    TriggerMarkers d_triggerMarkers = e_BEGIN_END_MARKERS;
};

class Logger {
  public:
    using PublishAllCallback = std::function<void(Transmission::Cause)>;

    // Records are pooled; one given back is cleared (`Record::clear`) and
    // keeps a small message buffer for its next use.
    using RecordPool = ObjectPool<Record, ObjectPoolFunctors::DefaultCreator<Record>,
                                  ObjectPoolFunctors::Clear<Record>>;

    // A logger that publishes to `observer`, keeps records in `recordBuffer`
    // (not owned) and calls `publishAll` for a trigger-all dump.
    Logger(const std::shared_ptr<Observer>& observer, RecordBuffer* recordBuffer,
           const PublishAllCallback& publishAll, LoggerManagerConfiguration::LogOrder logOrder,
           LoggerManagerConfiguration::TriggerMarkers triggerMarkers,
           Allocator* allocator = nullptr);

    // Releases the observer's records and empties the record buffer; every
    // record must be back in the pool then.
    ~Logger();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // A pooled record with its file name and line set.
    Record* getRecord(const char* fileName, int lineNumber);

    // Takes over `record` (from `getRecord`): stamps it and records,
    // publishes and triggers by the levels of `category`, or returns it to
    // the pool when the category's threshold is below `severity`.
    void logMessage(const Category& category, int severity, Record* record);

    // The same for a ready-made text.
    void logMessage(const Category& category, int severity, const char* fileName,
                    int lineNumber, const char* message);

    // Dumps the record buffer to the observer with `cause`.
    void publish(Transmission::Cause cause);

    // Gives up the observer's references to records.
    void releaseRecords();

    RecordBuffer* recordBuffer() const { return d_recordBuffer_p; }
    RecordPool& recordPool() { return d_recordPool; }

  private:
    // A shared handle whose last release returns `record` to the pool.
    std::shared_ptr<const Record> share(Record* record);

    void publishTrigger(const Record& trigger, Transmission::Cause cause);

    RecordPool d_recordPool;
    std::shared_ptr<Observer> d_observer;
    RecordBuffer* d_recordBuffer_p;
    PublishAllCallback d_publishAll;
    LoggerManagerConfiguration::LogOrder d_logOrder;
    LoggerManagerConfiguration::TriggerMarkers d_triggerMarkers;
    Allocator* d_allocator_p;
};

class LoggerManager {
  public:
    // The name under which `createSingleton` registers its observer.
    static constexpr const char* k_OBSERVER_NAME = "__oBsErVeR__";

    // The category of the low-level log's messages.
    static constexpr const char* k_LOW_LEVEL_LOG_CATEGORY = "VOSK.LOG";

    // Creates the singleton (the global allocator when `allocator` is null)
    // and makes it the low-level log's handler; with a singleton in place,
    // logs "KOLT logger manager has already been initialized!" at WARN and
    // creates nothing. In both cases registers `observer` (may be null),
    // which stays owned by the caller, under "__oBsErVeR__" unless that name
    // is registered already.
    static void createSingleton(const std::shared_ptr<Observer>& observer,
                                const LoggerManagerConfiguration& configuration =
                                    LoggerManagerConfiguration(),
                                Allocator* allocator = nullptr);

    // Restores the low-level log handler that was in force before, and
    // destroys the singleton: its observers are released and removed, every
    // category holder is unbound. Does nothing without a singleton.
    static void destroySingleton();

    // The singleton, which must exist.
    static LoggerManager& singleton();

    // The singleton, or null.
    static LoggerManager* singletonPointer()
    {
        return s_singleton_p.load(std::memory_order_acquire);
    }

    static bool isInitialized() { return singletonPointer() != nullptr; }

    // A manager that is not the singleton (the singleton is built the same
    // way).
    explicit LoggerManager(const LoggerManagerConfiguration& configuration,
                           Allocator* allocator = nullptr);
    ~LoggerManager();

    LoggerManager(const LoggerManager&) = delete;
    LoggerManager& operator=(const LoggerManager&) = delete;

    Logger& getLogger() { return d_logger; }

    // Every logger dumps its record buffer with `cause`.
    void publishBuffered(Transmission::Cause cause);

    // The observer to which the sinks are registered.
    BroadcastObserver* observer() { return d_observer_p; }

    // --- categories

    // The new category; null when a level is invalid or the name exists.
    Category* addCategory(const char* name, int recordLevel, int passLevel, int triggerLevel,
                          int triggerAllLevel);

    // The category `name`, or null.
    Category* lookupCategory(const char* name);

    // The category `name`, created with the default levels when missing;
    // the second form also binds `holder` to it.
    Category* setCategory(const char* name);
    Category* setCategory(CategoryHolder* holder, const char* name);

    // Sets the levels given to categories created later: 0, or -1 when a
    // level is invalid (nothing changes). Existing categories keep theirs.
    // Readers and writers of the defaults both take the defaults lock.
    int setDefaultLevels(int recordLevel, int passLevel, int triggerLevel, int triggerAllLevel);

    // The current default levels.
    ThresholdLevels defaultLevels();

    // Sets the levels of the category named `pattern`, or, when `pattern`
    // ends in '*', of every category whose name begins with the rest: the
    // number of categories changed, or -1 when a level is invalid.
    int setCategoryLevels(const char* pattern, int recordLevel, int passLevel, int triggerLevel,
                          int triggerAllLevel);

    // True when the threshold of `category` is at least `severity`.
    bool isEnabledFor(const Category* category, int severity) const
    {
        return category->threshold() >= severity;
    }

    // The category with the empty name.
    Category* defaultCategory() { return d_defaultCategory_p; }

    CategoryManager& categoryManager() { return d_categoryManager; }

  private:
    friend struct LoggerManagerBridge;

    using LoggerSet = std::set<Logger*, std::less<Logger*>, StlAllocator<Logger*>>;

    Category* setCategoryImpl(CategoryHolder* holder, const char* name);

    static std::atomic<LoggerManager*> s_singleton_p;

    // Destroyed in reverse order: the logger before the record buffer, the
    // categories before the broadcast observer.
    Allocator* d_allocator_p;
    std::shared_ptr<BroadcastObserver> d_observerOwner;
    BroadcastObserver* d_observer_p;
    ThresholdLevels d_defaultLevels;  // under d_defaultLevelsLock
    ReaderWriterMutex d_defaultLevelsLock;
    CategoryManager d_categoryManager;
    LoggerSet d_loggers;  // under d_loggersLock
    ReaderWriterMutex d_loggersLock;
    FixedSizeRecordBuffer d_recordBuffer;
    Logger d_logger;
    Category* d_defaultCategory_p;
};

}  // namespace qvlink::foundation

#endif
