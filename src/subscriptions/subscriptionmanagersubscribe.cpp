// The subscription manager's entry points for new subscriptions,
// resubscriptions and snapshot request templates, and the check of each
// list entry's correlation id. Each entry point holds the mutex for its
// whole run, so that everything one call registers and hands to the
// bundler is atomic with respect to results and connection and service
// events.

#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "foundation/logging/log.h"
#include "foundation/logging/logmessage.h"
#include "foundation/system/assert.h"
#include "include/qvlink/qvlink.h"
#include "src/common/errorutil.h"
#include "src/common/logattributes.h"
#include "src/subscriptions/subscriptionmanager.h"

namespace qvlink {

namespace subscriptionEntry {

// Returned with k_ILLEGAL_STATE by the three entry points that test refuseAfterStop, so each of
// them gives the caller the same text.
const char k_STOPPED_TEXT[] = "SubscriptionManager is stopped.";

// Goes through the stream operator, because the error texts below are built by string
// concatenation and need the id as a std::string.
std::string printed(const CorrelationId& id)
{
    std::ostringstream stream;
    stream << id;
    return stream.str();
}

}  // namespace subscriptionEntry

// Validates one list entry against the registered correlation ids; it looks up but registers
// nothing. With mustExist false the id has to be free, with mustExist true it has to be known. For
// example, an id that is already registered gives the duplicate error in the first case and 0 in
// the second. The output is written only on success with mustExist true, so a caller must not read
// it after an error or after a check for a free id.
int SubscriptionManager::checkCorrelation(std::shared_ptr<SubscriptionInfo>* existing,
                                          const SubscriptionListImpl::Entry& entry,
                                          bool mustExist)
{
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_SET_HOLDER(d_logger);
    // The string is tested before the id, so an entry with both a bad string and a duplicate id
    // reports the illegal argument. A missing string is refused too, and is printed as empty text
    // because there is no pointer to format.
    if (!entry.d_subscriptionString || !isValidSubscriptionString(*entry.d_subscriptionString)) {
        return ErrorUtil::setErrorFormat(
            QVLINK_ERROR_ILLEGAL_ARG, "Invalid subscription string '%s' specified.",
            entry.d_subscriptionString ? entry.d_subscriptionString->c_str() : "");
    }
    std::shared_ptr<SubscriptionInfo> found;
    const bool isRegistered = d_subscriptionCorrelation->find(&found, entry.d_correlationId);
    if (!mustExist) {
        if (isRegistered) {
            const std::string text =
                "Duplicate correlation id: " + subscriptionEntry::printed(entry.d_correlationId);
            return ErrorUtil::setError(QVLINK_ERROR_DUPLICATE_CORRELATIONID, text.c_str());
        }
        return 0;
    }
    if (!isRegistered) {
        const std::string text =
            "Correlation not found: " + subscriptionEntry::printed(entry.d_correlationId);
        QV_LOG_WARN << text;
        return ErrorUtil::setError(QVLINK_ERROR_CORRELATION_NOT_FOUND, text.c_str());
    }
    // A caller that needs just the verdict may pass null here.
    if (existing) {
        *existing = found;
    }
    return 0;
}

// Shares processSubscriptions with startSnapshotSubscription; the null argument stands where that
// method hands over its snapshot context. The registrations are taken by value, and
// processSubscriptions gets a pointer to this call's own object, which it can change.
int SubscriptionManager::subscribe(OpenedServices* openedServices,
                                   const SubscriptionListImpl& list,
                                   const std::shared_ptr<const UserHandleImpl>& identity,
                                   const std::string& requestLabel,
                                   const ConnectionContext& context,
                                   CorrelationRegistrations registrations)
{
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_SET_HOLDER(d_logger);
    if (refuseAfterStop("subscribe")) {
        return ErrorUtil::setError(k_ILLEGAL_STATE, subscriptionEntry::k_STOPPED_TEXT);
    }
    {
        std::string text("Subscribe ");
        appendToString(&text, list);
        QV_LOG_DEBUG << text;
    }
    return processSubscriptions(openedServices, list, identity, requestLabel, nullptr, context,
                                &registrations);
}

// Sorts the list through processResubscriptions into groups that can be resubscribed at once and
// services that must be opened first, then serves the two results in that order. Null is accepted
// for both openedServices and resubscriptionId.
int SubscriptionManager::resubscribe(OpenedServices* openedServices,
                                     const SubscriptionListImpl& list,
                                     const std::string& requestLabel,
                                     const int* resubscriptionId)
{
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_SET_HOLDER(d_logger);
    if (refuseAfterStop("resubscribe")) {
        return ErrorUtil::setError(k_ILLEGAL_STATE, subscriptionEntry::k_STOPPED_TEXT);
    }
    // An empty list is an error here, not a call that succeeds without doing anything.
    if (list.size() == 0) {
        QV_LOG_WARN << "No subscriptions specified ";
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "No subscriptions specified");
    }
    {
        std::string text("Resubscribe ");
        appendToString(&text, list);
        if (resubscriptionId) {
            text += " resubId=" + std::to_string(*resubscriptionId);
        }
        else {
            text += " No resubId";
        }
        QV_LOG_DEBUG << text;
    }
    NotOpenIdentityGroups notOpen;
    IdentityGroups open;
    // Stands in when the caller passes no container, so processResubscriptions receives a valid
    // pointer either way; its content is then dropped on return.
    OpenedServices localOpened;
    const int rc = processResubscriptions(&notOpen, &open,
                                          openedServices ? openedServices : &localOpened, list,
                                          requestLabel, resubscriptionId);
    if (rc != 0) {
        QV_LOG_WARN << "Failed to process subscriptions";
        return rc;
    }
    // The identity is read from the group's first member and used for the whole group, so the
    // members must share one. The test for an empty group has to come first, since begin() could
    // not be dereferenced otherwise.
    for (const auto& group : open) {
        if (group.second.empty()) {
            continue;
        }
        resubscribeGroup(group.second, group.second.begin()->second->d_identity, requestLabel);
    }
    for (const auto& service : notOpen) {
        openServiceToResubscribe(service.first, service.second, requestLabel);
    }
    return 0;
}

