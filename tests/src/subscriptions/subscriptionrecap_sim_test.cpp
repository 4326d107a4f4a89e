// Recaps through a whole session over the platform simulator: the
// simulator reads each RecapRequest (its own BER reader), records its
// handles per client and answers as scripted; on success it then sends the
// recap of each handle's stream as subscription data, which reaches an
// ordinary subscription as a SUBSCRIPTION_DATA event and a snapshot
// request template as its responses (partial, then final).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/correlationregistry.h"
#include "src/events/eventhandlerimpl.h"
#include "src/events/eventimpl.h"
#include "src/platform/platformproxy.h"
#include "src/services/serviceimpl.h"
#include "src/session/sessionimpl.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "testing/childprocess.h"
#include "testing/judge.h"
#include "testing/platformsim/platformsimprocess.h"
#include "testing/threadfixtures.h"

namespace qvlink::subscriptionRecapSimTest {

// EXPECT_* rather than ASSERT_* because this function returns a value, and a fatal gtest assertion
// can be used only in a function returning void. A bad address therefore fails the test, but the
// options are still returned.
SessionParametersImpl optionsFor(int port)
{
    SessionParametersImpl options;
    EXPECT_EQ(0, options.setServerAddress("127.0.0.1", port, 0));
    EXPECT_EQ(0, options.setConnectTimeout(25000));
    options.setNumStartAttempts(1);
    return options;
}

// The type of every event delivered, in order.
class TypeHandler : public EventHandlerImpl {
  public:
    void processEvent(const std::shared_ptr<EventImpl>& event) override
    {
        // Events can arrive while the test thread is polling typesOf, so both sides take the lock.
        std::lock_guard<std::mutex> guard(d_mutex);
        d_types.push_back(event->eventType());
    }

    // The delivered types among `wanted`, in order.
    std::vector<int> typesOf(const std::vector<int>& wanted)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        std::vector<int> result;
        // Delivery order and repeats are kept, so 8, 5, 5 comes back as three entries. The inner
        // loop does not stop at a match, so a type listed twice in `wanted` would be returned
        // twice per event.
        for (const int type : d_types) {
            for (const int w : wanted) {
                if (type == w) {
                    result.push_back(type);
                }
            }
        }
        return result;
    }

  private:
    std::mutex d_mutex;
    std::vector<int> d_types;
};

// Returns the "clients" member of the simulator's record file as compact JSON. A failed read comes
// back as text instead of failing the test, so a caller can keep polling until the file exists.
// The path goes unescaped into a single-quoted Python literal and must not contain a quote or a
// backslash.
std::string recorded(const std::string& path)
{
    std::string output;
    if (!testing_support::runPython("import json\n"
                                    "print(json.dumps(json.load(open('" + path +
                                        "'))['clients'], separators=(',', ':')), end='')\n",
                                    &output)) {
        return "<python failed: " + output + ">";
    }
    return output;
}

// A SUBSCRIBED subscription of `id` whose one data set is the stream of
// `handle` (stream id `handle` x 10) on `connection`.
void place(SubscriptionManager& manager, const ConnectionContext& connection, std::uint64_t id,
           std::int64_t handle, const std::shared_ptr<SnapshotContext>& snapshot)
{
    auto request = std::make_shared<SubscriptionRequestInfo>();
    request->d_topic = std::make_shared<const std::string>("//ns/svc/t" + std::to_string(id));
    auto subscription =
        std::make_shared<SubscriptionInfo>(request, CorrelationId(id), nullptr, false, snapshot);
    // The state is set by hand because no subscribe request is sent for this subscription.
    subscription->d_state = SubscriptionInfo::e_SUBSCRIBED;
    // Handle 5 gives stream id 50 and handle 6 gives 60, the pairs passed to the simulator as
    // --recap-stream. The two must agree for the recap data to reach this data set.
    const std::shared_ptr<DataSetInfo> dataSet = subscription->addDataSet(
        std::make_shared<ServiceImpl>("//ns/svc", 5), "u", connection, handle, handle * 10);
    // requestRecap finds a subscription by its correlation id, so it has to be registered here
    // first.
    manager.subscriptionCorrelation()->add(CorrelationId(id), subscription);
    SubscriptionManager::Actions actions;
    manager.activateDataSets(&actions, subscription, {dataSet}, RequestGuid());
    // activateDataSets hands back follow-up work in `actions`, and the caller has to run it.
    for (const auto& action : actions) {
        action();
    }
}

