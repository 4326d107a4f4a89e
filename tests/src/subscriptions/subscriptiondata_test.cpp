// Subscription data through the manager: which payloads become one
// SUBSCRIPTION_DATA event and which recap events answer snapshot request
// templates (payloads written by Python's struct, each in one buffer and
// split into small buffers), the registry the event reads, receive times,
// the subscription data log on the logging pool and a pool that cannot
// start or refuses its jobs, ticks on either side of a cancel or a
// SubscriptionLost, and the end of a template asked to end.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobstreambuf.h"
#include "foundation/logging/securelogger.h"
#include "foundation/logging/severity.h"
#include "foundation/threads/threadpool.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/messageutil.h"
#include "src/common/correlationregistry.h"
#include "src/elements/messageimpl.h"
#include "src/events/simpleevent.h"
#include "src/schema/datadictionaryimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/services/serviceimpl.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "src/ticks/snapshotresponseeventimpl.h"
#include "src/ticks/subscriptiondataeventimpl.h"
#include "testing/childprocess.h"
#include "testing/judge.h"
#include "testing/requestmanagerfakes.h"
#include "testing/subscriptionmanagerharness.h"
#include "tests/src/requests/berpayload_testutil.h"
#include "tests/src/subscriptions/quotesservice_testutil.h"
#include "tests/src/subscriptions/subscriptionmanagerlogs_testutil.h"

namespace qvlink::subscriptionDataTest {

using subscriptionManagerTest::loggedAt;
using subscriptionManagerTest::logs;
using subscriptionManagerTest::makeQuotesService;
// A secure log that keeps what it is handed, from any thread (the logging
// pool's here).
using requestManagerFakes::RecordingLogger;
using testing_support::SubscriptionManagerHarness;

// One event of a payload: stream id, event id, the options word (none when
// absent) and the value of its Long field (id 1).
struct Event {
    std::uint64_t d_stream;
    int d_eventId;
    // The caller gives just the flag bits; the script ORs in the word count 1. So 0x500 is written
    // as 0x501, and an absent value leaves the word out and its flag bit clear.
    std::optional<std::uint32_t> d_options;
    std::int32_t d_value;
};

using Payload = std::vector<Event>;

// The bytes of each payload as Python's struct writes them: word 0, the
// event count, then per event the 16-byte header (stream id, event time
// 0, flags with the options-word bit, length in words, event id), the
// options word with its word count 1, and one LONG field.
std::vector<std::string> writePayloads(const std::vector<Payload>& payloads)
{
    // The payloads are pasted into the script as Python literals and come back as one line of hex
    // each, so the bytes are made independently of the C++ code under test. An event without an
    // options word has 16 + 8 bytes, 6 words; with one it has 28 bytes, 7 words.
    std::ostringstream script;
    script << "import struct\n"
              "def ev(stream, eid, ext, value):\n"
              "    body = struct.pack('>HHi', (4 << 11) | 8, 1, value)\n"
              "    extra = b'' if ext is None else struct.pack('>I', ext | 1)\n"
              "    words = (16 + len(extra) + len(body)) // 4\n"
              "    flags = 0 if ext is None else 4\n"
              "    return struct.pack('>QIBBH', stream, 0, flags, words, eid) + extra + body\n"
              "for p in [";
    for (const Payload& payload : payloads) {
        script << '[';
        for (const Event& e : payload) {
            // Each event becomes a tuple in the order of ev()'s parameters, with None for absent
            // options. The trailing commas left by these loops are valid in Python lists.
            script << '(' << e.d_stream << ',' << e.d_eventId << ','
                   << (e.d_options ? std::to_string(*e.d_options) : std::string("None")) << ','
                   << e.d_value << "),";
        }
        script << "],";
    }
    script << "]:\n"
              "    print((struct.pack('>II', 0, len(p)) + b''.join(ev(*e) for e in p)).hex())\n";
    std::string output;
    // EXPECT is used because a fatal gtest assertion cannot appear in a function that returns a
    // value. After a failed run the function still returns what it could read.
    EXPECT_TRUE(testing_support::runPython(script.str(), &output)) << output;
    std::vector<std::string> result;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::string bytes;
        // Two hex digits make one byte: "0000000a" becomes 00 00 00 0a. The condition i + 1 < size
        // ignores a lone character at the end of a line.
        for (std::size_t i = 0; i + 1 < line.size(); i += 2) {
            bytes.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
        }
        result.push_back(bytes);
    }
    // The tests index the result by payload number, so a missing line is reported here as well.
    EXPECT_EQ(payloads.size(), result.size());
    return result;
}

