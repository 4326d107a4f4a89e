#ifndef SRC_PROVIDER_CONTRIBUTIONQUEUE_H
#define SRC_PROVIDER_CONTRIBUTIONQUEUE_H

// The provider session's contribution queue: a first-in first-out queue of
// shared references to contribution requests, from the publishing threads
// to the contribution thread. An empty reference is the end marker, after
// which the contribution thread stops.
//
// The queue has no high-water mark, so a publisher never waits: a push
// takes the queue's mutex once, fills one slot of the ring (which starts at
// two slots and doubles when full, never shrinking) and signals "not empty"
// once. The contribution thread takes up to 32 requests under one hold of
// the mutex with `popFrontBatch`, waiting only while the queue is empty.

#include <memory>

#include "foundation/threads/boundedqueue.h"

namespace qvlink {

class RequestImpl;

using ContributionQueue = foundation::BoundedQueue<std::shared_ptr<RequestImpl>>;

}  // namespace qvlink

#endif
