/*
 * Defines the subscription manager's destructor out of line, with default behaviour.
 */
#include "src/qvlink_subscriptionmanager.h"

namespace qvlink {

SubscriptionManager::~SubscriptionManager() = default;

}  // namespace qvlink