// `bytes` as a blob of buffers of `bufferSize` bytes (0: one buffer).
foundation::Blob blobOf(const std::string& bytes, std::size_t bufferSize = 0)
{
    foundation::Blob blob;
    // With size 0 the whole string is one step. A 32-byte payload in buffers of 7 becomes 7, 7, 7,
    // 7 and 4 bytes, so words and headers lie across buffer ends. Empty input leaves the step at 0
    // but the loop is not entered, and the blob stays empty.
    const std::size_t step = bufferSize ? bufferSize : bytes.size();
    for (std::size_t start = 0; start < bytes.size(); start += step) {
        const std::size_t size = std::min(step, bytes.size() - start);
        // Each buffer owns a copy of its slice, so the blob does not depend on `bytes` staying
        // alive. The deleter matches new[].
        std::shared_ptr<char> buffer(new char[size], std::default_delete<char[]>());
        std::memcpy(buffer.get(), bytes.data() + start, size);
        blob.appendDataBuffer(foundation::BlobBuffer(buffer, static_cast<int>(size)));
    }
    return blob;
}

const ConnectionContext k_CONNECTION(1, 1);
constexpr std::uint64_t k_ORDINARY_STREAM = 100;
constexpr std::uint64_t k_TEMPLATE_STREAM = 200;
// No fixture registers this stream, which is what the cases about unregistered streams depend on.
constexpr std::uint64_t k_UNREGISTERED_STREAM = 300;
constexpr std::uint64_t k_ORDINARY_ID = 1;
// The same number as k_ORDINARY_STREAM, yet no clash: this is a correlation id, the other a stream
// id, and the two are looked up separately.
constexpr std::uint64_t k_STATUS_ID = 100;
constexpr std::uint64_t k_REQUEST_A = 50;
constexpr std::uint64_t k_REQUEST_B = 51;

// A manager with a SUBSCRIBED ordinary subscription (id 1, stream 100)
// registered for delivery and a snapshot subscription (status id 100,
// stream 200) whose template waits with the requests 50 and 51, both on
// connection (1, 1).
struct DataFixture {
    explicit DataFixture(const SubscriptionManagerOptions& options = SubscriptionManagerOptions(),
                         std::shared_ptr<ServiceImpl> service = makeQuotesService())
    : d_service(std::move(service))
    {
        // The rebuild has to come first, since add() below registers with the manager that it
        // creates.
        d_harness.rebuild({options, nullptr, nullptr, nullptr});

        d_ordinary = add("//tk/quotes/IBM", k_ORDINARY_ID, nullptr, k_ORDINARY_STREAM);
        d_template = SnapshotContext::create(CorrelationId(k_STATUS_ID), d_registry);
        // The order of this list shows in the tests: responses are expected for 50 before 51. The
        // generation filled in by the registry is passed on to the template along with the id.
        for (const std::uint64_t id : {k_REQUEST_A, k_REQUEST_B}) {
            std::uint64_t generation = 0;
            EXPECT_EQ(0, d_registry->add(CorrelationId(id), d_template->removeRequestsCallback(),
                                         &generation));
            d_template->addWaitingRequest(CorrelationId(id), generation);
        }
        // The template already has its two requests when its stream is registered, so a first
        // recap finds both waiting.
        d_snapshot = add("//tk/quotes/MSFT", k_STATUS_ID, d_template, k_TEMPLATE_STREAM);
    }

    SubscriptionManager& manager() { return *d_harness.d_manager; }

