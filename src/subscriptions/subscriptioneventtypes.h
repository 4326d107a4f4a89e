#ifndef SRC_SUBSCRIPTIONS_SUBSCRIPTIONEVENTTYPES_H
#define SRC_SUBSCRIPTIONS_SUBSCRIPTIONEVENTTYPES_H

// The message types the subscription manager's status paths publish in
// subscription status events.

namespace qvlink::subscriptionEventTypes {

constexpr int k_SUBSCRIPTION_STARTED = 6;

}  // namespace qvlink::subscriptionEventTypes

#endif
