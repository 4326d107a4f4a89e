#ifndef TESTING_AUTHORIZATIONMANAGERFAKES_H
#define TESTING_AUTHORIZATIONMANAGERFAKES_H

// Fixtures of the authorization manager's tests and benchmark:
//
// - `authorizationService(serviceId, timeout)`: "//kvr/apiauth" with the
//   operation "AuthorizationRequest" (an authorization operation of that
//   service id and time-out; the request selection "AuthorizationRequest"
//   holds the optional elements uuid, ipAddress, requireAsidEquivalence,
//   token, authId, appName, kadexId and extra), the responses
//   "AuthorizationSuccess" and "AuthorizationFailure" and the message
//   "AuthorizationRevoked", both with a reason {code, source, category,
//   subcategory, message}; and "Lookup", an operation that authorizes
//   nothing. With `extraRequired` the element "extra" (which never travels)
//   is required, so the back-end request cannot be encoded.
// - `PlatformsProxy`: a request-recording proxy of a number of platforms,
//   each started (its connection context (id, 1)), stopped (the context
//   kept, not connected) or never started.
// - `RecordingPublisher`: an event publisher that keeps what it is given
//   (the cluster fakes hold one too, but their header cannot share a unity
//   batch with the session fakes).
// - `RecordingTokenGenerator`: the token generator with its cancels and
//   clone-token requests recorded (their functions kept for the test to
//   answer), and clone-token requests refused on demand (with the error
//   text a refusal leaves as the last error).
// - `ManagerRig`: an authorization manager over these and a recording
//   request provider (testing/tokenfakes.h), with an admin
//   service, a blob buffer factory and an unstarted timer scheduler (and
//   the session's compat33x option when asked); `rebuild` remakes the
//   manager over collaborators that a test replaced.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/buffers/blobutil.h"

#include "groups/api/messages/servicedefinition.h"
#include "src/auth/authorizationmanager.h"
#include "src/auth/tokengenerator.h"
#include "src/common/errorutil.h"
#include "src/common/userhandleimpl.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/apitimereventscheduler.h"
#include "src/events/eventimpl.h"
#include "src/events/eventpublisher.h"
#include "src/requests/requestimpl.h"
#include "src/services/adminserviceholder.h"
#include "src/services/dictionaryutil.h"
#include "src/services/serviceimpl.h"
#include "testing/recordingeventpublisher.h"
#include "testing/servicedefinitionsamples.h"
#include "testing/stubplatformproxy.h"
#include "testing/tokenfakes.h"

