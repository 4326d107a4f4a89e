#ifndef SRC_QVLINK_SESSIONUTIL_H
#define SRC_QVLINK_SESSIONUTIL_H

// `SessionUtil`: what the session's operations share:
//  - the dead-peer time-out, read once per process from the environment
//    variable QVLINK_DEAD_PEER_TIMEOUT (0 when unset or not a non-negative
//    number);
//  - the writing of events, messages and requests to a service's message
//    logger: one text per call, handed over at INFO (128);
//  - the process-wide session counter (the first session is number 1;
//    consumer and provider sessions both count);
//  - the process-wide time cache that decoders of subscription data read
//    for receive times, held weakly: the first live cache registered stays
//    until it is gone;
//  - the result of a synchronous start, which the start completion stores
//    and the starter waits for.
//
// Every operation may be called from any thread.

#include <cstdint>
#include <memory>

#include "foundation/threads/condition.h"
#include "foundation/threads/mutex.h"

namespace foundation {
class SecureLogger;
}

namespace api {
class TimeCache;
}

namespace qvlink {

class CorrelationId;
class EventImpl;
class MessageImpl;
class RequestImpl;

struct SessionUtil {
    // The dead-peer time-out in seconds, 0 meaning none. The first call
    // reads QVLINK_DEAD_PEER_TIMEOUT: unset gives 0; a set value is logged
    // at INFO and converted as the C library's `atoi` does (leading blanks
    // skipped, digits up to the first other character, no digits giving 0);
    // a negative result is logged at WARN and taken as 0. Later calls
    // return the value of the first.
    static int getDeadPeerTimeout();

    // With a logger: hands it one text made of, for every message of
    // `event` in order, "Correlation ID: ", the message's first correlation
    // id, a line break and the root element printed at level 0 with 4
    // spaces per level. Without one: nothing, and no text is built.
    static void logEventMessages(foundation::SecureLogger* logger, const EventImpl& event);

    // With a logger: hands it "Correlation ID: ", the message's correlation
    // id and a line break, then, when `withTopic` is set and the message has
    // a topic, the topic and a line break, then the root element printed at
    // level 0 with 4 spaces per level.
    static void logMessage(foundation::SecureLogger* logger, const MessageImpl& message,
                           bool withTopic);

    // When the request's service has a message logger: hands it
    // "Correlation ID: ", `correlationId`, a line break and the request's
    // root element printed at level 0 with 4 spaces per level.
    static void logRequest(const RequestImpl& request, const CorrelationId& correlationId);

    // Raises the process-wide session counter and returns the new value.
    static int nextSessionNumber();

    // Makes `timeCache` the process-wide time cache unless a registered one
    // is still alive.
    static void registerTimeCache(const std::shared_ptr<api::TimeCache>& timeCache);

    // The process-wide time cache; empty when none is registered or the
    // registered one is gone.
    static std::shared_ptr<api::TimeCache> timeCache();
};

// The outcome of a synchronous start: the start completion calls
// `complete` with the result code, on any thread; the starter waits for it.
class SessionStartResult {
  public:
    SessionStartResult() = default;
    SessionStartResult(const SessionStartResult&) = delete;
    SessionStartResult& operator=(const SessionStartResult&) = delete;

    // Stores `result` and wakes the waiter. Only the first call counts.
    void complete(int result);

    // Blocks until `complete` was called and returns its result.
    int wait();

  private:
    foundation::Mutex d_mutex;
    foundation::Condition d_condition;
    bool d_completed = false;
    int d_result = 0;
};

}  // namespace qvlink

#endif
