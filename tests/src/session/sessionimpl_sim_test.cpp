// Whole sessions, built as an application builds them (default platform
// proxy, real platform controller), over loopback connections to the
// platform simulator: synchronous start and stop of polling and handler
// sessions, a refused port, a stop while the negotiation stalls, an
// ERRORCOMM and admin data the server sends, and a connection the server
// drops.

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/severity.h"
#include "src/common/name.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventhandlerimpl.h"
#include "src/events/eventimpl.h"
#include "src/session/sessioneventmanager.h"
#include "src/session/sessionimpl.h"
#include "src/common/correlationid.h"
#include "src/common/requestguid.h"
#include "src/services/adminserviceholder.h"
#include "src/services/serviceimpl.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "src/subscriptions/subscriptionregistry.h"
#include "testing/childprocess.h"
#include "testing/judge.h"
#include "testing/logcapture.h"
#include "testing/loopback.h"
#include "testing/platformsim/platformsimprocess.h"
#include "testing/threadfixtures.h"

namespace qvlink::sessionImplSimTest {
namespace {

constexpr int k_TIMEOUT_EVENT = 10;

// Options for one server on loopback: one start attempt, a connect
// time-out far beyond any test step.
SessionParametersImpl optionsFor(int port, bool autoRestart = true)
{
    SessionParametersImpl options;
    EXPECT_EQ(0, options.setServerAddress("127.0.0.1", port, 0));
    EXPECT_EQ(0, options.setConnectTimeout(25000));
    options.setNumStartAttempts(1);
    options.setAutoRestartOnDisconnection(autoRestart);
    return options;
}

std::string textOf(const IElement* element, const char* name)
{
    const IElement* const child = element ? element->findElement(Name(name)) : nullptr;
    const char* text = nullptr;
    std::size_t length = 0;
    if (!child || child->getValueAsString(&text, &length, 0) != 0) {
        return "<none>";
    }
    return std::string(text, length);
}

// One line per message: its type, and for the status messages whose
// contents the tests check, those contents.
std::vector<std::string> describe(const std::shared_ptr<EventImpl>& event)
{
    std::vector<std::string> lines;
    const std::shared_ptr<MessageIteratorImpl> iterator = event->createMessageIterator();
    while (const std::shared_ptr<MessageImpl> message = iterator->next()) {
        const std::string type = message->messageType().string();
        const FieldImpl* const root = message->fieldImpl().get();
        std::string line = type;
        if (type == "SessionConnectionUp") {
            line += " " + textOf(root, "compressionStatus");
        }
        else if (type == "SessionStartupFailure" || type == "SessionTerminated") {
            const IElement* const reason = root ? root->findElement(Name("reason")) : nullptr;
            if (type == "SessionStartupFailure") {
                const IElement* const code =
                    reason ? reason->findElement(Name("errorCode")) : nullptr;
                std::int32_t value = 0;
                line += " " + textOf(reason, "source") + " " + textOf(reason, "category") + " " +
                        textOf(reason, "description") + " " +
                        (code && code->getValueAsInt32(&value, 0) == 0 ? std::to_string(value)
                                                                       : "<none>");
            }
        }
        lines.push_back(line);
    }
    return lines;
}

bool isFinal(const std::string& line)
{
    return line.rfind("SessionTerminated", 0) == 0 || line.rfind("SessionStartupFailure", 0) == 0;
}

// The session status messages only (the other managers' events are left
// out), in order.
std::vector<std::string> sessionStatus(const std::vector<std::string>& lines)
{
    std::vector<std::string> result;
    for (const std::string& line : lines) {
        if (line.rfind("Session", 0) == 0) {
            result.push_back(line);
        }
    }
    return result;
}

class RecordingHandler : public EventHandlerImpl {
  public:
    void processEvent(const std::shared_ptr<EventImpl>& event) override
    {
        const std::vector<std::string> lines = describe(event);
        std::lock_guard<std::mutex> guard(d_mutex);
        d_lines.insert(d_lines.end(), lines.begin(), lines.end());
    }

    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_lines;
    }

  private:
    std::mutex d_mutex;
    std::vector<std::string> d_lines;
};

// A session of either delivery mode, with what it delivered.
class SimSession {
  public:
    SimSession(const SessionParametersImpl& options, bool withHandler)
    : d_handler(withHandler ? std::make_shared<RecordingHandler>() : nullptr)
    , d_session(std::make_unique<SessionImpl>(options, d_handler, nullptr))
    {
    }

    SessionImpl& operator*() { return *d_session; }
    SessionImpl* operator->() { return d_session.get(); }

