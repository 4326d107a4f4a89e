// The deferred request manager: requests run at once or are filed under
// the lower-cased name while a registration is outstanding on their
// connection, replayed in order on success, dropped on failure, on a
// deregistration and on the loss of their connection; a callback may call
// back into the manager. The outstanding state comes from the manager's
// chooser in the first tests and from a real service manager, over a
// recording messenger, in the last ones.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/services/servicemanagercomm.h"
#include "src/services/servicemanagerimpl.h"
#include "src/services/serviceregistrationoptionsimpl.h"
#include "testing/platformconnectionfakes.h"
#include "testing/recordingservicemanagercomm.h"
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

// ---- over a real service manager

using Parts = ServiceRegistrationOptionsImpl;

// A service manager with the recording messenger, "//ns/svc" loaded (events,
// operations and resolution services: a registration of several parts,
// publishing first, operations last) and connections A and B up; its registration observer hands
// every answer to the deferred request manager, as the provider session
// does.
struct RegistrationFixture {
    RegistrationFixture()
    {
        subscriberManagerTest::passEveryLevel();
        static int next = 9300;
        d_instance = ++next;
        d_category = "qvlink.deferredrequestmanager.{" + std::to_string(d_instance) + "}";
        d_services = std::make_shared<ServiceManagerImpl>(
            nullptr, nullptr, nullptr, ServiceManagerImpl::ServiceNotification(), nullptr,
            ServiceManagerImpl::ServiceCallback(), nullptr, d_instance, d_dispatcher, nullptr);
        auto comm = std::make_unique<testing_support::RecordingComm>();
        d_comm = comm.get();
        d_services->setServiceManagerComm(std::move(comm));
        EXPECT_EQ(0, d_services->loadService("//ns/svc",
                                             *subscriberManagerTest::definitionBlob("//ns/svc")));
        d_service = d_services->getService("//ns/svc");
        d_deferred = std::make_shared<DeferredRequestManagerImpl>(d_services, d_instance);
        d_services->setRegistrationObserver(
            [this](const DetailedResult& detail, const std::shared_ptr<ServiceImpl>& service,
                   const ConnectionContext& connection, const std::optional<RequestGuid>& id) {
                d_observed.push_back(detail.errorCode());
                d_deferred->handleServiceRegistration(detail.errorCode(), service, connection,
                                                      id);
            });
        d_services->connectionActive(k_A);
        d_services->connectionActive(k_B);
    }

    // Starts registering "//ns/svc" (asked as "//NS/Svc"); the first
    // registration request goes out on the messenger.
    void startRegistration()
    {
        ServiceRegistrationOptionsImpl options;
        ASSERT_EQ(0, d_services->registerService(
                         "//NS/Svc", nullptr, CorrelationId(7), options,
                         [this](const DetailedResult& result, const std::shared_ptr<ServiceImpl>&) {
                             d_outcomes.push_back(result.errorCode());
                         }));
        d_dispatcher->runJobs();
        ASSERT_EQ(1u, d_comm->d_registrations.size());
        const int parts = d_comm->d_registrations[0].parts;
        ASSERT_EQ(Parts::PART_PUBLISHING | Parts::PART_OPERATIONS,
                  parts & (Parts::PART_PUBLISHING | Parts::PART_OPERATIONS));
    }

    // Files a request for `name` over `connection` that records `label`.
    void request(const std::string& label, const ConnectionContext& connection,
                 const std::string& name = "//ns/SVC")
    {
        d_deferred->executeOrDefer([this, label] { d_ran.push_back(label); }, name, connection);
    }

    std::vector<std::string> logs() const
    {
        std::vector<std::string> lines = providerLogs().namedMessagesOf(d_category);
        for (std::string& line : lines) {
            line.erase(std::min(line.find(" { "), line.size()));
        }
        return lines;
    }

    int d_instance = 0;
    std::string d_category;
    std::shared_ptr<testing_support::ManualEventDispatcher> d_dispatcher =
        std::make_shared<testing_support::ManualEventDispatcher>();
    std::shared_ptr<ServiceManagerImpl> d_services;
    testing_support::RecordingComm* d_comm = nullptr;
    std::shared_ptr<ServiceImpl> d_service;
    std::shared_ptr<DeferredRequestManagerImpl> d_deferred;
    std::vector<int> d_observed;
    std::vector<int> d_outcomes;
    std::vector<std::string> d_ran;
};

