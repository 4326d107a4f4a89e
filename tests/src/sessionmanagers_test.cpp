// The stand-ins of the session's managers that are not built yet: the
// operations that would do work refuse with the unsupported-operation code
// and "<operation> not supported"; the single-step authorizer reports
// result 6 on the internal dispatcher.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/threads/condition.h"
#include "foundation/threads/mutex.h"
#include "src/qvlink_authoptionsimpl.h"
#include "src/qvlink_errorutil.h"
#include "src/qvlink_eventdispatcherimpl.h"
#include "src/qvlink_sessionmanagers.h"

namespace qvlink::sessionManagersTest {
namespace {

// One row of the refusal table. The name is also the start of the expected error text, so it must
// be spelled exactly as the operation reports itself: "subscribe" gives "subscribe not supported".
struct Refusal {
    const char* name;
    std::function<int()> call;
};

TEST(SessionManagersTest, WorkIsRefusedAsUnsupported)
{
    StandInSubscriptionManager subscriptionManager;

    const std::vector<Refusal> refusals = {
        {"subscribe",
         [&] {
             SubscriptionManager::OpenedServices opened;
             return subscriptionManager.subscribe(&opened, {}, nullptr, "",
                                                  ConnectionContext::defaultContext());
         }},
    };
    for (const Refusal& refusal : refusals) {
        // The call has to come first: the two checks after it read the error information that it
        // left behind.
        EXPECT_EQ(0x80013, refusal.call()) << refusal.name;
        EXPECT_EQ(0x80013, ErrorUtil::errorInfo()->code) << refusal.name;
        EXPECT_EQ(std::string(refusal.name) + " not supported", ErrorUtil::errorInfo()->text);
    }

    // Lookups find nothing.
    EXPECT_NE(0, subscriptionManager.clusterInstanceId(nullptr,
                                                       ConnectionContext::defaultContext()));
}

TEST(SessionManagersTest, TheSingleStepAuthorizerFailsOnTheInternalDispatcher)
{
    // Started before the authorizer is used, because the outcome is expected on a thread other
    // than the caller's. The wait further down has no time limit, so a failed start must end the
    // test here.
    auto dispatcher = std::make_shared<EventDispatcherImpl>(nullptr, 1);
    ASSERT_EQ(0, dispatcher->start());
    SingleStepAuthorizer authorizer(nullptr, nullptr, nullptr, dispatcher, 1);

    // Guards the four result variables below. The callback captures them by reference, so this
    // function may not return before the callback has run.
    foundation::Mutex mutex;
    foundation::Condition condition;
    bool done = false;
    int result = -1;
    CorrelationId reported;
    bool onDispatcher = false;
    const std::thread::id caller = std::this_thread::get_id();

    authorizer.authorize(nullptr, CorrelationId(8), AuthOptionsImpl(), "",
                         [&](int code, const CorrelationId& correlationId,
                             const std::shared_ptr<UserHandleImpl>& who,
                             const std::optional<RequestGuid>& requestId) {
                             foundation::LockGuard guard(&mutex);
                             result = code;
                             reported = correlationId;
                             // Folds three conditions into one flag: another thread ran the
                             // callback, no user handle came with it, and no request id did.
                             onDispatcher = std::this_thread::get_id() != caller &&
                                            !who && !requestId;
                             done = true;
                             condition.signal();
                         });
    {
        foundation::LockGuard guard(&mutex);
        // The outcome may arrive before this thread gets here, in which case the flag is already
        // set and nothing is waited for. The loop also covers wakeups without a signal.
        while (!done) {
            condition.wait(&mutex);
        }
    }
    dispatcher->stop();
    EXPECT_EQ(6, result);
    EXPECT_EQ(CorrelationId(8), reported);
    EXPECT_TRUE(onDispatcher);
}

}  // namespace
}  // namespace qvlink::sessionManagersTest
