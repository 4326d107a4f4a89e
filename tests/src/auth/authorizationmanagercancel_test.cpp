// The authorization manager's cancel over a recording platform proxy: a
// queued request is only removed; the active one drops the identity's
// back-end requests (cancelled where assigned, a NODE_STATUS where the
// identity was authorized over V2), calls its failure function, clears the
// identity's authorization and starts the next request; authorized
// requests keep naming their identity; unknown ids, purged event queues,
// clone-token requests under way and connections waiting on the dropped
// requests.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "foundation/logging/severity.h"
#include "src/auth/authorizationmanager.h"
#include "src/common/userhandleimpl.h"
#include "src/events/eventqueueimpl.h"
#include "testing/authorizationmanagerfakes.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"

namespace qvlink::authorizationManagerCancelTest {
namespace {

using testing_support::ManagerRig;

const ConnectionContext k_P0(0, 1);
const ConnectionContext k_P1(1, 1);

// The identity is authorized on `connection` under service code 77, as a
// response carrying its user information makes it.
void authorizeOn(UserHandleImpl* identity, const ConnectionContext& connection)
{
    api::MessageProlog authorized(1228, 77);
    const unsigned char info[4] = {1, 2, 3, 4};
    authorized.addOption(UserHandleImpl::k_AUTH_USER_INFO_OPTION, info, 1);
    identity->setAuthorization(connection, authorized);
}

// Marks the identity's active request authorized with a cached success.
void authorizeActive(ManagerRig& rig, const std::shared_ptr<UserHandleImpl>& identity)
{
    foundation::Blob success(rig.d_blobBufferFactory.get());
    foundation::BlobUtil::append(&success, "\x30\x00", 0, 2);
    rig.authorizeActive(identity, success);
}

std::vector<int> sentTypes(ManagerRig& rig)
{
    std::vector<int> types;
    for (const auto& sent : rig.d_proxy->sent()) {
        types.push_back(sent.d_prolog.messageType());
    }
    return types;
}

TEST(AuthorizationManagerCancelTest, AQueuedRequestIsOnlyRemoved)
{
    ManagerRig rig(1);
    rig.d_manager->connectionUp(k_P0, [] {});
    const auto identity = rig.newIdentity();
    ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(1)));
    const auto queue = std::make_shared<EventQueueImpl>();
    ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(2), queue));

    rig.d_manager->cancel(CorrelationId(2));
    EXPECT_EQ(nullptr, rig.d_manager->identityFor(CorrelationId(2)));
    EXPECT_EQ(identity, rig.d_manager->identityFor(CorrelationId(1)));
    EXPECT_EQ(std::vector<int>{1227}, sentTypes(rig));
    EXPECT_TRUE(rig.d_proxy->cancelled().empty());
    EXPECT_TRUE(rig.calls().empty());
    EXPECT_EQ(0, queue->events().length());
    rig.d_manager->inspect([&](auto& handles, auto& requests, auto&) {
        const auto record = requests.findByIdentity(identity.get());
        EXPECT_EQ(CorrelationId(1), *record->d_activeCorrelationId);
        EXPECT_EQ(1u, record->d_requests.size());
        EXPECT_EQ(1u, handles.allHandles(identity.get()).size());
    });
}

