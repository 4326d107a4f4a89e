/*
 * Filters the given summaries once at construction, dropping null and unlisted ones, then steps a
 * position through the kept list, which shares the summaries and so keeps their strings alive.
 */
#include "src/subscriptions/subscriptioniteratorimpl.h"

namespace qvlink {

SubscriptionIteratorImpl::SubscriptionIteratorImpl(const Snapshot& subscriptions)
{
    for (const std::shared_ptr<const SubscriptionSummary>& subscription : subscriptions) {
        if (subscription && subscription->status() != SubscriptionSummary::k_STATUS_NOT_LISTED) {
            d_snapshot.push_back(subscription);
        }
    }
}

int SubscriptionIteratorImpl::next(const char** subscriptionString,
                                   CorrelationIdData* correlationId, int* status)
{
    // With two entries the position runs -1, 0, 1, 2; the third call fails at the second check,
    // and later calls stop here, so the position never passes the count.
    if (d_position >= numEntries()) {
        return -1;
    }
    ++d_position;
    if (!isValid()) {
        return -1;
    }
    const SubscriptionSummary& subscription = *d_snapshot[d_position];
    *subscriptionString = subscription.subscriptionString().c_str();
    // A plain copy: a managed pointer's manager keeps no extra copy for
    // the caller.
    *correlationId = subscription.correlationId().data();
    *status = subscription.status();
    return 0;
}

bool SubscriptionIteratorImpl::isValid() const
{
    return d_position >= 0 && d_position < numEntries();
}

}  // namespace qvlink
