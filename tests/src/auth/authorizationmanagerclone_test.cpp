// The authorization manager's token cloning over a recording platform proxy
// and a recording token generator: one clone-token request for every
// platform, one back-end request per cloned token carrying only that token
// (read back by openssl asn1parse and the element codec), the failures of
// a wrong token count, of a clone error and of a refusal, answers no longer
// awaited, and the clone asked for when a connection comes up.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/auth/authorizationmanager.h"
#include "src/elements/elementberutil.h"
#include "src/events/eventqueueimpl.h"
#include "src/requests/sessionutil.h"
#include "testing/authorizationmanagerfakes.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"
#include "tests/src/requests/berpayload_testutil.h"

namespace qvlink::authorizationManagerCloneTest {
namespace {

using testing_support::blobBytes;
using testing_support::firstMessage;
using testing_support::ManagerRig;
using testing_support::valueAt;

const ConnectionContext k_P0(0, 1);
const ConnectionContext k_P1(1, 1);

std::shared_ptr<RequestImpl> tokenRequest(ManagerRig& rig, const char* token)
{
    const auto request = rig.request();
    request->requestElement()->setElementString(Name("token"), token, true);
    request->requestElement()->setElementString(Name("appName"), "app", true);
    return request;
}

// The back-end element of a sent payload, decoded by the service's schema.
struct Decoded {
    explicit Decoded(ManagerRig& rig)
    : d_root(rig.d_service->findOperation("AuthorizationRequest")->requestDefinitionHolder(),
             false, nullptr)
    {
    }
    FieldImpl d_root;
    FieldImpl* d_sent = nullptr;
};

void decode(Decoded* decoded, const foundation::Blob& payload)
{
    ASSERT_EQ(0, SessionUtil::decodeBer(&decoded->d_root, 2, payload));
    ASSERT_EQ(0, decoded->d_root.findExistingElement(&decoded->d_sent,
                                                     Name("AuthorizationRequest")));
}

TEST(AuthorizationManagerCloneTest, EachPlatformGetsARequestCarryingOnlyItsOwnClonedToken)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        ManagerRig rig(2);
        rig.d_manager->connectionUp(k_P0, [] {});
        const auto identity = rig.newIdentity();
        const auto queue = std::make_shared<EventQueueImpl>();
        ASSERT_EQ(0, rig.send(tokenRequest(rig, "original"), identity, CorrelationId(1), queue));

        // One clone-token request for both platforms; nothing on the wire.
        const auto clones = rig.d_tokenGenerator->clones();
        ASSERT_EQ(1u, clones.size());
        EXPECT_EQ("original", clones[0].d_token);
        EXPECT_EQ(2, clones[0].d_numCopies);
        EXPECT_NE(CorrelationId(1), clones[0].d_correlationId);
        EXPECT_EQ(0u, rig.d_proxy->numSent());

        clones[0].d_onSuccess(clones[0].d_correlationId, {"clone-A", "clone-B"}, std::nullopt);
        EXPECT_EQ(1, capture.observer().countLinesWith("Cloned 2 tokens for auth request with"));

