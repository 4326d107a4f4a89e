#ifndef SRC_SERVICES_REQUESTPROBESTRATEGY_H
#define SRC_SERVICES_REQUESTPROBESTRATEGY_H

// The probe strategy of the request traffic: it keeps the connection that
// the service connection view names for each service code sound while
// connections come and go and the platform reports service codes down or
// up on a connection.
//
// When the connection of a service code becomes doubtful, the strategy
// starts a probe for the code: it tries the up connections one after the
// other in ascending order, skipping those on which the platform reported
// the code down. While a request of the code waits in the request provider,
// each try is an echo request (type 1247, a bare prolog carrying the
// service code) sent under that request's identity, and the first
// connection that answers with an echo response (1248) becomes the code's
// connection; with nothing waiting, the candidate is taken at once. An echo
// left unanswered for the probe's interval (1 second) counts as a failed
// try, as a non-echo answer does, so that a silent connection never holds
// the probe. When a pass is used up, a 1-second timer starts the next one;
// when no connection is up, the probe waits for one. The strategy also reports which codes
// went down and came up again, so that the controller publishes service
// status events for them.
//
// It never acts itself: the service connection controller calls every
// operation, the response and timer callbacks included, under the
// controller's mutex with an empty `ProbeActions` record, and carries the
// record out once the mutex is released. The strategy has no lock of its
// own; from inside the controller's mutex it calls only the connection
// view and the request provider's query. The callbacks it puts into the
// record hold a weak token of the strategy and do nothing once it is gone.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "foundation/buffers/blob.h"
#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"
#include "groups/api/wire/messageprolog.h"
#include "src/common/connectioncontext.h"
#include "src/common/requestguid.h"
#include "src/services/probestrategy.h"
#include "src/services/requestprovider.h"
#include "src/services/serviceconnectionviewimpl.h"

namespace qvlink {

class RequestProbeStrategy : public ProbeStrategy {
  public:
    // Message types of the echo exchange.
    static constexpr std::uint16_t k_ECHO_REQUEST = 1247;
    static constexpr std::uint16_t k_ECHO_RESPONSE = 1248;

    // Seconds before a used-up pass starts again.
    static constexpr std::uint64_t k_RETRY_SECONDS = 1;

    using ContextSet = std::set<ConnectionContext, std::less<ConnectionContext>,
                                foundation::StlAllocator<ConnectionContext>>;

    // One probe of a service code.
    struct ProbeContext {
        // The connection of the echo in flight, or the one just taken
        // without an echo; empty when nothing is in flight.
        std::optional<ConnectionContext> probedContext;
        // The connections taken in the current pass.
        ContextSet triedContexts;
        // The connections still to try in the current pass.
        ContextSet candidateContexts;
        std::uint32_t serviceCode = 0;
        // The number of the echo in flight (0 when none was sent).
        std::uint64_t echoNumber = 0;

        ProbeContext(std::uint32_t code, foundation::Allocator* allocator)
        : triedContexts(allocator), candidateContexts(allocator), serviceCode(code)
        {
        }
    };

    // A strategy over the connection view and the request provider (both
    // not null), logging in the category numbered with `sessionInstance`;
    // probes and echo prologs come from `allocator` (null: the default).
    RequestProbeStrategy(std::shared_ptr<ServiceConnectionView> connectionView,
                         std::shared_ptr<RequestProvider> requestProvider, int sessionInstance,
                         foundation::Allocator* allocator = nullptr);

    // Drops the probes in progress; callbacks already handed out do
    // nothing from then on.
    ~RequestProbeStrategy() override;

    RequestProbeStrategy(const RequestProbeStrategy&) = delete;
    RequestProbeStrategy& operator=(const RequestProbeStrategy&) = delete;

