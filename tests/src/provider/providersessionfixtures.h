/*
 * Builds a real ProviderSessionImpl whose controller, proxy and four managers are replaced through
 * the seams given to its constructor, so a test can drive the session and read back what it did.
 * Harness makes the fakes, gives the session one factory per manager, and keeps the pointers a
 * test inspects. The managers append short strings to one shared Journal, which makes the order of
 * calls across different managers visible, while the proxy keeps its messages in a list of its
 * own. A test calls start itself if it needs a running session; the destructor stops the session.
 */
#ifndef TESTS_SRC_PROVIDER_PROVIDERSESSIONFIXTURES_H
#define TESTS_SRC_PROVIDER_PROVIDERSESSIONFIXTURES_H

// A provider session over fakes: a scripted platform controller (the start
// completes at once unless told otherwise), a proxy that records what is
// sent, managers that record the calls they receive in one journal, and
// optionally a service manager of the test's own.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "groups/api/wire/messageprolog.h"
#include "src/common/nameconstants.h"
#include "src/elements/messageimpl.h"
#include "src/provider/deferredrequestmanager.h"
#include "src/provider/providermanagers.h"
#include "src/provider/subscribermanager.h"
#include "src/provider/providersessionimpl.h"
#include "src/provider/topiclistimpl.h"
#include "src/services/adminserviceholder.h"
#include "src/session/sessionimpl.h"
#include "src/session/sessionparametersimpl.h"
#include "testing/sessionfakes.h"
#include "testing/stubplatformproxy.h"

namespace qvlink::providerSessionTest {

// The calls the fakes received, in order.
class Journal {
  public:
    void add(const std::string& call)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_calls.push_back(call);
    }
    // Returns a copy made under the lock and leaves the entries in place, so a later call sees
    // them again.
    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_calls;
    }
    // Empties the journal while reading it, so a test can discard the entries of its setup and
    // then check just what the next step adds. After add("publish"), take returns that one entry
    // and a second take returns none.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        std::vector<std::string> result;
        result.swap(d_calls);
        return result;
    }

  private:
    mutable std::mutex d_mutex;
    std::vector<std::string> d_calls;
};

// Records every message sent without flush, answering `d_result`.
class SendingProxy : public testing_support::StubPlatformProxy {
  public:
    // What is copied out of a message at the time of sending. The payload is kept as a length
    // only, so its bytes can't be checked later.
    struct Sent {
        std::uint16_t messageType;
        std::uint32_t serviceCode;
        std::vector<std::uint32_t> contextIds;
        int payloadLength;
        qvlink::ConnectionContext connection;
    };

    int sendMessageAsync(const api::MessageProlog& prolog, const foundation::Blob& payload,
                         const ConnectionContext& connection) override
    {
        // The braces follow the declaration order of Sent. The context ids start empty because the
        // prolog hands them out word by word, which the loop below does.
        Sent sent{prolog.messageType(), prolog.serviceCode(), {}, payload.dataLength(), connection};
        for (int i = 0; i < prolog.contextIdNumWords(); ++i) {
            sent.contextIds.push_back(prolog.contextIdWord(i));
        }
        std::lock_guard<std::mutex> guard(d_mutex);
        d_sent.push_back(sent);
        // The message is recorded before the result is returned, so a send that is told to fail
        // still appears in sent().
        return d_result;
    }

    std::vector<Sent> sent() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_sent;
    }

    // Read on each send, and atomic so that a test may change it while another thread is sending.
    std::atomic<int> d_result{0};

  private:
    mutable std::mutex d_mutex;
    std::vector<Sent> d_sent;
};

// Replaces two handlers without calling the base versions; whatever else
// DeferredRequestManagerImpl does stays real.
class RecordingDeferred : public DeferredRequestManagerImpl {
  public:
    RecordingDeferred(const ProviderCollaborators& collaborators, std::shared_ptr<Journal> journal)
    : DeferredRequestManagerImpl(collaborators), d_journal(std::move(journal))
    {
    }
    void handleConnectionDown(const ConnectionContext&) override
    {
        d_journal->add("deferred connection down");
    }
    // Only the status reaches the journal, so a status of 0 gives "deferred registration 0"
    // whatever the service or connection.
    void handleServiceRegistration(int status, const std::shared_ptr<ServiceImpl>&,
                                   const ConnectionContext&,
                                   const std::optional<RequestGuid>&) override
    {
        d_journal->add("deferred registration " + std::to_string(status));
    }
    std::shared_ptr<Journal> d_journal;
};

