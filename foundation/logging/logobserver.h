#ifndef FOUNDATION_LOGGING_LOGOBSERVER_H
#define FOUNDATION_LOGGING_LOGOBSERVER_H

// The library's observer: the one sink the logger manager publishes to once
// the library has set its logging up (`LoggingUtil`). It forwards each
// record to two sinks, each with its own severity threshold:
//  - the inner observer, a `FileObserver` that writes the console and the
//    log file;
//  - the application's logging callback.
// A record passes a threshold when its severity number is not greater than
// the threshold. Whenever a sink or a threshold changes, the pass level of
// every category (and the default for categories made later) becomes the
// larger of the two thresholds, and the record, trigger and trigger-all
// levels become 0, so that categories let through exactly what one of the
// sinks wants.
//
// The first registration of a callback (even an empty one) silences the
// console of the inner observer for good: the application then receives the
// records instead.
//
// When rotation is enabled, a log file that the file part rotates becomes
// backup 1 and the older backups move up by one (`rolledLogFileName`); the
// oldest beyond the number of backups is overwritten.
//
// Concurrency: any number of threads publish at once under the read lock;
// changing a sink takes the write lock. The rotation callback runs on a
// publishing thread, which already holds the read lock, so it does not take
// the lock again (a reader-writer lock that prefers writers would block a
// second read while a writer waits): it reads the inner observer from an
// atomic pointer.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "foundation/logging/fileobserver.h"
#include "foundation/logging/observer.h"
#include "foundation/logging/record.h"
#include "foundation/memory/allocator.h"
#include "foundation/threads/readerwriterlock.h"

namespace qvlink::foundation {

// The name of backup `number` of the log file `baseName`: "." and the
// number inserted before the last ".log" of the name, or appended when the
// name holds no ".log" (api.log, 3 -> api.3.log; api.txt, 3 -> api.txt.3;
// a.log.txt, 1 -> a.1.log.txt).
std::string rolledLogFileName(const std::string& baseName, int number);

class LogObserver : public Observer {
  public:
    using Callback = std::function<void(const Record&)>;

    // No inner observer, no callback, both thresholds 0.
    explicit LogObserver(Allocator* allocator = nullptr);
    ~LogObserver() override;

    LogObserver(const LogObserver&) = delete;
    LogObserver& operator=(const LogObserver&) = delete;

    // Installs the inner observer (not owned; it must outlive this
    // observer's use of it) and its threshold. With a callback installed the
    // inner observer's console is silenced.
    void setObserver(FileObserver* observer, int level);

    // Installs, replaces or (with an empty callable) removes the callback
    // and sets its threshold.
    void setCallback(const Callback& callback, int level);

    // Turns on rotation of the inner observer's log file when it reaches
    // `kilobytes` x 1024 bytes, keeping `backups` renumbered backups. Does
    // nothing without an inner observer or when its file part already
    // rotates by size.
    void enableFileRotation(int backups, int kilobytes);

    // The rotation callback bound to `observer` and `backups`: after a
    // successful rotation (`status` 0) moves the numbered backups up by one
    // and the rotated file `rotatedFileName` to backup 1. A failed move is
    // skipped and the renumbering goes on.
    static void onFileRotated(LogObserver* observer, int backups, int status,
                              const char* rotatedFileName);

    using Observer::publish;

    // Forwards to the inner observer and the callback as their thresholds
    // say.
    void publish(const std::shared_ptr<const Record>& record, const Context& context) override;
    void publish(const Record& record, const Context& context) override;

    // Does nothing: records are not kept.
    void releaseRecords() override;

  private:
    // Sets the category levels from the two thresholds. Under the write lock.
    void updateCategoryLevels();

    Allocator* d_allocator_p;
    std::atomic<FileObserver*> d_innerObserver_p{nullptr};  // written under d_lock
    int d_innerLevel = 0;
    Callback d_callback;
    int d_callbackLevel = 0;
    ReaderWriterLock d_lock;
};

}  // namespace qvlink::foundation

#endif