    void addConnection(ProbeActions& state, const Connections& connections,
                       const ConnectionContext& context) override;
    void removeConnection(ProbeActions& state, const Connections& connections,
                          const ConnectionContext& context) override;
    void addServiceCodeOnConnection(ProbeActions& state, const ConnectionContext& context,
                                    std::uint32_t serviceCode) override;
    void removeServiceCodeOnConnection(ProbeActions& state, const Connections& connections,
                                       const ConnectionContext& context,
                                       std::uint32_t serviceCode) override;
    void addServiceCode(std::uint32_t serviceCode) override;

    // The answer to an echo request for `serviceCode` from `context`
    // (`requestId` is not read; `requestGuid` may be null).
    void probeResponseCb(ProbeActions& state, const api::MessageProlog& prolog,
                         const foundation::Blob& payload, unsigned int requestId,
                         std::uint32_t serviceCode, const ConnectionContext& context,
                         const RequestGuid* requestGuid);

    // The expiry of the retry timer of `serviceCode`.
    void timerCb(ProbeActions& state, std::uint32_t serviceCode);

    // The end of the interval of the echo numbered `echoNumber` sent on
    // `context` for `serviceCode`: when that echo is still the probe's one
    // in flight, the try failed and the probe moves on.
    void echoTimeoutCb(ProbeActions& state, std::uint32_t serviceCode, std::uint64_t echoNumber,
                       const ConnectionContext& context);

  private:
    using ProbeMap = std::map<std::uint32_t, std::shared_ptr<ProbeContext>, std::less<std::uint32_t>,
                              foundation::StlAllocator<std::pair<const std::uint32_t,
                                                                 std::shared_ptr<ProbeContext>>>>;
    using DownMap = std::map<std::uint32_t, ContextSet, std::less<std::uint32_t>,
                             foundation::StlAllocator<std::pair<const std::uint32_t, ContextSet>>>;
    using CodeSet = std::set<std::uint32_t, std::less<std::uint32_t>,
                             foundation::StlAllocator<std::uint32_t>>;

    // The probe of `serviceCode` with `candidates`, or the one already there.
    ProbeMap::iterator addProbe(std::uint32_t serviceCode, const ContextSet& candidates);

    // Takes the smallest candidate not known down for the probe's code into
    // the pass and makes it the probed connection; none when every
    // candidate is used up.
    std::optional<ConnectionContext> selectNextConnection(ProbeContext& probe);

    // Echo request on `context` when a request of the probe's code waits;
    // otherwise `context` becomes the code's connection at once and the
    // result is true.
    bool sendProbe(ProbeActions& state, ProbeContext& probe, const ConnectionContext& context);

    // `context` serves `serviceCode` from now on; the code's waiting
    // requests fail over.
    void updateConnection(ProbeActions& state, std::uint32_t serviceCode,
                          const ConnectionContext& context);

    // Moves the probe on; true when it is done.
    bool probeNextConnection(ProbeActions& state, ProbeContext& probe);

    // Appends the 1-second retry timer of `serviceCode`.
    void scheduleRetry(ProbeActions& state, std::uint32_t serviceCode);

    // Appends a ServiceUp change on `context` when `serviceCode` was reported
    // down, and forgets that report.
    void reportUp(ProbeActions& state, std::uint32_t serviceCode,
                  const ConnectionContext& context);

    // Whether the platform reported `serviceCode` down on `context`.
    bool isDown(std::uint32_t serviceCode, const ConnectionContext& context) const;

    // A new echo prolog for `serviceCode`.
    std::shared_ptr<api::MessageProlog> makeEchoProlog(std::uint32_t serviceCode) const;

    std::shared_ptr<ServiceConnectionView> d_connectionView;
    std::shared_ptr<RequestProvider> d_requestProvider;
    ProbeMap d_probes;
    DownMap d_downContexts;
    CodeSet d_reportedDown;
    std::uint64_t d_lastEchoNumber = 0;
    foundation::ComponentCategoryHolder d_logCategory;
    foundation::Allocator* d_allocator;
    // Held only here; the callbacks handed out keep it weakly, so that
    // they do nothing once the strategy is gone.
    std::shared_ptr<int> d_liveness;
};

}  // namespace qvlink

#endif
