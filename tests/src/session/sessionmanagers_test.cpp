// The stand-ins of the session's managers that are not built yet: the
// operations that would do work refuse with the unsupported-operation code
// and "<operation> not supported".

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/errorutil.h"
#include "src/session/sessionmanagers.h"

namespace qvlink::sessionManagersTest {
namespace {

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
        EXPECT_EQ(0x80013, refusal.call()) << refusal.name;
        EXPECT_EQ(0x80013, ErrorUtil::errorInfo()->code) << refusal.name;
        EXPECT_EQ(std::string(refusal.name) + " not supported", ErrorUtil::errorInfo()->text);
    }

    // Lookups find nothing.
    EXPECT_NE(0, subscriptionManager.clusterInstanceId(nullptr,
                                                       ConnectionContext::defaultContext()));
}

}  // namespace
}  // namespace qvlink::sessionManagersTest
