// The session's service opening (synchronous and asynchronous) and the
// status events it builds itself: SessionConnectionUp, SessionConnectionDown
// and SessionStarted.

#include "src/qvlink_sessionimpl.h"

#include <sstream>
#include <string>
#include <vector>

#include "foundation/logging/logmessage.h"
#include "foundation/threads/semaphore.h"
#include "src/qvlink_adminserviceholder.h"
#include "src/qvlink_errorutil.h"
#include "src/qvlink_fieldimpl.h"
#include "src/qvlink_logattributes.h"
#include "src/qvlink_messageimpl.h"
#include "src/qvlink_name.h"
#include "src/qvlink_simpleevent.h"

namespace qvlink {
namespace {
// Unity builds put other session sources in this translation unit: the
// helpers keep to a namespace of their own.
namespace sessionServices {

// Admin message numbers of the status events built here.
constexpr int k_SESSION_STARTED = 1;
constexpr int k_SESSION_CONNECTION_UP = 32;
constexpr int k_SESSION_CONNECTION_DOWN = 33;

// Event type of the session status events.
constexpr int k_SESSION_STATUS = 2;

// Encryption status codes of a connection.
constexpr int k_ENCRYPTION_CLEAR = 0;
constexpr int k_ENCRYPTION_ENCRYPTED = 2;

// The element names of the status events, interned once on first use.
struct StatusElementNames {
    Name d_server{"server"};
    Name d_serverId{"serverId"};
    Name d_encryptionStatus{"encryptionStatus"};
    Name d_encryptionCipher{"encryptionCipher"};
    Name d_compressionStatus{"compressionStatus"};
    Name d_initialEndpoints{"initialEndpoints"};
    Name d_address{"address"};
};

const StatusElementNames& statusElementNames()
{
    static const StatusElementNames names;
    return names;
}

const char* encryptionStatusText(int code)
{
    switch (code) {
    case 0:
        return "Clear";
    case 1:
        return "Verified";
    case 2:
        return "Encrypted";
    default:
        return "Unknown";
    }
}

// Sets the text element `name` of `root`; false when the element cannot be
// had or set.
bool setText(FieldImpl* root, Name name, const std::string& value)
{
    FieldImpl* element = nullptr;
    return root->getElement(&element, name) == 0 && element->setValueString(value.c_str(), 0) == 0;
}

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
    if (d_correlationRegistry->add(correlationId, d_serviceManager->cancelCallback()) != 0) {
        foundation::LogMessage message;
        message << "Duplicate correlation id" << correlationIdAttribute(correlationId);
        QV_LOG_WARN << message;
        std::ostringstream text;
        text << "Duplicate correlation id: ";
        printCorrelationId(text, correlationId);
        return ErrorUtil::setError(QVLINK_ERROR_DUPLICATE_CORRELATIONID, text.str().c_str());
    }
    // The completion frees the id whatever the outcome; the application
    // learns the outcome from the service manager's ServiceOpened or
    // ServiceOpenFailure event.
    const std::function<void(const CorrelationId&)> release =
        CorrelationRegistry::releaser(d_correlationRegistry);
    ServiceManagerImpl::OpenCompletion completion = [release, correlationId](const FailureReason&) {
        release(correlationId);
    };
    d_serviceManager->open(name, correlationId, completion);
    return 0;
}

int SessionImpl::publishConnectionStatus(int messageNumber, const ConnectionContext& context)
{
    QV_LOG_SET_HOLDER(*d_logger);
    if (messageNumber != sessionServices::k_SESSION_CONNECTION_UP &&
        messageNumber != sessionServices::k_SESSION_CONNECTION_DOWN) {
        return -1;
    }
    std::shared_ptr<MessageImpl> message;
    d_adminServiceHolder->createMessage(&message, messageNumber, CorrelationId());
    FieldImpl* const root = message ? message->fieldImpl().get() : nullptr;
    if (!root) {
        return 0;
    }
    const sessionServices::StatusElementNames& names = sessionServices::statusElementNames();
    sessionServices::setText(root, names.d_server, d_platformProxy->endpointDescription(context));
    std::string serverId;
    if (d_platformProxy->getProperty(&serverId, "CLUSTER_INSTANCE_ID", context) == 0) {
        sessionServices::setText(root, names.d_serverId, serverId);
    }
    if (messageNumber == sessionServices::k_SESSION_CONNECTION_UP) {
        TlsStatus tls;
        if (d_platformProxy->getTlsStatus(&tls, context) != 0) {
            QV_LOG_INFO << "Failed to get connection encryption";
            tls.d_state = sessionServices::k_ENCRYPTION_CLEAR;
        }
        if (tls.d_state < sessionServices::k_ENCRYPTION_CLEAR ||
            tls.d_state > sessionServices::k_ENCRYPTION_ENCRYPTED) {
            QV_LOG_ERROR << "Unknown encryption status: " << tls.d_state;
        }
        sessionServices::setText(root, names.d_encryptionStatus,
                                 sessionServices::encryptionStatusText(tls.d_state));
        if (tls.d_state == sessionServices::k_ENCRYPTION_ENCRYPTED) {
            sessionServices::setText(root, names.d_encryptionCipher, tls.d_cipher);
        }
        sessionServices::setText(root, names.d_compressionStatus,
                                 d_platformProxy->isCompressed(context) ? "Compressed"
                                                                        : "Uncompressed");
    }
    const std::shared_ptr<SimpleEvent> event =
        makeStatusEvent(sessionServices::k_SESSION_STATUS, message, d_allocator_p);
    QV_LOG_DEBUG << "Publishing message: " << *message;
    d_eventPublisher->publish(event);
    return 0;
}

void SessionImpl::publishSessionStarted()
{
    QV_LOG_SET_HOLDER(*d_logger);
    std::shared_ptr<MessageImpl> message;
    d_adminServiceHolder->createMessage(&message, sessionServices::k_SESSION_STARTED,
                                        CorrelationId());
    if (!message) {
        QV_LOG_ERROR << "Failed to create the SessionStarted message; nothing published";
        return;
    }
    // The message is published with whatever could be filled.
    const sessionServices::StatusElementNames& names = sessionServices::statusElementNames();
    std::vector<int> platformIds;
    d_platformProxy->platformIds(&platformIds);
    FieldImpl* const root = message->fieldImpl().get();
    FieldImpl* endpoints = nullptr;
    if (!root || root->getElement(&endpoints, names.d_initialEndpoints) != 0) {
        QV_LOG_WARN << "SessionStarted schema does not contain '"
                    << "initialEndpoints"
                    << "' field";
    }
    else {
        for (int platformId : platformIds) {
            FieldImpl* endpoint = nullptr;
            if (endpoints->appendElement(&endpoint) != 0) {
                QV_LOG_WARN << "Fail to append element to '"
                            << "initialEndpoints"
                            << "' field";
                break;
            }
            const std::string address = d_platformProxy->endpointDescription(
                d_platformProxy->connectionContext(platformId));
            if (!sessionServices::setText(endpoint, names.d_address, address)) {
                QV_LOG_WARN << "Endpoint schema does not contain '"
                            << "address"
                            << "' field";
                break;
            }
        }
    }
    const std::shared_ptr<SimpleEvent> event =
        makeStatusEvent(sessionServices::k_SESSION_STATUS, message, d_allocator_p);
    QV_LOG_DEBUG << "Publishing message: " << *message;
    d_eventPublisher->publish(event);
}

std::shared_ptr<SimpleEvent>
SessionImpl::makeStatusEvent(int eventType, const std::shared_ptr<MessageImpl>& message,
                             foundation::Allocator* allocator)
{
    foundation::Allocator* const chosen = foundation::AllocatorDefaults::choose(allocator);
    return std::allocate_shared<SimpleEvent>(foundation::StlAllocator<SimpleEvent>(chosen),
                                             eventType, message, SimpleEvent::Callback(), chosen);
}

}  // namespace qvlink
