// The platform connection over a real TCP transport to the platform
// simulator, which answers requests by rule and records what it received.

#include "src/platform/platformconnection.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "src/events/apitimereventscheduler.h"
#include "src/events/eventdispatcherimpl.h"
#include "src/platform/platformtransportmanager.h"
#include "testing/childprocess.h"
#include "testing/judge.h"
#include "testing/platformsim/platformsimprocess.h"

namespace qvlink::platformConnectionSimTest {
namespace {

// Bounds each wait, so that an event that never comes ends in a failed comparison instead of a
// hanging test.
constexpr std::chrono::seconds k_PATIENCE{20};

// What reached the connection's callbacks, with bounded waits.
class Recorder {
  public:
    // The returned function keeps a pointer to this recorder, which therefore has to exist until
    // the connection can no longer call it.
    PlatformConnection::RequestCallback requestCallback()
    {
        return [this](RequestResult::Type result, const api::MessageProlog&,
                      const foundation::Blob&, unsigned int id, const ConnectionContext&,
                      const RequestGuid*) {
            // Callbacks arrive on other threads than the test's, so both vectors are touched only
            // under the mutex.
            std::lock_guard<std::mutex> guard(d_mutex);
            d_outcomes.emplace_back(result, id);
            d_changed.notify_all();
        };
    }

    PlatformConnection::EventCallback eventCallback()
    {
        return [this](PlatformTransport::EventType event, int) {
            std::lock_guard<std::mutex> guard(d_mutex);
            d_events.push_back(event);
            d_changed.notify_all();
        };
    }

    // The outcomes once there are `count` (or the patience ran out).
    std::vector<std::pair<int, unsigned int>> waitForOutcomes(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(d_mutex);
        // The condition is checked before waiting, so an outcome that arrived earlier is not
        // missed. After a timeout the shorter list is returned and the caller's comparison fails.
        d_changed.wait_for(lock, k_PATIENCE, [&] { return d_outcomes.size() >= count; });
        return d_outcomes;
    }

    // Returns the whole history, not just the new events: a wait for 2 after CONNECTED was seen
    // still has CONNECTED in front.
    std::vector<int> waitForEvents(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(d_mutex);
        d_changed.wait_for(lock, k_PATIENCE, [&] { return d_events.size() >= count; });
        return d_events;
    }

  private:
    std::mutex d_mutex;
    std::condition_variable d_changed;
    std::vector<std::pair<int, unsigned int>> d_outcomes;
    std::vector<int> d_events;
};

// A transport manager and a connection to a simulator on `port`.
struct SimSession {
    SimSession(int port, int maxPending)
    {
        // Dispatcher and scheduler run before the manager and the connection that are given
        // pointers to them.
        d_dispatcher.start();
        d_scheduler->start();
        d_manager = std::make_unique<PlatformTransportTcpManager>(
            &d_dispatcher, std::make_shared<foundation::PooledBlobBufferFactory>(4096),
            d_scheduler, 11, "", KeepAliveSettings(), 5000, 0, 1, nullptr);
        // EXPECT instead of ASSERT, because a fatal assertion returns from its function and cannot
        // be used in a constructor.
        EXPECT_EQ(0, d_manager->start());
        PlatformAddress address;
        address.d_host = "127.0.0.1";
        address.d_port = port;
        std::shared_ptr<PlatformTransport> transport;
        EXPECT_EQ(0, d_manager->createTransport(&transport, address, 0));
        d_connection = std::make_shared<PlatformConnection>(
            0, transport, &d_dispatcher, maxPending,
            PlatformConnection::MessageCallback(), 1, d_scheduler);
    }

    ~SimSession()
    {
        // Takes the session down in the reverse order of its setup. The synchronous stop comes
        // first, while transport, timers and dispatcher still run, because it needs the
        // transport's end to complete. Requests still open get their last callback while
        // `d_recorder` exists.
        d_connection->stop(false);
        d_connection.reset();
        d_manager->stop();
        d_manager.reset();
        d_scheduler->stop();
        d_dispatcher.stop();
    }

    // Returns the context id by which the outcome can be matched to this request later.
    unsigned int send()
    {
        api::MessageProlog prolog(1214, 77);
        unsigned int id = 0;
        EXPECT_EQ(0, d_connection->sendRequest(&prolog, foundation::Blob(),
                                               d_recorder.requestCallback(), &id));
        return id;
    }

