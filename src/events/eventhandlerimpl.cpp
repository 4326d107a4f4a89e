#include "src/qvlink_eventhandlerimpl.h"

namespace qvlink {

EventHandlerImpl::~EventHandlerImpl() = default;

}  // namespace qvlink