// Cancel of the active request: every handle of the identity goes, a
// cancelRequest for each assigned one, a NODE_STATUS where the identity was
// authorized unless it uses the VC protocol; the failure function runs, the
// identity's authorization is cleared and the next request goes out.
TEST(AuthorizationManagerCancelTest, TheActiveRequestDropsTheIdentityAndStartsTheNext)
{
    for (const int serviceId : {99, 4242}) {
        SCOPED_TRACE(serviceId);
        ManagerRig rig(3, serviceId);
        rig.d_manager->connectionUp(k_P0, [] {});
        rig.d_manager->connectionUp(k_P1, [] {});
        const auto identity = rig.newIdentity();
        const auto queue = std::make_shared<EventQueueImpl>();
        ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(1), queue));
        ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(2)));
        ASSERT_EQ(2u, rig.d_proxy->numSent());
        EXPECT_EQ(3u, queue->numPendingRequests());
        authorizeOn(identity.get(), k_P1);
        ASSERT_TRUE(identity->isAuthorizedOn(k_P1));
        std::vector<unsigned int> contextIds;
        rig.d_manager->inspect([&](auto& handles, auto&, auto&) {
            for (const auto& connection : {k_P0, k_P1}) {
                contextIds.push_back(handles.find(identity->sequenceNumber(), connection)
                                         ->d_contextId);
            }
        });

        rig.d_manager->cancel(CorrelationId(1));

        const auto cancelled = rig.d_proxy->cancelled();
        ASSERT_EQ(2u, cancelled.size());
        EXPECT_EQ(k_P0, cancelled[0].d_context);
        EXPECT_EQ(contextIds[0], cancelled[0].d_requestId);
        EXPECT_EQ(k_P1, cancelled[1].d_context);
        EXPECT_EQ(contextIds[1], cancelled[1].d_requestId);
        const auto sent = rig.d_proxy->sent();
        if (serviceId == 99) {
            ASSERT_EQ((std::vector<int>{1227, 1227, 1236, 1227, 1227}), sentTypes(rig));
            EXPECT_EQ(k_P1, sent[2].d_context);
        }
        else {
            EXPECT_EQ((std::vector<int>{1227, 1227, 1227, 1227}), sentTypes(rig));
        }
        EXPECT_FALSE(identity->isAuthorizedOn(k_P1));
        EXPECT_FALSE(identity->isAuthorized());
        EXPECT_EQ(std::vector<std::string>{"failure 1"}, rig.calls());
        EXPECT_EQ(0, queue->events().length());
        EXPECT_TRUE(rig.d_publisher->events().empty());
        EXPECT_EQ(0u, queue->numPendingRequests());
        EXPECT_EQ(nullptr, rig.d_manager->identityFor(CorrelationId(1)));
        rig.d_manager->inspect([&](auto& handles, auto& requests, auto&) {
            const auto record = requests.findByIdentity(identity.get());
            EXPECT_EQ(CorrelationId(2), *record->d_activeCorrelationId);
            // The next request's three handles: two sent, one waiting.
            EXPECT_EQ(3u, handles.allHandles(identity.get()).size());
            for (const auto& handle : handles.allHandles(identity.get())) {
                EXPECT_EQ(CorrelationId(2), handle->d_userCorrelationId);
            }
        });
    }
}

// A request of the identity that arrives while a cancel runs the failure
// function and clears the identity's authorization (the mutex released)
// waits: it is sent only once the clearing is done, so the clearing cannot
// wipe the authorization its answer brings. Both cancels that drop the
// identity's handles: of the active request and of the last authorized one.
TEST(AuthorizationManagerCancelTest, ARequestArrivingDuringTheCancelIsSentAfterTheClearing)
{
    for (const bool authorized : {false, true}) {
        SCOPED_TRACE(authorized ? "last authorized request" : "active request");
        ManagerRig rig(1);
        rig.d_manager->connectionUp(k_P0, [] {});
        const auto identity = rig.newIdentity();
        std::size_t sentInWindow = 0;
        bool activeInWindow = true;
        const auto onFailure = [&](const CorrelationId&, const std::shared_ptr<UserHandleImpl>&,
                                   const std::optional<RequestGuid>&) {
            EXPECT_EQ(0, rig.send(rig.request(), identity, CorrelationId(2)));
            sentInWindow = rig.d_proxy->numSent();
            rig.d_manager->inspect([&](auto&, auto& requests, auto&) {
                activeInWindow = requests.findByIdentity(identity.get())->activeRequest() !=
                                 nullptr;
            });
        };
        ASSERT_EQ(0, rig.d_manager->sendAuthorizationRequest(rig.request(), identity,
                                                             CorrelationId(1), nullptr,
                                                             onFailure, nullptr));
        ASSERT_EQ(1u, rig.d_proxy->numSent());
        if (authorized) {
            authorizeActive(rig, identity);
        }

        rig.d_manager->cancel(CorrelationId(1));

        EXPECT_EQ(1u, sentInWindow);
        EXPECT_FALSE(activeInWindow);
        ASSERT_EQ((std::vector<int>{1227, 1227}), sentTypes(rig));
        EXPECT_TRUE(rig.calls().empty());
        rig.d_manager->inspect([&](auto& handles, auto& requests, auto&) {
            const auto record = requests.findByIdentity(identity.get());
            EXPECT_EQ(CorrelationId(2), *record->d_activeCorrelationId);
            ASSERT_EQ(1u, record->d_requests.size());
            EXPECT_NE(AuthorizationManager_Request::e_AUTHORIZED,
                      record->d_requests.front()->d_state);
            ASSERT_EQ(1u, handles.allHandles(identity.get()).size());
            EXPECT_EQ(CorrelationId(2),
                      handles.allHandles(identity.get()).front()->d_userCorrelationId);
        });
    }
}