namespace testing_support {

inline std::string blobBytes(const qvlink::foundation::Blob& blob)
{
    std::string bytes(static_cast<std::size_t>(blob.dataLength()), '\0');
    if (!bytes.empty()) {
        qvlink::foundation::BlobUtil::copy(bytes.data(), blob, 0, blob.dataLength());
    }
    return bytes;
}

// The first message of `event`, or null.
inline std::shared_ptr<qvlink::MessageImpl> firstMessage(const qvlink::EventImpl& event)
{
    const auto iterator = event.createMessageIterator();
    return iterator ? iterator->next() : nullptr;
}

// The value at `path` below `element` in its printed form (texts as they
// are, numbers in decimal); "<absent>" when a step is missing.
inline std::string valueAt(const qvlink::FieldImpl* element,
                           std::initializer_list<const char*> path)
{
    for (const char* step : path) {
        qvlink::FieldImpl* child = nullptr;
        if (!element || element->findExistingElement(&child, qvlink::Name(step)) != 0 || !child) {
            return "<absent>";
        }
        element = child;
    }
    const char* text = nullptr;
    std::size_t length = 0;
    if (element->getValueAsString(&text, &length, 0) == 0) {
        return std::string(text, length);
    }
    std::int32_t number = 0;
    if (element->getValueAsInt32(&number, 0) == 0) {
        return std::to_string(number);
    }
    return "<unreadable>";
}

inline std::shared_ptr<qvlink::ServiceImpl> authorizationService(int serviceId = 99,
                                                                 int timeout = 30,
                                                                 bool extraRequired = false)
{
    namespace sd = qvlink::api::servicedef;
    namespace samples = servicedefinitionsamples;
    sd::ServiceDefinition definition;
    definition.name() = "apiauth-definitions";
    definition.version() = "1.0";
    sd::Schema& schema = definition.schema();
    sd::SequenceType& reason = schema.sequenceType().emplace_back();
    reason.name() = "Reason";
    samples::addElement(&reason.element(), "code", "Int32");
    samples::addElement(&reason.element(), "source", "String");
    samples::addElement(&reason.element(), "category", "String");
    samples::addElement(&reason.element(), "subcategory", "String");
    samples::addElement(&reason.element(), "message", "String");
    samples::addSimpleSequence(&schema, "Failure", "reason", "Reason");
    samples::addSimpleSequence(&schema, "Revoked", "reason", "Reason");
    samples::addSimpleSequence(&schema, "Success", "ok", "Boolean");
    sd::SequenceType& authorize = schema.sequenceType().emplace_back();
    authorize.name() = "Authorize";
    const std::pair<const char*, const char*> fields[] = {
        {"uuid", "Int32"},    {"ipAddress", "String"}, {"requireAsidEquivalence", "Boolean"},
        {"token", "String"},  {"authId", "String"},    {"appName", "String"},
        {"kadexId", "String"}, {"extra", "String"}};
    for (const auto& [name, type] : fields) {
        const bool required = extraRequired && std::string(name) == "extra";
        samples::setText(&samples::addElement(&authorize.element(), name, type).minOccurs(),
                         required ? "1" : "0");
    }
    sd::ChoiceType& response = schema.choiceType().emplace_back();
    response.name() = "Response";
    samples::addElement(&response.element(), "AuthorizationSuccess", "Success");
    samples::addElement(&response.element(), "AuthorizationFailure", "Failure");
    sd::ChoiceType& request = schema.choiceType().emplace_back();
    request.name() = "Request";
    samples::addElement(&request.element(), "AuthorizationRequest", "Authorize");

    sd::Service& service = definition.service().emplace_back();
    service.name() = "//kvr/apiauth";
    samples::setText(&service.version(), "1.0");
    service.defaultServiceId().makeValue(serviceId);
    sd::Operation& operation = service.operation().emplace_back();
    operation.name() = "AuthorizationRequest";
    operation.serviceId().makeValue(serviceId);
    operation.request() = "Request";
    samples::setText(&operation.requestSelection(), "AuthorizationRequest");
    samples::setText(&operation.response(), "Response");
    operation.responseSelection().emplace_back("AuthorizationSuccess");
    operation.responseSelection().emplace_back("AuthorizationFailure");
    operation.isAuthorizationRequest().makeValue(true);
    operation.timeout().makeValue(timeout);
    sd::Operation& lookup = service.operation().emplace_back();
    lookup.name() = "Lookup";
    lookup.serviceId().makeValue(serviceId);
    lookup.request() = "Request";
    samples::setText(&lookup.requestSelection(), "AuthorizationRequest");
    sd::Event& revoked = service.event().emplace_back();
    revoked.name() = "AuthorizationRevoked";
    revoked.eventType() = "Revoked";
    revoked.eventId().push_back(1);

    qvlink::ServiceList list(nullptr);
    if (qvlink::DictionaryUtil::loadServices(&list, definition, {}) != 0) {
        return {};
    }
    return list.findService("//kvr/apiauth");
}

// A platform proxy of `numPlatforms` platforms; those started have the
// connection context (id, 1). As the real proxy does, a platform that is
// stopped keeps its last context but no longer counts as connected.
class PlatformsProxy : public RequestRecordingPlatformProxy {
  public:
    explicit PlatformsProxy(int numPlatforms) : d_states(numPlatforms, e_NEVER_STARTED) {}

    // The proxy's own start() and stop(bool) stay callable beside the
    // per-platform ones below.
    using RequestRecordingPlatformProxy::start;
    using RequestRecordingPlatformProxy::stop;

    void start(int platformId)
    {
        std::lock_guard<std::mutex> guard(d_startedMutex);
        d_states.at(platformId) = e_STARTED;
    }