        // The first goes to the connection that is up, the second waits for
        // the next one.
        ASSERT_EQ(1u, rig.d_proxy->numSent());
        rig.d_manager->connectionUp(k_P1, [] {});
        ASSERT_EQ(2u, rig.d_proxy->numSent());
        const std::pair<ConnectionContext, const char*> expected[] = {{k_P0, "clone-A"},
                                                                      {k_P1, "clone-B"}};
        for (std::size_t i = 0; i < 2; ++i) {
            const auto sent = rig.d_proxy->sentAt(i);
            EXPECT_EQ(expected[i].first, sent.d_context);
            EXPECT_EQ(1227, sent.d_prolog.messageType());
            bool accepted = false;
            const std::string parsed =
                berPayloadTestUtil::asn1parse(blobBytes(sent.d_payload), &accepted);
            EXPECT_TRUE(accepted) << parsed;
            // One value only: the token (member 3) of the clone's length.
            std::size_t values = 0;
            for (std::size_t at = parsed.find("prim:    cont"); at != std::string::npos;
                 at = parsed.find("prim:    cont", at + 1)) {
                ++values;
            }
            EXPECT_EQ(1u, values) << parsed;
            EXPECT_NE(std::string::npos, parsed.find("l=   7 prim:    cont [ 3 ]")) << parsed;
            Decoded decoded(rig);
            decode(&decoded, sent.d_payload);
            EXPECT_EQ(expected[i].second, valueAt(decoded.d_sent, {"token"}));
            // Only the token travels on this road.
            EXPECT_EQ("<absent>", valueAt(decoded.d_sent, {"uuid"}));
            EXPECT_EQ("<absent>", valueAt(decoded.d_sent, {"appName"}));
        }
        // Both serve the application's request and its queue.
        EXPECT_EQ(2u, queue->numPendingRequests());
        rig.d_manager->inspect([&](auto& handles, auto&, auto&) {
            for (const auto& handle : handles.allHandles(identity.get())) {
                EXPECT_EQ(CorrelationId(1), handle->d_userCorrelationId);
            }
        });

        // The log shows the requests made, never a token.
        const std::vector<std::string> messages = capture.observer().messages();
        int created = 0;
        for (const std::string& message : messages) {
            EXPECT_EQ(std::string::npos, message.find("clone-")) << message;
            EXPECT_EQ(std::string::npos, message.find("original")) << message;
            if (message.rfind("Created back-end auth request ", 0) == 0) {
                ++created;
                EXPECT_NE(std::string::npos, message.find("\"****\"")) << message;
            }
        }
        EXPECT_EQ(2, created);
        EXPECT_TRUE(rig.calls().empty());
    });
}

// A clone-token request that brings no usable tokens fails the application
// request with a RequestFailure (4, or 11 in authorized-identity mode), its
// failure function, and starts the identity's next request.
TEST(AuthorizationManagerCloneTest, AWrongTokenCountOrACloneErrorFailsTheRequestAndStartsTheNext)
{
    struct Case {
        const char* name;
        std::function<void(const testing_support::RecordingTokenGenerator::Clone&)> answer;
        const char* log;
        const char* description;
        const char* errorCode;
    };
    const Case cases[] = {
        {"one of two tokens",
         [](const auto& clone) { clone.d_onSuccess(clone.d_correlationId, {"only"}, std::nullopt); },
         "Token cloning returned 1 tokens, but expected 2 tokens; response being ignored for",
         "Error getting additional tokens for authorization: Token cloning returned 1 tokens, "
         "but expected 2 tokens",
         "-1"},
        {"three of two tokens",
         [](const auto& clone) {
             clone.d_onSuccess(clone.d_correlationId, {"a", "b", "c"}, RequestGuid());
         },
         "Token cloning returned 3 tokens, but expected 2 tokens; response being ignored for",
         "Error getting additional tokens for authorization: Token cloning returned 3 tokens, "
         "but expected 2 tokens",
         "-1"},
        {"clone error",
         [](const auto& clone) {
             ErrorRecord error;
             error.d_code = 17;
             error.d_message = "token expired";
             error.d_source = "TokenService";
             error.d_category = "NO_AUTH";
             clone.d_onFailure(clone.d_correlationId, error, std::nullopt);
         },
         "Error while cloning tokens for auth request: token expired",
         "Error getting additional tokens for authorization: token expired", "17"},
    };
    for (const Case& c : cases) {
        for (const bool sessionGenerated : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (sessionGenerated ? ", session generated" : ""));
            testing_support::runInChild([&] {
                testing_support::LogCapture capture;
                ManagerRig rig(2);
                rig.d_manager->connectionUp(k_P0, [] {});
                rig.d_manager->connectionUp(k_P1, [] {});
                const auto identity = rig.newIdentity();
                identity->setSessionGenerated(sessionGenerated);
                const auto queue = std::make_shared<EventQueueImpl>();
                ASSERT_EQ(0, rig.send(tokenRequest(rig, "t"), identity, CorrelationId(1), queue));
                ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(2)));
                const auto clones = rig.d_tokenGenerator->clones();
                ASSERT_EQ(1u, clones.size());

                c.answer(clones[0]);
                EXPECT_EQ(1, capture.observer().countLinesWith(c.log));

                std::shared_ptr<EventImpl> event;
                ASSERT_EQ(0, queue->tryNextEvent(&event));
                EXPECT_EQ(sessionGenerated ? 11 : 4, event->eventType());
                const auto message = firstMessage(*event);
                ASSERT_TRUE(message);
                EXPECT_EQ(CorrelationId(1), message->correlationId());
                const FieldImpl* root = message->fieldImpl().get();
                EXPECT_EQ(c.description, valueAt(root, {"reason", "description"}));
                EXPECT_EQ(c.errorCode, valueAt(root, {"reason", "errorCode"}));
                EXPECT_EQ("AuthorizationManager", valueAt(root, {"reason", "source"}));
                EXPECT_EQ("UNCLASSIFIED", valueAt(root, {"reason", "category"}));
                EXPECT_EQ(1, queue->tryNextEvent(&event));
                EXPECT_TRUE(rig.d_publisher->events().empty());
                EXPECT_EQ(std::vector<std::string>{"failure 1"}, rig.calls());

                // The queued request went out on both connections; nothing
                // came of the clones.
                ASSERT_EQ(2u, rig.d_proxy->numSent());
                for (std::size_t i = 0; i < 2; ++i) {
                    Decoded decoded(rig);
                    decode(&decoded, rig.d_proxy->sentAt(i).d_payload);
                    EXPECT_EQ("7", valueAt(decoded.d_sent, {"uuid"}));
                }
                rig.d_manager->inspect([&](auto&, auto& requests, auto&) {
                    EXPECT_EQ(CorrelationId(2),
                              *requests.findByIdentity(identity.get())->d_activeCorrelationId);
                });

                // The clone-token request is settled: a second answer is
                // not awaited.
                c.answer(clones[0]);
                EXPECT_EQ(1, capture.observer().countLinesWith("is not pending"));
                EXPECT_EQ(2u, rig.d_proxy->numSent());
            });
        }
    }
}

