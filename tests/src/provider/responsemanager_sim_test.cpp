// Incoming requests end to end: the platform simulator, once the provider
// has registered its services, sends a permission request for two topics,
// a service request with request info, a service request it then cancels,
// and a service request it leaves pending when it drops the connection;
// besides, a permission request that arrives between the two answers of a
// two-part registration.
// The application answers through the C functions; the simulator's record
// of the answers is read with Python's json and struct, and the 1215
// payload with openssl asn1parse.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "include/qvlink/qvlink.h"
#include "src/common/sharedhandle.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventimpl.h"
#include "src/messagebuilding/outresponseeventimpl.h"
#include "testing/asn1parse.h"
#include "testing/childprocess.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"
#include "testing/logcapture.h"
#include "testing/platformsim/platformsimprocess.h"
#include "testing/threadfixtures.h"

#ifndef QV_TESTING_DIR
#error "QV_TESTING_DIR names the testing folder"
#endif

namespace qvlink::responseManagerSimTest {
namespace {

const char k_GUID1[] = "00112233445566778899aabbccddeeff";
const char k_GUID2[] = "0f0e0d0c0b0a09080706050403020100";
const char k_INFO[] = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

// The registration messages that registering //zelqor/pubreqs sends.
constexpr int k_FIRST_REGISTRATION_MESSAGES = 1;

std::string definitionsDir()
{
    return std::string(QV_TESTING_DIR) + "/servicedefinitions";
}

// The simulator's plan; it starts with the registration of the second
// service (the first is then registered whole).
std::string plan(int after)
{
    return std::string("{\"after\": ") + std::to_string(after) +
           ", \"steps\": ["
           "{\"resolve\": {\"serviceCode\": 4601, \"topics\": [\"//zelqor/pubreqs/A\", "
           "\"//zelqor/pubreqs/B\"], \"words\": [7, 3735928559], \"guid\": \"" +
           k_GUID1 +
           "\"}},"
           "{\"await\": {\"type\": 1207, \"count\": 2}},"
           "{\"request\": {\"service\": \"//zelqor/pubreqs\", \"operation\": \"Lookup\", "
           "\"words\": [9, 10], \"guid\": \"" +
           k_GUID2 + "\", \"info\": \"" + k_INFO +
           "\", \"value\": {\"ticker\": \"IBM\", \"depth\": 3}}},"
           "{\"await\": {\"type\": 1215, \"count\": 1}},"
           "{\"request\": {\"service\": \"//zelqor/pubreqs\", \"operation\": \"Lookup\", "
           "\"words\": [11], \"guid\": null, \"value\": {\"ticker\": \"X\"}}},"
           "{\"cancel\": {\"serviceCode\": 4601, \"words\": [11]}},"
           "{\"request\": {\"service\": \"//zelqor/pubreqs\", \"operation\": \"Lookup\", "
           "\"words\": [12], \"guid\": null, \"value\": {\"ticker\": \"Y\"}}},"
           "{\"close\": {}}]}";
}

// The next event of type 15 (REQUEST) or 4 (REQUEST_STATUS), others
// skipped; empty when none comes within the patience.
std::shared_ptr<EventImpl> nextRequestEvent(qvlink_ProviderSession* session)
{
    for (int i = 0; i < 100; ++i) {
        qvlink_Event* event = nullptr;
        if (qvlink_ProviderSession_nextEvent(session, &event, 30000) != 0 || !event) {
            return nullptr;
        }
        const std::shared_ptr<EventImpl> held = sharedObjectOf<EventImpl>(event);
        qvlink_Event_release(event);
        if (held->eventType() == EventImpl::REQUEST ||
            held->eventType() == EventImpl::REQUEST_STATUS) {
            return held;
        }
        if (held->eventType() == EventImpl::TIMEOUT) {
            return nullptr;
        }
    }
    return nullptr;
}

std::shared_ptr<MessageImpl> onlyMessage(const std::shared_ptr<EventImpl>& event)
{
    auto iterator = event->createMessageIterator();
    return iterator->next();
}

FieldImpl* child(FieldImpl* parent, const char* name)
{
    FieldImpl* result = nullptr;
    EXPECT_EQ(0, parent->getElement(&result, Name(name))) << name;
    return result;
}

// A response event for `id` of `type`, its root handed to `fill`, sent.
template <class FILL>
int respond(qvlink_ProviderSession* session, qvlink_Service* service, const CorrelationId& id,
            const char* type, bool partial, FILL fill)
{
    qvlink_Event* event = nullptr;
    const qvlink_CorrelationId cid = id.data();
    EXPECT_EQ(0, qvlink_Service_createResponseEvent(service, &cid, &event));
    auto* response = dynamic_cast<OutResponseEventImpl*>(objectOf<EventImpl>(event));
    EXPECT_NE(nullptr, response);
    EXPECT_EQ(0, response->setResponseMessage(Name(type)));
    fill(response->responseMessage()->fieldImpl().get());
    const int rc = qvlink_ProviderSession_sendResponse(session, event, partial ? 1 : 0);
    qvlink_Event_release(event);
    return rc;
}

// The simulator's record of answers, one line each, read with Python.
std::vector<std::string> answers(const std::string& record)
{
    const std::string script =
        "import json\n"
        "for a in json.load(open('" + record + "'))['answers']:\n"
        "    print(a['type'], a['flags'], a['encoding'], ' '.join('%x' % w for w in a['words']),\n"
        "          a['guid'], a['info'], a.get('results'))\n";
    std::string output;
    EXPECT_TRUE(testing_support::runPython(script, &output)) << output;
    return testing_support::linesOf(output);
}

TEST(ResponseManagerSimTest, IncomingRequestsAnsweredCancelledAndLost)
{
    testing_support::runInChild([&] {
        testing_support::TemporaryDirectory scratch;
        const std::string planPath = scratch.file("plan.json");
        const std::string record = scratch.file("answers.json");
        const std::string registrations = scratch.file("registrations.json");
        std::ofstream(planPath) << plan(k_FIRST_REGISTRATION_MESSAGES + 1);
        testing_support::PlatformSimProcess sim(
            {"--lifetime", "60", "--definitions", definitionsDir() + "/incoming", "--definitions",
             definitionsDir() + "/provider", "--incoming", planPath, "--incoming-record", record,
             "--registration-record", registrations});
        ASSERT_TRUE(sim.ok()) << sim.error();
        qvlink_SessionOptions* options = qvlink_SessionOptions_create();
        ASSERT_EQ(0, qvlink_SessionOptions_setServerAddress(options, "127.0.0.1",
                                                            sim.port() & 0xffff, 0));
        qvlink_SessionOptions_setAuthenticationOptions(options, "");
        qvlink_ProviderSession* session =
            qvlink_ProviderSession_create(options, nullptr, nullptr, nullptr);
        ASSERT_NE(nullptr, session);
        ASSERT_EQ(0, qvlink_ProviderSession_start(session));
        ASSERT_EQ(0, qvlink_ProviderSession_registerService(session, "//zelqor/pubreqs", nullptr,
                                                            nullptr));
        ASSERT_EQ(0, qvlink_ProviderSession_registerService(session, "//zelqor/pubdata",
                                                            nullptr, nullptr));
        qvlink_Service* service = nullptr;
        qvlink_AbstractSession* abstract = qvlink_ProviderSession_getAbstractSession(session);
        ASSERT_NE(nullptr, abstract);
        ASSERT_EQ(0, qvlink_AbstractSession_getService(abstract, &service, "//zelqor/pubreqs"));

        // The permission request: A partial, then B (final).
        auto event = nextRequestEvent(session);
        ASSERT_TRUE(event);
        ASSERT_EQ(EventImpl::REQUEST, event->eventType());
        auto message = onlyMessage(event);
        EXPECT_STREQ("PermissionRequest", message->messageType().string());
        const CorrelationId permission = message->correlationId();
        for (const char* topic : {"//zelqor/pubreqs/A", "//zelqor/pubreqs/B"}) {
            EXPECT_EQ(0, respond(session, service, permission, "PermissionResponse", true,
                                 [&](FieldImpl* root) {
                                     FieldImpl* item = nullptr;
                                     child(root, "topicPermissions")->appendElement(&item);
                                     child(item, "topic")->setValueString(topic, 0);
                                     child(item, "result")->setValueInt32(0, 0);
                                 }));
        }

        // The service request: answered finally.
        event = nextRequestEvent(session);
        ASSERT_TRUE(event);
        ASSERT_EQ(EventImpl::REQUEST, event->eventType());
        message = onlyMessage(event);
        {
            // The request's element as the simulator wrote it.
            std::ostringstream request;
            message->fieldImpl()->print(request, 0, -1);
            EXPECT_NE(std::string::npos, request.str().find("IBM")) << request.str();
        }
        EXPECT_EQ(0, respond(session, service, message->correlationId(), "Lookup", false,
                             [](FieldImpl* root) {
                                 child(root, "ticker")->setValueString("IBM", 0);
                                 child(root, "price")->setValueFloat64(101.25, 0);
                             }));

        // The cancelled request, then the one the dropped connection ends.
        event = nextRequestEvent(session);
        ASSERT_TRUE(event);
        const CorrelationId cancelled = onlyMessage(event)->correlationId();
        event = nextRequestEvent(session);
        ASSERT_TRUE(event);
        ASSERT_EQ(EventImpl::REQUEST_STATUS, event->eventType());
        message = onlyMessage(event);
        EXPECT_EQ(cancelled, message->correlationId());
        std::ostringstream printed;
        message->fieldImpl()->print(printed, 0, -1);
        EXPECT_NE(std::string::npos, printed.str().find("Request is cancelled")) << printed.str();
        event = nextRequestEvent(session);
        ASSERT_TRUE(event);
        const CorrelationId lost = onlyMessage(event)->correlationId();
        event = nextRequestEvent(session);
        ASSERT_TRUE(event);
        ASSERT_EQ(EventImpl::REQUEST_STATUS, event->eventType());
        message = onlyMessage(event);
        EXPECT_EQ(lost, message->correlationId());
        printed.str("");
        message->fieldImpl()->print(printed, 0, -1);
        EXPECT_NE(std::string::npos,
                  printed.str().find("Request is cancelled due to lost connection"))
            << printed.str();

        // What the simulator read: two 1207 with the words and the GUID,
        // flags 1 then 0; one 1215 with its option 8, words and GUID.
        const std::vector<std::string> expected = {
            std::string("1207 1 2 7 deadbeef ") + k_GUID1 +
                " None [['//zelqor/pubreqs/A', 0, '//zelqor/pubreqs/A']]",
            std::string("1207 0 2 7 deadbeef ") + k_GUID1 +
                " None [['//zelqor/pubreqs/B', 0, '//zelqor/pubreqs/B']]",
            std::string("1215 0 2 9 a ") + k_GUID2 + " " + k_INFO + " None"};
        EXPECT_EQ(expected, answers(record));
        const std::string payloadHex = testing_support::runCommand(
            "/usr/bin/python3 -c \"import json; print(json.load(open('" + record +
            "'))['answers'][2]['payload'])\"");
        EXPECT_NE(std::string::npos, payloadHex.find("800349424d")) << payloadHex;
        // openssl reads one whole value: the ticker [0] (3 bytes) and the
        // price [1]; the ticker's bytes are "IBM".
        int status = -1;
        const std::string parsed =
            testing_support::opensslAsn1Parse(testing_support::bytesFromHex(payloadHex), &status);
        EXPECT_EQ(0, status) << parsed;
        EXPECT_NE(std::string::npos, parsed.find("d=1  hl=2 l=   3 prim:  cont [ 0 ]")) << parsed;
        EXPECT_NE(std::string::npos, parsed.find("prim:  cont [ 1 ]")) << parsed;
        EXPECT_EQ(std::string::npos, parsed.find("rror")) << parsed;

        qvlink_ProviderSession_destroy(session);
        qvlink_SessionOptions_destroy(options);
    });
}

// A response of about 8 MB while the simulator reads nothing (it pauses
// right after its request until the test lets it go on), then the
// simulator's cancel, sent only once the response is being sent: the
// manager holds its mutex through the send, so the send completes first
// (the whole partial response goes out) and the cancel then ends the
// request, without deadlock.
TEST(ResponseManagerSimTest, LargeResponseToAPausedPeerThenACancel)
{
    testing_support::runInChild([&] {
        ::setenv("QVLINK_LOGLEVEL", "DEBUG", 1);
        testing_support::LogCapture capture;
        testing_support::TemporaryDirectory scratch;
        const std::string planPath = scratch.file("plan.json");
        const std::string record = scratch.file("answers.json");
        std::ofstream(planPath)
            << "{\"after\": " << k_FIRST_REGISTRATION_MESSAGES + 1
            << ", \"steps\": ["
               "{\"request\": {\"service\": \"//zelqor/pubreqs\", \"operation\": \"Lookup\", "
               "\"words\": [21], \"guid\": null, \"value\": {\"ticker\": \"BIG\"}}},"
               "{\"cancel\": {\"serviceCode\": 4601, \"words\": [21]}}]}";
        testing_support::PlatformSimProcess sim(
            {"--lifetime", "60", "--definitions", definitionsDir() + "/incoming", "--definitions",
             definitionsDir() + "/provider", "--incoming", planPath, "--incoming-record", record,
             "--at", "incoming/1=pause"});
        ASSERT_TRUE(sim.ok()) << sim.error();
        qvlink_SessionOptions* options = qvlink_SessionOptions_create();
        ASSERT_EQ(0, qvlink_SessionOptions_setServerAddress(options, "127.0.0.1",
                                                            sim.port() & 0xffff, 0));
        qvlink_SessionOptions_setAuthenticationOptions(options, "");
        qvlink_ProviderSession* session =
            qvlink_ProviderSession_create(options, nullptr, nullptr, nullptr);
        ASSERT_NE(nullptr, session);
        ASSERT_EQ(0, qvlink_ProviderSession_start(session));
        ASSERT_EQ(0, qvlink_ProviderSession_registerService(session, "//zelqor/pubreqs", nullptr,
                                                            nullptr));
        ASSERT_EQ(0, qvlink_ProviderSession_registerService(session, "//zelqor/pubdata",
                                                            nullptr, nullptr));
        qvlink_Service* service = nullptr;
        qvlink_AbstractSession* abstract = qvlink_ProviderSession_getAbstractSession(session);
        ASSERT_EQ(0, qvlink_AbstractSession_getService(abstract, &service, "//zelqor/pubreqs"));
        auto event = nextRequestEvent(session);
        ASSERT_TRUE(event);
        ASSERT_EQ(EventImpl::REQUEST, event->eventType());
        const CorrelationId id = onlyMessage(event)->correlationId();

        // 2,000 notes of 4,000 bytes: far more than the sockets buffer.
        auto sent = std::async(std::launch::async, [&] {
            return respond(session, service, id, "Lookup", true, [](FieldImpl* root) {
                child(root, "ticker")->setValueString("BIG", 0);
                const std::string note(4000, 'n');
                FieldImpl* notes = child(root, "notes");
                for (int i = 0; i < 2000; ++i) {
                    notes->setValueString(note.c_str(), FieldImpl::k_APPEND);
                }
            });
        });
        // The manager logs the response once it found its request, under
        // its mutex; only then does the simulator go on, and send the cancel.
        const bool sending = testing_support::eventually([&] {
            return capture.observer().countLinesWith(" <-- Service response (isPartial=1") == 1;
        });
        EXPECT_TRUE(sending);
        ASSERT_EQ(0, ::kill(sim.pid(), SIGUSR1));
        ASSERT_EQ(std::future_status::ready, sent.wait_for(std::chrono::seconds(60)));
        ASSERT_TRUE(sending);
        EXPECT_EQ(0, sent.get());
        EXPECT_TRUE(testing_support::eventually([&] { return answers(record).size() == 1; }));
        const std::string size = testing_support::runCommand(
            "/usr/bin/python3 -c \"import json; a = json.load(open('" + record +
            "'))['answers'][0]; print(a['type'], a['flags'], len(a['payload']) // 2 > 8000000)\"");
        EXPECT_EQ("1215 1 True\n", size);
        event = nextRequestEvent(session);
        ASSERT_TRUE(event);
        ASSERT_EQ(EventImpl::REQUEST_STATUS, event->eventType());
        auto message = onlyMessage(event);
        EXPECT_EQ(id, message->correlationId());
        std::ostringstream printed;
        message->fieldImpl()->print(printed, 0, -1);
        EXPECT_NE(std::string::npos, printed.str().find("Request is cancelled")) << printed.str();

        qvlink_ProviderSession_destroy(session);
        qvlink_SessionOptions_destroy(options);
    });
}

// The PermissionRequest message of a REQUEST event, printed.
std::string printedPermissionRequest(const std::shared_ptr<EventImpl>& event)
{
    const auto message = onlyMessage(event);
    EXPECT_STREQ("PermissionRequest", message->messageType().string());
    std::ostringstream printed;
    message->fieldImpl()->print(printed, 0, -1);
    return printed.str();
}

// The REQUEST events queued now, read without blocking; other events are
// skipped.
std::vector<std::shared_ptr<EventImpl>> queuedRequestEvents(qvlink_ProviderSession* session)
{
    std::vector<std::shared_ptr<EventImpl>> found;
    for (int i = 0; i < 100; ++i) {
        qvlink_Event* event = nullptr;
        if (qvlink_ProviderSession_tryNextEvent(session, &event) != 0 || !event) {
            break;
        }
        const std::shared_ptr<EventImpl> held = sharedObjectOf<EventImpl>(event);
        qvlink_Event_release(event);
        if (held->eventType() == EventImpl::REQUEST) {
            found.push_back(held);
        }
    }
    return found;
}

// A permission request for //zelqor/pubperm arriving while only the
// resolution part of its two-part registration has been answered (1277;
// the operations' 1279 is the final answer) is held until the final answer
// and becomes a REQUEST event only when the registration succeeds; when the
// final answer refuses, it never does. The simulator stops reading right
// after sending it, so the operations part is neither read nor answered
// until the test sends SIGUSR1; after the final answer it sends a
// permission request for the fully registered //zelqor/permonly (its
// registration has no operations part, so it is never refused here), which
// shows how far the session has read.
TEST(ResponseManagerSimTest, PermissionRequestBetweenRegistrationAnswersWaitsForTheFinalOne)
{
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "final answer refused" : "final answer accepted");
        testing_support::runInChild([&] {
            ::setenv("QVLINK_LOGLEVEL", "DEBUG", 1);
            testing_support::LogCapture capture;
            testing_support::TemporaryDirectory scratch;
            const std::string planPath = scratch.file("plan.json");
            const std::string record = scratch.file("answers.json");
            // //zelqor/permonly: 1276; //zelqor/pubperm: 1276, 1278.
            std::ofstream(planPath)
                << "{\"after\": 2, \"steps\": ["
                   "{\"resolve\": {\"serviceCode\": 4711, \"topics\": [\"//zelqor/pubperm/A\"], "
                   "\"words\": [5], \"guid\": null}},"
                   "{\"await\": {\"registrations\": 3}},"
                   "{\"resolve\": {\"serviceCode\": 4721, \"topics\": [\"//zelqor/permonly/S\"], "
                   "\"words\": [6], \"guid\": null}}]}";
            std::vector<std::string> arguments = {
                "--lifetime", "60", "--definitions", definitionsDir() + "/incoming", "--incoming",
                planPath, "--incoming-record", record, "--at", "incoming/1=pause:30"};
            if (refused) {
                arguments.insert(arguments.end(),
                                 {"--register", "operations=refuse:7:Not entitled"});
            }
            testing_support::PlatformSimProcess sim(arguments);
            ASSERT_TRUE(sim.ok()) << sim.error();
            qvlink_SessionOptions* options = qvlink_SessionOptions_create();
            ASSERT_EQ(0, qvlink_SessionOptions_setServerAddress(options, "127.0.0.1",
                                                                sim.port() & 0xffff, 0));
            qvlink_SessionOptions_setAuthenticationOptions(options, "");
            qvlink_ProviderSession* session =
                qvlink_ProviderSession_create(options, nullptr, nullptr, nullptr);
            ASSERT_NE(nullptr, session);
            ASSERT_EQ(0, qvlink_ProviderSession_start(session));
            ASSERT_EQ(0, qvlink_ProviderSession_registerService(session, "//zelqor/permonly",
                                                                nullptr, nullptr));
            auto registration = std::async(std::launch::async, [session] {
                return qvlink_ProviderSession_registerService(session, "//zelqor/pubperm",
                                                             nullptr, nullptr);
            });

            // The request is held: no REQUEST event while the final answer
            // is outstanding.
            ASSERT_TRUE(testing_support::eventually([&] {
                return capture.observer().countLinesWith("Deferring request ") == 1;
            })) << capture.observer().namedText();
            EXPECT_EQ(1, capture.observer().countLinesWith(
                             "because service //zelqor/pubperm is not fully registered."))
                << capture.observer().namedText();
            EXPECT_TRUE(queuedRequestEvents(session).empty());
            ASSERT_EQ(0, ::kill(sim.pid(), SIGUSR1));
            ASSERT_EQ(std::future_status::ready,
                      registration.wait_for(testing_support::k_PATIENCE));
            EXPECT_EQ(refused, registration.get() != 0);

            // After the final answer: the held request's event when it
            // accepted, besides the later request's, in either order (the
            // held one runs where the registration finishes).
            std::vector<std::string> topics;
            for (int i = 0; i < 2; ++i) {
                const auto event = nextRequestEvent(session);
                if (!event) {
                    break;
                }
                ASSERT_EQ(EventImpl::REQUEST, event->eventType());
                const std::string printed = printedPermissionRequest(event);
                topics.push_back(printed.find("//zelqor/pubperm/A") != std::string::npos
                                     ? "pubperm"
                                 : printed.find("//zelqor/permonly/S") != std::string::npos
                                     ? "permonly"
                                     : printed);
                if (refused && topics.back() == "permonly") {
                    break;
                }
                if (topics.back() == "pubperm") {
                    // Answered finally: the held request's context words.
                    const CorrelationId id = onlyMessage(event)->correlationId();
                    qvlink_Service* service = nullptr;
                    ASSERT_EQ(0, qvlink_AbstractSession_getService(
                                     qvlink_ProviderSession_getAbstractSession(session), &service,
                                     "//zelqor/pubperm"));
                    EXPECT_EQ(0, respond(session, service, id, "PermissionResponse", false,
                                         [](FieldImpl* root) {
                                             FieldImpl* item = nullptr;
                                             child(root, "topicPermissions")
                                                 ->appendElement(&item);
                                             child(item, "topic")->setValueString(
                                                 "//zelqor/pubperm/A", 0);
                                             child(item, "result")->setValueInt32(0, 0);
                                         }));
                }
            }
            std::sort(topics.begin(), topics.end());
            if (refused) {
                EXPECT_EQ(std::vector<std::string>{"permonly"}, topics);
                for (const auto& event : queuedRequestEvents(session)) {
                    ADD_FAILURE() << "unexpected " << printedPermissionRequest(event);
                }
                // Never run, and taken off the table rather than left
                // there for a later registration (which the INFO line
                // would say).
                EXPECT_EQ(0, capture.observer().countLinesWith("Executing request "))
                    << capture.observer().namedText();
                EXPECT_EQ(0, capture.observer().countLinesWith(
                                 "Received service registration without any service."))
                    << capture.observer().namedText();
            }
            else {
                EXPECT_EQ((std::vector<std::string>{"permonly", "pubperm"}), topics);
                EXPECT_TRUE(
                    testing_support::eventually([&] { return answers(record).size() == 1; }));
                // Flags 0, BER, the held request's context word and the
                // request id assigned to it (the request had none).
                const std::vector<std::string> read = answers(record);
                ASSERT_EQ(1u, read.size());
                const std::regex expected("1207 0 2 5 [0-9a-f]{32} None "
                                          "\\[\\['//zelqor/pubperm/A', 0, "
                                          "'//zelqor/pubperm/A'\\]\\]");
                EXPECT_TRUE(std::regex_match(read[0], expected)) << read[0];
            }

            qvlink_ProviderSession_destroy(session);
            qvlink_SessionOptions_destroy(options);
        });
    }
}

}  // namespace
}  // namespace qvlink::responseManagerSimTest
