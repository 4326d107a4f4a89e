#include "src/requests/sessionutil.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "foundation/logging/log.h"
#include "foundation/logging/logmessage.h"
#include "foundation/logging/securelogger.h"
#include "groups/api/wire/timecache.h"
#include "src/common/correlationid.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/ielement.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventimpl.h"
#include "src/requests/requestimpl.h"
#include "src/services/serviceimpl.h"

namespace qvlink {

std::ostream& operator<<(std::ostream& stream, const SessionUtilBerFailure& failure)
{
    foundation::LogMessage message;
    message << failure.d_prefix << "loggedMessages: " << failure.d_loggedMessages
            << foundation::resultCodeAttribute(failure.d_resultCode);
    return stream << message;
}

namespace {

// The severity at which texts reach a message logger (INFO).
constexpr int k_MESSAGE_LOG_SEVERITY = 128;

// -1 until the environment variable was read. Threads reading it for the
// first time at once compute the same value.
std::atomic<int> s_deadPeerTimeout{-1};

std::atomic<int> s_sessionCounter{0};

// The process-wide time cache, held weakly. Made on first use and never
// destroyed, so that a session or decoder still running while the process
// exits finds it intact.
struct TimeCacheSlot {
    foundation::Mutex d_mutex;
    std::weak_ptr<api::TimeCache> d_timeCache;
};

TimeCacheSlot& timeCacheSlot()
{
    static TimeCacheSlot* const slot = new TimeCacheSlot();
    return *slot;
}

bool isCBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// `text` converted as `atoi` converts it: leading blanks skipped, an
// optional sign, the digits up to the first other character; no digits give
// 0. A number outside the range of `int`, for which `atoi` has no defined
// result, gives -1, so that it is refused like a negative number.
int convertLikeAtoi(const char* text)
{
    while (isCBlank(*text)) {
        ++text;
    }
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    std::int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        if (value > std::int64_t(INT_MAX) + 1) {
            return -1;
        }
    }
    if (negative) {
        value = -value;
    }
    return value > INT_MAX || value < INT_MIN ? -1 : int(value);
}

void printRoot(std::ostream& stream, const IElement* root)
{
    if (root) {
        root->print(stream, 0, 4);
    }
}

}  // namespace

int SessionUtil::getDeadPeerTimeout()
{
    const int cached = s_deadPeerTimeout.load(std::memory_order_relaxed);
    if (cached != -1) {
        return cached;
    }
    QV_LOG_SET_CATEGORY("SessionUtil::getDeadPeerTimeout");
    const char* text = std::getenv("QVLINK_DEAD_PEER_TIMEOUT");
    if (!text) {
        s_deadPeerTimeout.store(0, std::memory_order_relaxed);
        return 0;
    }
    QV_LOG_INFO << "Environment variable QVLINK_DEAD_PEER_TIMEOUT = " << text;
    int value = convertLikeAtoi(text);
    if (value < 0) {
        QV_LOG_WARN << "Property QVLINK_DEAD_PEER_TIMEOUT cannnot be parsed"
                    << " into positive integer.";
        value = 0;
    }
    s_deadPeerTimeout.store(value, std::memory_order_relaxed);
    return value;
}

void SessionUtil::logEventMessages(foundation::SecureLogger* logger, const EventImpl& event)
{
    if (!logger) {
        return;
    }
    std::ostringstream text;
    const std::shared_ptr<MessageIteratorImpl> iterator = event.createMessageIterator();
    while (const std::shared_ptr<MessageImpl> message = iterator->next()) {
        text << "Correlation ID: " << message->correlationId(0) << '\n';
        printRoot(text, message->elements().get());
    }
    logger->log(k_MESSAGE_LOG_SEVERITY, text.str().c_str());
}

void SessionUtil::logMessage(foundation::SecureLogger* logger, const MessageImpl& message,
                             bool withTopic)
{
    if (!logger) {
        return;
    }
    std::ostringstream text;
    text << "Correlation ID: " << message.correlationId(0) << '\n';
    if (withTopic && message.topicString()) {
        text << *message.topicString() << '\n';
    }
    printRoot(text, message.elements().get());
    logger->log(k_MESSAGE_LOG_SEVERITY, text.str().c_str());
}

void SessionUtil::logRequest(const RequestImpl& request, const CorrelationId& correlationId)
{
    foundation::SecureLogger* const logger =
        request.service() ? request.service()->secureLogger().get() : nullptr;
    if (!logger) {
        return;
    }
    std::ostringstream text;
    text << "Correlation ID: " << correlationId << '\n';
    printRoot(text, request.elements());
    logger->log(k_MESSAGE_LOG_SEVERITY, text.str().c_str());
}

int SessionUtil::nextSessionNumber()
{
    return s_sessionCounter.fetch_add(1, std::memory_order_relaxed) + 1;
}

void SessionUtil::registerTimeCache(const std::shared_ptr<api::TimeCache>& timeCache)
{
    TimeCacheSlot& slot = timeCacheSlot();
    foundation::LockGuard guard(&slot.d_mutex);
    if (slot.d_timeCache.expired()) {
        slot.d_timeCache = timeCache;
    }
}

std::shared_ptr<api::TimeCache> SessionUtil::timeCache()
{
    TimeCacheSlot& slot = timeCacheSlot();
    foundation::LockGuard guard(&slot.d_mutex);
    return slot.d_timeCache.lock();
}

void SessionStartResult::complete(int result)
{
    {
        foundation::LockGuard guard(&d_mutex);
        if (d_completed) {
            return;
        }
        d_completed = true;
        d_result = result;
    }
    d_condition.broadcast();
}

int SessionStartResult::wait()
{
    foundation::LockGuard guard(&d_mutex);
    while (!d_completed) {
        d_condition.wait(&d_mutex);
    }
    return d_result;
}

}  // namespace qvlink
