#ifndef FOUNDATION_LOGGING_LOG_H
#define FOUNDATION_LOGGING_LOG_H

// Log statements: how every component of the system writes diagnostics.
//
// Usage
// -----
// Name the category once per scope (a function, or a whole source file at
// namespace scope), then write statements at a severity:
//
//     #include "foundation/logging/log.h"
//
//     void Session::start()
//     {
//         QV_LOG_SET_CATEGORY("qvlink.session");
//
//         QV_LOG_INFO << "starting session " << d_id;
//         if (rc != 0) {
//             QV_LOG_ERROR << "start failed, rc=" << rc;
//         }
//     }
//
// A statement is one expression statement: it ends at its semicolon, is
// safe inside an unbraced if/else, and writes its text straight into a
// pooled log record, which is logged when the statement ends. The
// severities are QV_LOG_FATAL, QV_LOG_ERROR, QV_LOG_WARN, QV_LOG_INFO,
// QV_LOG_DEBUG and QV_LOG_TRACE; QV_LOG_STREAM(severity) takes any number.
// The operands after a disabled statement's first "<<" are not evaluated.
//
// A long-lived object that wants a category of its own (for example one per
// instance) keeps a component holder and names it in each function:
//
//     class Connection {
//         foundation::ComponentCategoryHolder d_logHolder;  // "qvlink.connection.{3}"
//       public:
//         explicit Connection(int instance)
//         : d_logHolder("qvlink.connection", instance) {}
//         void close()
//         {
//             QV_LOG_SET_HOLDER(d_logHolder);
//             QV_LOG_WARN << "closing";
//         }
//     };
//
// A component holder takes its threshold once, when it is built, from the
// logger manager's default pass level; later level changes do not reach it,
// and one built before the logger manager exists never logs.
//
// How a statement is judged
// -------------------------
// QV_LOG_SET_CATEGORY declares a static `CategoryHolder`, unbound until the
// first statement of the scope runs while a logger manager exists; that
// statement binds it, by name, to the category (created with the default
// levels when missing). A statement at severity S then:
//  1. binds the holder when it is unbound (retried while no manager exists);
//  2. stops when the holder's threshold is below S: one integer comparison;
//  3. stops when `Log::isEnabledFor` says no (the category's current
//     threshold; without a manager, only WARN and more severe pass);
//  4. streams its text into a pooled record and hands it to the logger when
//     the statement ends.
// Without a logger manager (before it is created and after it is shut
// down), FATAL, ERROR and WARN statements write one line to standard error:
// "<time> <pid> <thread> <SEVERITY> <file> <line> UNINITIALIZED_LOGGER_MANAGER
// <message>"; less severe statements are skipped.

#include <ostream>

#include "foundation/logging/category.h"
#include "foundation/logging/record.h"
#include "foundation/logging/severity.h"

namespace qvlink::foundation {

struct Log {
    // Binds `holder` to the category `categoryName` (created with the
    // default levels when missing) when a logger manager exists; does
    // nothing otherwise.
    static void setCategory(CategoryHolder* holder, const char* categoryName);

    // The category `categoryName`, created when missing; null when no
    // logger manager exists.
    static Category* lookupCategory(const char* categoryName);

    // For an unbound holder, a holder without a category, or when no logger
    // manager exists: true exactly when `severity` is at most WARN (96).
    // Otherwise true when the category's threshold is at least `severity`.
    static bool isEnabledFor(const CategoryHolder* holder, int severity);

    // A record with its file name and line set: from the logger's pool when
    // `category` is not null and a manager exists, else a new record from
    // the default allocator.
    static Record* getLogRecord(Category* category, const char* fileName, int lineNumber);

    // Hands `record` to the logger when `category` is not null and a manager
    // exists, else to `logWithoutManager`.
    static void logMessage(Category* category, int severity, Record* record);

    // Writes the record's line to standard error when it is open, then
    // destroys and frees the record.
    static void logWithoutManager(int severity, Record* record);

    // Steps 1 to 3 of a statement; `categoryName` null skips the binding (a
    // component holder).
    static bool prepareStatement(const CategoryHolder* holder, const char* categoryName,
                                 int severity)
    {
        if (categoryName && !holder->category()) {
            setCategory(const_cast<CategoryHolder*>(holder), categoryName);
        }
        return holder->threshold() >= severity && isEnabledFor(holder, severity);
    }
};

// A category holder filled once when its owner is built: the threshold is
// the logger manager's default pass level and the category is that of the
// name (created when missing); without a manager the threshold is 0 and
// there is no category. It is not on the category's holder list.
class ComponentCategoryHolder : public CategoryHolder {
  public:
    explicit ComponentCategoryHolder(const char* categoryName);

    // The category "<categoryName>.{<instanceNumber>}".
    ComponentCategoryHolder(const char* categoryName, int instanceNumber);
};

// The output stream of one statement: it writes into a record's message
// buffer and logs the record when it is destroyed.
class LogStream {
  public:
    LogStream(Category* category, const char* fileName, int lineNumber, int severity);
    ~LogStream();

    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;

    std::ostream& stream() { return d_stream; }

  private:
    Category* d_category_p;
    Record* d_record_p;
    int d_severity;
    std::ostream d_stream;
};

// Lets a statement be one expression: `&` binds more loosely than `<<`, so
// the whole chain of insertions is its operand.
struct LogStatementVoidify {
    void operator&(std::ostream&) const {}
};

}  // namespace qvlink::foundation

// Declares the statement holder of the enclosing scope, bound to the
// category `NAME` (a string literal) on first use.
#define QV_LOG_SET_CATEGORY(NAME)                                                       \
    [[maybe_unused]] static constinit ::qvlink::foundation::CategoryHolder qvLogHolder_;       \
    [[maybe_unused]] static constexpr const char* qvLogCategoryName_ = NAME

// Makes the component holder `HOLDER` the holder of the enclosing scope.
#define QV_LOG_SET_HOLDER(HOLDER)                                                       \
    [[maybe_unused]] const ::qvlink::foundation::CategoryHolder& qvLogHolder_ = (HOLDER);       \
    [[maybe_unused]] static constexpr const char* qvLogCategoryName_ = nullptr

// A statement at `SEVERITY`: `QV_LOG_STREAM(severity) << ...;`.
#define QV_LOG_STREAM(SEVERITY)                                                         \
    (!::qvlink::foundation::Log::prepareStatement(&qvLogHolder_, qvLogCategoryName_, (SEVERITY))) \
        ? (void)0                                                                       \
        : ::qvlink::foundation::LogStatementVoidify() &                                         \
              ::qvlink::foundation::LogStream(qvLogHolder_.category(), __FILE__, __LINE__,     \
                                      (SEVERITY))                                       \
                  .stream()

#define QV_LOG_FATAL QV_LOG_STREAM(::qvlink::foundation::Severity::e_FATAL)
#define QV_LOG_ERROR QV_LOG_STREAM(::qvlink::foundation::Severity::e_ERROR)
#define QV_LOG_WARN QV_LOG_STREAM(::qvlink::foundation::Severity::e_WARN)
#define QV_LOG_INFO QV_LOG_STREAM(::qvlink::foundation::Severity::e_INFO)
#define QV_LOG_DEBUG QV_LOG_STREAM(::qvlink::foundation::Severity::e_DEBUG)
#define QV_LOG_TRACE QV_LOG_STREAM(::qvlink::foundation::Severity::e_TRACE)

#endif