TEST(AuthorizationManagerCancelTest, AuthorizedRequestsGoQuietlyUntilTheLastTakesTheHandles)
{
    ManagerRig rig(1);
    rig.d_manager->connectionUp(k_P0, [] {});
    const auto identity = rig.newIdentity();
    ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(1)));
    authorizeActive(rig, identity);
    authorizeOn(identity.get(), k_P0);
    ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(2)));  // at once
    ASSERT_EQ(std::vector<std::string>{"success 2"}, rig.calls());

    // Others remain: only removed.
    rig.d_manager->cancel(CorrelationId(1));
    EXPECT_EQ(std::vector<int>{1227}, sentTypes(rig));
    EXPECT_TRUE(rig.d_proxy->cancelled().empty());
    EXPECT_EQ(std::vector<std::string>{"success 2"}, rig.calls());
    EXPECT_TRUE(identity->isAuthorizedOn(k_P0));

    // The last: the handles go as for the active request, no next request.
    rig.d_manager->cancel(CorrelationId(2));
    EXPECT_EQ((std::vector<int>{1227, 1236}), sentTypes(rig));
    ASSERT_EQ(1u, rig.d_proxy->cancelled().size());
    EXPECT_EQ((std::vector<std::string>{"success 2", "failure 2"}), rig.calls());
    EXPECT_FALSE(identity->isAuthorizedOn(k_P0));
    EXPECT_EQ(identity, rig.d_manager->identityFor(CorrelationId(1)));
    EXPECT_EQ(identity, rig.d_manager->identityFor(CorrelationId(2)));
    rig.d_manager->inspect([&](auto& handles, auto& requests, auto&) {
        const auto record = requests.findByIdentity(identity.get());
        EXPECT_FALSE(record->d_activeCorrelationId);
        EXPECT_TRUE(record->d_requests.empty());
        EXPECT_FALSE(handles.pool(identity.get()));
    });

    // Cancelled again: known, but no request holds it.
    rig.d_manager->cancel(CorrelationId(2));
    EXPECT_EQ(2u, rig.calls().size());
}

TEST(AuthorizationManagerCancelTest, AnUnknownIdIsLoggedAndAPurgedQueueCancelsItsRequest)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        foundation::LoggerManager::singleton().setDefaultLevels(
            0, foundation::Severity::e_TRACE, 0, 0);
        ManagerRig rig(1);
        rig.d_manager->connectionUp(k_P0, [] {});
        rig.d_manager->cancel(CorrelationId(9));
        EXPECT_EQ(1, capture.observer().countLinesWith(
                         "Called cancel on unknown correlation id: "));
        EXPECT_TRUE(rig.d_proxy->cancelled().empty());

        const auto identity = rig.newIdentity();
        const auto queue = std::make_shared<EventQueueImpl>();
        ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(1), queue));
        queue->purge();
        const auto traced = capture.observer().recordsOf("qvlink.session.authorizationmanager");
        ASSERT_FALSE(traced.empty());
        EXPECT_EQ("Cancel called", traced.back().d_message);
        EXPECT_EQ(static_cast<int>(foundation::Severity::e_TRACE), traced.back().d_severity);
        EXPECT_EQ(1u, rig.d_proxy->cancelled().size());
        EXPECT_EQ(std::vector<std::string>{"failure 1"}, rig.calls());
        EXPECT_EQ(nullptr, rig.d_manager->identityFor(CorrelationId(1)));
    });
}

