#include "src/events/eventdispatcherint.h"

namespace qvlink {

EventDispatcherInt::~EventDispatcherInt() = default;

}  // namespace qvlink