TEST(AuthorizationManagerCloneTest, AnswersNoLongerAwaitedAreLoggedAndChangeNothing)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        ManagerRig rig(1);
        rig.d_manager->connectionUp(k_P0, [] {});
        const auto identity = rig.newIdentity();
        ASSERT_EQ(0, rig.send(tokenRequest(rig, "t"), identity, CorrelationId(1)));
        const auto clone = rig.d_tokenGenerator->clones().at(0);
        clone.d_onSuccess(clone.d_correlationId, {"c"}, std::nullopt);
        ASSERT_EQ(1u, rig.d_proxy->numSent());

        // The same clone-token request answered again, either way.
        clone.d_onSuccess(clone.d_correlationId, {"c"}, std::nullopt);
        EXPECT_EQ(1, capture.observer().countLinesWith("is not pending, response ignored"));
        clone.d_onFailure(clone.d_correlationId, ErrorRecord{5, "late", "", "", ""}, std::nullopt);
        EXPECT_EQ(1, capture.observer().countLinesWith("is not pending, error response ignored."));
        EXPECT_EQ(1u, rig.d_proxy->numSent());
        EXPECT_TRUE(rig.calls().empty());
        EXPECT_TRUE(rig.d_publisher->events().empty());
        EXPECT_EQ(identity, rig.d_manager->identityFor(CorrelationId(1)));
    });
}

