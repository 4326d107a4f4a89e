/*
 * Connects logging statements to the logger manager, or to the standard error output while there
 * is none. A LogStream obtains a record, collects the message text in that record's own buffer and
 * hands the record over when it is destroyed. Both obtaining and logging a record test for a
 * category and a manager: with both present the manager's logger does the work, otherwise a record
 * comes from the default allocator and is printed and freed here. Category holders keep a
 * threshold and a category for the logging statements that use them.
 */
#include "foundation/logging/log.h"

#include <cstdio>
#include <locale>
#include <new>
#include <string>

#include "foundation/logging/loggermanager.h"
#include "foundation/memory/allocator.h"
#include "foundation/platform/diagnostics.h"
#include "foundation/platform/threads.h"
#include "foundation/system/processutil.h"
#include "foundation/time/datetime.h"
#include "foundation/time/systemtime.h"

namespace qvlink::foundation {

namespace {

// The threshold is the manager's default pass level, not one read from the category. Without a
// manager the holder gets no category, so isEnabledFor applies its fallback to it.
void fillComponentHolder(CategoryHolder* holder, const char* categoryName)
{
    LoggerManager* manager = LoggerManager::singletonPointer();
    if (manager) {
        holder->setThreshold(manager->defaultLevels().passLevel());
        holder->setCategory(manager->setCategory(categoryName));
    }
    else {
        holder->setThreshold(0);
        holder->setCategory(nullptr);
    }
    holder->setNext(nullptr);
}

}  // namespace

// --- Log -------------------------------------------------------------------

void Log::setCategory(CategoryHolder* holder, const char* categoryName)
{
    LoggerManager* manager = LoggerManager::singletonPointer();
    // Without a manager the holder is left untouched, so a later call can still bind it.
    if (manager) {
        manager->setCategory(holder, categoryName);
    }
}

Category* Log::lookupCategory(const char* categoryName)
{
    LoggerManager* manager = LoggerManager::singletonPointer();
    return manager ? manager->setCategory(categoryName) : nullptr;
}

// An unbound holder, a missing manager and a missing category share one fallback: warnings and
// anything more severe, meaning lower numbers, are enabled.
bool Log::isEnabledFor(const CategoryHolder* holder, int severity)
{
    if (holder->threshold() == CategoryHolder::k_UNBOUND_THRESHOLD) {
        return severity <= Severity::e_WARN;
    }
    LoggerManager* manager = LoggerManager::singletonPointer();
    const Category* category = holder->category();
    if (!manager || !category) {
        return severity <= Severity::e_WARN;
    }
    return manager->isEnabledFor(category, severity);
}

Record* Log::getLogRecord(Category* category, const char* fileName, int lineNumber)
{
    LoggerManager* manager = LoggerManager::singletonPointer();
    if (category && manager) {
        return manager->getLogger().getRecord(fileName, lineNumber);
    }
    Allocator* allocator = AllocatorDefaults::defaultAllocator();
    // The record is built in memory from the allocator it is given, because logWithoutManager
    // later releases it through the record's own allocator.
    void* memory = allocator->allocate(sizeof(Record));
    Record* record;
    try {
        record = new (memory) Record(allocator);
        record->fixedFields().setFileName(fileName);
    }
    catch (...) {
        allocator->deallocate(memory);
        throw;
    }
    record->fixedFields().setLineNumber(lineNumber);
    return record;
}

// Callers must not use the record afterwards, as the fallback destroys it.
void Log::logMessage(Category* category, int severity, Record* record)
{
    LoggerManager* manager = LoggerManager::singletonPointer();
    if (category && manager) {
        manager->getLogger().logMessage(*category, severity, record);
    }
    else {
        logWithoutManager(severity, record);
    }
}

void Log::logWithoutManager(int severity, Record* record)
{
    if (platform::hasStandardError()) {
        char timeText[40];
        CurrentTime::utc().printToBuffer(timeText, sizeof timeText, 6);
        const RecordAttributes& fields = record->fixedFields();
        const char* format = "%s %d %llu %s %s %d UNINITIALIZED_LOGGER_MANAGER ";
        const unsigned long long threadId = platform::currentThreadId();
        // The first call only measures. For a length of 80 the string gets 81 characters, one for
        // the terminator, and is then cut back to 80.
        const int length = std::snprintf(nullptr, 0, format, timeText, ProcessUtil::cachedProcessId(), threadId,
                                         Severity::nameOf(severity), fields.fileName(),
                                         fields.lineNumber());
        if (length > 0) {
            std::string line(static_cast<std::size_t>(length) + 1, '\0');
            std::snprintf(&line[0], line.size(), format, timeText, ProcessUtil::cachedProcessId(), threadId,
                          Severity::nameOf(severity), fields.fileName(), fields.lineNumber());
            line.resize(static_cast<std::size_t>(length));
            // Appended by size rather than through the format, so zero bytes inside the message do
            // not end it early.
            const std::string_view message = fields.messageText();
            line.append(message.data(), message.size());
            line.push_back('\n');
            // One write, so that lines of concurrent threads do not mix.
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
        }
    }
    // Runs even when there is no standard error. The allocator is fetched first because the record
    // cannot be asked once it is destroyed.
    Allocator* allocator = record->allocator();
    record->~Record();
    allocator->deallocate(record);
}

// --- ComponentCategoryHolder -----------------------------------------------

ComponentCategoryHolder::ComponentCategoryHolder(const char* categoryName)
{
    fillComponentHolder(this, categoryName);
}

ComponentCategoryHolder::ComponentCategoryHolder(const char* categoryName, int instanceNumber)
{
    // The instance number becomes part of the category name: "NET" with 3 gives "NET.{3}". A null
    // name counts as empty.
    std::string name(categoryName ? categoryName : "");
    name += ".{";
    name += std::to_string(instanceNumber);
    name += "}";
    fillComponentHolder(this, name.c_str());
}

// --- LogStream -------------------------------------------------------------

LogStream::LogStream(Category* category, const char* fileName, int lineNumber, int severity)
: d_category_p(category)
, d_record_p(Log::getLogRecord(category, fileName, lineNumber))
, d_severity(severity)
, d_stream(&d_record_p->fixedFields().messageStreamBuf())
{
    // Keeps numbers independent of the global locale, so 1234567 is not written with digit
    // grouping.
    d_stream.imbue(std::locale::classic());
}

LogStream::~LogStream()
{
    // The text must be complete before the record is handed over. The stream member is destroyed
    // after that, which is harmless because an ostream's destructor does not touch its buffer.
    d_stream.flush();
    Log::logMessage(d_category_p, d_severity, d_record_p);
}

}  // namespace qvlink::foundation
