#ifndef SRC_SUBSCRIPTIONS_SUBSCRIPTIONEVENTTYPES_H
#define SRC_SUBSCRIPTIONS_SUBSCRIPTIONEVENTTYPES_H

// The event type of the subscription status events and the message types
// the subscription manager's status paths publish in them.

namespace qvlink::subscriptionEventTypes {

constexpr int k_SUBSCRIPTION_STATUS_EVENT = 3;
constexpr int k_SUBSCRIPTION_STARTED = 6;

}  // namespace qvlink::subscriptionEventTypes

#endif
