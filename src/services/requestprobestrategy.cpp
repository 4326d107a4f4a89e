/*
 * Finds a connection for a service code by sending an echo to one candidate at a time, keeping one
 * probe per code in d_probes until an answer or another event settles it. Events and callbacks
 * lead to probeNextConnection, which records an echo, schedules a retry or leaves the probe
 * waiting. When it or sendProbe returns true, the code has its connection and the caller must
 * erase the probe, since the helpers still hold a reference to it. Callbacks look their probe up
 * again by service code, because it may be gone by the time they run.
 */
#include "src/services/requestprobestrategy.h"

#include <iterator>
#include <utility>
#include <vector>

#include "foundation/codec/nullablevalue.h"
#include "foundation/logging/logmessage.h"
#include "src/common/logattributes.h"

namespace qvlink {

namespace {

const char k_LOG_CATEGORY[] = "qvlink.session.requestprobestrategy";

foundation::NullableValue<RequestGuid> nullableGuid(const RequestGuid* requestGuid)
{
    return requestGuid ? foundation::NullableValue<RequestGuid>(*requestGuid)
                       : foundation::NullableValue<RequestGuid>();
}

}  // namespace

// The containers and the liveness token are built with `allocator`, so it must outlive the
// strategy. The callbacks don't read the token's value; they only test whether it still exists.
RequestProbeStrategy::RequestProbeStrategy(std::shared_ptr<ServiceConnectionView> connectionView,
                                           std::shared_ptr<RequestProvider> requestProvider,
                                           int sessionInstance, foundation::Allocator* allocator)
: d_connectionView(std::move(connectionView))
, d_requestProvider(std::move(requestProvider))
, d_probes(allocator)
, d_downContexts(allocator)
, d_reportedDown(allocator)
, d_logCategory(k_LOG_CATEGORY, sessionInstance)
, d_allocator(allocator)
, d_liveness(std::allocate_shared<int>(foundation::StlAllocator<int>(allocator), 0))
{
}

// Releasing d_liveness turns callbacks still held elsewhere into no-ops: their weak pointer no
// longer locks, so they don't follow the raw strategy pointer.
RequestProbeStrategy::~RequestProbeStrategy() = default;

// ---- private steps ----

RequestProbeStrategy::ProbeMap::iterator
RequestProbeStrategy::addProbe(std::uint32_t serviceCode, const ContextSet& candidates)
{
    QV_LOG_SET_HOLDER(d_logCategory);
    QV_LOG_INFO << "Adding a new probe for ServiceCode: " << serviceCode;
    std::shared_ptr<ProbeContext> probe = std::allocate_shared<ProbeContext>(
        foundation::StlAllocator<ProbeContext>(d_allocator), serviceCode, d_allocator);
    probe->candidateContexts.insert(candidates.begin(), candidates.end());
    // An existing probe for the code is kept and the new one dropped, so adding a code twice does
    // not disturb an echo in flight.
    return d_probes.try_emplace(serviceCode, std::move(probe)).first;
}

// Moves candidates to the tried set until one is not marked down for the code. Skipped candidates
// count as tried too, so the next pass looks at them again in case their mark has gone. With
// candidates {A, B} and A marked down, the result is B, with tried {A, B} and no candidates left.
std::optional<ConnectionContext> RequestProbeStrategy::selectNextConnection(ProbeContext& probe)
{
    while (!probe.candidateContexts.empty()) {
        const ConnectionContext candidate = *probe.candidateContexts.begin();
        probe.triedContexts.insert(candidate);
        probe.candidateContexts.erase(probe.candidateContexts.begin());
        if (isDown(probe.serviceCode, candidate)) {
            continue;
        }
        probe.probedContext = candidate;
        return candidate;
    }
    return std::nullopt;
}

// Returns false when an echo was recorded and the probe goes on. The echo borrows the identity of
// a request outstanding for the code; if there is none, the connection is adopted untested and the
// result is true.
bool RequestProbeStrategy::sendProbe(ProbeActions& state, ProbeContext& probe,
                                     const ConnectionContext& context)
{
    QV_LOG_SET_HOLDER(d_logCategory);
    const std::uint32_t serviceCode = probe.serviceCode;
    std::shared_ptr<const UserHandleImpl> identity;
    if (d_requestProvider->findOutstandingRequestIdentity(&identity, serviceCode)) {
        ProbeActions::ProbeRequest request;
        request.context = context;
        request.prolog = makeEchoProlog(serviceCode);
        request.identity = std::move(identity);
        std::weak_ptr<int> liveness = d_liveness;
        RequestProbeStrategy* strategy = this;
        request.responseCallback = [liveness, strategy, serviceCode](
                                       ProbeActions& actions, const api::MessageProlog& prolog,
                                       const foundation::Blob& payload, unsigned int requestId,
                                       const ConnectionContext& responder,
                                       const RequestGuid* requestGuid) {
            if (const std::shared_ptr<int> alive = liveness.lock()) {
                strategy->probeResponseCb(actions, prolog, payload, requestId, serviceCode,
                                          responder, requestGuid);
            }
        };
        // The timeout callback runs even after an answer, and the number tells a stale timeout
        // from the current one: if echo 4 was answered and a new probe then sent echo 5 on the
        // same connection, the timeout of 4 finds 5 and does nothing.
        const std::uint64_t echoNumber = ++d_lastEchoNumber;
        probe.echoNumber = echoNumber;
        request.timeoutSeconds = k_RETRY_SECONDS;
        request.timeoutCallback = [liveness, strategy, serviceCode, echoNumber,
                                   context](ProbeActions& actions) {
            if (const std::shared_ptr<int> alive = liveness.lock()) {
                strategy->echoTimeoutCb(actions, serviceCode, echoNumber, context);
            }
        };
        state.requestsToSend.push_back(std::move(request));
        return false;
    }
    QV_LOG_INFO << "No outstanding request. ServiceCode: " << serviceCode
                << ". Updating ConnectionView with Ctx: " << context;
    updateConnection(state, serviceCode, context);
    return true;
}

// The view changes at once, while the failover of pending requests waits until the controller
// processes the record. Both belong together, or those requests would not follow the code to its
// new connection.
void RequestProbeStrategy::updateConnection(ProbeActions& state, std::uint32_t serviceCode,
                                            const ConnectionContext& context)
{
    state.updatedServiceCodes.push_back(serviceCode);
    d_connectionView->setConnection(context, serviceCode);
}

// Callers clear probedContext first: when no candidate is found it stays as it was, and timerCb
// would take a leftover value for an echo in flight and not start another pass.
bool RequestProbeStrategy::probeNextConnection(ProbeActions& state, ProbeContext& probe)
{
    QV_LOG_SET_HOLDER(d_logCategory);
    // With both sets empty a timer would have nothing to retry, so the probe just waits for an
    // event. If only the candidates have run out, the selection below fails and a retry is
    // scheduled instead.
    if (probe.candidateContexts.empty() && probe.triedContexts.empty()) {
        QV_LOG_INFO << " No active connections, will retry"
                    << " when a connection comes up."
                    << " ServiceCode: " << probe.serviceCode;
        return false;
    }
    const std::optional<ConnectionContext> picked = selectNextConnection(probe);
    if (!picked) {
        scheduleRetry(state, probe.serviceCode);
        return false;
    }
    if (!sendProbe(state, probe, *picked)) {
        return false;
    }
    QV_LOG_INFO << "No probe requests found. Marking the current connection good."
                << " ServiceCode: " << probe.serviceCode << " Ctx: " << *picked;
    return true;
}

// The timer is not cancelled when the probe ends or another echo starts, so timerCb has to check
// for both when it fires.
void RequestProbeStrategy::scheduleRetry(ProbeActions& state, std::uint32_t serviceCode)
{
    QV_LOG_SET_HOLDER(d_logCategory);
    QV_LOG_INFO << " No connections to try."
                << " Scheduling a timer."
                << " ServiceCode: " << serviceCode;
    ProbeActions::ProbeTimer timer;
    timer.delaySeconds = k_RETRY_SECONDS;
    std::weak_ptr<int> liveness = d_liveness;
    RequestProbeStrategy* strategy = this;
    timer.callback = [liveness, strategy, serviceCode](ProbeActions& actions) {
        if (const std::shared_ptr<int> alive = liveness.lock()) {
            strategy->timerCb(actions, serviceCode);
        }
    };
    state.timersToSchedule.push_back(std::move(timer));
}

// Records an up verdict only if the code is marked as reported down, and clears that mark. Two
// calls after one down verdict thus yield one up verdict.
void RequestProbeStrategy::reportUp(ProbeActions& state, std::uint32_t serviceCode,
                                    const ConnectionContext& context)
{
    if (d_reportedDown.erase(serviceCode) != 0) {
        state.serviceStatusChanges.push_back({0, serviceCode, context});
    }
}

bool RequestProbeStrategy::isDown(std::uint32_t serviceCode, const ConnectionContext& context) const
{
    const DownMap::const_iterator entry = d_downContexts.find(serviceCode);
    return entry != d_downContexts.end() && entry->second.count(context) != 0;
}

std::shared_ptr<api::MessageProlog>
RequestProbeStrategy::makeEchoProlog(std::uint32_t serviceCode) const
{
    std::shared_ptr<api::MessageProlog> prolog = std::allocate_shared<api::MessageProlog>(
        foundation::StlAllocator<api::MessageProlog>(d_allocator), d_allocator);
    prolog->setMessageType(k_ECHO_REQUEST);
    prolog->setServiceCode(serviceCode);
    // No payload: the packet is the prolog alone, without padding.
    prolog->setPayloadNumBytes(0);
    return prolog;
}

// ---- operations ----

void RequestProbeStrategy::addConnection(ProbeActions& state, const Connections& connections,
                                         const ConnectionContext& context)
{
    QV_LOG_SET_HOLDER(d_logCategory);
    // With a single connection up there is nothing to choose between, so each probe ends on it
    // without an echo.
    const bool onlyConnection = connections.size() == 1 && *connections.begin() == context;
    // Ended probes are erased after the loop, because erasing the current entry would invalidate
    // the iterator the loop advances.
    std::vector<std::uint32_t> ended;
    for (const auto& [serviceCode, probe] : d_probes) {
        QV_LOG_INFO << "Adding connection for an existing probe. "
                    << "Ctx: " << context << " ServiceCode: " << serviceCode;
        if (onlyConnection) {
            updateConnection(state, serviceCode, context);
            ended.push_back(serviceCode);
            continue;
        }
        probe->candidateContexts.insert(context);
        if (probe->probedContext) {
            continue;  // the echo in flight decides first
        }
        const std::optional<ConnectionContext> picked = selectNextConnection(*probe);
        if (!picked) {
            // Every candidate, the new one included, is known down for the
            // code: try again when the timer starts the next pass.
            scheduleRetry(state, serviceCode);
        }
        else if (sendProbe(state, *probe, *picked)) {
            ended.push_back(serviceCode);
        }
    }
    for (const std::uint32_t serviceCode : ended) {
        reportUp(state, serviceCode, context);
        d_probes.erase(serviceCode);
    }
}

void RequestProbeStrategy::removeConnection(ProbeActions& state, const Connections& connections,
                                            const ConnectionContext& context)
{
    QV_LOG_SET_HOLDER(d_logCategory);
    // Down marks are forgotten with the connection, so after a reconnect it is tried afresh.
    // Entries whose set becomes empty are dropped.
    for (DownMap::iterator entry = d_downContexts.begin(); entry != d_downContexts.end();) {
        entry->second.erase(context);
        entry = entry->second.empty() ? d_downContexts.erase(entry) : std::next(entry);
    }

    std::vector<std::uint32_t> ended;
    for (const auto& [serviceCode, probe] : d_probes) {
        QV_LOG_INFO << "Removing connection for an existing probe. "
                    << "Ctx: " << context << " ServiceCode: " << serviceCode;
        // The lost connection must leave both sets before the next pick, or this pass or a later
        // timer pass could choose it again.
        probe->candidateContexts.erase(context);
        probe->triedContexts.erase(context);
        if (probe->probedContext && *probe->probedContext == context) {
            probe->probedContext.reset();
            if (probeNextConnection(state, *probe)) {
                ended.push_back(serviceCode);
            }
        }
    }
    for (const std::uint32_t serviceCode : ended) {
        d_probes.erase(serviceCode);
    }

    std::vector<std::uint32_t> lostCodes;
    // Asked after the loop, since a probe ended there may already have moved its code to another
    // connection.
    d_connectionView->serviceCodesOn(&lostCodes, context);
    const ContextSet upConnections(connections.begin(), connections.end(), d_allocator);
    for (const std::uint32_t serviceCode : lostCodes) {
        if (upConnections.empty()) {
            if (d_probes.count(serviceCode) == 0) {
                const ProbeMap::iterator entry = addProbe(serviceCode, upConnections);
                if (probeNextConnection(state, *entry->second)) {
                    d_probes.erase(entry);
                }
            }
            continue;
        }
        // The code moves to the first remaining connection at once, without an echo. If it is not
        // marked down there, that settles the matter and a probe still running is dropped.
        const ConnectionContext next = *upConnections.begin();
        updateConnection(state, serviceCode, next);
        if (!isDown(serviceCode, next)) {
            d_probes.erase(serviceCode);
            continue;
        }
        state.serviceStatusChanges.push_back({1, serviceCode, next});
        d_reportedDown.insert(serviceCode);
        if (d_probes.count(serviceCode) == 0) {
            const ProbeMap::iterator entry = addProbe(serviceCode, upConnections);
            // `next` is known down for the code, so the search covers the others. If it is the
            // only connection left, both sets are empty and no timer is set; a new connection or
            // an up event for the code can end the wait.
            entry->second->candidateContexts.erase(next);
            if (probeNextConnection(state, *entry->second)) {
                d_probes.erase(entry);
            }
        }
    }
}

void RequestProbeStrategy::addServiceCodeOnConnection(ProbeActions& state,
                                                      const ConnectionContext& context,
                                                      std::uint32_t serviceCode)
{
    QV_LOG_SET_HOLDER(d_logCategory);
    const DownMap::iterator down = d_downContexts.find(serviceCode);
    if (down != d_downContexts.end()) {
        down->second.erase(context);
        if (down->second.empty()) {
            d_downContexts.erase(down);
        }
    }

    const ProbeMap::iterator entry = d_probes.find(serviceCode);
    if (entry == d_probes.end()) {
        return;
    }
    QV_LOG_INFO << "addServiceCodeOnConnection for an existing probe. "
                << "Ctx: " << context << " ServiceCode: " << serviceCode;
    ConnectionContext current = ConnectionContext::invalidContext();
    // The platform's report takes the place of an echo response. A non-zero result is treated like
    // a different connection; if the view already names this one, the update is skipped and
    // pending requests need not fail over.
    if (d_connectionView->connectionForServiceCode(&current, serviceCode) != 0 ||
        current != context) {
        updateConnection(state, serviceCode, context);
    }
    reportUp(state, serviceCode, context);
    d_probes.erase(entry);
}

void RequestProbeStrategy::removeServiceCodeOnConnection(ProbeActions& state,
                                                         const Connections& connections,
                                                         const ConnectionContext& context,
                                                         std::uint32_t serviceCode)
{
    QV_LOG_SET_HOLDER(d_logCategory);
    // Marked first, and kept even when the event is ignored below, so that later picks pass over
    // this connection for the code.
    d_downContexts.try_emplace(serviceCode, d_allocator).first->second.insert(context);

    ProbeMap::iterator entry = d_probes.find(serviceCode);
    if (entry == d_probes.end()) {
        ConnectionContext current = ConnectionContext::invalidContext();
        if (d_connectionView->connectionForServiceCode(&current, serviceCode) != 0 ||
            current != context) {
            return;
        }
        entry = addProbe(serviceCode,
                         ContextSet(connections.begin(), connections.end(), d_allocator));
        entry->second->candidateContexts.erase(context);
    }
    else {
        ProbeContext& probe = *entry->second;
        QV_LOG_INFO << "removeServiceCodeOnConnection for an existing probe. "
                    << "Ctx: " << context << " ServiceCode: " << serviceCode;
        // With an echo out on B, a down event for A must not abandon B. For the probed connection
        // itself the event counts as a failed echo, without waiting for the timeout.
        if (!probe.probedContext || *probe.probedContext != context) {
            foundation::LogMessage message;
            message << "Spurious ServiceDown message received, ignore."
                    << " Received ctx: " << context << " Probed ctx: ";
            if (probe.probedContext) {
                message << *probe.probedContext;
            }
            else {
                message << "NULL";
            }
            message << " ServiceCode: " << serviceCode;
            QV_LOG_INFO << message;
            return;
        }
        probe.probedContext.reset();
    }

    if (probeNextConnection(state, *entry->second)) {
        d_probes.erase(entry);
        return;
    }
    // Insertion succeeds only while the code is not yet marked, so failing on A and then on B adds
    // one down verdict here, not two.
    if (d_reportedDown.insert(serviceCode).second) {
        state.serviceStatusChanges.push_back({1, serviceCode, context});
    }
}

// The probe starts with no candidates and sends nothing; addConnection sets it going.
void RequestProbeStrategy::addServiceCode(std::uint32_t serviceCode)
{
    addProbe(serviceCode, ContextSet(d_allocator));
}

// An echo response settles the probe whichever connection it came from: if A timed out and B is
// being probed, A's late answer still selects A, and B's answer then finds no probe and is only
// logged.
void RequestProbeStrategy::probeResponseCb(ProbeActions& state, const api::MessageProlog& prolog,
                                           const foundation::Blob&, unsigned int,
                                           std::uint32_t serviceCode,
                                           const ConnectionContext& context,
                                           const RequestGuid* requestGuid)
{
    QV_LOG_SET_HOLDER(d_logCategory);
    const ProbeMap::iterator entry = d_probes.find(serviceCode);
    if (entry == d_probes.end()) {
        foundation::LogMessage message;
        message << "Received Probe response for non outstanding probe "
                << "serviceCode: " << serviceCode << requestIdAttribute(nullableGuid(requestGuid));
        QV_LOG_INFO << message;
        return;
    }
    if (prolog.messageType() == k_ECHO_RESPONSE) {
        foundation::LogMessage message;
        message << "Updating connection for serviceCode: " << serviceCode
                << " with Ctx: " << context << requestIdAttribute(nullableGuid(requestGuid));
        QV_LOG_INFO << message;
        updateConnection(state, serviceCode, context);
        reportUp(state, serviceCode, context);
        d_probes.erase(entry);
        return;
    }
    {
        foundation::LogMessage message;
        message << "Received non-echo response to an echo request"
                << foundation::prologMessageTypeAttribute(
                       static_cast<std::int16_t>(prolog.messageType()))
                << requestIdAttribute(nullableGuid(requestGuid));
        QV_LOG_INFO << message;
    }
    ProbeContext& probe = *entry->second;
    // A late failure from a connection already given up must not end the wait for the one being
    // probed now.
    if (!probe.probedContext || *probe.probedContext != context) {
        return;
    }
    probe.probedContext.reset();
    if (probeNextConnection(state, probe)) {
        d_probes.erase(entry);
    }
}

void RequestProbeStrategy::timerCb(ProbeActions& state, std::uint32_t serviceCode)
{
    QV_LOG_SET_HOLDER(d_logCategory);
    QV_LOG_DEBUG << "In timercb";
    const ProbeMap::iterator entry = d_probes.find(serviceCode);
    if (entry == d_probes.end()) {
        QV_LOG_INFO << "No probe pending "
                    << "ServiceCode: " << serviceCode;
        return;
    }
    ProbeContext& probe = *entry->second;
    if (probe.probedContext) {
        QV_LOG_INFO << "timerCb: probe request already in progress "
                    << "ServiceCode: " << serviceCode;
        return;
    }
    // Starts a new pass: with tried {A, B} and no candidates, both become candidates again and the
    // tried set is emptied.
    probe.candidateContexts.insert(probe.triedContexts.begin(), probe.triedContexts.end());
    probe.triedContexts.clear();
    if (!probeNextConnection(state, probe)) {
        return;
    }
    // A true result means sendProbe has just stored the connection in the view, so it is read back
    // from there for the up verdict.
    if (d_reportedDown.count(serviceCode) != 0) {
        ConnectionContext current = ConnectionContext::invalidContext();
        d_connectionView->connectionForServiceCode(&current, serviceCode);
        reportUp(state, serviceCode, current);
    }
    d_probes.erase(entry);
}

void RequestProbeStrategy::echoTimeoutCb(ProbeActions& state, std::uint32_t serviceCode,
                                         std::uint64_t echoNumber,
                                         const ConnectionContext& context)
{
    QV_LOG_SET_HOLDER(d_logCategory);
    const ProbeMap::iterator entry = d_probes.find(serviceCode);
    if (entry == d_probes.end()) {
        return;  // answered, or the probe ended otherwise
    }
    ProbeContext& probe = *entry->second;
    // The number alone is not enough: a failed echo leaves it in place while probedContext is
    // cleared, for example when a down event came first and the probe now waits for the retry
    // timer.
    if (probe.echoNumber != echoNumber || !probe.probedContext ||
        *probe.probedContext != context) {
        return;  // a later echo is in flight, or none
    }
    QV_LOG_INFO << "Echo request unanswered within " << k_RETRY_SECONDS
                << " seconds, trying the next connection. ServiceCode: " << serviceCode
                << " Ctx: " << context;
    probe.probedContext.reset();
    if (probeNextConnection(state, probe)) {
        d_probes.erase(entry);
    }
}

}  // namespace qvlink