    void stop(int platformId)
    {
        std::lock_guard<std::mutex> guard(d_startedMutex);
        if (d_states.at(platformId) == e_STARTED) {
            d_states.at(platformId) = e_STOPPED;
        }
    }

    int numPlatforms() override { return static_cast<int>(d_states.size()); }

    std::vector<int> platformIds(std::vector<int>* out) override
    {
        std::vector<int> ids;
        for (int i = 0; i < numPlatforms(); ++i) {
            ids.push_back(i);
        }
        if (out) {
            *out = ids;
        }
        return ids;
    }

    qvlink::ConnectionContext connectionContext(int platformId) override
    {
        std::lock_guard<std::mutex> guard(d_startedMutex);
        return stateOf(platformId) != e_NEVER_STARTED ? qvlink::ConnectionContext(platformId, 1)
                                                      : qvlink::ConnectionContext::invalidContext();
    }

    bool isConnected(const qvlink::ConnectionContext& context) override
    {
        {
            std::lock_guard<std::mutex> guard(d_startedMutex);
            if (stateOf(context.platformId()) != e_STARTED ||
                context != qvlink::ConnectionContext(context.platformId(), 1)) {
                return false;
            }
        }
        return RequestRecordingPlatformProxy::isConnected(context);
    }

  private:
    enum State { e_NEVER_STARTED, e_STARTED, e_STOPPED };

    State stateOf(int platformId) const
    {
        return platformId >= 0 && platformId < static_cast<int>(d_states.size())
                   ? d_states[platformId]
                   : e_NEVER_STARTED;
    }

    std::mutex d_startedMutex;
    std::vector<State> d_states;
};

// The manager's tests call the recording publisher by this name.
using RecordingPublisher = RecordingEventPublisher;

class RecordingTokenGenerator : public qvlink::TokenGenerator {
  public:
    // One clone-token request as asked.
    struct Clone {
        std::string d_token;
        int d_numCopies;
        qvlink::CorrelationId d_correlationId;
        CloneSuccess d_onSuccess;
        CloneFailure d_onFailure;
    };

    RecordingTokenGenerator() : TokenGenerator(1, nullptr, nullptr, nullptr, nullptr) {}

    // Records the request and answers the scripted result (0 unless
    // `refuseClones` set another, with its error text stored as the
    // thread's last error when one was given); answers nothing by itself.
    int cloneToken(const std::string& token, int numCopies,
                   const qvlink::CorrelationId& correlationId, const CloneSuccess& onSuccess,
                   const CloneFailure& onFailure) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_clones.push_back({token, numCopies, correlationId, onSuccess, onFailure});
        if (d_cloneResult != 0 && !d_cloneErrorText.empty()) {
            qvlink::ErrorUtil::setError(d_cloneResult, d_cloneErrorText.c_str());
        }
        return d_cloneResult;
    }

    void refuseClones(int result, const std::string& errorText = std::string())
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_cloneResult = result;
        d_cloneErrorText = errorText;
    }

    std::vector<Clone> clones() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_clones;
    }

    void cancel(const qvlink::CorrelationId& correlationId) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_cancelled.push_back(correlationId);
    }

    std::vector<qvlink::CorrelationId> cancelled() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_cancelled;
    }

  private:
    mutable std::mutex d_mutex;
    std::vector<qvlink::CorrelationId> d_cancelled;
    std::vector<Clone> d_clones;
    int d_cloneResult = 0;
    std::string d_cloneErrorText;
};

struct ManagerRig {
    explicit ManagerRig(int numPlatforms, int serviceId = 99, int timeout = 30,
                        bool extraRequired = false, bool compat33x = false)
    : d_proxy(std::make_shared<PlatformsProxy>(numPlatforms))
    , d_service(authorizationService(serviceId, timeout, extraRequired))
    , d_compat33x(compat33x)
    {
        rebuild();
    }