// Wraps the single string in a one-entry list and runs it through the same processing as an
// ordinary subscription, with the snapshot context added and an empty request label.
int SubscriptionManager::startSnapshotSubscription(
    const std::string& subscriptionString, const CorrelationId& statusCorrelationId,
    const Identity& identity, const std::shared_ptr<SnapshotContext>& snapshotContext,
    CorrelationRegistrations registration)
{
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_SET_HOLDER(d_logger);
    if (refuseAfterStop("startSnapshotSubscription")) {
        return ErrorUtil::setError(k_ILLEGAL_STATE, subscriptionEntry::k_STOPPED_TEXT);
    }
    {
        foundation::LogMessage text;
        text << "Start snapshot subscription: '" << subscriptionString
             << "' for correlation id: "
             << correlationIdAttribute(statusCorrelationId);
        QV_LOG_DEBUG << text;
    }
    // The literal is non-null and does not affect the condition; it puts a name into the
    // assertion's expression. The test after it still turns a null context into an error where the
    // assertion does not end the program.
    QV_ASSERT_OPT(snapshotContext && "snapshotContext");
    if (!snapshotContext) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "No snapshot request template");
    }
    // Checked before the list is built, so that without endpoints the call fails before anything
    // reaches processSubscriptions.
    if (pointOfPresenceIds()->empty()) {
        QV_LOG_WARN << "Subscription management endpoints are required for snapshot request "
                       "templates but none are available";
        return ErrorUtil::setError(QVLINK_ERROR_UNSUPPORTED_OPERATION,
                                   "No subscription management endpoints for snapshot");
    }
    SubscriptionListImpl list(d_allocator_p);
    const int rc = list.add(subscriptionString.c_str(), statusCorrelationId, false);
    if (rc != 0) {
        return rc;
    }
    OpenedServices opened;
    return processSubscriptions(&opened, list, identity, std::string(), snapshotContext,
                                ConnectionContext(-1, 0), &registration);
}

}  // namespace qvlink
