// The exported functions of subscription iterators: a snapshot of a
// session's subscriptions taken when the iterator is made. An iterator is
// destroyed with the identity release (qvlink_SubscriptionItr_destroy,
// capi/identityfunctions.cpp).

#include <memory>
#include <vector>

#include "src/capi/capi.h"
#include "src/common/sharedhandle.h"
#include "src/services/isubscriptionmanager.h"
#include "src/session/sessionimpl.h"
#include "src/subscriptions/subscriptionsummary.h"
#include "src/subscriptions/subscriptioniteratorimpl.h"

namespace qvlink {
namespace subscriptionItrFunctions {

// C linkage inside the namespace: the functions are the exported ones
// declared in include/qvlink/qvlink.h.
extern "C" {

qvlink_SubscriptionIterator* qvlink_SubscriptionItr_create(qvlink_Session* session)
{
    QVLINK_REQUIRE_ARGUMENT(session, {});
    SubscriptionIteratorImpl::Snapshot subscriptions;
    const std::shared_ptr<ISubscriptionManager>& manager =
        objectOf<SessionImpl>(session)->subscriptionManager();
    if (manager) {
        manager->subscriptions(&subscriptions);
    }
    foundation::Allocator* allocator = foundation::AllocatorDefaults::choose(nullptr);
    const std::shared_ptr<SubscriptionIteratorImpl> iterator =
        std::allocate_shared<SubscriptionIteratorImpl>(
            foundation::StlAllocator<SubscriptionIteratorImpl>(allocator), subscriptions);
    return handleOf<qvlink_SubscriptionIterator>(SharedHandle::share(iterator, true));
}

int qvlink_SubscriptionItr_next(qvlink_SubscriptionIterator* iterator,
                                const char** subscriptionString,
                                qvlink_CorrelationId* correlationId, int* status)
{
    QVLINK_REQUIRE_ARGUMENT(iterator, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(subscriptionString, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(correlationId, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(status, QVLINK_ERROR_ILLEGAL_ARG);
    return objectOf<SubscriptionIteratorImpl>(iterator)->next(subscriptionString, correlationId,
                                                              status);
}

int qvlink_SubscriptionItr_isValid(const qvlink_SubscriptionIterator* iterator)
{
    QVLINK_REQUIRE_ARGUMENT(iterator, {});
    return objectOf<SubscriptionIteratorImpl>(iterator)->isValid() ? 1 : 0;
}

}  // extern "C"

}  // namespace subscriptionItrFunctions
}  // namespace qvlink
