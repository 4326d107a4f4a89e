#include "src/session/sessionmanagers.h"

#include "src/common/errorutil.h"

namespace qvlink {

int refuseUnsupported(const char* operation)
{
    return ErrorUtil::setErrorFormat(QVLINK_ERROR_UNSUPPORTED_OPERATION, "%s not supported",
                                     operation);
}

// ---- RequestManager ----

RequestManager::RequestManager(const std::shared_ptr<RequestProviderImpl>&,
                               const std::shared_ptr<AdminServiceHolder>&,
                               const std::shared_ptr<foundation::BlobBufferFactory>&,
                               const std::shared_ptr<EventPublisher>&, int,
                               foundation::Allocator*)
{
}

RequestManager::~RequestManager() = default;

}  // namespace qvlink