// None of these overrides calls SubscriberManager, so a request leaves a journal entry and has no
// other effect here.
class RecordingSubscribers : public SubscriberManager {
  public:
    RecordingSubscribers(const ProviderCollaborators& collaborators,
                         std::shared_ptr<Journal> journal)
    : SubscriberManager(collaborators), d_journal(std::move(journal))
    {
    }
    void handleConnectionDown(const ConnectionContext&) override
    {
        d_journal->add("subscriber connection down");
    }
    void handleSubscriptionRequest(const ConnectionContext&,
                                   const api::protocol::SubscriptionRequest&,
                                   const ContextIds& contextIds,
                                   const RequestCredentials&) override
    {
        // This is the plain size of the container, not divided as in the "cancel" entry of
        // RecordingResponses: four elements give "subscription 4" here but "cancel 1" there.
        d_journal->add("subscription " + std::to_string(contextIds.size()));
    }
    void handleResubscriptionRequest(const ConnectionContext&,
                                     const api::protocol::ResubscriptionRequest&,
                                     const ContextIds&, const RequestCredentials&) override
    {
        d_journal->add("resubscription");
    }
    void handleUnsubscriptionRequest(const ConnectionContext&,
                                     const api::protocol::DesubscriptionRequest&,
                                     const ContextIds&, const RequestCredentials&) override
    {
        d_journal->add("unsubscription");
    }
    int publish(const std::shared_ptr<WritableSubscriptionEvent>&) override
    {
        d_journal->add("publish");
        return 0;
    }
    void deregisterService(const std::shared_ptr<ServiceImpl>&) override
    {
        d_journal->add("subscriber remove service");
    }
    std::shared_ptr<Journal> d_journal;
};

class RecordingTopics : public TopicManager {
  public:
    RecordingTopics(const ProviderCollaborators& collaborators, std::shared_ptr<Journal> journal)
    : TopicManager(collaborators), d_journal(std::move(journal))
    {
    }
    // Stores the completion instead of calling it, so the operation stays open until the test
    // fetches it through completion() and runs it. A null list counts as 0 and the flags print as
    // 0 or 1, for example "createTopics 2 auto=1 objects=0 create=1".
    int createTopics(const std::shared_ptr<TopicListImpl>& list, bool autoRegister,
                     bool createObjects, bool create, const std::shared_ptr<UserHandleImpl>&,
                     const Completion& completion) override
    {
        d_journal->add("createTopics " + std::to_string(list ? list->size() : 0) + " auto=" +
                       std::to_string(autoRegister) + " objects=" +
                       std::to_string(createObjects) + " create=" + std::to_string(create));
        // The journal has already released its own mutex here, so the two locks are never nested.
        std::lock_guard<std::mutex> guard(d_mutex);
        // Only the latest completion is kept, and it is stored even when d_result is not zero.
        d_completion = completion;
        return d_result;
    }
    int deleteTopics(const std::vector<std::shared_ptr<TopicImpl>>& topics) override
    {
        d_journal->add("deleteTopics " + std::to_string(topics.size()));
        return 0;
    }
    int terminateSubscriptionsOnTopics(const std::vector<std::shared_ptr<TopicImpl>>& topics,
                                       const std::string& message) override
    {
        // The message is appended as it stands: one topic with "bye" gives "terminate 1 bye".
        d_journal->add("terminate " + std::to_string(topics.size()) + " " + message);
        return 0;
    }
    void cancelService(const std::shared_ptr<ServiceImpl>&, const std::string& reason) override
    {
        d_journal->add("topic cancel service: " + reason);
    }
    // Hands out a copy, so the test runs the completion without holding the lock and may reach
    // createTopics again from inside it.
    Completion completion() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_completion;
    }

    std::shared_ptr<Journal> d_journal;
    // A plain int, unlike the proxy's result, so set it before another thread can call
    // createTopics.
    int d_result = 0;

  private:
    mutable std::mutex d_mutex;
    Completion d_completion;
};