    std::shared_ptr<SubscriptionInfo> add(const std::string& topic, std::uint64_t id,
                                          std::shared_ptr<SnapshotContext> snapshot,
                                          std::uint64_t stream)
    {
        // Takes the place of the subscribe exchange: it builds the subscription, marks it
        // SUBSCRIBED, enters it in the correlation index and registers its one data set. The id
        // must be new to the index, or the expectation below fails.
        auto request = std::make_shared<SubscriptionRequestInfo>();
        request->d_topic = std::make_shared<const std::string>(topic);
        auto subscription = std::make_shared<SubscriptionInfo>(request, CorrelationId(id),
                                                               nullptr, false, snapshot);
        subscription->d_state = SubscriptionInfo::e_SUBSCRIBED;
        EXPECT_TRUE(manager().subscriptionCorrelation()->add(CorrelationId(id), subscription));
        // The handle is the stream id plus 1, so stream 100 has handle 101. Keeping them different
        // lets a test tell a lookup by handle from one by stream id.
        auto dataSet = subscription->addDataSet(d_service, topic, k_CONNECTION,
                                                static_cast<std::int64_t>(stream) + 1,
                                                static_cast<std::int64_t>(stream));
        SubscriptionManager::Actions actions;
        manager().activateDataSets(&actions, subscription, {dataSet}, RequestGuid());
        // The work that activation leaves behind is run after the call has returned; the data set
        // is counted as registered once this loop is done.
        for (const auto& action : actions) {
            action();
        }
        return subscription;
    }

    void process(const foundation::Blob& payload)
    {
        manager().processSubscriptionDataMessage(k_CONNECTION, api::MessageProlog(), payload);
    }

    // "F" (final) or "P" (partial), the request id and the Long value of
    // every snapshot response published so far.
    std::vector<std::string> responses() const
    {
        // The status publisher also carries events that are not snapshot responses, such as
        // terminations; the cast skips them. Results keep the order of publication, and just the
        // first message of each response is read. A final answer of 7 to request 50 reads "F
        // 50:7".
        std::vector<std::string> result;
        for (const auto& event : d_harness.d_statusPublisher->events()) {
            auto* response = dynamic_cast<SnapshotResponseEventImpl*>(event.get());
            if (!response) {
                continue;
            }
            std::string text = response->eventType() == EventImpl::RESPONSE ? "F" : "P";
            const auto it = response->createMessageIterator();
            const std::shared_ptr<MessageImpl> message = it->next();
            text += message ? describe(*message) : std::string(" <no message>");
            result.push_back(text);
        }
        return result;
    }

    // Per data event published so far, its messages as " id:value" after
    // the event's callbacks ran.
    std::vector<std::string> dataEvents() const
    {
        // An empty list means that no data event was published, while one empty string means an
        // event that delivered nothing. Each call runs the events' callbacks again, so a test that
        // cares about their order uses walk() itself.
        std::vector<std::string> result;
        for (const auto& event : d_harness.d_dataPublisher->events()) {
            result.push_back(walk(*event));
        }
        return result;
    }

    static std::string describe(const MessageImpl& message)
    {
        // The value is appended when the message has a Long field that reads without error. A
        // message without one is just " 1", which differs from " 1:0".
        std::string text = " " + std::to_string(message.correlationId().asInteger());
        IElement* root = message.elements().get();
        IElement* element = root ? root->findElement(Name("Long")) : nullptr;
        std::int32_t value = 0;
        if (element && element->getValueAsInt32(&value, 0) == 0) {
            text += ":" + std::to_string(value);
        }
        return text;
    }

    static std::string walk(EventImpl& event)
    {
        // Callbacks come before iteration, the order in which a dispatcher handles an event. What
        // they change in the delivery registry is then visible to the iterator.
        event.runCallbacks();
        std::string text;
        const auto it = event.createMessageIterator();
        // A null message ends the walk. The bound of 100 stops an iterator that never gives one.
        for (int guard = 0; guard < 100; ++guard) {
            const std::shared_ptr<MessageImpl> message = it->next();
            if (!message) {
                break;
            }
            text += describe(*message);
        }
        return text;
    }

    std::vector<CorrelationId> released() const { return d_harness.released(); }

    // Declared first and so destroyed last: the subscriptions and the template below are let go
    // while the harness and its manager still exist.
    SubscriptionManagerHarness d_harness;
    std::shared_ptr<ServiceImpl> d_service;
    // Initialised here because the constructor's body already needs it to create the template.
    std::shared_ptr<CorrelationRegistry> d_registry = std::make_shared<CorrelationRegistry>();
    std::shared_ptr<SnapshotContext> d_template;
    std::shared_ptr<SubscriptionInfo> d_ordinary;
    std::shared_ptr<SubscriptionInfo> d_snapshot;
};

// Marks an event as a recap in the options word. The two bits below it give the part: 0x100 is the
// first, 0x200 a middle one, 0x300 the last, and neither bit means a whole recap in one event.
constexpr std::uint32_t k_RECAP_BIT = 0x400;

