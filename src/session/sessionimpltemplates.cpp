// The session's snapshot request templates: their creation over a snapshot
// subscription, the requests sent through them, and what releasing one
// does.

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "src/common/correlationregistry.h"
#include "src/common/errorutil.h"
#include "src/common/lifetimeguard.h"
#include "src/common/logattributes.h"
#include "src/common/logtext.h"
#include "src/common/userhandleimpl.h"
#include "src/elements/messageimpl.h"
#include "src/requests/requesttemplateimpl.h"
#include "src/services/adminserviceholder.h"
#include "src/session/sessionimpl.h"
#include "src/subscriptions/snapshotcontext.h"

namespace qvlink {

namespace {

// The admin messages a request template reports its state with:
// RequestTemplateAvailable, RequestTemplatePending and
// RequestTemplateTerminated.
constexpr int k_REQUEST_TEMPLATE_MESSAGES[] = {39, 40, 41};

std::string templateDuplicateText(const CorrelationId& correlationId)
{
    std::ostringstream text;
    text << "Duplicate correlation id: " << correlationId;
    return text.str();
}

}  // namespace

bool SessionImpl::adminSchemaHasTemplateMessages() const
{
    for (const int number : k_REQUEST_TEMPLATE_MESSAGES) {
        std::shared_ptr<MessageImpl> message;
        d_adminServiceHolder->createMessage(&message, number, CorrelationId());
        if (!message || !message->fieldImpl()) {
            return false;
        }
    }
    return true;
}

int SessionImpl::createSnapshotRequestTemplate(
    std::shared_ptr<RequestTemplateImpl>* requestTemplate, const std::string& subscriptionString,
    const CorrelationId& statusCorrelationId, const std::shared_ptr<UserHandleImpl>& identity)
{
    QV_LOG_SET_HOLDER(*d_logger);
    QV_LOG_DEBUG << composeLogText("Create snapshot request template for subscription string: '" +
                                       subscriptionString + "' with status correlation id: ",
                                   correlationIdAttribute(statusCorrelationId));
    if (subscriptionString.empty()) {
        QV_LOG_WARN
            << "No subscription string provided to the createSnapshotRequestTemplate call.";
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "No subscription string specified");
    }
    if (state() != STARTED) {
        QV_LOG_WARN
            << "Attempt to create snapshot request template while session is not established.";
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE, "Session Not Started");
    }

    // Checked until one check passes; two first calls at once may both
    // check, which does no harm.
    if (!d_requestTemplatesSupported.load(std::memory_order_relaxed)) {
        if (!adminSchemaHasTemplateMessages()) {
            QV_LOG_ERROR << "Admin schema does not contain messages required  for snapshot "
                            "request templates.";
            return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Wrong admin schema");
        }
        d_requestTemplatesSupported.store(true, std::memory_order_relaxed);
    }

    // The entry is the manager's once it takes the id; otherwise it is
    // released when `registration` goes.
    CorrelationRegistrations registration(d_correlationRegistry);
    if (registration.add(statusCorrelationId, d_subscriptionManager->cancelCallback()) != 0) {
        QV_LOG_WARN << composeLogText("Duplicate correlation id",
                                      correlationIdAttribute(statusCorrelationId));
        return ErrorUtil::setError(QVLINK_ERROR_DUPLICATE_CORRELATIONID,
                                   templateDuplicateText(statusCorrelationId).c_str());
    }

    std::shared_ptr<UserHandleImpl> chosen = identity;
    if (chosen) {
        QV_LOG_DEBUG << "Identity is provided for this snapshot.";
    }
    else {
        QV_LOG_DEBUG << "Identity is not provided for this snapshot.";
        if (d_parameters.sessionIdentityOptions().authType() != AuthOptionsImpl::NONE) {
            QV_LOG_DEBUG << "Using default identity.";
            chosen = getAuthorizedIdentity(CorrelationId());
        }
        else {
            QV_LOG_DEBUG << "Using server mode (no identity).";
        }
    }

    const std::shared_ptr<SnapshotContext> context =
        SnapshotContext::create(statusCorrelationId, d_correlationRegistry, d_allocator_p);
    const int rc = d_subscriptionManager->startSnapshotSubscription(
        subscriptionString, statusCorrelationId, chosen, context, std::move(registration));
    if (rc != 0) {
        QV_LOG_DEBUG << "SubscriptionManager::startSnapshotSubscription has returned an error "
                        "during creation of a snapshot request template.";
        return rc;
    }

    // The release reaches this session through its lifetime guard: a
    // template released after the session is gone releases nothing.
    const std::weak_ptr<LifetimeGuard> life = d_lifetime;
    RequestTemplateImpl::ReleaseFunction release = [this, life, context] {
        if (context->state() == SnapshotContext::e_TERMINATED || !context->cancel()) {
            // Terminated already, or a request still waits on the
            // template: the snapshot subscription ends once it is served.
            return;
        }
        const CorrelationId id = context->statusCorrelationId();
        LifetimeGuard::runIfOpen(life, [this, &id] { (void)cancel(id); });
    };
    *requestTemplate = std::make_shared<RequestTemplateImpl>(context, std::move(release));
    return 0;
}

int SessionImpl::sendRequestTemplate(const std::shared_ptr<RequestTemplateImpl>& requestTemplate,
                                     const CorrelationId& correlationId)
{
    QV_LOG_SET_HOLDER(*d_logger);
    QV_LOG_DEBUG << composeLogText("Send snapshot request template. Request correlation id ",
                                   correlationIdAttribute(correlationId));
    const std::shared_ptr<SnapshotContext> context =
        requestTemplate ? requestTemplate->snapshotContext() : nullptr;
    if (!context) {
        // Only templates this session made reach here through the C
        // interface, and each holds its context.
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Null Request Template");
    }

    std::uint64_t generation = 0;
    if (d_correlationRegistry->add(correlationId, context->removeRequestsCallback(),
                                   &generation) != 0) {
        QV_LOG_WARN << composeLogText("Duplicate correlation id",
                                      correlationIdAttribute(correlationId));
        return ErrorUtil::setError(QVLINK_ERROR_DUPLICATE_CORRELATIONID,
                                   templateDuplicateText(correlationId).c_str());
    }

    const int answer = context->addWaitingRequest(correlationId, generation);
    QV_LOG_TRACE << "addWaitingRequest has returned: " << answer;
    switch (answer) {
      case 1:
        // The first request of an available template asks for the recap
        // that serves it; the requests that follow before it comes wait
        // for the same recap. The recap's own outcome reaches the
        // requests through the template's state.
        (void)d_subscriptionManager->requestRecap(context->statusCorrelationId());
        return 0;
      case 2:
        d_correlationRegistry->release(correlationId, generation);
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG,
                                   "Request template is in 'Terminated' state");
      default:
        return 0;
    }
}

}  // namespace qvlink
