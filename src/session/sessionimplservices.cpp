// The session's service opening (synchronous and asynchronous).

#include "src/session/sessionimpl.h"

#include <sstream>

#include "foundation/logging/logmessage.h"
#include "foundation/threads/semaphore.h"
#include "src/common/errorutil.h"
#include "src/common/logattributes.h"

namespace qvlink {
namespace {
// Unity builds put other session sources in this translation unit: the
// helpers keep to a namespace of their own.
namespace sessionServices {

// What a synchronous open shares with its completion, which may run on
// another thread after the opening thread stopped waiting for anything but
// the post: the completion's own reference keeps it alive until the post
// has returned.
struct SyncOpenState {
    foundation::Semaphore d_semaphore;
    FailureReason d_reason;
};

}  // namespace sessionServices
}  // namespace

int SessionImpl::openService(const char* name)
{
    if (state() != STARTED) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE, "Session Not Started");
    }
    const std::shared_ptr<sessionServices::SyncOpenState> openState =
        std::make_shared<sessionServices::SyncOpenState>();
    openState->d_reason.d_source = "local";
    openState->d_reason.d_category = "UNCLASSIFIED";
    // The outcome is copied before the post, so the waiting thread reads
    // it only after the completion is done with it.
    ServiceManagerImpl::OpenCompletion completion = [openState](const FailureReason& reason) {
        openState->d_reason = reason;
        openState->d_semaphore.post();
    };
    // A synchronous open is not registered: it cannot be cancelled by id.
    d_serviceManager->open(name, makeAutogenCorrelationId(), completion);
    openState->d_semaphore.wait();
    return openState->d_reason.d_code;
}

int SessionImpl::openServiceAsync(const char* name, const CorrelationId& correlationId)
{
    QV_LOG_SET_HOLDER(*d_logger);
    if (state() != STARTED) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE, "Session Not Started");
    }
    std::uint64_t generation = 0;
    if (d_correlationRegistry->add(correlationId, d_serviceManager->cancelCallback(),
                                   &generation) != 0) {
        foundation::LogMessage message;
        message << "Duplicate correlation id" << correlationIdAttribute(correlationId);
        QV_LOG_WARN << message;
        std::ostringstream text;
        text << "Duplicate correlation id: ";
        printCorrelationId(text, correlationId);
        return ErrorUtil::setError(QVLINK_ERROR_DUPLICATE_CORRELATIONID, text.str().c_str());
    }
    // The completion frees the id whatever the outcome (its own entry: a
    // cancelled open ends late, after the id may have been reused); the
    // application learns the outcome from the service manager's
    // ServiceOpened or ServiceOpenFailure event.
    const std::function<void(const CorrelationId&)> release =
        CorrelationRegistry::releaser(d_correlationRegistry, generation);
    ServiceManagerImpl::OpenCompletion completion = [release, correlationId](const FailureReason&) {
        release(correlationId);
    };
    d_serviceManager->open(name, correlationId, completion);
    return 0;
}

}  // namespace qvlink
