// The authorization manager's token cloning under races: the cloned tokens
// arriving while the application cancels the request leave nothing sent
// that is not cancelled again, and nothing registered.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/auth/authorizationmanager.h"
#include "testing/authorizationmanagerfakes.h"

namespace qvlink::authorizationManagerCloneConcurrencyTest {
namespace {

using testing_support::ManagerRig;

const ConnectionContext k_P0(0, 1);
const ConnectionContext k_P1(1, 1);

TEST(AuthorizationManagerCloneConcurrencyTest, ACancelRacingTheClonedTokensLeavesNothingBehind)
{
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        ManagerRig rig(2);
        rig.d_manager->connectionUp(k_P0, [] {});
        rig.d_manager->connectionUp(k_P1, [] {});
        const auto identity = rig.newIdentity();
        const auto request = rig.request();
        request->requestElement()->setElementString(Name("token"), "t", true);
        ASSERT_EQ(0, rig.send(request, identity, CorrelationId(1)));
        const auto clone = rig.d_tokenGenerator->clones().at(0);

        std::promise<void> go;
        const std::shared_future<void> started = go.get_future().share();
        std::thread answering([&] {
            started.wait();
            clone.d_onSuccess(clone.d_correlationId, {"a", "b"}, std::nullopt);
        });
        std::thread cancelling([&] {
            started.wait();
            rig.d_manager->cancel(CorrelationId(1));
        });
        go.set_value();
        answering.join();
        cancelling.join();

        // Either the requests went out and were withdrawn, or none went.
        const std::size_t sent = rig.d_proxy->numSent();
        EXPECT_TRUE(sent == 0 || sent == 2) << sent;
        EXPECT_EQ(sent, rig.d_proxy->cancelled().size());
        EXPECT_EQ(std::vector<std::string>{"failure 1"}, rig.calls());
        rig.d_manager->inspect([&](auto& handles, auto& requests, auto&) {
            EXPECT_EQ(0u, handles.numHandles());
            EXPECT_TRUE(requests.findByIdentity(identity.get())->d_requests.empty());
        });
    }
}

}  // namespace
}  // namespace qvlink::authorizationManagerCloneConcurrencyTest