struct DataCase {
    const char* d_name;
    bool d_drained;  // the template drained by stop first
    std::vector<Payload> d_payloads;
    // Both lists are compared in order of publication. The second tells {} (no event published)
    // from {""} (an event that reached no subscription).
    std::vector<std::string> d_responses;
    std::vector<std::string> d_dataEvents;
    std::size_t d_servedAfter;  // requests the template serves afterwards
};

// Each case sends its payloads through a new fixture and compares both publishers. A template's
// recap answers the waiting requests and stays out of the data event; a tick gives an event even
// if its stream is unknown; a recap that no subscription takes gives none.
TEST(SubscriptionDataTest, RecapsAnswerTemplatesAndTheRestBecomesOneEvent)
{
    // Event ids 9999 and 10000 are recaps by themselves, while id 5 becomes one through the recap
    // bit. In the three-part case each of three payloads answers two requests, giving six
    // responses, the first four partial. A first part alone leaves both requests served, hence the
    // 2 in that row.
    const std::vector<DataCase> cases = {
        {"recap of a template", false,
         {{{k_TEMPLATE_STREAM, 9999, std::nullopt, 7}}},
         {"F 50:7", "F 51:7"}, {}, 0},
        {"forced recap of a template", false,
         {{{k_TEMPLATE_STREAM, 10000, std::nullopt, 3}}},
         {"F 50:3", "F 51:3"}, {}, 0},
        {"recap of an ordinary subscription", false,
         {{{k_ORDINARY_STREAM, 9999, std::nullopt, 8}}},
         {}, {" 1:8"}, 0},
        {"recap in three parts", false,
         {{{k_TEMPLATE_STREAM, 5, k_RECAP_BIT | 0x100, 1}},
          {{k_TEMPLATE_STREAM, 5, k_RECAP_BIT | 0x200, 2}},
          {{k_TEMPLATE_STREAM, 5, k_RECAP_BIT | 0x300, 3}}},
         {"P 50:1", "P 51:1", "P 50:2", "P 51:2", "F 50:3", "F 51:3"}, {}, 0},
        {"first part only", false,
         {{{k_TEMPLATE_STREAM, 5, k_RECAP_BIT | 0x100, 1}}},
         {"P 50:1", "P 51:1"}, {}, 2},
        {"whole recap by the recap bit", false,
         {{{k_TEMPLATE_STREAM, 5, k_RECAP_BIT, 4}}},
         {"F 50:4", "F 51:4"}, {}, 0},
        {"template recap beside an ordinary tick", false,
         {{{k_TEMPLATE_STREAM, 9999, std::nullopt, 5}, {k_ORDINARY_STREAM, 5, std::nullopt, 6}}},
         {"F 50:5", "F 51:5"}, {" 1:6"}, 0},
        {"an ordinary tick", false,
         {{{k_ORDINARY_STREAM, 5, std::nullopt, 9}}},
         {}, {" 1:9"}, 0},
        {"a tick of an unregistered stream", false,
         {{{k_UNREGISTERED_STREAM, 5, std::nullopt, 9}}},
         {}, {""}, 0},
        {"a recap of an unregistered stream", false,
         {{{k_UNREGISTERED_STREAM, 9999, std::nullopt, 1}}},
         {}, {}, 0},
        {"a recap of a drained template", true,
         {{{k_TEMPLATE_STREAM, 9999, std::nullopt, 1}}},
         {}, {}, 0},
    };
    for (const DataCase& c : cases) {
        // Python runs once per case; the same bytes serve both buffer layouts.
        const std::vector<std::string> payloads = writePayloads(c.d_payloads);
        for (const std::size_t bufferSize : {std::size_t(0), std::size_t(7)}) {
            SCOPED_TRACE(std::string(c.d_name) + (bufferSize ? ", split" : ", one buffer"));
            // A final answer empties the template, so the second layout needs a new fixture.
            DataFixture fixture;
            if (c.d_drained) {
                fixture.d_template->terminate();
            }
            for (const std::string& payload : payloads) {
                fixture.process(blobOf(payload, bufferSize));
            }
            EXPECT_EQ(c.d_responses, fixture.responses());
            EXPECT_EQ(c.d_dataEvents, fixture.dataEvents());
            // A partial answer must not drop a request, since its later parts still have to find
            // it.
            EXPECT_EQ(c.d_servedAfter, fixture.d_template->servedRequests().size());
            // Picks the cases whose last response is final. The drained template is left out
            // because it answers nobody.
            if (!c.d_drained && c.d_responses.size() >= 2 &&
                c.d_responses.back().front() == 'F') {
                // Answered requests leave the session's registry.
                EXPECT_EQ(0u, fixture.d_registry->size());
                EXPECT_TRUE(fixture.d_template->servedRequests().empty());
            }
        }
    }
}

