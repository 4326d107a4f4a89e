// The subscription manager's direct requests: SubscriptionRequests on a
// connection the manager picks per service, ResubscriptionRequests on the
// connection of a subscription's first data set, and the per-service log
// of the subscriptions sent.

#include <sstream>
#include <string>

#include "foundation/logging/securelogger.h"
#include "foundation/logging/severity.h"
#include "src/common/labelutil.h"
#include "src/services/serviceimpl.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "src/subscriptions/topicstringutil.h"

namespace qvlink {

namespace {

// Queues batches of subscriptions as requests on d_bundler, which returns a result id for each
// one. The id is stored with its service, subscription and connection in d_subscriptionRequests or
// d_resubscriptionRequests, where the two query methods look it up. Both senders hold d_mutex
// throughout, gather log text per service while they loop, write that text after the loop and
// flush the bundler last. New subscriptions for which no connection is found are set aside and
// ended together through failSubscriptionGroup.
bool hasSentSubscriptionLog(const std::shared_ptr<const ServiceImpl>& service)
{
    return service && service->secureLogger();
}

// False for a topic the application added as resolved, else the service's
// own rule.
bool directResolveRequired(const SubscriptionRequestInfo* request, const ServiceImpl* service)
{
    if (request && request->d_resolved != 0) {
        return false;
    }
    // A missing service gives false, as there is no rule to ask.
    return service && SubscriptionManager::isResolutionRequired(*service);
}

}  // namespace

// Keeps one entry per service, so three topics on one service give a header and three lines in a
// single entry. The search compares service pointers, not names.
void SubscriptionManager::appendSentSubscription(SentSubscriptionLog* log,
                                                 const CorrelationId& id,
                                                 const std::string& topic,
                                                 const std::shared_ptr<const ServiceImpl>& service)
{
    SentSubscriptionLogEntry* entry = nullptr;
    for (SentSubscriptionLogEntry& candidate : *log) {
        if (candidate.d_service == service) {
            entry = &candidate;
            break;
        }
    }
    if (!entry) {
        log->push_back(SentSubscriptionLogEntry{service, "subscription(s) sent:\n"});
        // Fetched after push_back because growing the log may move its entries; the pointer is not
        // kept beyond this call.
        entry = &log->back();
    }
    std::ostringstream line;
    line << "Correlation ID: " << id << ' ' << topic << '\n';
    entry->d_text += line.str();
}

void SubscriptionManager::flushSentSubscriptionLog(const SentSubscriptionLogEntry& entry)
{
    if (hasSentSubscriptionLog(entry.d_service)) {
        entry.d_service->secureLogger()->log(foundation::Severity::e_INFO, entry.d_text.c_str());
    }
}

// Returns 0 even when some or all subscriptions find no connection; those failures are reported by
// the status events that failSubscriptionGroup publishes, not by the result.
int SubscriptionManager::sendSubscriptionRequests(const SubscriptionMultimap& subscriptions,
                                                  const Identity& identity,
                                                  const std::string& label)
{
    foundation::LockGuard guard(&d_mutex);
    QV_LOG_SET_HOLDER(d_logger);
    SubscriptionMultimap failed;
    SentSubscriptionLog log;
    std::shared_ptr<ServiceImpl> currentService;
    // Needed when the first topic has no service: a null service equals the initial
    // currentService, so without this flag the lookup would be skipped and the placeholder context
    // (-1, 0) used as a connection.
    bool chosen = false;
    ConnectionContext connection(-1, 0);
    bool sent = false;
    std::string featureUsage;
    LabelUtil::getFeatureUsage(&featureUsage, label);

    for (const auto& entry : subscriptions) {
        const std::string& topic = entry.first;
        const std::shared_ptr<SubscriptionInfo>& subscription = entry.second;
        const std::shared_ptr<ServiceImpl> service =
            findService(TopicStringUtil::serviceNameOf(topic.c_str()));
        // SUBSCRIBED is kept because terminateSubscription reads it: a subscription that was
        // already running ends with SubscriptionTerminated, while a pending one ends with
        // SubscriptionFailure.
        if (subscription->d_state != SubscriptionInfo::e_SUBSCRIBED) {
            subscription->d_state = SubscriptionInfo::e_PENDING;
        }
        subscription->d_routingMode = 1;
        if (hasSentSubscriptionLog(service)) {
            appendSentSubscription(&log, subscription->d_correlationId, topic, service);
        }
        // One choice per run of subscriptions to the same service.
        if (!chosen || service != currentService) {
            connection = findConnectionForService(service, identity);
            currentService = service;
            chosen = true;
        }
        // Set aside instead of ended here, so that all failures of the batch share one event list
        // and one publication after the loop.
        if (connection == ConnectionContext::invalidContext()) {
            failed.emplace(topic, subscription);
            continue;
        }
        subscription->d_connectionContext = connection;
        SubscriptionItem item;
        item.topic = topic;
        item.service = service;
        item.resolveRequired =
            directResolveRequired(subscription->d_requestInfo.get(), service.get());
        const std::int64_t resultId =
            d_bundler->addSubscription(item, identity, connection, featureUsage);
        // The id exists only once the bundler has accepted the item, so the record follows the
        // call; it ties a result id back to its subscription and connection.
        d_subscriptionRequests[resultId] = SubscriptionRequestRecord{service, subscription,
                                                                     connection};
        sent = true;
    }

    for (const SentSubscriptionLogEntry& entry : log) {
        flushSentSubscriptionLog(entry);
    }
    if (!failed.empty()) {
        const char* const text = "No authorized connection to send SubscriptionRequest";
        QV_LOG_WARN << text;
        failSubscriptionGroup(failed, makeRequestError(text), std::nullopt);
    }
    // If every subscription failed, nothing was queued here and there is nothing to flush.
    if (sent) {
        d_bundler->flush();
    }
    return 0;
}

int SubscriptionManager::sendResubscriptionRequests(const SubscriptionMultimap& subscriptions,
                                                    const Identity& identity,
                                                    const std::string& label)
{
    foundation::LockGuard guard(&d_mutex);
    if (subscriptions.empty()) {
        return 0;
    }
    SentSubscriptionLog log;
    std::string featureUsage;
    LabelUtil::getFeatureUsage(&featureUsage, label);

    for (const auto& entry : subscriptions) {
        const std::string& topic = entry.first;
        const std::shared_ptr<SubscriptionInfo>& subscription = entry.second;
        // One pass sends at most the first queued request of a subscription. The entry is read
        // here, not removed; failPendingResubscription takes an entry when one fails.
        if (subscription->d_pendingList.empty() || !subscription->d_pendingList.front()) {
            continue;
        }
        const std::shared_ptr<SubscriptionRequestInfo> request =
            subscription->d_pendingList.front();
        const std::shared_ptr<ServiceImpl> service = findService(TopicStringUtil::serviceNameOf(
            request->d_topic ? request->d_topic->c_str() : topic.c_str()));
        // A subscription without a data set has no stream to resubscribe.
        const SubscriptionInfo::DataSets dataSets = subscription->d_dataSets;
        if (dataSets.empty() || !dataSets.front()) {
            continue;
        }
        const std::shared_ptr<DataSetInfo>& dataSet = dataSets.front();
        bool registered = false;
        {
            d_subscriptionRegistry->lock();
            // The result is only compared with null while the registry is locked, so no pointer
            // into the registry is used after unlock().
            registered =
                d_subscriptionRegistry->find(dataSet->d_tickDeliveryInfo.get()) != nullptr;
            d_subscriptionRegistry->unlock();
        }
        // A data set that is no longer registered gets no request; its queued entry is left as it
        // was.
        if (!registered) {
            continue;
        }
        if (hasSentSubscriptionLog(service)) {
            appendSentSubscription(&log, subscription->d_correlationId, topic, service);
        }
        ResubscriptionItem item;
        item.topic = topic;
        item.subscriptionHandle = dataSet->d_streamHandle;
        item.service = service;
        item.resolveRequired = directResolveRequired(request.get(), service.get());
        // Handle and connection come from the same data set and must stay paired, so no connection
        // is chosen here as sendSubscriptionRequests does.
        const std::int64_t resultId = d_bundler->addResubscription(
            item, identity, dataSet->d_connectionContext, featureUsage);
        d_resubscriptionRequests[resultId] = ResubscriptionRequestRecord{
            service, request, subscription, dataSet->d_connectionContext};
    }

    for (const SentSubscriptionLogEntry& entry : log) {
        flushSentSubscriptionLog(entry);
    }
    d_bundler->flush();
    return 0;
}

// Takes d_mutex, so a query from another thread waits until a running sender has recorded the ids
// of its whole batch.
bool SubscriptionManager::hasSubscriptionRequest(std::int64_t resultId) const
{
    foundation::LockGuard guard(&d_mutex);
    return d_subscriptionRequests.count(resultId) != 0;
}

bool SubscriptionManager::hasResubscriptionRequest(std::int64_t resultId) const
{
    foundation::LockGuard guard(&d_mutex);
    return d_resubscriptionRequests.count(resultId) != 0;
}

}  // namespace qvlink