    // Every message delivered so far, waiting (bounded) until the final
    // event is among them. A polling session reads its queue here.
    std::vector<std::string> untilFinal()
    {
        const auto deadline = std::chrono::steady_clock::now() + testing_support::k_PATIENCE;
        if (d_handler) {
            testing_support::eventually([this] {
                const std::vector<std::string> lines = d_handler->lines();
                return !lines.empty() && isFinal(lines.back());
            });
            return d_handler->lines();
        }
        while ((d_polled.empty() || !isFinal(d_polled.back())) &&
               std::chrono::steady_clock::now() < deadline) {
            const std::shared_ptr<EventImpl> event = d_session->eventManager().nextEvent(200);
            if (event && event->eventType() != k_TIMEOUT_EVENT) {
                const std::vector<std::string> lines = describe(event);
                d_polled.insert(d_polled.end(), lines.begin(), lines.end());
            }
        }
        return d_polled;
    }

    // A polling session: true when no further event comes within 300 ms.
    bool nothingMore()
    {
        std::shared_ptr<EventImpl> event = d_session->eventManager().nextEvent(300);
        return !event || event->eventType() == k_TIMEOUT_EVENT;
    }

    bool hasHandler() const { return d_handler != nullptr; }

  private:
    std::shared_ptr<RecordingHandler> d_handler;
    std::unique_ptr<SessionImpl> d_session;
    std::vector<std::string> d_polled;
};

// An unsolicited ERRORCOMM in the known form (service code 9, option 2049
// holding -2189) whose list reports service code 10 up and 20 down, built
// by Python's `struct`, as hexadecimal text; empty when Python fails.
std::string errorCommUpAndDownHex()
{
    const char* const script =
        "import struct, sys\n"
        "entries = [(10, 1), (20, 0)]\n"
        "body = struct.pack('>iii', 0, 0, len(entries))\n"
        "for code, status in entries:\n"
        "    body += struct.pack('>ii8x', code, status)\n"
        "option = struct.pack('>HHi', 2049, 2, -2189)\n"
        "words = 5 + 1 + len(option) // 4\n"
        "prolog = struct.pack('>BBHIHBBIBBH', 1, 6, 956, words * 4 + len(body), words,"
        " 1, 5, 9, 0, 0, 0)\n"
        "sys.stdout.write((prolog + bytes(4) + option + body).hex())\n";
    std::string hex;
    return testing_support::runPython(script, &hex) ? hex : std::string();
}

TEST(SessionImplSimTest, SessionsStartAndStopSynchronously)
{
    struct Row {
        const char* d_label;
        bool d_handler;
        bool d_zlib;
        const char* d_compression;
    };
    const Row rows[] = {
        {"polling session, zlib granted", false, true, "SessionConnectionUp Compressed"},
        {"handler session, no compression", true, false, "SessionConnectionUp Uncompressed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_label);
        testing_support::runInChild([&row] {
            std::vector<std::string> arguments = {"--lifetime", "40"};
            if (row.d_zlib) {
                arguments.insert(arguments.end(), {"--compression", "zlib"});
            }
            testing_support::PlatformSimProcess sim(arguments);
            ASSERT_TRUE(sim.ok()) << sim.error();
            SimSession session(optionsFor(sim.port()), row.d_handler);
            ASSERT_EQ(0, session->start(false));
            EXPECT_EQ(SessionImpl::STARTED, session->state());
            EXPECT_EQ(0, session->stop(false));
            EXPECT_EQ(SessionImpl::TERMINATED, session->state());
            const std::vector<std::string> lines = session.untilFinal();
            ASSERT_FALSE(lines.empty());
            // The connection came up before the session counted as started;
            // the stop dropped it, and the session ended with its last
            // connection.
            EXPECT_EQ((std::vector<std::string>{row.d_compression, "SessionStarted",
                                                "SessionConnectionDown", "SessionTerminated"}),
                      sessionStatus(lines));
            EXPECT_EQ("SessionTerminated", lines.back());
            if (!session.hasHandler()) {
                EXPECT_TRUE(session.nothingMore());
            }
            // The simulator saw its client close the connection.
            int status = -1;
            EXPECT_TRUE(sim.waitForExit(std::chrono::seconds(20), &status));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        });
    }
}

// The start returns the interface's code of a failed connect, with its text
// on the caller's thread; the event carries the connection's own reason
// (9: the session pool's refused connect).
TEST(SessionImplSimTest, RefusedPortFailsTheStartAsAFailedConnect)
{
    testing_support::runInChild([] {
        // A bound socket that does not listen: connecting to it is refused,
        // and no other process can take the port meanwhile.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in address = testing_support::loopback(0);
        ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
        socklen_t size = sizeof address;
        ASSERT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size));
        const int port = ntohs(address.sin_port);

        SimSession session(optionsFor(port), false);
        const int code = session->start(false);
        EXPECT_EQ(QVLINK_ERROR_CONNECT_FAILED, code);
        EXPECT_STREQ("Failed to connect", qvlink_getLastErrorDescription(code));
        EXPECT_EQ(SessionImpl::TERMINATED, session->state());
        EXPECT_EQ((std::vector<std::string>{
                      "SessionStartupFailure Session IO_ERROR Failed to connect 9"}),
                  session.untilFinal());
        EXPECT_TRUE(session.nothingMore());
        EXPECT_EQ(0, session->stop(false));
        ::close(fd);
    });
}

