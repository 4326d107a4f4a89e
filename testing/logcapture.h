#ifndef TESTING_LOGCAPTURE_H
#define TESTING_LOGCAPTURE_H

// Capture of published log records for tests:
//  - `LogRecordingObserver`: an observer that records what it receives
//    (from any thread), with the queries tests ask of it;
//  - `LogCapture`: a logger manager publishing to such an observer for the
//    life of the object;
//  - `CallbackLogCapture`: such an observer installed as the callback of
//    the library's log observer for the life of the object.
// The logger manager and the library's log observer are process-wide: the
// scoped captures belong in child processes.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/logging/loggermanager.h"
#include "foundation/logging/loggingutil.h"
#include "foundation/logging/logobserver.h"
#include "foundation/logging/observer.h"
#include "foundation/logging/record.h"
#include "foundation/logging/severity.h"

namespace testing_support {

// What the observer saw of one publication. The record's address tells
// records apart (meaningful while the records are kept); it is never
// followed.
struct LoggedRecord {
    std::string d_category;
    int d_severity;
    std::string d_message;
    std::string d_file;  // where the record was logged
    int d_line;
    qvlink::foundation::Context d_context;
    const qvlink::foundation::Record* d_record_p;
};

class LogRecordingObserver : public qvlink::foundation::Observer {
  public:
    // Tells whether records of a category are recorded.
    using CategoryFilter = std::function<bool(const std::string& category)>;

    // Records every category, or those `accept` takes.
    LogRecordingObserver() = default;
    explicit LogRecordingObserver(CategoryFilter accept) : d_accept(std::move(accept)) {}

    LogRecordingObserver(const LogRecordingObserver&) = delete;
    LogRecordingObserver& operator=(const LogRecordingObserver&) = delete;

    // Only the shared form is recorded: a publication by reference still
    // reaches the base class, which reports it.
    using Observer::publish;

    void publish(const std::shared_ptr<const qvlink::foundation::Record>& record,
                 const qvlink::foundation::Context& context) override
    {
        add(*record, context, &record);
    }

    void releaseRecords() override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        ++d_releaseCount;
        d_kept.clear();
    }

    // A callback for the library's log observer that records into this
    // observer; valid while this observer lives.
    qvlink::foundation::LogObserver::Callback callback()
    {
        return [this](const qvlink::foundation::Record& record) {
            add(record, qvlink::foundation::Context(), nullptr);
        };
    }