// A clone-token request the token generator refuses at once. Refused on
// the application's own call, its code is the call's result and the
// request is withdrawn (nothing is delivered for it); started from the
// queue, where no caller hears the code, the request fails with a
// RequestFailure of the refusal (4, or 11 in authorized-identity mode) and
// its failure function. Either way the identity's next request starts.
TEST(AuthorizationManagerCloneTest, ARefusedCloneEndsTheRequestAndStartsTheNext)
{
    for (const bool sessionGenerated : {false, true}) {
        SCOPED_TRACE(sessionGenerated ? "session generated" : "application identity");
        ManagerRig rig(1);
        rig.d_manager->connectionUp(k_P0, [] {});
        const auto identity = rig.newIdentity();
        identity->setSessionGenerated(sessionGenerated);
        rig.d_tokenGenerator->refuseClones(6, "Unable to send CloneToken request, rcode = 3");
        EXPECT_EQ(6, rig.send(tokenRequest(rig, "t"), identity, CorrelationId(1)));
        EXPECT_EQ(nullptr, rig.d_manager->identityFor(CorrelationId(1)));
        EXPECT_TRUE(rig.d_publisher->events().empty());
        EXPECT_TRUE(rig.calls().empty());
        ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(2)));
        EXPECT_EQ(1u, rig.d_proxy->numSent());

        // Started behind another request: the refused one fails and gives
        // way to the one queued after it.
        ASSERT_EQ(0, rig.send(tokenRequest(rig, "t"), identity, CorrelationId(3)));
        ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(4)));
        rig.d_manager->cancel(CorrelationId(2));
        EXPECT_EQ(2u, rig.d_tokenGenerator->clones().size());
        const auto events = rig.d_publisher->events();
        ASSERT_EQ(1u, events.size());
        EXPECT_EQ(sessionGenerated ? 11 : 4, events[0]->eventType());
        const auto message = firstMessage(*events[0]);
        ASSERT_TRUE(message);
        EXPECT_EQ(CorrelationId(3), message->correlationId());
        const FieldImpl* root = message->fieldImpl().get();
        EXPECT_EQ("Error getting additional tokens for authorization: Unable to send CloneToken "
                  "request, rcode = 3",
                  valueAt(root, {"reason", "description"}));
        EXPECT_EQ("6", valueAt(root, {"reason", "errorCode"}));
        EXPECT_EQ("AuthorizationManager", valueAt(root, {"reason", "source"}));
        EXPECT_EQ((std::vector<std::string>{"failure 2", "failure 3"}), rig.calls());
        ASSERT_EQ(2u, rig.d_proxy->numSent());
        rig.d_manager->inspect([&](auto&, auto& requests, auto&) {
            const auto record = requests.findByIdentity(identity.get());
            EXPECT_EQ(CorrelationId(4), *record->d_activeCorrelationId);
            ASSERT_EQ(1u, record->d_requests.size());
        });
    }
}

// A platform proxy that runs `d_onCount` once, the first time the number
// of platforms is asked for: the manager asks, with its mutex released,
// between registering a request and asking for its token's clones.
class CountingProxy : public testing_support::PlatformsProxy {
  public:
    using PlatformsProxy::PlatformsProxy;

    int numPlatforms() override
    {
        if (d_onCount) {
            const std::function<void()> onCount = std::move(d_onCount);
            d_onCount = nullptr;
            onCount();
        }
        return PlatformsProxy::numPlatforms();
    }

    std::vector<int> platformIds(std::vector<int>* out) override
    {
        std::vector<int> ids;
        for (int i = 0; i < PlatformsProxy::numPlatforms(); ++i) {
            ids.push_back(i);
        }
        if (out) {
            *out = ids;
        }
        return ids;
    }

    std::function<void()> d_onCount;
};

