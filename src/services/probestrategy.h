#ifndef SRC_SERVICES_PROBESTRATEGY_H
#define SRC_SERVICES_PROBESTRATEGY_H

// The probe strategy decides, with echo requests, which connection serves
// each service code as connections and service codes come and go. It never
// acts itself: the service connection controller calls it under the
// controller's mutex with an empty `ProbeActions` record, and after
// releasing the mutex carries out what the strategy recorded there. The
// handlers and callbacks stored in the record are also called under the
// controller's mutex.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/threads/timereventscheduler.h"
#include "groups/api/wire/messageprolog.h"
#include "src/common/connectioncontext.h"
#include "src/common/requestguid.h"

namespace qvlink {

class UserHandleImpl;

// What one call of the strategy asks the controller to do, in the order the
// lists are held.
struct ProbeActions {
    // A request of the strategy's to cancel.
    struct CancelRequest {
        ConnectionContext context = ConnectionContext::defaultContext();
        unsigned int requestHandle = 0;
    };

    // Called with a fresh record and a probe's response (its prolog,
    // payload, the platform's request id, the responding connection and the
    // request's id, which may be null).
    using ResponseCallback = std::function<void(
        ProbeActions& actions, const api::MessageProlog& prolog, const foundation::Blob& payload,
        unsigned int requestId, const ConnectionContext& context, const RequestGuid* requestGuid)>;

    // A probe request to send on a connection.
    struct ProbeRequest {
        ConnectionContext context = ConnectionContext::defaultContext();
        std::shared_ptr<api::MessageProlog> prolog;
        foundation::Blob payload;
        std::shared_ptr<const UserHandleImpl> identity;
        ResponseCallback responseCallback;
        // Called with the request handle once the request was sent; may be
        // empty.
        std::function<void(unsigned int requestHandle)> sentCallback;
        // When set, called with a fresh record `timeoutSeconds` after the
        // request was handed over (sent or not), whether or not an answer
        // came meanwhile.
        std::uint64_t timeoutSeconds = 0;
        std::function<void(ProbeActions& actions)> timeoutCallback;
    };

    // A one-shot timer.
    struct ProbeTimer {
        std::uint64_t delaySeconds = 0;
        // Called with a fresh record when the timer fires.
        std::function<void(ProbeActions& actions)> callback;
        // Called with the timer's handle once it is scheduled; may be empty.
        std::function<void(foundation::TimerEventScheduler::Handle handle)> scheduledCallback;
    };

    // A verdict about a service code on a connection: kind 1 down, any
    // other value up.
    struct ServiceStatusChange {
        int kind = 0;
        std::uint32_t serviceCode = 0;
        ConnectionContext context = ConnectionContext::defaultContext();
    };

    std::vector<CancelRequest> requestsToCancel;
    std::vector<ProbeRequest> requestsToSend;
    // Service codes whose pending requests must fail over.
    std::vector<std::uint32_t> updatedServiceCodes;
    std::vector<ProbeTimer> timersToSchedule;
    std::vector<ServiceStatusChange> serviceStatusChanges;
};

class ProbeStrategy {
  public:
    using ProbeStrategyState = ProbeActions;

    // The controller's up connections, ordered by platform id, then number.
    using Connections = std::set<ConnectionContext>;

    // `context` came up; `connections` already holds it.
    virtual void addConnection(ProbeActions& actions, const Connections& connections,
                               const ConnectionContext& context) = 0;

    // `context` went down; `connections` no longer holds it.
    virtual void removeConnection(ProbeActions& actions, const Connections& connections,
                                  const ConnectionContext& context) = 0;

    // The platform reported `serviceCode` up on `context`.
    virtual void addServiceCodeOnConnection(ProbeActions& actions, const ConnectionContext& context,
                                            std::uint32_t serviceCode) = 0;

    // The platform reported `serviceCode` down on `context`.
    virtual void removeServiceCodeOnConnection(ProbeActions& actions,
                                               const Connections& connections,
                                               const ConnectionContext& context,
                                               std::uint32_t serviceCode) = 0;

    // `serviceCode` was added while no connection is up: probe for it.
    virtual void addServiceCode(std::uint32_t serviceCode) = 0;

    // Nothing calls this; kept for the interface's layout.
    virtual void unused() {}

    virtual ~ProbeStrategy();
};

}  // namespace qvlink

#endif
