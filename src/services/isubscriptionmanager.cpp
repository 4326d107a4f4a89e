/*
 * Defines the interface's destructor out of line, in one translation unit.
 */
#include "src/services/isubscriptionmanager.h"

namespace qvlink {

ISubscriptionManager::~ISubscriptionManager() = default;

}  // namespace qvlink
