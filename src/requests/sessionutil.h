#ifndef SRC_REQUESTS_SESSIONUTIL_H
#define SRC_REQUESTS_SESSIONUTIL_H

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
//    and the starter waits for;
//  - the BER payload drivers `encodeBer` and `decodeBer`, one instance per
//    message type, over a `Blob`.
//
// Every operation may be called from any thread.

#include <cstdint>
#include <memory>
#include <ostream>
#include <string_view>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobstreambuf.h"
#include "foundation/codec/ber/berdecoder.h"
#include "foundation/codec/ber/berencoder.h"
#include "foundation/codec/ber/berencoderoptions.h"
#include "foundation/logging/log.h"
#include "foundation/threads/condition.h"
#include "foundation/threads/mutex.h"

namespace qvlink::foundation {
class SecureLogger;
}

namespace qvlink::api {
class TimeCache;
}

namespace qvlink {

class CorrelationId;
class EventImpl;
class MessageImpl;
class RequestImpl;

// The text of a failed BER driver call, built only when its record is
// written: `prefix`, "loggedMessages: ", the codec's diagnostics, and the
// attribute "ResultCode" holding the codec's result.
struct SessionUtilBerFailure {
    const char* d_prefix;
    std::string_view d_loggedMessages;
    int d_resultCode;
};

std::ostream& operator<<(std::ostream& stream, const SessionUtilBerFailure& failure);

struct SessionUtil {
    // The payload encoding id of BER.
    static constexpr int k_BER_ENCODING = 2;

    // The result of a failed `encodeBer` or `decodeBer`.
    static constexpr int k_BER_FAILURE = 4;

    // Decodes the BER `payload` into `*value` when `encoding` is 2: the
    // decoder (default options: MaxDepth 32, MaxSequenceSize 2^30, unknown
    // members skipped, absent texts empty) resets the value and reads one
    // top-level value from the start of the payload; bytes after it are not
    // read. Returns 0 on success; 4 on failure, when the value holds what
    // was read before it and, at INFO under "qvlink.decode", the record
    // "BER decoding failed, loggedMessages: <diagnostics>" with the
    // attribute "ResultCode" is logged. Any other encoding returns 0 at once
    // and leaves the value untouched.
    template <class T>
    static int decodeBer(T* value, int encoding, const foundation::Blob& payload);

    // Appends the BER encoding of `value` to the data of `*payload`, with
    // the encoder's default options except 6 fraction digits for date-times.
    // Returns 0 on success; 4 on failure, when the blob keeps what was
    // written before it and, at INFO under "qvlink.encode", the record "BER
    // encoding failed, loggedMessages: <diagnostics>" with the attribute
    // "ResultCode" is logged.
    template <class T>
    static int encodeBer(foundation::Blob* payload, const T& value);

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

// ---- templates ----

template <class T>
int SessionUtil::decodeBer(T* value, int encoding, const foundation::Blob& payload)
{
    QV_LOG_SET_CATEGORY("qvlink.decode");
    if (encoding != k_BER_ENCODING) {
        return 0;
    }
    foundation::InBlobStreamBuf streamBuf(&payload);
    foundation::BerDecoder decoder;
    const int rc = decoder.decode(&streamBuf, value);
    if (rc == 0) {
        return 0;
    }
    QV_LOG_INFO << SessionUtilBerFailure{"BER decoding failed, ", decoder.loggedMessages(), rc};
    return k_BER_FAILURE;
}

template <class T>
int SessionUtil::encodeBer(foundation::Blob* payload, const T& value)
{
    QV_LOG_SET_CATEGORY("qvlink.encode");
    foundation::OutBlobStreamBuf streamBuf(payload);
    foundation::BerEncoderOptions options;
    options.setDatetimeFractionalSecondPrecision(6);
    foundation::BerEncoder encoder(&options);
    const int rc = encoder.encode(&streamBuf, value);
    if (rc == 0) {
        streamBuf.pubsync();
        return 0;
    }
    QV_LOG_INFO << SessionUtilBerFailure{"BER encoding failed, ", encoder.loggedMessages(), rc};
    return k_BER_FAILURE;
}

}  // namespace qvlink

#endif