TEST(AuthorizationManagerCancelTest, CancelWithdrawsTheCloneTokenRequestsUnderWay)
{
    ManagerRig rig(2);
    rig.d_manager->connectionUp(k_P0, [] {});
    const auto identity = rig.newIdentity();
    const auto request = rig.request();
    request->requestElement()->setElementString(Name("token"), "t", true);
    ASSERT_EQ(0, rig.send(request, identity, CorrelationId(1)));
    const auto clone = rig.d_tokenGenerator->clones().at(0);

    rig.d_manager->cancel(CorrelationId(1));
    EXPECT_EQ(std::vector<CorrelationId>{clone.d_correlationId},
              rig.d_tokenGenerator->cancelled());
    EXPECT_EQ(std::vector<std::string>{"failure 1"}, rig.calls());
    // An answer that crossed the cancel makes nothing.
    clone.d_onSuccess(clone.d_correlationId, {"a", "b"}, std::nullopt);
    EXPECT_EQ(0u, rig.d_proxy->numSent());
    EXPECT_EQ(std::vector<std::string>{"failure 1"}, rig.calls());
}

// A connection that waited only for the dropped requests is complete, and
// its completion runs with the manager's mutex free.
TEST(AuthorizationManagerCancelTest, AConnectionWaitingOnlyForTheDroppedRequestsCompletes)
{
    ManagerRig rig(2);
    rig.d_manager->connectionUp(k_P0, [] {});
    const auto identity = rig.newIdentity();
    ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(1)));
    std::future<std::shared_ptr<UserHandleImpl>> lookup;
    int completed = 0;
    bool mutexFree = false;
    rig.d_manager->connectionUp(k_P1, [&] {
        ++completed;
        lookup = std::async(std::launch::async,
                            [&] { return rig.d_manager->identityFor(CorrelationId(1)); });
        mutexFree = lookup.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    });
    ASSERT_EQ(0, completed);
    rig.d_manager->cancel(CorrelationId(1));
    EXPECT_EQ(1, completed);
    EXPECT_TRUE(mutexFree);
    if (lookup.valid()) {
        lookup.get();
    }
    rig.d_manager->inspect([&](auto&, auto&, auto& failover) { EXPECT_TRUE(failover.empty()); });
}

// A strategy that, when released, checks from another thread that the
// manager's mutex is free (a real one waits there for a resend under way,
// which takes that mutex).
class ProbingRetryFactory : public Authorization_RetryStrategyFactory {
  public:
    struct Strategy : Authorization_RetryStrategy {
        ~Strategy() override { d_onRelease(); }
        int retry() override { return e_SCHEDULED; }
        int retryCount() const override { return 0; }
        std::function<void()> d_onRelease;
    };

    std::shared_ptr<Authorization_RetryStrategy> create(const ResendFunction&) override
    {
        auto strategy = std::make_shared<Strategy>();
        strategy->d_onRelease = [this] {
            if (!d_manager) {
                return;
            }
            auto lookup = std::async(std::launch::async,
                                     [this] { return d_manager->identityFor(CorrelationId(1)); });
            d_releases.push_back(lookup.wait_for(std::chrono::seconds(5)) ==
                                 std::future_status::ready);
            // Joined by the test once the mutex is surely free.
            d_lookups.push_back(std::move(lookup));
        };
        return strategy;
    }

    AuthorizationManager* d_manager = nullptr;
    std::vector<bool> d_releases;  // per release: was the mutex free
    std::vector<std::future<std::shared_ptr<UserHandleImpl>>> d_lookups;
};