    EventDispatcherImpl d_dispatcher{nullptr, 2};
    std::shared_ptr<ApiTimerEventScheduler> d_scheduler =
        std::make_shared<ApiTimerEventScheduler>();
    std::unique_ptr<PlatformTransportTcpManager> d_manager;
    std::shared_ptr<PlatformConnection> d_connection;
    // Declared last and so destroyed first of the members; this works because the destructor's
    // body has already released the connection.
    Recorder d_recorder;
};

TEST(PlatformConnectionSimTest, BoundTwoKeepsTwoUnansweredAndACancelArrivesWhole)
{
    testing_support::TemporaryDirectory directory;
    const std::string record = directory.file("record.json");
    // The first two requests are held, every other one answered at once.
    testing_support::PlatformSimProcess sim({"--lifetime", "30", "--request", "1=hold",
                                             "--request", "2=hold", "--request", "*=final",
                                             "--request-record", record});
    // Without a running simulator there is no port to connect to, so the test ends here.
    ASSERT_TRUE(sim.ok()) << sim.error();
    SimSession session(sim.port(), 2);
    ASSERT_EQ(0, session.d_connection->start(session.d_recorder.eventCallback(),
                                             foundation::TimeInterval(5, 0)));
    // Requests are refused until the connection is up, so the test waits for CONNECTED before it
    // sends.
    ASSERT_EQ(std::vector<int>{PlatformTransport::CONNECTED},
              session.d_recorder.waitForEvents(1));

    std::vector<unsigned int> ids;
    for (int i = 0; i < 6; ++i) {
        ids.push_back(session.send());
    }
    // Requests 3 to 6 wait until a slot is free: cancelling request 1 frees
    // one, and each answer the next.
    ASSERT_EQ(0, session.d_connection->cancelRequest(ids[0]));
    // Four outcomes, not six: the cancelled request gets no callback, and request 2 stays held
    // until the session is torn down.
    const std::vector<std::pair<int, unsigned int>> outcomes =
        session.d_recorder.waitForOutcomes(4);
    ASSERT_EQ(4u, outcomes.size());
    // Request 2 keeps one of the two slots throughout, so requests 3 to 6 pass one by one through
    // the other. That makes the order of their answers certain: outcome 0 belongs to `ids[2]`,
    // outcome 3 to `ids[5]`.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(RequestResult::FINAL_RESPONSE, outcomes[i].first);
        EXPECT_EQ(ids[i + 2], outcomes[i].second);
    }

    // The simulator's record, judged by Python: six requests, never more
    // than two unanswered, and one CANCEL with the protocol's bytes.
    std::string verdict;
    // The packed header takes 20 bytes and the context id 4, which gives the length 24 and the 6
    // header words written into it. Comparing with a list of one element also rules out a second
    // CANCEL.
    ASSERT_TRUE(testing_support::runPython(
        "import json, struct\n"
        "record = json.load(open('" + record + "'))\n"
        "cancel = struct.pack('>BBHIHBBIBBH', 1, 6, 1226, 24, 6, 1, 5, 0, 0, 0, 0)\n"
        "cancel += struct.pack('>I', " + std::to_string(ids[0]) + ")\n"
        "print(record['requests'], record['unanswered_peak'], record['cancels'] == [cancel.hex()])\n",
        &verdict));
    EXPECT_EQ("6 2 True\n", verdict);
}

TEST(PlatformConnectionSimTest, DisconnectAbortsTheOutstandingRequests)
{
    // Every request is held, so neither can be answered before the simulator disconnects after the
    // second one.
    testing_support::PlatformSimProcess sim(
        {"--lifetime", "30", "--request", "*=hold", "--disconnect-after", "2"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    SimSession session(sim.port(), 0);
    ASSERT_EQ(0, session.d_connection->start(session.d_recorder.eventCallback(),
                                             foundation::TimeInterval(5, 0)));
    ASSERT_EQ(std::vector<int>{PlatformTransport::CONNECTED},
              session.d_recorder.waitForEvents(1));

    const unsigned int first = session.send();
    const unsigned int second = session.send();
    EXPECT_EQ((std::vector<int>{PlatformTransport::CONNECTED, PlatformTransport::TERMINATED}),
              session.d_recorder.waitForEvents(2));
    const std::vector<std::pair<int, unsigned int>> outcomes =
        session.d_recorder.waitForOutcomes(2);
    // The aborts come in the order of sending, each with the id that `send` returned.
    EXPECT_EQ((std::vector<std::pair<int, unsigned int>>{{RequestResult::IO_ERROR, first},
                                                         {RequestResult::IO_ERROR, second}}),
              outcomes);
    EXPECT_EQ(0, session.d_connection->numRegisteredRequests());
    // The state becomes STOPPED once the event callback has returned.
    const auto deadline = std::chrono::steady_clock::now() + k_PATIENCE;
    // The event wait above can return while the callback is still running, so the state is polled,
    // again with a deadline.
    while (session.d_connection->state() != PlatformConnection::State::STOPPED &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(PlatformConnection::State::STOPPED, session.d_connection->state());
}

}  // namespace
}  // namespace qvlink::platformConnectionSimTest
