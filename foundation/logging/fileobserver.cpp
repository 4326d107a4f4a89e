/*
 * Prints each record whose severity number is within the threshold to the standard output and
 * passes every record on to the owned file part. The file part works from its own copy of the file
 * formatter, so a changed formatter has to be handed over again before it affects the file. One
 * mutex covers the settings and the whole of a publication, so a format change cannot fall between
 * the two outputs of a record.
 */
#include "foundation/logging/fileobserver.h"

#include <cstdio>
#include <sstream>

namespace qvlink::foundation {

FileObserver::FileObserver(int consoleThreshold, Allocator* allocator)
: d_allocator_p(AllocatorDefaults::choose(allocator))
, d_fileFormatter(RecordStringFormatter::k_DEFAULT_FORMAT, DatetimeInterval(), d_allocator_p)
, d_consoleFormatter(RecordStringFormatter::k_DEFAULT_FORMAT, DatetimeInterval(), d_allocator_p)
, d_consoleThreshold(consoleThreshold)
, d_consoleFormat(RecordStringFormatter::k_DEFAULT_FORMAT, StlAllocator<char>(d_allocator_p))
, d_fileObserver2(d_allocator_p)
{
    d_fileObserver2.setRecordFunctor(d_fileFormatter);
}

FileObserver::~FileObserver() = default;

void FileObserver::setLogFormat(const char* fileFormat, const char* consoleFormat)
{
    LockGuard guard(&d_mutex);
    d_fileFormatter.setFormat(fileFormat);
    d_fileObserver2.setRecordFunctor(d_fileFormatter);
    // A null console format is stored as an empty one.
    d_consoleFormat.assign(consoleFormat ? consoleFormat : "");
    d_consoleFormatter.setFormat(d_consoleFormat.c_str());
}

void FileObserver::useLocalTime()
{
    LockGuard guard(&d_mutex);
    d_publishInLocalTime = true;
    d_fileFormatter.enablePublishInLocalTime();
    d_consoleFormatter.enablePublishInLocalTime();
    // The file part keeps a separate flag for expanding file names; the formatters' flags do not
    // reach it.
    d_fileObserver2.useLocalTime();
    d_fileObserver2.setRecordFunctor(d_fileFormatter);
}

void FileObserver::setConsoleThreshold(int severity)
{
    LockGuard guard(&d_mutex);
    d_consoleThreshold = severity;
}

void FileObserver::publish(const std::shared_ptr<const Record>& record, const Context& context)
{
    LockGuard guard(&d_mutex);
    // Smaller numbers are more severe: with a threshold of 32, severity 32 is printed and 33 is
    // not.
    if (record->fixedFields().severity() <= d_consoleThreshold) {
        std::ostringstream text;
        d_consoleFormatter.format(text, *record);
        const std::string line = text.str();
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    d_fileObserver2.publish(record, context);
}

void FileObserver::releaseRecords()
{
}

}  // namespace qvlink::foundation