std::shared_ptr<AuthorizationManager> managerWith(
    ManagerRig& rig, const std::shared_ptr<Authorization_RetryStrategyFactory>& factory)
{
    AuthorizationManager::Collaborators collaborators;
    collaborators.d_platformProxy = rig.d_proxy;
    collaborators.d_tokenGenerator = rig.d_tokenGenerator;
    collaborators.d_adminServiceHolder = rig.d_adminServiceHolder;
    collaborators.d_blobBufferFactory = rig.d_blobBufferFactory;
    collaborators.d_timerScheduler = rig.d_scheduler;
    collaborators.d_retryStrategyFactory = factory;
    return std::make_shared<AuthorizationManager>(collaborators, rig.d_publisher, false, 7);
}

// The strategies of the dropped requests go with the mutex released, and a
// resend that was due meanwhile sends nothing.
TEST(AuthorizationManagerCancelTest, DroppedRequestsReleaseTheirRetriesUnlockedAndResendNothing)
{
    for (const bool tokenFailure : {false, true}) {
        SCOPED_TRACE(tokenFailure ? "clone failure" : "cancel");
        ManagerRig rig(2);
        const auto factory = std::make_shared<ProbingRetryFactory>();
        rig.d_manager = managerWith(rig, factory);
        factory->d_manager = rig.d_manager.get();
        rig.d_manager->connectionUp(k_P0, [] {});
        rig.d_manager->connectionUp(k_P1, [] {});
        const auto identity = rig.newIdentity();
        const auto request = rig.request();
        if (tokenFailure) {
            request->requestElement()->setElementString(Name("token"), "t", true);
        }
        ASSERT_EQ(0, rig.send(request, identity, CorrelationId(1)));
        if (tokenFailure) {
            // One clone arrives, a second clone-token request fails.
            const auto first = rig.d_tokenGenerator->clones().at(0);
            first.d_onSuccess(first.d_correlationId, {"a", "b"}, std::nullopt);
            rig.d_manager->connectionUp(ConnectionContext(2, 1), [] {});
        }
        ASSERT_EQ(2u, rig.d_proxy->numSent());
        std::shared_ptr<AuthorizationHandle> sentOnP0;
        rig.d_manager->inspect([&](auto& handles, auto&, auto&) {
            sentOnP0 = handles.find(identity->sequenceNumber(), k_P0);
        });
        ASSERT_TRUE(sentOnP0);

        if (tokenFailure) {
            const auto second = rig.d_tokenGenerator->clones().at(1);
            second.d_onFailure(second.d_correlationId, ErrorRecord{-1, "down", "", "", ""},
                               std::nullopt);
        }
        else {
            rig.d_manager->cancel(CorrelationId(1));
        }
        EXPECT_EQ((std::vector<bool>{true, true}), factory->d_releases);
        EXPECT_EQ(std::vector<std::string>{"failure 1"}, rig.calls());
        EXPECT_EQ(2u, rig.d_proxy->cancelled().size());
        factory->d_lookups.clear();
        factory->d_manager = nullptr;
    }
}

TEST(AuthorizationManagerCancelTest, AResendDueAtTheCancelSendsNothing)
{
    ManagerRig rig(1);
    rig.d_manager->connectionUp(k_P0, [] {});
    const auto identity = rig.newIdentity();
    ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(1)));
    // The handle is held as a resend under way holds it.
    std::shared_ptr<AuthorizationHandle> handle;
    std::shared_ptr<Authorization_RetryStrategy> strategy;
    rig.d_manager->inspect([&](auto& handles, auto&, auto&) {
        handle = handles.find(identity->sequenceNumber(), k_P0);
        strategy = handle->d_retryStrategy;
    });
    auto* delayed = dynamic_cast<DelayedRetry*>(strategy.get());
    ASSERT_NE(nullptr, delayed);
    rig.d_manager->cancel(CorrelationId(1));
    delayed->onTimer();
    EXPECT_EQ(std::vector<int>{1227}, sentTypes(rig));
    rig.d_manager->inspect([&](auto& handles, auto&, auto&) {
        EXPECT_FALSE(handles.pool(identity.get()));
        EXPECT_EQ(0u, handles.numHandles());
    });
}

}  // namespace
}  // namespace qvlink::authorizationManagerCancelTest