TEST(SessionImplSimTest, StopWhileTheStartWaitsToRetryCancelsTheStart)
{
    testing_support::runInChild([] {
        testing_support::CallbackLogCapture capture;
        // The server closes the connection instead of granting it: the
        // first attempt fails and the controller schedules the second one
        // after its reconnection interval (3 s).
        testing_support::PlatformSimProcess sim({"--lifetime", "40", "--at", "grant=close"});
        ASSERT_TRUE(sim.ok()) << sim.error();
        SessionParametersImpl options = optionsFor(sim.port());
        options.setNumStartAttempts(2);
        SimSession session(options, true);
        const std::string controllerCategory = "qvlink.session.platformcontroller.{" +
                                               std::to_string(session->sessionNumber()) + "}";

        int result = 0;
        testing_support::Latch returned;
        testing_support::TestThread starter([&] {
            result = session->start(false);
            returned.set();
        });
        ASSERT_TRUE(testing_support::eventually([&] {
            return !capture
                        .find(controllerCategory, foundation::Severity::e_DEBUG,
                              "Delay start platform with interval")
                        .empty();
        })) << capture.namedText();
        EXPECT_FALSE(returned.isSet());
        EXPECT_EQ(SessionImpl::STARTING, session->state());

        EXPECT_EQ(0, session->stop(false));
        ASSERT_TRUE(returned.wait());
        starter.join();
        EXPECT_EQ(SessionImpl::k_START_CANCELLED, result);
        EXPECT_EQ(SessionImpl::TERMINATED, session->state());
        EXPECT_EQ((std::vector<std::string>{
                      "SessionStartupFailure Session CANCELLED Failed to connect -1000000"}),
                  session.untilFinal());
    });
}

// A session stopped before it was ever started and then started: the start
// fails at once as a cancelled one, with its final event, instead of
// waiting for platforms that the stopped controller never starts.
TEST(SessionImplSimTest, StartAfterAStopBeforeAnyStartFailsAsCancelled)
{
    for (const bool withHandler : {false, true}) {
        SCOPED_TRACE(withHandler ? "handler session" : "polling session");
        testing_support::runInChild([withHandler] {
            // A start that never completes leaves a handler session's stop
            // waiting for a final event for ever: the child ends instead.
            ::alarm(3 * static_cast<unsigned>(testing_support::k_PATIENCE.count()));
            SimSession session(optionsFor(1), withHandler);
            EXPECT_EQ(0, session->stop(false));
            EXPECT_EQ(SessionImpl::CREATED, session->state());
            EXPECT_EQ(SessionImpl::k_START_CANCELLED, session->start(true));
            EXPECT_EQ((std::vector<std::string>{"SessionStartupFailure Session CANCELLED "
                                                "PlatformController failed to start -1000000"}),
                      session.untilFinal());
            EXPECT_EQ(0, session->stop(false));
        });
    }
}

// An ADMIN_DATA message (type 1253) with three bare events on stream 42:
// ServiceAvailable (5), TopicAvailable (1) and SlowConsumerWarning (101),
// built by Python's `struct`, as hexadecimal text; empty when Python
// fails.
std::string adminDataHex()
{
    const char* const script =
        "import struct, sys\n"
        "ids = [5, 1, 101]\n"
        "body = struct.pack('>II', 0, len(ids))\n"
        "for event_id in ids:\n"
        "    body += struct.pack('>QIBBH', 42, 0, 0, 4, event_id)\n"
        "words = 6\n"
        "prolog = struct.pack('>BBHIHBBIBBH', 1, 6, 1253, words * 4 + len(body), words,"
        " 1, 5, 0, 0, 0, 0)\n"
        "sys.stdout.write((prolog + bytes(4) + body).hex())\n";
    std::string hex;
    return testing_support::runPython(script, &hex) ? hex : std::string();
}