TEST(SubscriptionRecapSimTest, TheSimulatorAnswersAndSendsTheRecap)
{
    constexpr int k_DATA = 8;
    constexpr int k_RESPONSE = 5;
    constexpr int k_PARTIAL = 6;
    struct Case {
        const char* d_name;
        const char* d_mode;
        const char* d_shape;
        std::vector<int> d_types;  // data and response events expected
    };
    // The recap of handle 5 gives the one data event. The responses belong to the two requests
    // waiting on handle 6: two finals when sent whole, four partials and then two finals when sent
    // in parts. An empty list means the simulator sends no recap, so no such event may appear.
    const std::vector<Case> cases = {
        {"whole", "ok", "whole", {k_DATA, k_RESPONSE, k_RESPONSE}},
        {"in parts", "ok", "parts",
         {k_DATA, k_PARTIAL, k_PARTIAL, k_PARTIAL, k_PARTIAL, k_RESPONSE, k_RESPONSE}},
        {"error", "error", "whole", {}},
        {"undecodable", "undecodable", "whole", {}},
        {"silence", "silence", "whole", {}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.d_name);
        testing_support::runInChild([&row] {
            testing_support::TemporaryDirectory scratch;
            const std::string record = scratch.file("recap.json");
            testing_support::PlatformSimProcess sim(
                {"--lifetime", "40", "--recap", row.d_mode, "--recap-record", record,
                 "--recap-events", row.d_shape, "--recap-stream", "5=50", "--recap-stream",
                 "6=60"});
            ASSERT_TRUE(sim.ok()) << sim.error();
            const auto handler = std::make_shared<TypeHandler>();
            SessionImpl session(optionsFor(sim.port()), handler, nullptr);
            ASSERT_EQ(0, session.start(false));
            // The session's accessor does not return the concrete type, and place() needs the
            // concrete manager, so the cast must succeed before going on.
            const auto manager =
                std::dynamic_pointer_cast<SubscriptionManager>(session.subscriptionManager());
            ASSERT_NE(nullptr, manager);
            const ConnectionContext connection = session.platformProxy()->connectionContext(0);

            // An ordinary subscription on handle 5, a template waiting with
            // two requests on handle 6.
            place(*manager, connection, 1, 5, nullptr);
            auto registry = std::make_shared<CorrelationRegistry>();
            auto snapshot = SnapshotContext::create(CorrelationId(2), registry);
            for (const std::uint64_t id : {21u, 22u}) {
                std::uint64_t generation = 0;
                // The generation filled in by the registry is handed to the snapshot with the id,
                // so that both refer to the same registration.
                ASSERT_EQ(0, registry->add(CorrelationId(id), snapshot->removeRequestsCallback(),
                                           &generation));
                snapshot->addWaitingRequest(CorrelationId(id), generation);
            }
            place(*manager, connection, 2, 6, snapshot);

            // The order matters twice: the record below expects handle 5 before 6, and the
            // expected types put the data event before the responses.
            EXPECT_EQ(0, manager->requestRecap(CorrelationId(1)));
            EXPECT_EQ(0, manager->requestRecap(CorrelationId(2)));
            std::string seen;
            // Checked in every mode, since the simulator records handles even when it answers with
            // an error or not at all. The text means one client with two requests of one handle
            // each.
            EXPECT_TRUE(testing_support::eventually([&] {
                seen = recorded(record);
                return seen == "[{\"requests\":[[5],[6]]}]";
            })) << seen;
            if (!row.d_types.empty()) {
                std::vector<int> types;
                // Waits for at least the expected number of events and then compares the whole
                // list, so a surplus event that has already arrived also fails the row.
                EXPECT_TRUE(testing_support::eventually([&] {
                    types = handler->typesOf({k_DATA, k_RESPONSE, k_PARTIAL});
                    return types.size() >= row.d_types.size();
                }));
                EXPECT_EQ(row.d_types, types);
                // Both requests must be finished by now: none is left as served in the snapshot,
                // and ids 21 and 22 are gone from the registry.
                EXPECT_TRUE(snapshot->servedRequests().empty());
                EXPECT_EQ(0u, registry->size());
            }
            EXPECT_EQ(0, session.stop(false));
            // Absence cannot be polled for, so it is checked after the session has stopped. An
            // earlier look could pass just because an event had not arrived yet.
            if (row.d_types.empty()) {
                EXPECT_TRUE(handler->typesOf({k_DATA, k_RESPONSE, k_PARTIAL}).empty());
            }
        });
    }
}

}  // namespace qvlink::subscriptionRecapSimTest