TEST(DeferredRequestManagerRegistrationTest, HeldFromAPartialSuccessToTheFinalAnswer)
{
    RegistrationFixture f;
    f.startRegistration();
    // Sent but not answered: nothing is partly registered yet.
    f.request("before", k_A);
    EXPECT_EQ(std::vector<std::string>{"before"}, f.d_ran);

    // Publishing registered on A: held there, in any case of the name, and
    // only there.
    f.d_comm->answer(0, ServiceManagerComm::PARTIAL_SUCCESS, Parts::PART_PUBLISHING);
    f.d_dispatcher->runJobs();
    EXPECT_TRUE(f.d_services->isPartlyRegisteredOn("//ns/svc", k_A));
    f.request("first", k_A);
    f.request("second", k_A, "//NS/SVC");
    f.request("elsewhere", k_B);
    EXPECT_EQ((std::vector<std::string>{"before", "elsewhere"}), f.d_ran);
    EXPECT_EQ(2u, f.d_deferred->numDeferred("//ns/svc", k_A));
    EXPECT_TRUE(f.d_observed.empty());

    // The final answer: the outstanding state is gone before the observer
    // runs, so a request made from a replay runs at once too.
    f.d_deferred->executeOrDefer(
        [&f] {
            f.d_ran.push_back("third");
            f.request("from a replay", k_A);
        },
        "//ns/svc", k_A);
    providerLogs().clear();
    f.d_comm->answer(0, ServiceManagerComm::SUCCESS, Parts::PART_OPERATIONS);
    f.d_dispatcher->runJobs();
    EXPECT_EQ(std::vector<int>{0}, f.d_observed);
    EXPECT_EQ(std::vector<int>{0}, f.d_outcomes);
    EXPECT_FALSE(f.d_services->isPartlyRegisteredOn("//ns/svc", k_A));
    EXPECT_EQ((std::vector<std::string>{"before", "elsewhere", "first", "second", "third",
                                        "from a replay"}),
              f.d_ran);
    EXPECT_EQ(0u, f.d_deferred->numServices());
    const std::vector<std::string> lines = f.logs();
    ASSERT_EQ(3u, lines.size());
    for (const std::string& line : lines) {
        EXPECT_EQ(0u, line.find("DEBUG Executing request ")) << line;
    }
}

TEST(DeferredRequestManagerRegistrationTest, AFailedRegistrationDropsItsRequests)
{
    RegistrationFixture f;
    f.startRegistration();
    f.d_comm->answer(0, ServiceManagerComm::PARTIAL_SUCCESS, Parts::PART_PUBLISHING);
    f.d_dispatcher->runJobs();
    f.request("held", k_A);
    f.request("held too", k_A);
    ASSERT_EQ(2u, f.d_deferred->numDeferred("//ns/svc", k_A));

    // The operations part is refused: the registration fails and the
    // service is not marked registered; the held requests are dropped
    // unrun all the same.
    providerLogs().clear();
    const DetailedResult refused(7, "Not entitled", "platform");
    f.d_comm->answer(0, ServiceManagerComm::REGISTRATION_FAILED, Parts::PART_OPERATIONS, refused);
    f.d_dispatcher->runJobs();
    ASSERT_EQ(1u, f.d_observed.size());
    EXPECT_NE(0, f.d_observed[0]);
    EXPECT_FALSE(f.d_services->isPartlyRegisteredOn("//ns/svc", k_A));
    EXPECT_FALSE(f.d_service->isRegistered());
    EXPECT_EQ(std::vector<std::string>{"TRACE Ignoring 2 deferred requests for service //ns/svc"},
              f.logs());
    EXPECT_EQ(0u, f.d_deferred->numServices());
    EXPECT_TRUE(f.d_ran.empty());

    // Once nothing is outstanding any more a request runs at once. A later
    // registration that succeeds on the same connection replays only what
    // was held during it, never the requests of the failed one.
    f.request("after", k_A);
    EXPECT_EQ(std::vector<std::string>{"after"}, f.d_ran);
    ServiceRegistrationOptionsImpl options;
    ASSERT_EQ(0, f.d_services->registerService("//ns/svc", nullptr, CorrelationId(8), options,
                                               [](const DetailedResult&,
                                                  const std::shared_ptr<ServiceImpl>&) {}));
    f.d_dispatcher->runJobs();
    ASSERT_EQ(2u, f.d_comm->d_registrations.size());
    f.d_comm->answer(1, ServiceManagerComm::PARTIAL_SUCCESS, Parts::PART_PUBLISHING);
    f.d_dispatcher->runJobs();
    f.request("held again", k_A);
    f.d_comm->answer(1, ServiceManagerComm::SUCCESS, Parts::PART_OPERATIONS);
    f.d_dispatcher->runJobs();
    EXPECT_EQ((std::vector<int>{7, 0}), f.d_observed);
    EXPECT_TRUE(f.d_service->isRegistered());
    EXPECT_EQ((std::vector<std::string>{"after", "held again"}), f.d_ran);
    EXPECT_EQ(0u, f.d_deferred->numServices());
}

}  // namespace qvlink::deferredRequestManagerTest
