#ifndef SRC_SUBSCRIPTIONS_SUBSCRIPTIONSUMMARY_H
#define SRC_SUBSCRIPTIONS_SUBSCRIPTIONSUMMARY_H

// `SubscriptionSummary`: one subscription of a session as the application
// lists it: a copy of its subscription string, its correlation id and its
// state, taken by the subscription manager under its mutex when a listing
// is asked for. Later changes to the subscription do not reach the copy.

#include <string>

#include "src/common/correlationid.h"

namespace qvlink {

class SubscriptionSummary {
  public:
    // The status code of a subscription that a listing leaves out.
    static constexpr int k_STATUS_NOT_LISTED = 3;

    SubscriptionSummary(const std::string& subscriptionString, const CorrelationId& correlationId,
                     int status);

    const std::string& subscriptionString() const { return d_subscriptionString; }
    const CorrelationId& correlationId() const { return d_correlationId; }
    int status() const { return d_status; }

  private:
    std::string d_subscriptionString;
    CorrelationId d_correlationId;
    int d_status;
};

}  // namespace qvlink

#endif