TEST(SubscriptionDataTest, RecapSubTypesAreLogged)
{
    const std::vector<std::string> payloads = writePayloads(
        {{{k_TEMPLATE_STREAM, 5, k_RECAP_BIT | 0x100, 1}}, {{k_TEMPLATE_STREAM, 5, k_RECAP_BIT, 2}}});
    // The log store is shared by the tests in this process, so it is emptied before lines are
    // counted.
    logs().clear();
    DataFixture fixture;
    fixture.process(blobOf(payloads[0]));
    std::vector<std::string> debug = loggedAt(foundation::Severity::e_DEBUG);
    // The sub type is logged as a small number: 0x100 in the options word reads as 1. Part 1 must
    // not be taken for the end of a recap, so the completion line is expected zero times.
    EXPECT_EQ(1, std::count(debug.begin(), debug.end(), "eventSubType = 1"));
    EXPECT_EQ(0, std::count(debug.begin(), debug.end(), "Recap is completed"));
    EXPECT_EQ(1, std::count(debug.begin(), debug.end(), "Found 2 outstanding requests"));
    EXPECT_EQ(1, std::count(debug.begin(), debug.end(),
                            "SubscriptionManager is processing subscription data message with "
                            "numEvents: 1"));
    // Clearing again keeps the first payload's lines out of the counts below.
    logs().clear();
    fixture.process(blobOf(payloads[1]));
    debug = loggedAt(foundation::Severity::e_DEBUG);
    // A recap without part bits has sub type 0 and completes at once, even though a first part
    // came before it. The two requests still waiting are then answered for good; the line for 51
    // is the one checked.
    EXPECT_EQ(1, std::count(debug.begin(), debug.end(), "eventSubType = 0"));
    EXPECT_EQ(1, std::count(debug.begin(), debug.end(), "Recap is completed"));
    EXPECT_EQ(1, std::count(debug.begin(), debug.end(),
                            "Published snapshot response for request CID: "
                            "[ valueType=INT classId=0 value=51 ]"));
}

TEST(SubscriptionDataTest, AfterStopNothingIsProcessed)
{
    // A recap for the template and a tick for the ordinary subscription, so that both publishers
    // would have something to show if the payload were processed.
    const std::vector<std::string> payloads = writePayloads(
        {{{k_TEMPLATE_STREAM, 9999, std::nullopt, 1}, {k_ORDINARY_STREAM, 5, std::nullopt, 2}}});
    logs().clear();
    DataFixture fixture;
    fixture.manager().stop();
    fixture.process(blobOf(payloads[0]));
    EXPECT_TRUE(fixture.responses().empty());
    EXPECT_TRUE(fixture.dataEvents().empty());
    // The whole list of DEBUG lines is compared, so building the fixture and stopping the manager
    // must not add one of their own.
    EXPECT_EQ(std::vector<std::string>{"processSubscriptionDataMessage called after stop()"},
              loggedAt(foundation::Severity::e_DEBUG));
}

TEST(SubscriptionDataTest, ReceiveTimeOnlyWhenRecorded)
{
    const std::vector<std::string> payloads =
        writePayloads({{{k_ORDINARY_STREAM, 5, std::nullopt, 2}}});
    for (const bool record : {false, true}) {
        // The option is given to the fixture's constructor because the manager is built from it
        // there.
        SubscriptionManagerOptions options;
        options.d_recordSubscriptionDataReceiveTimes = record;
        DataFixture fixture(options);
        fixture.process(blobOf(payloads[0]));
        const auto events = fixture.d_harness.d_dataPublisher->events();
        ASSERT_EQ(1u, events.size());
        auto* event = dynamic_cast<SubscriptionDataEventImpl*>(events[0].get());
        ASSERT_NE(nullptr, event);
        // The time is an optional: without the option it is absent, not zero. The checks below
        // hold with either setting.
        EXPECT_EQ(record, event->receiveTime().has_value());
        EXPECT_FALSE(event->allowMultipleCorrelatorsPerMsg());
        EXPECT_EQ(k_CONNECTION, event->connection());
    }
}

