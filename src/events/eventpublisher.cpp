#include "src/qvlink_eventpublisher.h"

namespace qvlink {

EventPublisher::~EventPublisher() = default;

}  // namespace qvlink
