/*
 * Passes log records to a file observer and to an application callback, each with its own severity
 * threshold, and renumbers backups when the log file is rotated. The setters change the targets
 * under the write lock and then give the logger manager the larger threshold; publish reads them
 * under the read lock and filters again per target. The rotation handler takes no lock and reads
 * the inner observer through its atomic pointer.
 */
#include "foundation/logging/logobserver.h"

#include <algorithm>

#include "foundation/logging/loggermanager.h"
#include "foundation/system/filesystemutil.h"

namespace qvlink::foundation {

std::string rolledLogFileName(const std::string& baseName, int number)
{
    const std::string insert = "." + std::to_string(number);
    // The last ".log" is used: "app.log" with 3 gives "app.3.log", and "app" gives "app.3".
    const std::string::size_type position = baseName.rfind(".log");
    if (position == std::string::npos) {
        return baseName + insert;
    }
    std::string result(baseName);
    result.insert(position, insert);
    return result;
}

LogObserver::LogObserver(Allocator* allocator)
: d_allocator_p(AllocatorDefaults::choose(allocator))
{
}

LogObserver::~LogObserver() = default;

void LogObserver::setObserver(FileObserver* observer, int level)
{
    ReaderWriterLockGuard guard(&d_lock, ReaderWriterLockGuard::e_WRITE);
    // The pointer is stored but not owned. The release order pairs with the acquire load in
    // onFileRotated, which does not hold d_lock.
    d_innerObserver_p.store(observer, std::memory_order_release);
    d_innerLevel = level;
    if (d_callback && observer) {
        observer->setConsoleThreshold(0);
    }
    updateCategoryLevels();
}

void LogObserver::setCallback(const Callback& callback, int level)
{
    ReaderWriterLockGuard guard(&d_lock, ReaderWriterLockGuard::e_WRITE);
    FileObserver* inner = d_innerObserver_p.load(std::memory_order_relaxed);
    // Replacing or removing a callback later does not bring the console back.
    if (!d_callback && inner) {
        inner->setConsoleThreshold(0);
    }
    d_callback = callback;
    d_callbackLevel = level;
    updateCategoryLevels();
}

void LogObserver::updateCategoryLevels()
{
    LoggerManager* manager = LoggerManager::singletonPointer();
    if (!manager) {
        return;
    }
    // The manager must let through whatever either target wants. With levels 64 and 128 it gets
    // 128, and a record of severity 100 then reaches just the target with 128.
    const int threshold = std::max(d_innerLevel, d_callbackLevel);
    manager->setDefaultLevels(0, threshold, 0, 0);
    manager->setCategoryLevels("*", 0, threshold, 0, 0);
}

void LogObserver::enableFileRotation(int backups, int kilobytes)
{
    ReaderWriterLockGuard guard(&d_lock, ReaderWriterLockGuard::e_READ);
    FileObserver* inner = d_innerObserver_p.load(std::memory_order_relaxed);
    if (!inner) {
        return;
    }
    FileObserver2& file = inner->fileObserver2();
    // A nonzero size means rotation is already set up, so the first settings stay in force.
    if (file.rotationSize() != 0) {
        return;
    }
    file.setRotationSize(kilobytes);
    // The handler keeps a raw pointer to this object, which must therefore outlive the file
    // observer's use of it.
    file.setRotationCallback([this, backups](int status, const char* rotatedFileName) {
        onFileRotated(this, backups, status, rotatedFileName);
    });
}

void LogObserver::onFileRotated(LogObserver* observer, int backups, int status,
                                const char* rotatedFileName)
{
    if (status != 0 || !rotatedFileName) {
        return;
    }
    FileObserver* inner = observer->d_innerObserver_p.load(std::memory_order_acquire);
    if (!inner) {
        return;
    }
    std::string current;
    if (!inner->fileObserver2().isFileLoggingEnabled(&current)) {
        return;
    }
    std::string target = rolledLogFileName(current, backups);
    // Works from the highest number down so that no backup is overwritten before it has moved. For
    // "app.log" and 3 backups, app.2.log becomes app.3.log, app.1.log becomes app.2.log, and the
    // rotated file becomes app.1.log.
    for (int number = backups - 1; number >= 1; --number) {
        std::string source = rolledLogFileName(current, number);
        if (FilesystemUtil::exists(source.c_str())) {
            FilesystemUtil::move(source.c_str(), target.c_str());
        }
        // Done even when the source is absent, so a gap in the numbers does not upset the later
        // moves.
        target.swap(source);
    }
    FilesystemUtil::move(rotatedFileName, target.c_str());
}

void LogObserver::publish(const std::shared_ptr<const Record>& record, const Context& context)
{
    ReaderWriterLockGuard guard(&d_lock, ReaderWriterLockGuard::e_READ);
    const int severity = record->fixedFields().severity();
    FileObserver* inner = d_innerObserver_p.load(std::memory_order_relaxed);
    // Lower numbers are more severe, so a record passes when its severity is at or below the
    // threshold.
    if (inner && severity <= d_innerLevel) {
        inner->publish(record, context);
    }
    if (d_callback && severity <= d_callbackLevel) {
        // Runs with the read lock held, so the callback must not call setCallback or setObserver,
        // which need the write lock.
        d_callback(*record);
    }
}

void LogObserver::publish(const Record& record, const Context& context)
{
    // A record that is not shared reaches the inner observer through a
    // handle that does not own it; the inner observer does not keep it.
    publish(std::shared_ptr<const Record>(std::shared_ptr<const Record>(), &record), context);
}

// Nothing to do, as publish keeps no records in this object.
void LogObserver::releaseRecords()
{
}

}  // namespace qvlink::foundation