// A started session whose subscription manager has the admin stream
// registered on its connection delivers the server's admin data as events
// of each message's category: ServiceAvailable as service status (9),
// TopicAvailable read as SubscriptionDataAvailable as subscription status
// (3), SlowConsumerWarning as admin (1).
TEST(SessionImplSimTest, AdminDataFromTheServerIsDeliveredByCategory)
{
    const std::string hex = adminDataHex();
    ASSERT_FALSE(hex.empty());
    testing_support::runInChild([&hex] {
        testing_support::PlatformSimProcess sim(
            {"--lifetime", "40", "--at", "session=send:" + hex});
        ASSERT_TRUE(sim.ok()) << sim.error();
        SimSession session(optionsFor(sim.port()), false);
        const auto manager =
            std::dynamic_pointer_cast<SubscriptionManager>(session->subscriptionManager());
        ASSERT_TRUE(manager);
        auto service = std::make_shared<ServiceImpl>("//kvr/adminfeed", 0);
        service->setAdminServiceHolder(std::make_shared<const AdminServiceHolder>());
        // The session's first connection is [0/1] in a fresh process.
        ASSERT_EQ(0, manager->subscriptionRegistry()->insert(
                         SubscriptionRegistryStreamId(42, ConnectionContext(0, 1)),
                         std::make_shared<const TickDeliveryInfo>(CorrelationId(77), service),
                         RequestGuid()));
        ASSERT_EQ(0, session->start(false));

        std::vector<std::string> admin;
        const auto deadline = std::chrono::steady_clock::now() + testing_support::k_PATIENCE;
        while (admin.size() < 3 && std::chrono::steady_clock::now() < deadline) {
            const std::shared_ptr<EventImpl> event = session->eventManager().nextEvent(200);
            if (!event || event->eventType() == k_TIMEOUT_EVENT) {
                continue;
            }
            const std::shared_ptr<MessageImpl> message = event->createMessageIterator()->next();
            const std::string type = message ? message->messageType().string() : "";
            if (type.rfind("Session", 0) != 0) {
                admin.push_back(std::to_string(event->eventType()) + " " + type + " " +
                                (message && message->correlationId(0) == CorrelationId(77)
                                     ? "77"
                                     : "?"));
            }
        }
        EXPECT_EQ((std::vector<std::string>{"9 ServiceAvailable 77",
                                            "3 SubscriptionDataAvailable 77",
                                            "1 SlowConsumerWarning 77"}),
                  admin);
        EXPECT_EQ(0, session->stop(false));
    });
}

TEST(SessionImplSimTest, ErrorCommFromTheServerLogsEachServiceCode)
{
    const std::string hex = errorCommUpAndDownHex();
    ASSERT_FALSE(hex.empty());
    testing_support::runInChild([&hex] {
        testing_support::CallbackLogCapture capture;
        testing_support::PlatformSimProcess sim(
            {"--lifetime", "40", "--at", "session=send:" + hex});
        ASSERT_TRUE(sim.ok()) << sim.error();
        SimSession session(optionsFor(sim.port()), false);
        ASSERT_EQ(0, session->start(false));
        const std::string category =
            "qvlink.session.{" + std::to_string(session->sessionNumber()) + "}";
        std::vector<std::string> lines;
        EXPECT_TRUE(testing_support::eventually([&] {
            lines = capture.find(category, foundation::Severity::e_INFO,
                                 "Received ErrorComm Service Code ");
            return lines.size() >= 2;
        })) << capture.namedText();
        const std::string attributes =
            " { ConnectionContext=[0/1] Endpoint=127.0.0.1:" + std::to_string(sim.port()) + " } ";
        EXPECT_EQ(
            (std::vector<std::string>{"Received ErrorComm Service Code 10 Up" + attributes,
                                      "Received ErrorComm Service Code 20 Down" + attributes}),
            lines);
        EXPECT_EQ(0, session->stop(false));
    });
}

TEST(SessionImplSimTest, ADroppedConnectionWithoutRestartTerminatesTheSession)
{
    testing_support::runInChild([] {
        testing_support::PlatformSimProcess sim({"--lifetime", "40"});
        ASSERT_TRUE(sim.ok()) << sim.error();
        SimSession session(optionsFor(sim.port(), false), false);
        ASSERT_EQ(0, session->start(false));
        ASSERT_EQ(0, ::kill(sim.pid(), SIGUSR2));
        const std::vector<std::string> lines = session.untilFinal();
        EXPECT_EQ((std::vector<std::string>{"SessionConnectionUp Uncompressed", "SessionStarted",
                                            "SessionConnectionDown", "SessionTerminated"}),
                  sessionStatus(lines));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ("SessionTerminated", lines.back());
        EXPECT_TRUE(testing_support::eventually(
            [&] { return session->state() == SessionImpl::TERMINATED; }));
        EXPECT_TRUE(session.nothingMore());
        // The final event was delivered: a synchronous stop does not wait.
        EXPECT_EQ(0, session->stop(false));
    });
}

}  // namespace
}  // namespace qvlink::sessionImplSimTest
