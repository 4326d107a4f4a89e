/*
 * Anchors the publisher interface by defining its virtual destructor out of line.
 */
#include "src/events/eventpublisher.h"

namespace qvlink {

EventPublisher::~EventPublisher() = default;

}  // namespace qvlink