    // Makes a new manager over the rig's collaborators as they are now
    // (after a test replaced the scheduler or the request provider).
    void rebuild()
    {
        qvlink::AuthorizationManager::Collaborators collaborators;
        collaborators.d_platformProxy = d_proxy;
        collaborators.d_requestProvider = d_requestProvider;
        collaborators.d_tokenGenerator = d_tokenGenerator;
        collaborators.d_adminServiceHolder = d_adminServiceHolder;
        collaborators.d_blobBufferFactory = d_blobBufferFactory;
        collaborators.d_timerScheduler = d_scheduler;
        d_manager = std::make_shared<qvlink::AuthorizationManager>(collaborators, d_publisher,
                                                                   d_compat33x, 7);
    }

    // A filled request of the authorization operation (or `operation`).
    std::shared_ptr<qvlink::RequestImpl> request(const char* operation = "AuthorizationRequest")
    {
        auto made = std::make_shared<qvlink::RequestImpl>(d_service, operation);
        if (made->init() != 0) {
            return {};
        }
        made->requestElement()->setElementInt32(qvlink::Name("uuid"), 7, true);
        return made;
    }

    // Sends `request` for `identity` under `correlationId`, recording its
    // success and failure calls in `d_calls`.
    int send(const std::shared_ptr<qvlink::RequestImpl>& request,
             const std::shared_ptr<qvlink::UserHandleImpl>& identity,
             const qvlink::CorrelationId& correlationId,
             const std::shared_ptr<qvlink::EventQueueImpl>& queue = nullptr)
    {
        auto record = [this](const char* kind) {
            return [this, kind](const qvlink::CorrelationId& id,
                                const std::shared_ptr<qvlink::UserHandleImpl>&,
                                const std::optional<qvlink::RequestGuid>&) {
                std::ostringstream call;
                call << kind << " " << id.asInteger();
                std::lock_guard<std::mutex> guard(d_callsMutex);
                d_calls.push_back(call.str());
            };
        };
        return d_manager->sendAuthorizationRequest(request, identity, correlationId,
                                                   record("success"), record("failure"), queue);
    }

    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> guard(d_callsMutex);
        return d_calls;
    }

    std::shared_ptr<qvlink::UserHandleImpl> newIdentity()
    {
        return std::make_shared<qvlink::UserHandleImpl>();
    }

    // Makes the identity's active request authorized with `success` as the
    // cached success (event type 5), as the response handling does.
    void authorizeActive(const std::shared_ptr<qvlink::UserHandleImpl>& identity,
                         const qvlink::foundation::Blob& success)
    {
        d_manager->inspect([&](auto&, auto& requests, auto&) {
            const auto record = requests.findByIdentity(identity.get());
            if (!record || !record->activeRequest()) {
                return;
            }
            record->activeRequest()->d_state = qvlink::AuthorizationManager_Request::e_AUTHORIZED;
            qvlink::AuthorizationManager_UserVisibleRequests::CachedSuccess cached;
            cached.d_message = success;
            cached.d_eventType = 5;
            cached.d_service = d_service;
            cached.d_operation_p = d_service->findOperation("AuthorizationRequest");
            record->d_cachedSuccess = cached;
        });
    }

    // First: the blobs that the proxy and the events keep use its buffers.
    std::shared_ptr<qvlink::foundation::BlobBufferFactory> d_blobBufferFactory =
        std::make_shared<qvlink::foundation::PooledBlobBufferFactory>(256);
    std::shared_ptr<PlatformsProxy> d_proxy;
    std::shared_ptr<qvlink::ServiceImpl> d_service;
    std::shared_ptr<RecordingPublisher> d_publisher = std::make_shared<RecordingPublisher>();
    std::shared_ptr<RecordingTokenGenerator> d_tokenGenerator =
        std::make_shared<RecordingTokenGenerator>();
    std::shared_ptr<RecordingTokenProvider> d_requestProvider =
        std::make_shared<RecordingTokenProvider>();
    std::shared_ptr<qvlink::AdminServiceHolder> d_adminServiceHolder =
        std::make_shared<qvlink::AdminServiceHolder>();
    std::shared_ptr<qvlink::ApiTimerEventScheduler> d_scheduler =
        std::make_shared<qvlink::ApiTimerEventScheduler>();
    bool d_compat33x;
    std::shared_ptr<qvlink::AuthorizationManager> d_manager;
    std::mutex d_callsMutex;
    std::vector<std::string> d_calls;
};

}  // namespace testing_support

#endif