// A request cancelled before its token's clones are asked for asks for
// none: nothing would ever answer for it, and the tokens would count as
// coming when the next connection comes up.
TEST(AuthorizationManagerCloneTest, ARequestCancelledBeforeItsClonesAreAskedForAsksNone)
{
    ManagerRig rig(1);
    const auto proxy = std::make_shared<CountingProxy>(1);
    AuthorizationManager::Collaborators collaborators;
    collaborators.d_platformProxy = proxy;
    collaborators.d_tokenGenerator = rig.d_tokenGenerator;
    collaborators.d_adminServiceHolder = rig.d_adminServiceHolder;
    collaborators.d_blobBufferFactory = rig.d_blobBufferFactory;
    collaborators.d_timerScheduler = rig.d_scheduler;
    const auto manager =
        std::make_shared<AuthorizationManager>(collaborators, rig.d_publisher, false, 7);
    manager->connectionUp(k_P0, [] {});
    const auto identity = rig.newIdentity();
    std::vector<std::string> failures;
    proxy->d_onCount = [&] { manager->cancel(CorrelationId(1)); };
    const auto request = tokenRequest(rig, "t");
    EXPECT_EQ(0, manager->sendAuthorizationRequest(
                     request, identity, CorrelationId(1), nullptr,
                     [&](const CorrelationId&, const std::shared_ptr<UserHandleImpl>&,
                         const std::optional<RequestGuid>&) { failures.push_back("failure 1"); },
                     nullptr));
    EXPECT_EQ(std::vector<std::string>{"failure 1"}, failures);
    EXPECT_TRUE(rig.d_tokenGenerator->clones().empty());

    // The identity's next token request asks for its clones, and so does a
    // connection coming up while they are awaited.
    ASSERT_EQ(0, manager->sendAuthorizationRequest(tokenRequest(rig, "t"), identity,
                                                   CorrelationId(2), nullptr, nullptr, nullptr));
    EXPECT_EQ(1u, rig.d_tokenGenerator->clones().size());
    manager->connectionUp(k_P1, [] {});
    EXPECT_EQ(2u, rig.d_tokenGenerator->clones().size());
}

// A token identity whose tokens cover fewer connections than there will be
// asks for one more clone, from its active request's token; the clone goes
// to the new connection.
TEST(AuthorizationManagerCloneTest, ANewConnectionGetsOneMoreCloneOfTheActiveToken)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        ManagerRig rig(1);
        rig.d_manager->connectionUp(k_P0, [] {});
        const auto identity = rig.newIdentity();
        ASSERT_EQ(0, rig.send(tokenRequest(rig, "original"), identity, CorrelationId(1)));
        auto clones = rig.d_tokenGenerator->clones();
        ASSERT_EQ(1u, clones.size());
        clones[0].d_onSuccess(clones[0].d_correlationId, {"c0"}, std::nullopt);
        ASSERT_EQ(1u, rig.d_proxy->numSent());

        int completed = 0;
        rig.d_manager->connectionUp(k_P1, [&] { ++completed; });
        clones = rig.d_tokenGenerator->clones();
        ASSERT_EQ(2u, clones.size());
        EXPECT_EQ("original", clones[1].d_token);
        EXPECT_EQ(1, clones[1].d_numCopies);
        // Nothing waited for the connection.
        EXPECT_EQ(1, completed);

        // A third connection while that clone is awaited: it counts.
        rig.d_manager->connectionUp(ConnectionContext(2, 1), [] {});
        EXPECT_EQ(3u, rig.d_tokenGenerator->clones().size());

        clones[1].d_onSuccess(clones[1].d_correlationId, {"c1"}, std::nullopt);
        ASSERT_EQ(2u, rig.d_proxy->numSent());
        const auto sent = rig.d_proxy->sentAt(1);
        EXPECT_EQ(k_P1, sent.d_context);
        Decoded decoded(rig);
        decode(&decoded, sent.d_payload);
        EXPECT_EQ("c1", valueAt(decoded.d_sent, {"token"}));
        EXPECT_EQ(0, capture.observer().countLinesWith("connection may not be usable"));
    });
}

