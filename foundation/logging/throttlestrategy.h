#ifndef FOUNDATION_LOGGING_THROTTLESTRATEGY_H
#define FOUNDATION_LOGGING_THROTTLESTRATEGY_H

// A log throttle: what a log statement that may run very often hands its
// record to instead of logging it directly. The throttle decides whether the
// record is published now or only counted. A statement asks `enabled` first,
// then its category's threshold, and builds its message only when both pass:
//
//     static ThrottleStrategy& throttle = ...;  // one per statement
//     QV_LOG_SET_CATEGORY("qvlink.component");
//     if (throttle.enabled() &&
//         Log::prepareStatement(&qvLogHolder_, qvLogCategoryName_, Severity::e_WARN)) {
//         LogMessage message;
//         message << "Bad value";
//         throttle.publish(qvLogHolder_.category(), Severity::e_WARN, __FILE__, __LINE__,
//                          message);
//     }

#include "foundation/logging/category.h"
#include "foundation/logging/logmessage.h"

namespace qvlink::foundation {

class ThrottleStrategy {
  public:
    virtual ~ThrottleStrategy();

    // Publishes a record of `message` for (`category`, `fileName`,
    // `lineNumber`, `severity`), or counts it as skipped.
    virtual void publish(Category* category, int severity, const char* fileName,
                         int lineNumber, const LogMessage& message) = 0;

    // True when the statement is to be built at all.
    virtual bool enabled() const = 0;
};

}  // namespace qvlink::foundation

#endif
