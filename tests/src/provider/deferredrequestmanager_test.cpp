// The deferred request manager: requests run at once or are filed under
// the lower-cased name while a registration is outstanding on their
// connection, replayed in order on success, dropped on failure, on a
// deregistration and on the loss of their connection; a callback may call
// back into the manager.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/src/provider/providerlogs_testutil.h"
#include "tests/src/provider/subscribermanagerfixtures.h"

namespace qvlink::deferredRequestManagerTest {

using providerTestUtil::providerLogs;
using subscriberManagerTest::ChosenDeferred;
using subscriberManagerTest::Fixture;
using subscriberManagerTest::k_A;
using subscriberManagerTest::k_B;

struct DeferredFixture {
    DeferredFixture()
    {
        subscriberManagerTest::passEveryLevel();
        static int next = 9100;
        d_instance = ++next;
        d_category = "qvlink.deferredrequestmanager.{" + std::to_string(d_instance) + "}";
        d_manager = std::make_shared<ChosenDeferred>(d_services.d_services, d_instance);
    }

    // The records as "SEVERITY message", without their attributes.
    std::vector<std::string> logs() const
    {
        std::vector<std::string> lines = providerLogs().namedMessagesOf(d_category);
        for (std::string& line : lines) {
            const std::size_t attributes = line.find(" { ");
            if (attributes != std::string::npos) {
                line.erase(attributes);
            }
        }
        return lines;
    }

    static std::string address(const std::string& line, const std::string& prefix)
    {
        const std::size_t start = line.find(prefix);
        if (start == std::string::npos) {
            return {};
        }
        const std::size_t from = start + prefix.size();
        return line.substr(from, line.find(' ', from) - from);
    }

    Fixture d_services;
    int d_instance;
    std::string d_category;
    std::shared_ptr<ChosenDeferred> d_manager;
    std::vector<std::string> d_ran;
};

TEST(DeferredRequestManagerTest, RunsAtOnceWithoutAnOutstandingRegistration)
{
    DeferredFixture f;
    f.d_manager->executeOrDefer([&] { f.d_ran.push_back("now"); }, "//ns/svc", k_A);
    EXPECT_EQ(std::vector<std::string>{"now"}, f.d_ran);
    EXPECT_TRUE(f.logs().empty());
    EXPECT_THROW(f.d_manager->executeOrDefer({}, "//ns/svc", k_A), std::bad_function_call);
}

TEST(DeferredRequestManagerTest, FilesUnderTheLowerCasedNameAndReplaysInOrder)
{
    DeferredFixture f;
    f.d_manager->setOutstanding("//NS/Svc", k_A, true);
    f.d_manager->setOutstanding("//NS/Svc", k_B, true);
    for (const char* name : {"one", "two", "three"}) {
        f.d_manager->executeOrDefer([&f, name] { f.d_ran.push_back(name); }, "//NS/Svc", k_A);
    }
    f.d_manager->executeOrDefer([&f] { f.d_ran.push_back("other"); }, "//NS/Svc", k_B);
    EXPECT_TRUE(f.d_ran.empty());
    EXPECT_EQ(3u, f.d_manager->numDeferred("//ns/svc", k_A));
    const auto filed = f.logs();
    ASSERT_EQ(4u, filed.size());
    const std::string prefix = "DEBUG Deferring request ";
    std::vector<std::string> addresses;
    for (const std::string& line : filed) {
        addresses.push_back(DeferredFixture::address(line, prefix));
        EXPECT_EQ(prefix + addresses.back() +
                      " because service //NS/Svc is not fully registered.",
                  line);
    }

    providerLogs().clear();
    f.d_manager->handleServiceRegistration(0, f.d_services.d_service, k_A, std::nullopt);
    EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), f.d_ran);
    EXPECT_EQ((std::vector<std::string>{"DEBUG Executing request " + addresses[0],
                                        "DEBUG Executing request " + addresses[1],
                                        "DEBUG Executing request " + addresses[2]}),
              f.logs());
    EXPECT_EQ(1u, f.d_manager->numDeferred("//ns/svc", k_B));

    // Again on the same connection: nothing is left there.
    providerLogs().clear();
    f.d_manager->handleServiceRegistration(0, f.d_services.d_service, k_A, std::nullopt);
    EXPECT_EQ(std::vector<std::string>{"TRACE No deferred requests found for service //ns/svc"},
              f.logs());
}

TEST(DeferredRequestManagerTest, DropsOnFailureDeregistrationAndConnectionLoss)
{
    DeferredFixture f;
    const auto file = [&](const ConnectionContext& connection, const char* service) {
        f.d_manager->setOutstanding(service, connection, true);
        f.d_manager->executeOrDefer([&] { f.d_ran.push_back("ran"); }, service, connection);
    };
    file(k_A, "//ns/svc");
    file(k_A, "//ns/svc");
    providerLogs().clear();
    f.d_manager->handleServiceRegistration(5, f.d_services.d_service, k_A, std::nullopt);
    EXPECT_EQ(std::vector<std::string>{"TRACE Ignoring 2 deferred requests for service //ns/svc"},
              f.logs());
    EXPECT_EQ(0u, f.d_manager->numServices());

    // A service not marked registered leaves its requests filed.
    file(k_A, "//ns/svc");
    f.d_services.d_service->setIsRegistered(false);
    providerLogs().clear();
    f.d_manager->handleServiceRegistration(0, f.d_services.d_service, k_A, std::nullopt);
    f.d_manager->handleServiceRegistration(0, nullptr, k_A, std::nullopt);
    const std::string info = "INFO Received service registration without any service.Will not be "
                             "able to find deferred requests if any";
    EXPECT_EQ((std::vector<std::string>{info, info}), f.logs());
    EXPECT_EQ(1u, f.d_manager->numDeferred("//ns/svc", k_A));

    file(k_B, "//ns/svc");
    file(k_B, "//ns/other");
    f.d_manager->handleConnectionDown(k_B);
    EXPECT_EQ(1u, f.d_manager->numServices());
    EXPECT_EQ(1u, f.d_manager->numDeferred("//ns/svc", k_A));
    f.d_manager->dropRequests("//NS/SVC");
    f.d_manager->dropRequests("//ns/none");
    EXPECT_EQ(0u, f.d_manager->numServices());
    EXPECT_TRUE(f.d_ran.empty());
}

TEST(DeferredRequestManagerTest, ACallbackMayCallBackIntoTheManager)
{
    DeferredFixture f;
    f.d_manager->setOutstanding("//ns/svc", k_A, true);
    f.d_manager->executeOrDefer(
        [&] {
            // Still outstanding for the test's chooser: filed again, then
            // dropped, all from inside a replay.
            f.d_manager->executeOrDefer([&] { f.d_ran.push_back("inner"); }, "//ns/svc", k_A);
            f.d_manager->dropRequests("//ns/svc");
            f.d_ran.push_back("outer");
        },
        "//ns/svc", k_A);
    f.d_manager->handleServiceRegistration(0, f.d_services.d_service, k_A, std::nullopt);
    EXPECT_EQ(std::vector<std::string>{"outer"}, f.d_ran);
    EXPECT_EQ(0u, f.d_manager->numServices());
}

}  // namespace qvlink::deferredRequestManagerTest