// When the clone cannot be asked for, the connection is given up: nothing
// is sent on it and its completion never runs. An identity without an
// active request asks for nothing and holds up nothing.
TEST(AuthorizationManagerCloneTest, ARefusedCloneGivesUpTheConnectionAndNoActiveRequestAsksNothing)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        ManagerRig rig(1);
        rig.d_manager->connectionUp(k_P0, [] {});
        const auto identity = rig.newIdentity();
        ASSERT_EQ(0, rig.send(tokenRequest(rig, "t"), identity, CorrelationId(1)));
        const auto clone = rig.d_tokenGenerator->clones().at(0);
        clone.d_onSuccess(clone.d_correlationId, {"c0"}, std::nullopt);

        // A second identity's request, which a new connection would get
        // one more of.
        const auto clonable = rig.newIdentity();
        ASSERT_EQ(0, rig.send(rig.request(), clonable, CorrelationId(2)));
        ASSERT_EQ(2u, rig.d_proxy->numSent());

        rig.d_tokenGenerator->refuseClones(6);
        int completed = 0;
        rig.d_manager->connectionUp(k_P1, [&] { ++completed; });
        EXPECT_EQ(1, capture.observer().countLinesWith(
                         "Error while sending clone token request, connection may not be usable "
                         "{ ResultCode=6 }"));
        EXPECT_EQ(0, completed);
        EXPECT_EQ(2u, rig.d_tokenGenerator->clones().size());
        EXPECT_EQ(2u, rig.d_proxy->numSent());  // nothing on P1
        rig.d_manager->inspect([&](auto&, auto&, auto& failover) { EXPECT_TRUE(failover.empty()); });

        // The refused clone is not counted as coming: the next connection
        // asks again.
        rig.d_manager->connectionDown(k_P1);
        rig.d_tokenGenerator->refuseClones(0);
        rig.d_manager->connectionUp(k_P1, [&] { ++completed; });
        EXPECT_EQ(3u, rig.d_tokenGenerator->clones().size());
        ASSERT_EQ(3u, rig.d_proxy->numSent());
        EXPECT_EQ(k_P1, rig.d_proxy->sentAt(2).d_context);

        // Once the identity's request is gone, no clone is asked for.
        rig.d_manager->connectionDown(k_P1);
        rig.d_manager->cancel(CorrelationId(1));
        rig.d_manager->connectionUp(k_P1, [&] { ++completed; });
        EXPECT_EQ(1, capture.observer().countLinesWith(
                         "There is no active authorization request for identity " +
                         std::to_string(identity->sequenceNumber()) +
                         ", clone token request not sent."));
        EXPECT_EQ(3u, rig.d_tokenGenerator->clones().size());
    });
}

// An identity whose token request failed keeps its clone registry; when
// its active request then carries no token, a connection coming up logs
// that no clone is asked for and still authorizes every identity there.
TEST(AuthorizationManagerCloneTest, AnIdentityNoLongerTokenBasedDoesNotGiveUpTheConnection)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        ManagerRig rig(1);
        rig.d_manager->connectionUp(k_P0, [] {});
        const auto identity = rig.newIdentity();
        ASSERT_EQ(0, rig.send(tokenRequest(rig, "t"), identity, CorrelationId(1)));
        const auto clone = rig.d_tokenGenerator->clones().at(0);
        clone.d_onFailure(clone.d_correlationId, ErrorRecord{17, "token expired", "", "", ""},
                          std::nullopt);
        ASSERT_EQ(std::vector<std::string>{"failure 1"}, rig.calls());
        ASSERT_EQ(0, rig.send(rig.request(), identity, CorrelationId(2)));
        const auto other = rig.newIdentity();
        ASSERT_EQ(0, rig.send(rig.request(), other, CorrelationId(3)));
        ASSERT_EQ(2u, rig.d_proxy->numSent());

        for (std::size_t round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            rig.d_manager->connectionDown(k_P0);
            rig.d_manager->connectionUp(k_P0, [] {});
            EXPECT_EQ(static_cast<int>(round) + 1, capture.observer().countLinesWith(
                                     "is not a token based request, clone token request not "
                                     "sent"));
            EXPECT_EQ(0, capture.observer().countLinesWith("connection may not be usable"));
            EXPECT_EQ(1u, rig.d_tokenGenerator->clones().size());
            // Both identities' requests went out again on the connection,
            // whose completion awaits their answers.
            ASSERT_EQ(4u + 2u * round, rig.d_proxy->numSent());
            for (std::size_t i = 2 + 2 * round; i < 4 + 2 * round; ++i) {
                EXPECT_EQ(k_P0, rig.d_proxy->sentAt(i).d_context);
            }
            rig.d_manager->inspect([&](auto& handles, auto&, auto& failover) {
                EXPECT_EQ(1u, failover.count(k_P0));
                EXPECT_EQ(1u, handles.allHandles(identity.get()).size());
                EXPECT_EQ(1u, handles.allHandles(other.get()).size());
            });
        }
    });
}

}  // namespace
}  // namespace qvlink::authorizationManagerCloneTest
