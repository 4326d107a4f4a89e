#include "src/qvlink_eventdispatcherint.h"

namespace qvlink {

EventDispatcherInt::~EventDispatcherInt() = default;

}  // namespace qvlink
