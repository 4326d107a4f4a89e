#ifndef SRC_SERVICES_REQUESTPROVIDER_H
#define SRC_SERVICES_REQUESTPROVIDER_H

// The session's request transport: everything in the library that sends a
// request and waits for its answer hands it to the one request provider of
// its session, which chooses a connection by the request's service code,
// sends it, matches its results and reports them through the request's
// `ResponseCallback`.
//
// A request is a request group: one or more pieces (a prolog with its
// payload) sent under one correlation id. The send operations return 0 when
// the group was accepted or has already been failed (the failure then
// arrives through the callback, never on the sender's stack) and -1 when
// the provider is stopping or stopped (the callback is never called). An
// accepted group gets exactly one final report (FINAL_RESPONSE or a failure
// type), after any number of PARTIAL_RESPONSE reports, unless it is
// cancelled by correlation id, after which nothing is reported.
//
// Identities are shared pointers to const `UserHandleImpl`; a null identity
// is allowed everywhere. The default `ConnectionContext` (-1, 0) names no
// particular connection: the provider then chooses one.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/time/timeinterval.h"
#include "groups/api/wire/messageprolog.h"
#include "src/common/connectioncontext.h"
#include "src/common/correlationid.h"
#include "src/common/correlationregistry.h"
#include "src/common/requestguid.h"
#include "src/platform/platformconnection.h"

namespace qvlink {

class UserHandleImpl;

// Receives every result of a sent request: the result type, the response
// prolog and payload (a default prolog and an empty blob for failures the
// provider makes up itself: a send failure, a time-out, an authorization
// cancel, a stop) and the request's GUID (null when unknown). The prolog,
// payload and GUID are valid only during the call.
using ResponseCallback =
    std::function<void(RequestResult::Type type, const api::MessageProlog& prolog,
                       const foundation::Blob& payload, const RequestGuid* requestId)>;

// One encoded wire request ready to send; copies share the payload's
// buffers. A default one has an empty payload, a default prolog and an
// empty callback.
struct RequestContent {
    foundation::Blob payload;         // the request message, BER-encoded
    api::MessageProlog prolog;        // message type, encoding, lengths set
    ResponseCallback responseCallback;  // receives every result of the request
};

class RequestProvider {
  public:
    using Identity = std::shared_ptr<const UserHandleImpl>;

    virtual ~RequestProvider();

    // Sends one piece under `correlationId`; its results reach `callback`.
    // `retryOnFailover`: a piece that cannot be sent now, or whose
    // connection is lost, waits for the next `failover` of its service code
    // instead of failing the request. 0 or -1 (stopped).
    virtual int sendRequest(const api::MessageProlog& prolog, const foundation::Blob& payload,
                            const CorrelationId& correlationId, const ResponseCallback& callback,
                            const Identity& identity, bool retryOnFailover,
                            const ConnectionContext& context) = 0;

    // As `sendRequest`; a positive `timeout` ends the request with TIMEOUT
    // that long after the send unless its last answer came first.
    virtual int sendRequestWithTimeout(const api::MessageProlog& prolog,
                                       const foundation::Blob& payload,
                                       const CorrelationId& correlationId,
                                       const ResponseCallback& callback,
                                       const foundation::TimeInterval& timeout,
                                       const Identity& identity, bool retryOnFailover,
                                       const ConnectionContext& context) = 0;

    // Sends the pieces `prologs[i]` with `payloads[i]` as one request: the
    // final answers of all pieces but the last reach `callback` as
    // PARTIAL_RESPONSE.
    virtual int sendSplitRequest(const std::vector<api::MessageProlog>& prologs,
                                 const std::vector<foundation::Blob>& payloads,
                                 const CorrelationId& correlationId,
                                 const ResponseCallback& callback, const Identity& identity,
                                 bool retryOnFailover, const ConnectionContext& context) = 0;

    // Forgets the request and cancels its outstanding pieces; its callback
    // is not called any more.
    virtual void cancelRequest(const CorrelationId& correlationId) = 0;

    // Resends the requests of `serviceCode` that retry on failover, each
    // piece on a freshly chosen connection.
    virtual void failover(std::uint32_t serviceCode) = 0;

    // Ends every request of `identity` (the same object) with AUTH_FAILURE.
    virtual void cancelRequestsForIdentity(const Identity& identity) = 0;

    // Ends every open request with IO_ERROR and refuses further sends.
    virtual void stop() = 0;

    // A shared function that cancels the given correlation ids in order
    // through `cancelRequest`; the same function on every call.
    virtual CancelCallback cancelFunction() = 0;

    // True, with the identity of the first request waiting for
    // `serviceCode` in `*identity` (may be null), when a request of that
    // service code is open; false, with `*identity` unchanged, otherwise.
    virtual bool findOutstandingRequestIdentity(Identity* identity,
                                                std::uint32_t serviceCode) = 0;
};

}  // namespace qvlink

#endif