    // Keeps a shared reference to every record received from now on, until
    // `releaseRecords`.
    void keepRecords()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_keepRecords = true;
    }

    int releaseCount() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_releaseCount;
    }

    std::vector<LoggedRecord> records() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_records;
    }

    // The records of `category`.
    std::vector<LoggedRecord> recordsOf(const std::string& category) const
    {
        std::vector<LoggedRecord> result;
        for (const LoggedRecord& record : records()) {
            if (record.d_category == category) {
                result.push_back(record);
            }
        }
        return result;
    }

    // The message texts, in order.
    std::vector<std::string> messages() const
    {
        std::vector<std::string> result;
        for (const LoggedRecord& record : records()) {
            result.push_back(record.d_message);
        }
        return result;
    }

    // The records as "category|severity|message", in order.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> result;
        for (const LoggedRecord& record : records()) {
            result.push_back(record.d_category + "|" + std::to_string(record.d_severity) + "|" +
                             record.d_message);
        }
        return result;
    }

    // The lines recorded so far, which are forgotten.
    std::vector<std::string> take()
    {
        std::vector<std::string> result = lines();
        clear();
        return result;
    }

    // True when a record "category|severity|message" was published.
    bool contains(const std::string& line) const
    {
        for (const std::string& entry : lines()) {
            if (entry == line) {
                return true;
            }
        }
        return false;
    }

    // The messages of `category` at `severity` that start with `prefix`.
    std::vector<std::string> find(const std::string& category, int severity,
                                  const std::string& prefix) const
    {
        std::vector<std::string> found;
        for (const LoggedRecord& record : records()) {
            if (record.d_category == category && record.d_severity == severity &&
                record.d_message.rfind(prefix, 0) == 0) {
                found.push_back(record.d_message);
            }
        }
        return found;
    }

    // The records as "SEVERITY category message" (the severity's name), in
    // order.
    std::vector<std::string> namedLines() const
    {
        std::vector<std::string> result;
        for (const LoggedRecord& record : records()) {
            result.push_back(std::string(qvlink::foundation::Severity::nameOf(record.d_severity)) + " " +
                             record.d_category + " " + record.d_message);
        }
        return result;
    }

    // The records of `category` as "SEVERITY message", in order.
    std::vector<std::string> namedMessagesOf(const std::string& category) const
    {
        std::vector<std::string> result;
        for (const LoggedRecord& record : recordsOf(category)) {
            result.push_back(std::string(qvlink::foundation::Severity::nameOf(record.d_severity)) + " " +
                             record.d_message);
        }
        return result;
    }

    // The named lines, each ended by a newline.
    std::string namedText() const
    {
        std::string text;
        for (const std::string& line : namedLines()) {
            text += line + "\n";
        }
        return text;
    }

    // The number of named lines that contain `text`.
    int countLinesWith(const std::string& text) const
    {
        int count = 0;
        for (const std::string& line : namedLines()) {
            count += line.find(text) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    void clear()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_records.clear();
    }

  private:
    // Records `record` unless its category is filtered out, and keeps
    // `*shared` when asked to.
    void add(const qvlink::foundation::Record& record, const qvlink::foundation::Context& context,
             const std::shared_ptr<const qvlink::foundation::Record>* shared)
    {
        const qvlink::foundation::RecordAttributes& fields = record.fixedFields();
        std::string category(fields.category());
        if (d_accept && !d_accept(category)) {
            return;
        }
        std::lock_guard<std::mutex> guard(d_mutex);
        d_records.push_back(LoggedRecord{std::move(category), fields.severity(),
                                         std::string(fields.messageText()), fields.fileName(),
                                         fields.lineNumber(), context, &record});
        if (shared && d_keepRecords) {
            d_kept.push_back(*shared);
        }
    }

    const CategoryFilter d_accept;
    mutable std::mutex d_mutex;
    std::vector<LoggedRecord> d_records;
    std::vector<std::shared_ptr<const qvlink::foundation::Record>> d_kept;
    bool d_keepRecords = false;
    int d_releaseCount = 0;
};

// A logger manager for the life of the object whose default pass level is
// `passLevel` (every severity up to TRACE by default), publishing to a
// recording observer.
class LogCapture {
  public:
    explicit LogCapture(int passLevel = qvlink::foundation::Severity::e_TRACE)
    : d_observer(std::make_shared<LogRecordingObserver>())
    {
        qvlink::foundation::LoggerManager::createSingleton(d_observer);
        qvlink::foundation::LoggerManager::singleton().setDefaultLevels(0, passLevel, 0, 0);
    }
    ~LogCapture() { qvlink::foundation::LoggerManager::destroySingleton(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    LogRecordingObserver& observer() { return *d_observer; }

  private:
    std::shared_ptr<LogRecordingObserver> d_observer;
};

// A recording observer installed as the callback of the library's log
// observer at every severity, for the life of the object.
class CallbackLogCapture : public LogRecordingObserver {
  public:
    explicit CallbackLogCapture(CategoryFilter accept = {})
    : LogRecordingObserver(std::move(accept))
    {
        qvlink::foundation::LoggingUtil::registerCallback(callback(), qvlink::foundation::Severity::e_TRACE);
    }
    ~CallbackLogCapture() override
    {
        qvlink::foundation::LoggingUtil::registerCallback({}, qvlink::foundation::Severity::e_TRACE);
    }
};

}  // namespace testing_support

#endif
