#ifndef SRC_SUBSCRIPTIONS_SUBSCRIPTIONITERATORIMPL_H
#define SRC_SUBSCRIPTIONS_SUBSCRIPTIONITERATORIMPL_H

// `SubscriptionIteratorImpl`: walks a snapshot of a session's
// subscriptions, taken when the iterator is made: every subscription the
// session keeps except those whose status code is 3, in the session's
// order. Later changes to the session's subscriptions do not reach the
// snapshot. The iterator starts before the first subscription; one thread
// uses it at a time.

#include <memory>
#include <string>
#include <vector>

#include "src/common/correlationid.h"
#include "src/common/sharedhandle.h"
#include "src/subscriptions/subscriptionsummary.h"

namespace qvlink {

class SubscriptionIteratorImpl : public SharedHandle {
  public:
    using Snapshot = std::vector<std::shared_ptr<const SubscriptionSummary>>;

    // A snapshot of `subscriptions` without those of status 3.
    explicit SubscriptionIteratorImpl(const Snapshot& subscriptions);

    SubscriptionIteratorImpl(const SubscriptionIteratorImpl&) = delete;
    SubscriptionIteratorImpl& operator=(const SubscriptionIteratorImpl&) = delete;

    // Moves to the next subscription: 0 with its string (owned by the
    // snapshot), a plain copy of its correlation id and its status code;
    // -1, writing nothing, once past the last one.
    int next(const char** subscriptionString, CorrelationIdData* correlationId, int* status);

    // Whether the iterator stands on a subscription.
    bool isValid() const;

    int numEntries() const { return static_cast<int>(d_snapshot.size()); }

  private:
    Snapshot d_snapshot;
    int d_position = -1;
};

}  // namespace qvlink

#endif
