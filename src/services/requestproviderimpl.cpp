/*
 * Turns each send into a request group, kept in three indexes under one mutex, and passes its
 * pieces to the platform proxy. Answers, time-outs, failovers, cancels and the stop find the group
 * in these indexes, move its pieces between outstanding and pending, and queue reports while the
 * mutex is held. The queue is drained with the mutex released, so a callback may call back into
 * the provider. A group that ends is unlinked before its final report is queued. Callbacks that
 * reach back into the provider go through a lifetime guard, which the destructor closes.
 */
#include "src/services/requestproviderimpl.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>

#include "foundation/system/guid.h"
#include "groups/api/wire/guidoption.h"
#include "groups/api/wire/optiontype.h"
#include "src/common/logattributes.h"
#include "src/common/logtext.h"
#include "src/common/userhandleimpl.h"
#include "src/platform/platformproxy.h"
#include "src/platform/useragentinfo.h"
#include "src/services/serviceconnectionviewimpl.h"

namespace qvlink {

namespace rpi {

// Message types the provider reads or writes.
constexpr std::uint16_t k_REQUEST = 1214;
// An answer of this type is not reported: its payload is sent again as a new request for the piece
// it answers.
constexpr std::uint16_t k_RESUBMIT = 1225;

// Platform send codes.
constexpr int k_ILLEGAL_ARG = SendStatus::ILLEGAL_ARG;
// In a first send, this code and k_ILLEGAL_ARG end the group even when it retries on failover,
// because a failover would send the same stored bytes again.
constexpr int k_MSG_TOO_LARGE = SendStatus::REQUEST_TOO_LARGE;
// Also the result when there is no platform proxy. A group that does not retry then fails with
// IO_ERROR instead of SEND_FAILURE.
constexpr int k_IO_ERROR = SendStatus::IO_ERROR;

using GroupPtr = std::shared_ptr<RequestProviderImpl_RequestGroupHandle>;
using GroupList = std::list<GroupPtr, foundation::StlAllocator<GroupPtr>>;

// Decides whether a time-out was asked for: 0 s with 1 ns counts, while zero and negative
// intervals mean that no timer is armed.
bool isPositive(const foundation::TimeInterval& interval)
{
    return interval.seconds() > 0 || (interval.seconds() == 0 && interval.nanoseconds() > 0);
}

// Only the default context makes sendGroup choose a connection. A context given by the caller is
// used as it is, without the authorization check in selectConnection.
bool isDefaultContext(const ConnectionContext& context)
{
    return context == ConnectionContext::defaultContext();
}

}  // namespace rpi

// One request group: the pieces as the caller gave them, where each piece
// stands (outstanding at a connection, pending for a failover, or
// answered), and the queue of reports not yet delivered. Every field is
// guarded by the provider's mutex, except the callback, the identity, the
// correlation id, the prologs and the payloads, which never change once the
// group has been accepted.
class RequestProviderImpl_RequestGroupHandle {
  public:
    // A piece that was handed to a connection. The index points into d_prologs and d_payloads, so
    // a failover can send the stored piece again; the context repeats the one in the map key.
    struct Outstanding {
        int d_index;
        ConnectionContext d_context;
    };

    // Holds its own copies, because delivery happens after the mutex is released and possibly on
    // another thread, when the platform's arguments may be gone.
    struct Report {
        RequestResult::Type d_type;
        api::MessageProlog d_prolog;
        foundation::Blob d_payload;
        // Empty when the GUID is unknown; the callback then gets a null pointer.
        std::optional<RequestGuid> d_requestGuid;
    };

    // A piece is known by its platform request id together with its
    // connection: each connection numbers its requests on its own, so two
    // pieces of one group on two connections may carry the same id. The
    // order is the request id's first (the lowest outstanding piece names
    // a timed-out group).
    using PieceKey = std::pair<unsigned int, ConnectionContext>;
    using OutstandingMap =
        std::map<PieceKey, Outstanding, std::less<PieceKey>,
                 foundation::StlAllocator<std::pair<const PieceKey, Outstanding>>>;

    explicit RequestProviderImpl_RequestGroupHandle(foundation::Allocator* allocator)
    : d_featureUsage(allocator)
    , d_payloads(allocator)
    , d_prologs(allocator)
    , d_outstanding(allocator)
    , d_pending(allocator)
    , d_reports(allocator)
    {
    }

    CorrelationId d_correlationId;
    RequestProvider::Identity d_identity;
    // The raw bytes of the first prolog's feature usage option, empty when it has none. They are
    // kept because resubmit builds a new prolog and must add the option again.
    std::vector<unsigned char, foundation::StlAllocator<unsigned char>> d_featureUsage;
    // Runs parallel to d_prologs: entry i of both belongs to piece i, and the outstanding and
    // pending records refer to pieces by that index.
    std::vector<foundation::Blob, foundation::StlAllocator<foundation::Blob>> d_payloads;
    std::vector<api::MessageProlog, foundation::StlAllocator<api::MessageProlog>> d_prologs;
    // Taken from the first piece. The whole group is filed under it, even if other pieces carry a
    // different code.
    std::uint32_t d_serviceCode = 0;
    // Valid only while d_linked is true. List iterators survive the insertion and removal of other
    // groups, so the group can be erased without a search.
    rpi::GroupList::iterator d_serviceCodePosition;
    OutstandingMap d_outstanding;
    // Indexes of pieces that no connection holds; they wait for the next failover of
    // d_serviceCode.
    std::vector<int, foundation::StlAllocator<int>> d_pending;
    bool d_retryOnFailover = true;
    ResponseCallback d_responseCallback;
    // -1 when no timer is armed or when its event has already begun to run.
    int d_timerHandle = -1;
    foundation::TimeInterval d_sendTime;
    rpi::GroupList::iterator d_groupPosition;
    bool d_linked = false;  // in the three indexes