class RecordingResponses : public ResponseManager {
  public:
    RecordingResponses(const ProviderCollaborators& collaborators,
                       std::shared_ptr<Journal> journal)
    : ResponseManager(collaborators), d_journal(std::move(journal))
    {
    }
    void handleConnectionDown(const ConnectionContext&) override
    {
        d_journal->add("response connection down");
    }
    void handlePermissionRequest(const api::protocol::ResolveRequest& request,
                                 const ResolveIdentity&, const RequestCredentials&,
                                 std::uint32_t serviceCode, const ContextIds&,
                                 const std::optional<RequestGuid>&,
                                 const ConnectionContext&) override
    {
        // Two topic strings with service code 7 give "permission 2 code 7".
        d_journal->add("permission " + std::to_string(request.topicStringList().size()) +
                       " code " + std::to_string(serviceCode));
    }
    void handleServiceRequest(const std::shared_ptr<FieldImpl>&,
                              const std::shared_ptr<ServiceImpl>&,
                              const ServiceImplOperation& operation, const ContextIds&,
                              const std::optional<RequestGuid>& requestId,
                              const std::optional<std::vector<unsigned char>>&,
                              const RequestCredentials&, const ConnectionContext&) override
    {
        d_journal->add("service request " + operation.name() +
                       (requestId ? " with id" : " without id"));
    }
    void handleRequestCancelled(const ContextIds& contextIds, const ConnectionContext&) override
    {
        // Four elements of the container count as one id, so eight give "cancel 2"; a remainder is
        // dropped by the integer division.
        d_journal->add("cancel " + std::to_string(contextIds.size() / 4));
    }
    int sendResponse(const std::shared_ptr<OutResponseEventImpl>&, bool isPartial) override
    {
        d_journal->add("sendResponse " + std::to_string(isPartial));
        return 0;
    }
    void handleServiceDeregistered(const std::shared_ptr<ServiceImpl>&) override
    {
        d_journal->add("response remove service");
    }
    std::shared_ptr<Journal> d_journal;
};

// A provider session over the fakes above.
struct Harness {
    std::shared_ptr<Journal> d_journal = std::make_shared<Journal>();
    std::shared_ptr<testing_support::ScriptedPlatformController> d_controller =
        std::make_shared<testing_support::ScriptedPlatformController>();
    std::shared_ptr<SendingProxy> d_proxy = std::make_shared<SendingProxy>();
    // Initialised from d_proxy, so it must stay declared after it. The session receives its
    // address, not ownership.
    testing_support::FixedProxyFactory d_factory{d_proxy};
    // Null until the session calls the topic manager factory set up in the constructor.
    std::shared_ptr<RecordingTopics> d_topics;
    // Declared last so that it is destroyed first, while the factory it was given by address still
    // exists.
    std::shared_ptr<ProviderSessionImpl> d_session;

    // Other seams the caller has set are kept, but the proxy factory, controller, service manager
    // and four manager factories are overwritten.
    explicit Harness(const SessionParametersImpl& options = SessionParametersImpl(),
                     std::shared_ptr<ServiceManagerImpl> serviceManager = nullptr,
                     ProviderSessionSeams seams = ProviderSessionSeams())
    {
        d_controller->script(testing_support::ScriptedPlatformController::OnStart::e_COMPLETE);
        seams.d_proxyFactory_p = &d_factory;
        seams.d_platformController = d_controller;
        seams.d_serviceManager = std::move(serviceManager);
        // A local copy, because a lambda can't capture a member by value. Each factory then shares
        // ownership of the journal.
        const std::shared_ptr<Journal> journal = d_journal;
        seams.d_managers.d_deferredRequestManager = [journal](const ProviderCollaborators& c) {
            return std::make_shared<RecordingDeferred>(c, journal);
        };
        seams.d_managers.d_subscriberManager = [journal](const ProviderCollaborators& c) {
            return std::make_shared<RecordingSubscribers>(c, journal);
        };
        // Unlike its siblings this factory captures this, to keep the manager for the test, so the
        // Harness must stay in place while the session can call it.
        seams.d_managers.d_topicManager = [this, journal](const ProviderCollaborators& c) {
            d_topics = std::make_shared<RecordingTopics>(c, journal);
            return d_topics;
        };
        seams.d_managers.d_responseManager = [journal](const ProviderCollaborators& c) {
            return std::make_shared<RecordingResponses>(c, journal);
        };
        d_session = std::make_shared<ProviderSessionImpl>(options, nullptr, nullptr, nullptr, seams);
    }

    ~Harness()
    {
        // Stops the session while the fakes are still alive, even if start was never called. A
        // test that resets d_session itself skips this.
        if (d_session) {
            d_session->stop(false);
        }
    }

    // Starts the session synchronously; the scripted controller completes.
    void start() { ASSERT_EQ(0, d_session->start(false)); }

    // An admin message of `number` with topic id `topicId`.
    std::shared_ptr<MessageImpl> adminMessage(int number, std::int64_t topicId = -1) const
    {
        // Built on the first call and then shared by all harnesses.
        static const AdminServiceHolder holder;
        std::shared_ptr<MessageImpl> message;
        // The message is used straight afterwards, so number must be one the holder can create.
        holder.createMessage(&message, number, CorrelationId());
        message->setTopicId(topicId);
        return message;
    }
};

}  // namespace qvlink::providerSessionTest

#endif