// Without a logged service the event reads the delivery registry when it
// is iterated: a tick taken before a cancel or a SubscriptionLost still
// reaches the subscription until the status event that ends it has run; a
// tick after it does not.
TEST(SubscriptionDataTest, WithoutLoggingTheEventFollowsTheDeliveryRegistry)
{
    const std::vector<std::string> payloads =
        writePayloads({{{k_ORDINARY_STREAM, 5, std::nullopt, 1}},
                       {{k_ORDINARY_STREAM, 5, std::nullopt, 2}}});
    // The ordinary subscription's stream is handle 101, stream id 100.
    const auto lost = [](DataFixture& fixture, std::vector<std::int64_t> handles,
                         std::vector<std::int64_t> ids) {
        // Builds the message as the wire would bring it. The stream can be named by handle or by
        // stream id, and each case fills one list and leaves the other empty, so both lookups are
        // tried separately.
        api::protocol::SubscriptionLost message;
        message.subscriptionHandles().assign(handles.begin(), handles.end());
        message.subscriptionStreamId().assign(ids.begin(), ids.end());
        auto& result = message.result().emplace_back();
        result.result().fromBaseValue(4);
        result.resultText() = api::String("Stream gone");
        berPayloadTestUtil::PayloadBlob payload;
        {
            // The stream buffer ends with this block, so nothing is writing to the blob when it is
            // handed to the manager. A failed assertion here leaves the lambda, not the test.
            foundation::OutBlobStreamBuf streamBuf(&payload.blob());
            ASSERT_EQ(0, api::MessageUtil::encodePayload(&streamBuf, api::MessageUtil::e_BER,
                                                         message));
        }
        api::MessageProlog prolog(1212, 0);
        // The prolog has to name the encoding used above, since the receiver picks its decoder by
        // it.
        prolog.setPayloadEncoding(api::MessageUtil::e_BER);
        fixture.manager().processSubscriptionLostMessage(k_CONNECTION, prolog, payload.blob());
    };
    struct Case {
        const char* d_name;
        std::function<void(DataFixture&)> d_end;
    };
    const Case cases[] = {
        {"cancelled",
         [](DataFixture& fixture) {
             fixture.manager().cancelSubscription({CorrelationId(k_ORDINARY_ID)});
         }},
        {"lost by its handle",
         [&](DataFixture& fixture) {
             // This sends 101, the handle that add() derived from stream 100; the next case sends
             // 100 itself.
             lost(fixture, {static_cast<std::int64_t>(k_ORDINARY_STREAM) + 1}, {});
         }},
        {"lost by its stream id",
         [&](DataFixture& fixture) {
             lost(fixture, {}, {static_cast<std::int64_t>(k_ORDINARY_STREAM)});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_name);
        DataFixture fixture;
        // Tick, end, tick: the three are handled before any published event is walked. What each
        // tick delivers is thus decided later, when the events are run in order.
        fixture.process(blobOf(payloads[0]));
        c.d_end(fixture);
        fixture.process(blobOf(payloads[1]));

        const auto data = fixture.d_harness.d_dataPublisher->events();
        // The second payload also becomes an event, although the subscription has ended by then;
        // whether it reaches anyone is settled at iteration.
        ASSERT_EQ(2u, data.size());
        std::shared_ptr<EventImpl> status;
        // Finds the status event by its type among what the publisher holds. Should there be
        // several, the last one is kept.
        for (const auto& event : fixture.d_harness.d_statusPublisher->events()) {
            if (dynamic_cast<SimpleEventList*>(event.get())) {
                status = event;
            }
        }
        ASSERT_NE(nullptr, status);
        const auto messages = status->createMessageIterator();
        const std::shared_ptr<MessageImpl> ended = messages->next();
        ASSERT_NE(nullptr, ended);
        EXPECT_EQ("SubscriptionTerminated", std::string(ended->messageType().view()));
        EXPECT_EQ(CorrelationId(k_ORDINARY_ID), ended->correlationId());
        // Delivered in publish order: the first tick, the status, the
        // second.
        EXPECT_EQ(" 1:1", DataFixture::walk(*data[0]));
        // These callbacks take the stream out of the delivery registry, so they must run between
        // the two walks. The first tick then reads " 1:1" and the second an empty string.
        status->runCallbacks();
        EXPECT_EQ("", DataFixture::walk(*data[1]));
    }
}

// A service with a subscription data log: the event carries the immediate
// registry as it stood, and one job on the logging pool writes it.
TEST(SubscriptionDataTest, ALoggedServiceGetsASnapshotAndOneLogJob)
{
    // The logger is set on the service that is handed to the fixture, so the ordinary
    // subscription's data set belongs to a logged service.
    auto service = makeQuotesService();
    auto logger = std::make_shared<RecordingLogger>();
    service->setSecureLogger(logger);
    const std::vector<std::string> payloads =
        writePayloads({{{k_ORDINARY_STREAM, 5, std::nullopt, 4}}});
    DataFixture fixture(SubscriptionManagerOptions(), service);
    // Sent in buffers of 7 bytes, so the event and its log line are both read from a split
    // payload.
    fixture.process(blobOf(payloads[0], 7));
    // Cancelled at once: the event keeps the registry of its arrival.
    fixture.manager().cancelSubscription({CorrelationId(k_ORDINARY_ID)});

    const auto data = fixture.d_harness.d_dataPublisher->events();
    ASSERT_EQ(1u, data.size());
    EXPECT_EQ(" 1:4", DataFixture::walk(*data[0]));

    // The tick is logged on a pool thread, so the test polls for it, for at most ten seconds. A
    // steady clock keeps the limit independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::pair<int, std::string>> calls;
    while (std::chrono::steady_clock::now() < deadline) {
        calls = logger->calls();
        // Two calls are due, one for the cancel and one for the tick. If the time runs out first,
        // the loop just ends and the count of ticks below decides.
        if (calls.size() >= 2) {
            break;
        }
        std::this_thread::yield();
    }
    // The cancel's own line and the tick's, in any order.
    int ticks = 0;
    // rfind with position 0 tests for a prefix. The tick's line is the one that starts with the
    // subscription's correlation id and also holds the field's value.
    for (const auto& [severity, text] : calls) {
        if (text.rfind("Correlation ID: [ valueType=INT classId=0 value=1 ]\n", 0) == 0 &&
            text.find("Long = 4") != std::string::npos) {
            ++ticks;
            EXPECT_EQ(foundation::Severity::e_INFO, severity);
        }
    }
    // Exactly one: zero means that the job never wrote its line, two that the tick was logged
    // twice.
    EXPECT_EQ(1, ticks);
}

// A logging pool that cannot start, or one that refuses its jobs: delivery
// goes on, and the messages missing from the data log are reported, once a
// minute at most (the second payload's refusal is only counted).
TEST(SubscriptionDataTest, ALoggingPoolThatTakesNoJobIsReportedAndDeliveryGoesOn)
{
    // The line for the first refusal. It reports 0 skipped events because nothing had been refused
    // before it.
    const std::string refused = "Failed to submit a job for realtime data service logging. "
                                "{ ResultCode=-1 } Events skipped since last log: 0";
    struct Row {
        const char* d_name;
        // Takes the place of the pool's normal start; its return value tells the manager whether
        // the pool started.
        std::function<int(foundation::ThreadPool*)> d_starter;
        std::vector<std::string> d_errors;
    };
    const Row rows[] = {
        {"cannot start", [](foundation::ThreadPool*) { return -1; },
         {"Failed to start a thread for realtime data service logging.", refused}},
        {"refuses jobs",
         [](foundation::ThreadPool* pool) {
             // The start itself succeeds, so no start failure is reported, but a stopped pool
             // takes no jobs. Just the refusal is logged.
             const int rc = pool->start();
             pool->stop();
             return rc;
         },
         {refused}},
    };
    auto service = makeQuotesService();
    service->setSecureLogger(std::make_shared<RecordingLogger>());
    const std::vector<std::string> payloads =
        writePayloads({{{k_ORDINARY_STREAM, 5, std::nullopt, 4}},
                       {{k_ORDINARY_STREAM, 5, std::nullopt, 5}}});
    for (const Row& row : rows) {
        // Each row runs in a child process of its own, because the once-a-minute limit would
        // otherwise carry over from the first row and silence the refusal in the second.
        SCOPED_TRACE(row.d_name);
        // Each row meets the throttled report first.
        testing_support::runInChild([&] {
            logs().clear();
            DataFixture fixture(SubscriptionManagerOptions(), service);
            int starts = 0;
            // The manager calls the starter during delivery and not when it is built, so setting
            // it here, before the first payload, is early enough.
            fixture.manager().setLoggingPoolStarter([&](foundation::ThreadPool* pool) {
                ++starts;
                return row.d_starter(pool);
            });
            fixture.process(blobOf(payloads[0]));
            fixture.process(blobOf(payloads[1]));
            // Two payloads and one start: a failed start is not tried again for the next payload.
            EXPECT_EQ(1, starts);
            // The full list of errors is compared, so the second payload's refusal must not add a
            // line.
            EXPECT_EQ(row.d_errors, loggedAt(foundation::Severity::e_ERROR, "tarnix.subscription"));
            EXPECT_EQ((std::vector<std::string>{" 1:4", " 1:5"}), fixture.dataEvents());
        });
    }
}

// A template asked to end is cancelled by the recap that empties it.
TEST(SubscriptionDataTest, AnEndedTemplateIsCancelledWhenItsLastRequestIsAnswered)
{
    const std::vector<std::string> payloads =
        writePayloads({{{k_TEMPLATE_STREAM, 5, k_RECAP_BIT | 0x100, 1}},
                       {{k_TEMPLATE_STREAM, 5, k_RECAP_BIT | 0x300, 2}}});
    logs().clear();
    DataFixture fixture;
    // The result is false because two requests are still waiting: the template notes that it
    // should end and keeps serving them.
    EXPECT_FALSE(fixture.d_template->cancel());
    fixture.process(blobOf(payloads[0]));
    // Part 1 answers both requests partially. They still wait for the rest, so nothing may be
    // released yet.
    EXPECT_TRUE(fixture.released().empty());
    // Part 3 is final for both requests and leaves the template empty. That triggers the cancel
    // put off above, inside the processing of this payload.
    fixture.process(blobOf(payloads[1]));

    EXPECT_EQ((std::vector<std::string>{"P 50:1", "P 51:1", "F 50:2", "F 51:2"}),
              fixture.responses());
    // The template's own id is released, once; the ids of the answered requests do not appear in
    // this list.
    EXPECT_EQ(std::vector<CorrelationId>{CorrelationId(k_STATUS_ID)}, fixture.released());
    std::shared_ptr<SubscriptionInfo> found;
    // The cancelled subscription is gone from the index, while the fixture's own pointer keeps the
    // object alive for the check of its state.
    EXPECT_FALSE(fixture.manager().subscriptionCorrelation()->find(&found,
                                                                   CorrelationId(k_STATUS_ID)));
    EXPECT_EQ(SubscriptionInfo::e_CANCELLED, fixture.d_snapshot->d_state);
    int canceling = 0;
    for (const std::string& line : loggedAt(foundation::Severity::e_DEBUG)) {
        // Adds 1 for each line that starts with this text, since the comparison yields a bool.
        canceling += line.rfind("Canceling snapshot since there are no more requests.", 0) == 0;
    }
    EXPECT_EQ(1, canceling);

    // RequestTemplateTerminated with the cancel's reason.
    int terminated = 0;
    // The same publisher holds the four snapshot responses, so the cast and the message type pick
    // out the termination. It is counted, because it must be sent exactly once.
    for (const auto& event : fixture.d_harness.d_statusPublisher->events()) {
        auto* simple = dynamic_cast<SimpleEvent*>(event.get());
        if (simple && simple->message() &&
            simple->message()->messageType().view() == "RequestTemplateTerminated") {
            ++terminated;
            EXPECT_EQ(CorrelationId(k_STATUS_ID), simple->message()->correlationId());
            EXPECT_EQ("Snapshot request template is cancelled",
                      testing_support::textOf(*simple->message(), "reason/description"));
        }
    }
    EXPECT_EQ(1, terminated);

    // Later recaps of the stream find nothing.
    fixture.process(blobOf(payloads[1]));
    // Still the four responses from before: the stream has no template behind it any more, so a
    // repeated last part answers nobody.
    EXPECT_EQ(4u, fixture.responses().size());
}

}  // namespace qvlink::subscriptionDataTest
