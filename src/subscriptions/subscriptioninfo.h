#ifndef SRC_SUBSCRIPTIONS_SUBSCRIPTIONINFO_H
#define SRC_SUBSCRIPTIONS_SUBSCRIPTIONINFO_H

// `SubscriptionInfo`: one subscription of a session as the application
// lists it: its subscription string, its correlation id and its status
// code. The subscription manager keeps one per subscription, shared with
// the snapshots that subscription iterators take.

#include <string>

#include "src/common/correlationid.h"

namespace qvlink {

class SubscriptionInfo {
  public:
    // The status code of a subscription that a listing leaves out.
    static constexpr int k_STATUS_NOT_LISTED = 3;

    SubscriptionInfo(const std::string& subscriptionString, const CorrelationId& correlationId,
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
