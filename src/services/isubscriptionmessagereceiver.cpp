/*
 * Defines the virtual destructor, which runs after those of derived receivers.
 */
#include "src/services/isubscriptionmessagereceiver.h"

namespace qvlink {

ISubscriptionMessageReceiver::~ISubscriptionMessageReceiver() = default;

}  // namespace qvlink