    // Reports waiting for delivery, in the order the provider made them.
    std::deque<Report, foundation::StlAllocator<Report>> d_reports;
    // Keeps the reports in order: whoever finds this set leaves its report in the queue for the
    // delivering thread instead of calling the callback in parallel.
    bool d_draining = false;  // a thread is delivering the reports
    bool d_closed = false;    // the final report is queued, or the group was cancelled
};

namespace rpi {
using Outstanding = RequestProviderImpl_RequestGroupHandle::Outstanding;
}  // namespace rpi

RequestProviderImpl::RequestProviderImpl(
    const std::shared_ptr<PlatformProxy>& platformProxy,
    const std::shared_ptr<ApiTimerEventScheduler>& timerScheduler,
    const std::shared_ptr<ServiceConnectionView>& serviceConnectionView, int sessionNumber,
    foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_platformProxy(platformProxy)
, d_groupsByCorrelationId(100, std::hash<CorrelationId>(), std::equal_to<CorrelationId>(),
                          d_allocator_p)
, d_groupsByServiceCode(d_allocator_p)
, d_timerScheduler(timerScheduler)
, d_serviceConnectionView(serviceConnectionView)
, d_groups(d_allocator_p)
, d_logger("qvlink.session.requestproviderimpl", sessionNumber)
, d_lifetime(std::make_shared<LifetimeGuard>())
{
    // The function is shared with callers and may outlive the provider, so it holds the guard
    // weakly and touches `this` only through it.
    std::weak_ptr<LifetimeGuard> life = d_lifetime;
    d_cancelFunction = std::make_shared<CancelFunction>(
        [this, life](const std::vector<CorrelationId>& ids) {
            LifetimeGuard::runIfOpen(life, [&] {
                for (const CorrelationId& id : ids) {
                    cancelRequest(id);
                }
            });
        });
}

RequestProviderImpl::~RequestProviderImpl()
{
    // Must come before the members go away, since the platform and timer callbacks hold a plain
    // `this` and rely on the guard alone.
    d_lifetime->close();
}

// ---- sending

int RequestProviderImpl::sendRequest(const api::MessageProlog& prolog,
                                     const foundation::Blob& payload,
                                     const CorrelationId& correlationId,
                                     const ResponseCallback& callback, const Identity& identity,
                                     bool retryOnFailover, const ConnectionContext& context)
{
    // A zero interval is not positive, so no timer is armed.
    return sendRequestWithTimeout(prolog, payload, correlationId, callback,
                                  foundation::TimeInterval(), identity, retryOnFailover, context);
}

int RequestProviderImpl::sendRequestWithTimeout(
    const api::MessageProlog& prolog, const foundation::Blob& payload,
    const CorrelationId& correlationId, const ResponseCallback& callback,
    const foundation::TimeInterval& timeout, const Identity& identity, bool retryOnFailover,
    const ConnectionContext& context)
{
    // A single request is a group of one piece, so both kinds of send share one path.
    const std::vector<api::MessageProlog> prologs(1, prolog);
    const std::vector<foundation::Blob> payloads(1, payload);
    // sendGroup has released the mutex by the time finishSend runs. That matters when
    // failGroupLater has to call the callback itself.
    return finishSend(sendGroup(prologs, payloads, correlationId, callback, identity,
                                retryOnFailover, timeout, context),
                      callback);
}

int RequestProviderImpl::sendSplitRequest(const std::vector<api::MessageProlog>& prologs,
                                          const std::vector<foundation::Blob>& payloads,
                                          const CorrelationId& correlationId,
                                          const ResponseCallback& callback,
                                          const Identity& identity, bool retryOnFailover,
                                          const ConnectionContext& context)
{
    return finishSend(sendGroup(prologs, payloads, correlationId, callback, identity,
                                retryOnFailover, foundation::TimeInterval(), context),
                      callback);
}

// Splits the outcome into return value and callback: only a stopped provider gives -1, every
// failure gives 0 plus a report. A duplicate correlation id, for example, returns 0 and reports
// SEND_FAILURE to the new callback, while the older request under that id goes on undisturbed.
int RequestProviderImpl::finishSend(int sendResult, const ResponseCallback& callback)
{
    switch (sendResult) {
      case k_SEND_OK:
        return 0;
      case k_SEND_STOPPED:
        return -1;
      case k_SEND_FAILED_IO_ERROR:
        failGroupLater(callback, RequestResult::IO_ERROR);
        return 0;
      default:
        failGroupLater(callback, RequestResult::SEND_FAILURE);
        return 0;
    }
}

void RequestProviderImpl::failGroupLater(const ResponseCallback& callback,
                                         RequestResult::Type type)
{
    QV_LOG_SET_HOLDER(d_logger);
    if (!callback) {
        return;
    }
    // Captures the callback by value and nothing of the provider, so the event needs no lifetime
    // guard.
    auto report = [callback, type]() {
        callback(type, api::MessageProlog(), foundation::Blob(), nullptr);
    };
    // The event's time is a point on the scheduler's clock, as in sendGroup's deadline. Time zero
    // has long passed, so the event is due at once but runs off the sender's stack.
    ApiTimerEventScheduler::Handle handle = -1;
    if (d_timerScheduler &&
        d_timerScheduler->scheduleEvent(foundation::TimeInterval(), report, &handle) == 0) {
        return;
    }
    // Without a scheduler the failure is still reported exactly once,
    // here, rather than never.
    QV_LOG_ERROR << "Failed to schedule the report of a failed request; reporting it now";
    report();
}

// Registers the group, tries to send each piece and arms the timer. A group that fails here is out
// of all indexes again on return, and finishSend makes its report.
int RequestProviderImpl::sendGroup(const std::vector<api::MessageProlog>& prologs,
                                   const std::vector<foundation::Blob>& payloads,
                                   const CorrelationId& correlationId,
                                   const ResponseCallback& callback, const Identity& identity,
                                   bool retryOnFailover, const foundation::TimeInterval& timeout,
                                   const ConnectionContext& context)
{
    QV_LOG_SET_HOLDER(d_logger);
    // Held for the whole send, so that an answer arriving on another thread waits until
    // d_outstanding names its piece instead of being dropped as unknown.
    foundation::LockGuard guard(&d_mutex);
    if (d_state != e_RUNNING) {
        return k_SEND_STOPPED;
    }
    // Checked before anything is registered, so there is nothing to undo. Equal sizes are required
    // because prologs and payloads are paired by index.
    if (prologs.empty() || prologs.size() != payloads.size()) {
        QV_LOG_ERROR << "Sending empty or wrong request";
        return k_SEND_BAD_REQUEST;
    }

    GroupPtr group = std::allocate_shared<RequestProviderImpl_RequestGroupHandle>(
        foundation::StlAllocator<RequestProviderImpl_RequestGroupHandle>(d_allocator_p),
        d_allocator_p);
    // The insertion doubles as the duplicate test: emplace leaves an existing entry alone. The
    // refused group is not linked anywhere yet and simply goes away.
    if (!d_groupsByCorrelationId.emplace(correlationId, group).second) {
        QV_LOG_ERROR << composeLogText("Failed to send request: duplicate CorrelationId ",
                                       correlationIdAttribute(correlationId));
        return k_SEND_DUPLICATE_ID;
    }
    QV_LOG_DEBUG << composeLogText("Sending request ", correlationIdAttribute(correlationId));

    group->d_prologs.assign(prologs.begin(), prologs.end());
    group->d_payloads.assign(payloads.begin(), payloads.end());
    group->d_correlationId = correlationId;
    group->d_responseCallback = callback;
    group->d_identity = identity;
    group->d_retryOnFailover = retryOnFailover;
    const api::OptionIterator featureUsage =
        prologs[0].findOption(api::OptionType::TAIL_OPTION_FEATURE_USAGE);
    if (featureUsage != prologs[0].endOptions()) {
        // Option values are counted in words of 4 bytes, so 3 words are copied as 12 bytes.
        group->d_featureUsage.assign(featureUsage.value(),
                                     featureUsage.value() + featureUsage.numWords() * 4);
    }

    group->d_serviceCode = prologs[0].serviceCode();
    GroupList& byCode =
        d_groupsByServiceCode.try_emplace(group->d_serviceCode, GroupList(d_allocator_p))
            .first->second;
    // Appending keeps the groups of a code in sending order; findOutstandingRequestIdentity relies
    // on this to name the oldest one.
    group->d_serviceCodePosition = byCode.insert(byCode.end(), group);
    group->d_groupPosition = d_groups.insert(d_groups.end(), group);
    // Set only when both list positions are valid, because unlinkGroup erases by them without
    // further checks.
    group->d_linked = true;

    for (std::size_t i = 0; i < prologs.size(); ++i) {
        const int index = static_cast<int>(i);
        // Reset for each piece, so that a connection chosen for one piece does not carry over to
        // the next.
        ConnectionContext target = context;
        // A context given by the caller counts as selected from the start. When a selection fails,
        // sendResult stays 0, which lets the piece wait for a failover below.
        int selection = k_SELECTED;
        int sendResult = 0;
        if (rpi::isDefaultContext(context)) {
            selection = selectConnection(prologs[i].serviceCode(), identity, &target);
            if (selection != k_SELECTED) {
                QV_LOG_INFO << "No Connection available for serviceCode: "
                            << prologs[i].serviceCode();
            }
        }
        if (selection == k_SELECTED) {
            unsigned int requestId = 0;
            sendResult = transmitPiece(prologs[i], payloads[i], makePlatformCallback(correlationId),
                                       &requestId, identity, target);
            if (sendResult == 0) {
                group->d_outstanding.insert_or_assign({requestId, target},
                                                      rpi::Outstanding{index, target});
                continue;
            }
        }
        // Reached only by a piece that was not sent. If piece 2 of 3 is refused with
        // k_ILLEGAL_ARG, the group ends here: removeGroup cancels pieces 0 and 1 if they are
        // outstanding.
        if (!retryOnFailover || sendResult == rpi::k_ILLEGAL_ARG ||
            sendResult == rpi::k_MSG_TOO_LARGE) {
            removeGroup(group);
            QV_LOG_INFO << composeLogText("Failed to send request. Connection return code: '" +
                                              std::to_string(selection) + "',",
                                          foundation::LogAttribute("RequestStatus", sendResult),
                                          correlationIdAttribute(correlationId));
            // Without a connection sendResult is still 0, so the caller's report is SEND_FAILURE;
            // only a platform I/O error is reported as IO_ERROR.
            return sendResult == rpi::k_IO_ERROR ? k_SEND_FAILED_IO_ERROR : k_SEND_FAILED;
        }
        // The send still counts as accepted, even when every piece ends up waiting here.
        group->d_pending.push_back(index);
    }

    // Read after the last piece was tried, so the time-out and the logged response time count from
    // the end of the send.
    group->d_sendTime = now();
    // The timer covers waiting pieces too, so a request that never finds a connection still ends
    // with TIMEOUT. If arming fails, the request stays open without a time limit.
    if (rpi::isPositive(timeout) && group->d_timerHandle == -1 && d_timerScheduler) {
        foundation::TimeInterval deadline = group->d_sendTime;
        deadline.addInterval(timeout.seconds(), timeout.nanoseconds());
        std::weak_ptr<LifetimeGuard> life = d_lifetime;
        // Weak, so that a timer event still held by the scheduler does not keep a finished group
        // and its payloads alive.
        std::weak_ptr<RequestProviderImpl_RequestGroupHandle> weakGroup = group;
        ApiTimerEventScheduler::Handle handle = -1;
        if (d_timerScheduler->scheduleEvent(
                deadline,
                [this, life, weakGroup]() {
                    LifetimeGuard::runIfOpen(life, [&] { onTimeout(weakGroup); });
                },
                &handle) == 0) {
            group->d_timerHandle = handle;
        }
        else {
            QV_LOG_ERROR << composeLogText("Failed to arm the request's timer",
                                           correlationIdAttribute(correlationId));
        }
    }
    return k_SEND_OK;
}

// Sends one piece and returns the platform's code, 0 when it was sent. It does not touch the
// group: the caller, which holds the mutex, records the piece as outstanding or pending.
int RequestProviderImpl::transmitPiece(const api::MessageProlog& prolog,
                                       const foundation::Blob& payload,
                                       const PlatformResponseCallback& callback,
                                       unsigned int* requestId, const Identity& identity,
                                       const ConnectionContext& context)
{
    if (!d_platformProxy) {
        return rpi::k_IO_ERROR;
    }
    // The transmitted prolog is a copy: the group's stored prolog stays as
    // the caller gave it, so a resend carries the user-agent option once.
    api::MessageProlog wire(prolog, d_allocator_p);
    const std::string& userAgent = UserAgentUtil::userAgent();
    if (!userAgent.empty()) {
        std::string padded = userAgent;
        // Options hold whole 4-byte words, so the text is filled up with zero bytes: 10 characters
        // give (10 + 3) / 4 * 4 = 12 bytes, or 3 words, while 12 characters stay 12.
        padded.resize((userAgent.size() + 3) / 4 * 4, '\0');
        wire.addOption(api::OptionType::PROTOCOL_OPTION_USER_AGENT_INFO, padded.data(),
                       static_cast<std::uint16_t>(padded.size() / 4));
    }
    wire.setVersion(1, 2);
    // Set from the payload itself, which overrides any length in the prolog passed in.
    wire.setPayloadNumBytes(static_cast<std::uint32_t>(payload.dataLength()));
    return d_platformProxy->sendRequest(&wire, payload, identity, callback, requestId, context);
}

// Finds a connection for one piece. `*context` is written only for k_SELECTED, and callers treat
// the other results alike: the piece was not sent and waits if its group retries.
int RequestProviderImpl::selectConnection(std::uint32_t serviceCode, const Identity& identity,
                                          ConnectionContext* context)
{
    if (!d_serviceConnectionView) {
        return k_NO_CONNECTION;
    }
    ConnectionContext found = ConnectionContext::invalidContext();
    // The default connection is asked for only when the view names none for the service code.
    if (d_serviceConnectionView->connectionForServiceCode(&found, serviceCode) != 0 &&
        d_serviceConnectionView->defaultConnection(&found) != 0) {
        return k_NO_CONNECTION;
    }
    // A null identity passes, and so does one for which isAuthorized is false. Any other identity
    // must be authorized on the very connection found; no second connection is tried in its place.
    if (!identity || !identity->isAuthorized() || identity->isAuthorizedOn(found)) {
        *context = found;
        return k_SELECTED;
    }
    QV_LOG_SET_CATEGORY("qvlink.session.requestproviderimpl");
    QV_LOG_ERROR << "The given user identity has not been authorized on "
                 << "connection " << found
                 << ". This is either because the request is submitted before "
                 << "'AuthorizationSuccess' is delivered or "
                 << "ServiceConnectionView incorrectly contains a connection "
                 << "that not all existing user identities have been "
                 << "authorized on.";
    return k_NOT_AUTHORIZED;
}

// The callback carries the correlation id and not the group, so an answer that comes after the
// group has ended finds nothing and is dropped.
RequestProviderImpl::PlatformResponseCallback RequestProviderImpl::makePlatformCallback(
    const CorrelationId& correlationId)
{
    std::weak_ptr<LifetimeGuard> life = d_lifetime;
    return [this, life, correlationId](RequestResult::Type type,
                                       const api::MessageProlog& prolog,
                                       const foundation::Blob& payload, unsigned int requestId,
                                       const ConnectionContext& context,
                                       const RequestGuid* requestGuid) {
        LifetimeGuard::runIfOpen(life, [&] {
            onResponse(type, prolog, payload, requestId, context, correlationId, requestGuid);
        });
    };
}

// ---- results

void RequestProviderImpl::onResponse(RequestResult::Type type, const api::MessageProlog& prolog,
                                     const foundation::Blob& payload, unsigned int requestId,
                                     const ConnectionContext& context,
                                     const CorrelationId& correlationId,
                                     const RequestGuid* requestGuid)
{
    QV_LOG_SET_HOLDER(d_logger);
    // Keeps the group alive through the drain after the lock, when the indexes may no longer hold
    // it.
    GroupPtr group;
    bool deferDrain = false;
    {
        foundation::LockGuard guard(&d_mutex);
        const auto found = d_groupsByCorrelationId.find(correlationId);
        if (found == d_groupsByCorrelationId.end()) {
            QV_LOG_DEBUG << composeLogText("Cannot find request for incoming response.",
                                           foundation::contextIdAttribute(requestId));
            return;
        }
        group = found->second;
        // The id alone is not enough: after a failover or a resubmission the piece has a new key,
        // so late answers under the old one end here. The same test stops an old answer when the
        // correlation id has been used again.
        const auto piece = group->d_outstanding.find({requestId, context});
        if (piece == group->d_outstanding.end()) {
            QV_LOG_DEBUG << composeLogText("Cannot find for incoming response.",
                                           foundation::contextIdAttribute(requestId));
            return;
        }
        // Tested before the result type, so a resubmission is neither reported nor counted as the
        // piece's final answer.
        if (prolog.messageType() == rpi::k_RESUBMIT) {
            // The key is passed by value because resubmit erases the map entry it comes from;
            // `piece` must not be used afterwards.
            resubmit(group, piece->first, prolog, payload);
            // Filled when the resubmission ended the group with IO_ERROR, or when earlier reports
            // still wait. With an empty queue there is nothing to deliver.
            if (!group->d_reports.empty()) {
                deferDrain = true;
            }
            else {
                return;
            }
        }
        else if (type == RequestResult::PARTIAL_RESPONSE) {
            // The piece stays outstanding, since its final answer is still to come.
            queueReport(group, type, prolog, payload, requestGuid, false);
        }
        else if (type == RequestResult::IO_ERROR && group->d_retryOnFailover) {
            // The piece deliberately stays in d_outstanding: the next failover collects it from
            // there and sends it again, and until then the group's timer keeps running.
            QV_LOG_DEBUG << composeLogText(
                "Request interrupted due to I/O Error, will retry on failover",
                foundation::contextIdAttribute(requestId), correlationIdAttribute(correlationId));
            return;
        }
        else {
            // Removed before the count, so that `remaining` speaks of the other pieces only.
            group->d_outstanding.erase(piece);
            const bool remaining = !group->d_outstanding.empty() || !group->d_pending.empty();
            // With three pieces, the first two final answers to arrive are passed on as
            // PARTIAL_RESPONSE and the third as FINAL_RESPONSE. What counts is the order of
            // arrival, not the piece's index.
            if (remaining && type == RequestResult::FINAL_RESPONSE) {
                queueReport(group, RequestResult::PARTIAL_RESPONSE, prolog, payload, requestGuid,
                            false);
            }
            else {
                // Reached by the last final answer, or by a failure at any time: one failed piece
                // ends the whole request, so the others are cancelled.
                if (!group->d_outstanding.empty()) {
                    QV_LOG_DEBUG << " One split request failed. "
                                 << " Cancel other split requests.";
                    cancelOutstanding(group);
                }
                group->d_pending.clear();
                const foundation::TimeInterval current = now();
                // The nanosecond part may be negative and then corrects the seconds: from 10 s
                // 900,000,000 ns to 12 s 100,000,000 ns is 2000 - 800 = 1200 ms.
                const std::int64_t elapsedMs =
                    (current.seconds() - group->d_sendTime.seconds()) * 1000 +
                    (std::int64_t(current.nanoseconds()) - group->d_sendTime.nanoseconds()) /
                        1000000;
                QV_LOG_DEBUG << composeLogText("The response time for request is: " +
                                                   std::to_string(elapsedMs) + " milliseconds",
                                               correlationIdAttribute(correlationId));
                // Frees the correlation id before delivery, so the callback can send a new request
                // under the same id.
                unlinkGroup(group);
                queueReport(group, type, prolog, payload, requestGuid, true);
            }
        }
    }
    // Both ways run after the mutex is released, because drainReports takes it itself. The
    // deferred one delivers from the scheduler when it can.
    if (deferDrain) {
        scheduleDrain(group);
    }
    else {
        drainReports(group);
    }
}

// Sends the answer's payload as a new request in place of the answered piece. The mutex is held; a
// failure that ends the group is only queued here, and onResponse has it delivered.
void RequestProviderImpl::resubmit(const GroupPtr& group,
                                   std::pair<unsigned int, ConnectionContext> answered,
                                   const api::MessageProlog& prolog,
                                   const foundation::Blob& payload)
{
    QV_LOG_SET_HOLDER(d_logger);
    api::MessageProlog fresh(d_allocator_p);
    fresh.setMessageType(rpi::k_REQUEST);
    // The answer decides the service code, and so the connection. The group stays filed under its
    // first piece's code, which is the one a failover must name.
    fresh.setServiceCode(prolog.serviceCode());
    fresh.setPayloadEncoding(prolog.payloadEncoding());
    fresh.setPayloadNumBytes(prolog.payloadNumBytes());
    const api::OptionIterator timeout = prolog.findOption(api::OptionType::PROTOCOL_OPTION_TIMEOUT);
    if (timeout != prolog.endOptions()) {
        fresh.addOption(api::OptionType::PROTOCOL_OPTION_TIMEOUT, timeout.value(),
                        static_cast<std::uint16_t>(timeout.numWords()));
    }
    static const unsigned char k_REQUEST_INFO[4] = {0x00, 0x01, 0x00, 0x01};
    // The count is in 4-byte words, so the four bytes above are 1.
    fresh.addOption(api::OptionType::PROTOCOL_OPTION_REQUEST_INFO, k_REQUEST_INFO, 1);
    if (!group->d_featureUsage.empty()) {
        fresh.addOption(api::OptionType::TAIL_OPTION_FEATURE_USAGE, group->d_featureUsage.data(),
                        static_cast<std::uint16_t>(group->d_featureUsage.size() / 4));
    }

    // Read before the entry is erased. The entry exists, because onResponse found it under the
    // same lock.
    const int index = group->d_outstanding.at(answered).d_index;
    ConnectionContext target = ConnectionContext::invalidContext();
    int result = 0;
    if (selectConnection(prolog.serviceCode(), group->d_identity, &target) != k_SELECTED) {
        QV_LOG_ERROR << "No Connection available for serviceCode: " << prolog.serviceCode();
    }
    else {
        unsigned int newId = 0;
        result = transmitPiece(fresh, payload, makePlatformCallback(group->d_correlationId),
                               &newId, group->d_identity, target);
        if (result == 0) {
            // The old entry goes first: if the platform handed out the same id on the same
            // connection, the reverse order would erase the new entry.
            group->d_outstanding.erase(answered);
            group->d_outstanding.insert_or_assign({newId, target}, rpi::Outstanding{index, target});
            return;
        }
    }
    // The answered piece is no longer outstanding at its connection.
    group->d_outstanding.erase(answered);
    // When no connection was found, `result` is still 0 and the piece may wait. Only its index is
    // kept, so a failover sends the caller's original piece, not the content of this answer.
    if (group->d_retryOnFailover && result != rpi::k_ILLEGAL_ARG) {
        group->d_pending.push_back(index);
        return;
    }
    // Cancels the group's other pieces as well, since the request ends as a whole.
    removeGroup(group);
    queueReport(group, RequestResult::IO_ERROR, api::MessageProlog(), foundation::Blob(), nullptr,
                true);
}

void RequestProviderImpl::onTimeout(
    const std::weak_ptr<RequestProviderImpl_RequestGroupHandle>& weakGroup)
{
    QV_LOG_SET_HOLDER(d_logger);
    // May be null if the group has ended. Otherwise the pointer keeps it alive until the drain at
    // the end.
    const GroupPtr group = weakGroup.lock();
    {
        foundation::LockGuard guard(&d_mutex);
        // The stop ends the open groups with IO_ERROR itself, so a time-out must not report as
        // well.
        if (d_state == e_STOPPING) {
            QV_LOG_DEBUG << "Timer callback in STOPPING state.";
            return;
        }
        if (!group) {
            QV_LOG_DEBUG << "Cannot find request";
            return;
        }
        const auto found = d_groupsByCorrelationId.find(group->d_correlationId);
        // The pointer comparison matters when the correlation id was used again: the timer of the
        // old group must not end the new one.
        if (!group->d_linked || found == d_groupsByCorrelationId.end() ||
            found->second != group) {
            QV_LOG_DEBUG << composeLogText("Cannot find request",
                                           correlationIdAttribute(group->d_correlationId));
            return;
        }
        // The event is running: there is nothing left to cancel.
        group->d_timerHandle = -1;

        // Stays empty when the pieces only wait for a failover; the report then carries a null
        // GUID.
        std::optional<RequestGuid> requestGuid;
        if (!group->d_outstanding.empty()) {
            // The map is ordered by request id first, so its first entry is the piece with the
            // lowest id.
            const auto& lowest = *group->d_outstanding.begin();
            foundation::Guid guid;
            if (api::loadGuidOption(&guid, group->d_prologs[lowest.second.d_index]) == 0) {
                requestGuid.emplace(guid.d_bytes);
            }
            else {
                QV_LOG_DEBUG << composeLogText("Request did not have a requestId",
                                               foundation::contextIdAttribute(lowest.first.first));
            }
            for (const auto& piece : group->d_outstanding) {
                QV_LOG_TRACE << composeLogText("Request timed out",
                                               foundation::contextIdAttribute(piece.first.first),
                                               correlationIdAttribute(group->d_correlationId));
            }
            cancelOutstanding(group);
        }
        group->d_pending.clear();
        // The handle was reset above, so this does not try to cancel the event that is running
        // right now.
        unlinkGroup(group);
        queueReport(group, RequestResult::TIMEOUT, api::MessageProlog(), foundation::Blob(),
                    requestGuid ? &*requestGuid : nullptr, true);
    }
    drainReports(group);
}

// ---- cancelling and ending groups

void RequestProviderImpl::unlinkGroup(const GroupPtr& group)
{
    // The caller holds the mutex, so the cancel must not wait: the event may be in onTimeout,
    // waiting for that same mutex. An event that runs anyway finds the group unlinked and returns.
    if (group->d_timerHandle != -1) {
        if (d_timerScheduler) {
            d_timerScheduler->cancelEvent(group->d_timerHandle, false);
        }
        group->d_timerHandle = -1;
    }
    // Makes a second call harmless; the list positions are no longer valid after the first.
    if (!group->d_linked) {
        return;
    }
    group->d_linked = false;
    const auto found = d_groupsByCorrelationId.find(group->d_correlationId);
    if (found != d_groupsByCorrelationId.end() && found->second == group) {
        d_groupsByCorrelationId.erase(found);
    }
    d_groups.erase(group->d_groupPosition);
    const auto byCode = d_groupsByServiceCode.find(group->d_serviceCode);
    if (byCode != d_groupsByServiceCode.end()) {
        byCode->second.erase(group->d_serviceCodePosition);
        // Codes without groups leave no empty list behind, so the map does not grow with every
        // code ever used.
        if (byCode->second.empty()) {
            d_groupsByServiceCode.erase(byCode);
        }
    }
}

// Tells the platform to drop the pieces and forgets them. The map is cleared even without a proxy,
// so an answer already on its way no longer matches a piece.
void RequestProviderImpl::cancelOutstanding(const GroupPtr& group)
{
    if (d_platformProxy) {
        for (const auto& piece : group->d_outstanding) {
            d_platformProxy->cancelRequest(piece.first.first, piece.second.d_context);
        }
    }
    group->d_outstanding.clear();
}

// Ends a group without any report. The caller decides what follows: a failed send result, a queued
// IO_ERROR or silence.
void RequestProviderImpl::removeGroup(const GroupPtr& group)
{
    unlinkGroup(group);
    cancelOutstanding(group);
    group->d_pending.clear();
}

void RequestProviderImpl::cancelRequest(const CorrelationId& correlationId)
{
    QV_LOG_SET_HOLDER(d_logger);
    foundation::LockGuard guard(&d_mutex);
    // Once a stop has begun, a cancel has no effect; the stop ends the open groups.
    if (d_state != e_RUNNING) {
        return;
    }
    QV_LOG_DEBUG << composeLogText("Cancelling request ", correlationIdAttribute(correlationId));
    const auto found = d_groupsByCorrelationId.find(correlationId);
    if (found == d_groupsByCorrelationId.end()) {
        QV_LOG_DEBUG << composeLogText("Cannot find request ",
                                       correlationIdAttribute(correlationId));
        return;
    }
    // A copy and not a reference: removeGroup erases the index entry, and a reference into it
    // would dangle.
    const GroupPtr group = found->second;
    removeGroup(group);
    // Also drops reports that are queued but not yet delivered.
    silenceGroup(group);
}

void RequestProviderImpl::cancelRequestsForIdentity(const Identity& identity)
{
    QV_LOG_SET_HOLDER(d_logger);
    std::vector<GroupPtr> cancelled;
    {
        foundation::LockGuard guard(&d_mutex);
        // Requests sent without an identity cannot be ended this way, as a null identity selects
        // nothing.
        if (d_state != e_RUNNING || !identity) {
            return;
        }
        // Collected first, because unlinkGroup erases from the map walked here. Identities are
        // compared by address, so an equal but separate object does not match.
        for (const auto& entry : d_groupsByCorrelationId) {
            if (entry.second->d_identity == identity) {
                cancelled.push_back(entry.second);
            }
        }
        for (const GroupPtr& group : cancelled) {
            // Ends the group whether or not it retries on failover.
            unlinkGroup(group);
            for (const auto& piece : group->d_outstanding) {
                if (d_platformProxy) {
                    d_platformProxy->cancelRequest(piece.first.first, piece.second.d_context);
                }
                QV_LOG_DEBUG << piece.second.d_context << " <-- cancel request " << piece.first.first
                             << " due to authorization failure";
            }
            group->d_outstanding.clear();
            group->d_pending.clear();
            queueReport(group, RequestResult::AUTH_FAILURE, api::MessageProlog(),
                        foundation::Blob(), nullptr, true);
        }
    }
    // Runs without the mutex, since each drain takes it and calls user callbacks.
    for (const GroupPtr& group : cancelled) {
        drainReports(group);
    }
}

// Takes back the pieces of each retrying group and sends them again from the stored originals. It
// delivers no reports and leaves the timers and send times as they are, so a time-out still counts
// from the first send.
void RequestProviderImpl::failover(std::uint32_t serviceCode)
{
    QV_LOG_SET_HOLDER(d_logger);
    foundation::LockGuard guard(&d_mutex);
    if (d_state != e_RUNNING) {
        return;
    }
    const auto byCode = d_groupsByServiceCode.find(serviceCode);
    if (byCode == d_groupsByServiceCode.end()) {
        return;
    }
    QV_LOG_DEBUG << "Fail over for ServiceCode " << serviceCode << ". Num of Requests "
                 << byCode->second.size();

    const std::vector<GroupPtr> groups(byCode->second.begin(), byCode->second.end());
    for (const GroupPtr& group : groups) {
        // Copied because the group's own records are cleared and filled again while the pieces are
        // resent.
        const RequestProviderImpl_RequestGroupHandle::OutstandingMap outstanding =
            group->d_outstanding;
        const std::vector<int> pending(group->d_pending.begin(), group->d_pending.end());
        // Such a group keeps its pieces where they are; the loss of a connection reaches it as
        // IO_ERROR through onResponse.
        if (!group->d_retryOnFailover) {
            continue;
        }
        if (d_platformProxy) {
            for (const auto& piece : outstanding) {
                // Only a live connection is asked to cancel, so that it does not go on answering a
                // piece that is now sent elsewhere.
                if (d_platformProxy->isConnected(piece.second.d_context)) {
                    d_platformProxy->cancelRequest(piece.first.first, piece.second.d_context);
                }
            }
        }
        group->d_outstanding.clear();
        group->d_pending.clear();

        // Outstanding pieces go first in key order, then the waiting ones: with requests 5 (piece
        // 1) and 9 (piece 0) outstanding and piece 2 waiting, the order is 1, 0, 2.
        std::vector<int> order;
        order.reserve(outstanding.size() + pending.size());
        for (const auto& piece : outstanding) {
            order.push_back(piece.second.d_index);
        }
        order.insert(order.end(), pending.begin(), pending.end());
        for (const int index : order) {
            const api::MessageProlog& stored = group->d_prologs[index];
            ConnectionContext target = ConnectionContext::invalidContext();
            if (selectConnection(stored.serviceCode(), group->d_identity, &target) != k_SELECTED) {
                QV_LOG_ERROR << "No Connection available for serviceCode: "
                             << stored.serviceCode();
                group->d_pending.push_back(index);
                continue;
            }
            unsigned int requestId = 0;
            if (transmitPiece(stored, group->d_payloads[index],
                              makePlatformCallback(group->d_correlationId), &requestId,
                              group->d_identity, target) == 0) {
                group->d_outstanding.insert_or_assign({requestId, target},
                                                      rpi::Outstanding{index, target});
            }
            else {
                // Unlike a first send, any send error leaves the piece waiting here for the next
                // failover.
                group->d_pending.push_back(index);
            }
        }
    }

    std::vector<GroupPtr> empty;
    for (const GroupPtr& group : d_groups) {
        if (group->d_outstanding.empty() && group->d_pending.empty()) {
            empty.push_back(group);
        }
    }
    // A separate pass, because unlinkGroup erases from d_groups, which the loop above walks.
    for (const GroupPtr& group : empty) {
        unlinkGroup(group);
        silenceGroup(group);
    }
    if (!empty.empty()) {
        QV_LOG_WARN << "An empty request group handle has been "
                    << "removed from the request queue.";
    }
}

// Runs in steps: refuse new work and queue IO_ERROR for each open group, wait for a running timer,
// deliver the reports, then wait for drains on other threads. Only the first call does this.
void RequestProviderImpl::stop()
{
    QV_LOG_SET_HOLDER(d_logger);
    QV_LOG_DEBUG << "Start stopping RequestProviderImpl";
    std::vector<GroupPtr> stopped;
    ApiTimerEventScheduler::Handle runningTimer = -1;
    {
        foundation::LockGuard guard(&d_mutex);
        if (d_state != e_RUNNING) {
            // A stop called from a callback that the running stop delivers,
            // or that a drain the running stop waits for delivers, cannot
            // wait for it.
            while (d_state != e_STOPPED && d_stoppingThread != std::this_thread::get_id() &&
                   !isDrainingThread()) {
                // The condition is also signalled after each drain, so the state has to be tested
                // again after every wake-up.
                d_stopCondition.wait(&d_mutex);
            }
            QV_LOG_DEBUG << "RequestProviderImpl was already stopped";
            return;
        }
        // From here on sends return -1, and cancels and failovers do nothing.
        d_state = e_STOPPING;
        d_stoppingThread = std::this_thread::get_id();
        for (const GroupPtr& group : d_groups) {
            if (group->d_timerHandle != -1) {
                // Does not wait, because onTimeout may need the mutex held here. A handle that
                // could not be cancelled is kept for the wait below.
                if (d_timerScheduler &&
                    d_timerScheduler->cancelEvent(group->d_timerHandle, false) != 0) {
                    runningTimer = group->d_timerHandle;
                }
                group->d_timerHandle = -1;
            }
        }
        // Copied so that the groups outlive their removal from the indexes and can be drained
        // afterwards.
        for (const auto& entry : d_groupsByCorrelationId) {
            stopped.push_back(entry.second);
        }
        for (const GroupPtr& group : stopped) {
            // The pieces are not cancelled at their connections; a late answer finds no group and
            // is dropped.
            unlinkGroup(group);
            queueReport(group, RequestResult::IO_ERROR, api::MessageProlog(), foundation::Blob(),
                        nullptr, true);
        }
        d_groupsByCorrelationId.clear();
        d_groups.clear();
        d_groupsByServiceCode.clear();
    }
    // Must happen with the mutex released, or the awaited callback could never take it and finish.
    if (runningTimer != -1) {
        // Its callback sees STOPPING and does nothing; wait until it is done.
        d_timerScheduler->cancelEvent(runningTimer, true);
    }
    for (const GroupPtr& group : stopped) {
        drainReports(group);
    }
    {
        foundation::LockGuard guard(&d_mutex);
        // A group whose reports another thread was delivering got its
        // IO_ERROR from that thread: wait until every drain on another
        // thread has ended, so that nothing is delivered after the stop.
        if (hasOtherDrains()) {
            QV_LOG_DEBUG << "Stop waits for reports delivered on another thread";
            // Drains of this thread are left out: when the stop is called from a callback, that
            // drain cannot end before the stop returns.
            while (hasOtherDrains()) {
                d_stopCondition.wait(&d_mutex);
            }
        }
        // Set under the mutex together with the broadcast, so that other callers of stop wake up
        // only to a finished stop.
        d_state = e_STOPPED;
        d_stopCondition.broadcast();
    }
    QV_LOG_DEBUG << "Stopped RequestProviderImpl";
}

CancelCallback RequestProviderImpl::cancelFunction()
{
    return d_cancelFunction;
}

// Looks at open groups whether their pieces are outstanding or waiting. The front of the list is
// the one sent first.
bool RequestProviderImpl::findOutstandingRequestIdentity(Identity* identity,
                                                         std::uint32_t serviceCode)
{
    foundation::LockGuard guard(&d_mutex);
    const auto byCode = d_groupsByServiceCode.find(serviceCode);
    if (byCode == d_groupsByServiceCode.end() || byCode->second.empty()) {
        return false;
    }
    *identity = byCode->second.front()->d_identity;
    return true;
}

RequestProviderImpl::State RequestProviderImpl::state() const
{
    foundation::LockGuard guard(&d_mutex);
    return d_state;
}

// A group whose final report is still being delivered no longer counts, as it was unlinked before.
int RequestProviderImpl::numGroups() const
{
    foundation::LockGuard guard(&d_mutex);
    return static_cast<int>(d_groups.size());
}

// ---- reports

void RequestProviderImpl::queueReport(const GroupPtr& group, RequestResult::Type type,
                                      const api::MessageProlog& prolog,
                                      const foundation::Blob& payload,
                                      const RequestGuid* requestGuid, bool isFinal)
{
    // Ensures a single final report: once it is queued, or the group was silenced, anything
    // further is dropped. The caller holds the mutex and drains after releasing it.
    if (group->d_closed) {
        return;
    }
    // Copied, because the arguments need not outlive this call.
    RequestProviderImpl_RequestGroupHandle::Report report{
        type, api::MessageProlog(prolog, d_allocator_p), foundation::Blob(payload, d_allocator_p),
        std::nullopt};
    if (requestGuid) {
        report.d_requestGuid.emplace(*requestGuid);
    }
    group->d_reports.push_back(std::move(report));
    if (isFinal) {
        group->d_closed = true;
    }
}

// Makes sure that nothing queued now or later is delivered; a drain in progress finds the queue
// empty and ends.
void RequestProviderImpl::silenceGroup(const GroupPtr& group)
{
    group->d_reports.clear();
    group->d_closed = true;
}

// Delivers the queued reports one by one. The mutex must not be held by the caller, because it is
// taken here and released around each callback.
void RequestProviderImpl::drainReports(const GroupPtr& group)
{
    d_mutex.lock();
    // Another thread, or an outer call on this one, is delivering. It looks at the queue again
    // after each callback and so picks up the new report as well.
    if (group->d_draining) {
        d_mutex.unlock();
        return;
    }
    group->d_draining = true;
    // One entry for each drain, not each thread: a callback that makes another group drain adds
    // the same id a second time.
    d_drainingThreads.push_back(std::this_thread::get_id());
    while (!group->d_reports.empty()) {
        // Moved out before the mutex is released, so that clearing the queue meanwhile cannot
        // destroy the report in use.
        RequestProviderImpl_RequestGroupHandle::Report report = std::move(group->d_reports.front());
        group->d_reports.pop_front();
        d_mutex.unlock();
        if (group->d_responseCallback) {
            group->d_responseCallback(report.d_type, report.d_prolog, report.d_payload,
                                      report.d_requestGuid ? &*report.d_requestGuid : nullptr);
        }
        d_mutex.lock();
    }
    // Cleared in the same locked stretch that found the queue empty. A report queued later
    // therefore sees the flag down and is drained by its own thread, so none gets stranded.
    group->d_draining = false;
    // Removes one entry only, which leaves that of an enclosing drain on this thread in place.
    d_drainingThreads.erase(
        std::find(d_drainingThreads.begin(), d_drainingThreads.end(), std::this_thread::get_id()));
    // Wakes a stop that waits for the drains of other threads.
    d_stopCondition.broadcast();
    d_mutex.unlock();
}

// Tells stop that it was called from inside a report callback, where waiting would block the drain
// it waits for. Needs the mutex.
bool RequestProviderImpl::isDrainingThread() const
{
    return std::find(d_drainingThreads.begin(), d_drainingThreads.end(),
                     std::this_thread::get_id()) != d_drainingThreads.end();
}

bool RequestProviderImpl::hasOtherDrains() const
{
    const std::thread::id self = std::this_thread::get_id();
    return std::any_of(d_drainingThreads.begin(), d_drainingThreads.end(),
                       [self](const std::thread::id& thread) { return thread != self; });
}

// Holds the group strongly, unlike the time-out event: the group is usually unlinked by now, and
// the event may be its last owner.
void RequestProviderImpl::scheduleDrain(const GroupPtr& group)
{
    std::weak_ptr<LifetimeGuard> life = d_lifetime;
    ApiTimerEventScheduler::Handle handle = -1;
    if (d_timerScheduler &&
        d_timerScheduler->scheduleEvent(
            foundation::TimeInterval(),
            [this, life, group]() {
                LifetimeGuard::runIfOpen(life, [&] { drainReports(group); });
            },
            &handle) == 0) {
        return;
    }
    // Without a working scheduler the reports are delivered right here, on the caller's stack,
    // rather than being lost.
    drainReports(group);
}

// Uses the scheduler's own clock, so that deadlines built from this time mean the same to the
// scheduler; the real-time clock serves when there is none.
foundation::TimeInterval RequestProviderImpl::now() const
{
    if (d_timerScheduler && d_timerScheduler->clock()) {
        return d_timerScheduler->clock()->now();
    }
    return foundation::RealTimeSchedulerClock::singleton()->now();
}

}  // namespace qvlink
