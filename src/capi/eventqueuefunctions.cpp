// The exported functions of the application's own event queues. A queue is
// destroyed with the shared reference release (qvlink_EventQueue_destroy,
// capi/eventfunctions.cpp); the queue purges itself when it goes.

#include <memory>
#include <new>

#include "src/capi/capi.h"
#include "src/common/errorutil.h"
#include "src/common/sharedhandle.h"
#include "src/events/eventimpl.h"
#include "src/events/eventqueueimpl.h"

namespace qvlink {
namespace eventQueueFunctions {

// C linkage inside the namespace: the functions are the exported ones
// declared in include/qvlink/qvlink.h.
extern "C" {

qvlink_EventQueue* qvlink_EventQueue_create(void)
{
    foundation::Allocator* allocator = foundation::AllocatorDefaults::choose(nullptr);
    const std::shared_ptr<EventQueueImpl> queue = std::allocate_shared<EventQueueImpl>(
        foundation::StlAllocator<EventQueueImpl>(allocator), allocator);
    return handleOf<qvlink_EventQueue>(SharedHandle::share(queue, true));
}

qvlink_Event* qvlink_EventQueue_nextEvent(qvlink_EventQueue* eventQueue, int timeout)
{
    QVLINK_REQUIRE_ARGUMENT(eventQueue, {});
    std::shared_ptr<EventImpl> event;
    objectOf<EventQueueImpl>(eventQueue)->nextEvent(&event, timeout);
    return event ? handleOf<qvlink_Event>(SharedHandle::share(event, true)) : nullptr;
}

int qvlink_EventQueue_tryNextEvent(qvlink_EventQueue* eventQueue, qvlink_Event** eventPointer)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(eventQueue, "Null EventQueue");
    QVLINK_REQUIRE_ARGUMENT_TEXT(eventPointer, "Null EventPointer");
    std::shared_ptr<EventImpl> event;
    const int rc = objectOf<EventQueueImpl>(eventQueue)->tryNextEvent(&event);
    if (rc != 0) {
        return rc;
    }
    *eventPointer = handleOf<qvlink_Event>(SharedHandle::share(event, true));
    return 0;
}

int qvlink_EventQueue_purge(qvlink_EventQueue* eventQueue)
{
    QVLINK_REQUIRE_ARGUMENT(eventQueue, QVLINK_ERROR_ILLEGAL_ARG);
    objectOf<EventQueueImpl>(eventQueue)->purge();
    return 0;
}

}  // extern "C"

}  // namespace eventQueueFunctions
}  // namespace qvlink
