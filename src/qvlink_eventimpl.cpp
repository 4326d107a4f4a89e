/*
 * Defines the destructor that lets an event be deleted through its base.
 */
#include "src/qvlink_eventimpl.h"

namespace qvlink {

EventImpl::~EventImpl() = default;

}  // namespace qvlink
