/*
 * Anchors the handler interface's virtual destructor, which does no work itself.
 */
#include "src/events/eventhandlerimpl.h"

namespace qvlink {

EventHandlerImpl::~EventHandlerImpl() = default;

}  // namespace qvlink
