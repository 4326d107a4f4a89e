/*
 * Fills a summary by copying each argument into its own member; the status is stored without a
 * range check.
 */
#include "src/subscriptions/subscriptionsummary.h"

namespace qvlink {

SubscriptionSummary::SubscriptionSummary(const std::string& subscriptionString,
                                   const CorrelationId& correlationId, int status)
: d_subscriptionString(subscriptionString)
, d_correlationId(correlationId)
, d_status(status)
{
}

}  // namespace qvlink
