// Tick data end to end: the platform simulator sends one scripted
// subscription-data message (type 1213) of a stream, written from a JSON
// event list whose fields carry values (every tick type, dates and times
// as texts, enumerations, an array, a null record, a classic hybrid tick
// and a BER body written by the tick service's schema); a handler standing
// where the subscription manager will stand makes a subscription-data
// event of each message, and the values of its messages, one per event of
// the tick service's event definitions, equal the JSON's.

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "groups/api/ticks/eventheader.h"
#include "groups/api/ticks/subscriptiondatamsgiterator.h"
#include "groups/api/wire/messageprolog.h"
#include "src/common/correlationid.h"
#include "src/elements/ielement.h"
#include "src/elements/messageimpl.h"
#include "src/events/apitimereventscheduler.h"
#include "src/events/eventdispatcherimpl.h"
#include "src/platform/platformconnection.h"
#include "src/platform/platformtransportmanager.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/services/serviceimpl.h"
#include "src/services/testutil.h"
#include "src/subscriptions/subscriptionregistry.h"
#include "src/ticks/subscriptiondataeventimpl.h"
#include "src/ticks/unorderedindexedselfdescnavigatorelementimpl.h"
#include "testing/childprocess.h"
#include "testing/platformsim/platformsimprocess.h"

namespace qvlink::subscriptionDataSimTest {

constexpr std::chrono::seconds k_PATIENCE{20};

std::string definitionsDir()
{
    return std::string(QV_TESTING_DIR) + "/servicedefinitions/ticks";
}

// One decoded event: its id, its stream, the kind of its message's root
// and the value and text of every element of the root, by name.
struct Decoded {
    std::int64_t d_eventId = 0;
    std::uint64_t d_streamId = 0;
    std::map<std::string, std::string> d_values;
    std::map<std::string, std::string> d_texts;  // getValueAsString's result, or its code
    std::string d_root;  // "view" for the lazy view, "field" for a field element
};

std::string twoDigits(int value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

template <class T>
std::string shortest(T value)
{
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// A date-time as the JSON writes it: a date "YYYY-MM-DD", a time
// "HH:MM:SS" with the fraction the parts carry (3 digits of milliseconds,
// or 12 with picoseconds), and "+HH:MM" when the date and the time are
// both present.
std::string datetimeText(const HighPrecisionDatetime& value)
{
    const qvlink_Datetime& d = value.datetime;
    std::string text;
    if (d.parts & QVLINK_DATETIME_DAY_PART) {
        char date[16];
        std::snprintf(date, sizeof date, "%04d-%02d-%02d", d.year, d.month, d.day);
        text += date;
    }
    if (d.parts & QVLINK_DATETIME_HOURS_PART) {
        if (!text.empty()) {
            text += "T";
        }
        text += twoDigits(d.hours) + ":" + twoDigits(d.minutes) + ":" + twoDigits(d.seconds);
        if (d.parts & QVLINK_DATETIME_FRACTION_PART) {
            char fraction[24];
            if (value.picoseconds != 0) {
                std::snprintf(fraction, sizeof fraction, ".%03d%09u", d.milliseconds,
                              value.picoseconds);
            }
            else {
                std::snprintf(fraction, sizeof fraction, ".%03d", d.milliseconds);
            }
            text += fraction;
        }
    }
    if ((d.parts & QVLINK_DATETIME_DAY_PART) && (d.parts & QVLINK_DATETIME_HOURS_PART) &&
        (d.parts & QVLINK_DATETIME_OFFSET_PART)) {
        const int offset = d.offset < 0 ? -d.offset : d.offset;
        text += (d.offset < 0 ? "-" : "+") + twoDigits(offset / 60) + ":" + twoDigits(offset % 60);
    }
    return text;
}

std::string scalarText(const IElement& element, std::uint32_t index)
{
    switch (element.datatype()) {
      case DataType::BOOL: {
        bool v = false;
        element.getValueAsBool(&v, index);
        return v ? "true" : "false";
      }
      case DataType::CHAR: {
        char v = 0;
        element.getValueAsChar(&v, index);
        return std::string(1, v);
      }
      case DataType::INT32: {
        std::int32_t v = 0;
        element.getValueAsInt32(&v, index);
        return std::to_string(v);
      }
      case DataType::INT64: {
        std::int64_t v = 0;
        element.getValueAsInt64(&v, index);
        return std::to_string(v);
      }
      case DataType::FLOAT32: {
        float v = 0;
        element.getValueAsFloat32(&v, index);
        return shortest(v);
      }
      case DataType::FLOAT64: {
        double v = 0;
        element.getValueAsFloat64(&v, index);
        return shortest(v);
      }
      case DataType::DATE:
      case DataType::TIME:
      case DataType::DATETIME: {
        HighPrecisionDatetime v{};
        element.getValueAsDatetime(&v, index);
        return datetimeText(v);
      }
      case DataType::ENUMERATION: {
        Name v;
        element.getValueAsName(&v, index);
        return std::string(v.string());
      }
      default: {
        const char* v = nullptr;
        std::size_t length = 0;
        element.getValueAsString(&v, &length, index);
        return std::string(v, length);
      }
    }
}

// "null" for an element without value, "[a,b]" for an array.
std::string elementText(const IElement& element)
{
    if (element.isArray()) {
        std::string text = "[";
        for (std::uint32_t i = 0; i < element.numValues(); ++i) {
            text += (i ? "," : "") + scalarText(element, i);
        }
        return text + "]";
    }
    return element.isNull() ? "null" : scalarText(element, 0);
}

// The handler of received messages in place of the subscription manager:
// each 1213 becomes a subscription-data event over a registry that holds
// one subscription (correlation id 7) of stream 5 on the connection; each
// of its messages is recorded with the event id and stream of the event it
// was read from (the events' headers, read apart from the event).
class TickHandler {
  public:
    static constexpr std::uint64_t k_CORRELATION_ID = 7;

    explicit TickHandler(std::shared_ptr<ServiceImpl> service)
    : d_service(std::move(service))
    {
    }

    PlatformConnection::MessageCallback callback()
    {
        return [this](const api::MessageProlog& prolog, const foundation::Blob& payload,
                      const ConnectionContext& connection) {
            if (prolog.messageType() == 1213) {
                handle(payload, connection);
            }
        };
    }

    // The decoded events once there are `count` (or the patience ran out).
    std::vector<Decoded> waitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(d_mutex);
        d_changed.wait_for(lock, k_PATIENCE, [&] { return d_decoded.size() >= count; });
        return d_decoded;
    }

  private:
    std::shared_ptr<SchemaFieldDefImpl> definitionOf(std::int64_t eventId) const
    {
        const EventDefinitionMap& events = d_service->eventDefinitions();
        for (std::size_t i = 0; i < events.size(); ++i) {
            for (std::int64_t id : events.at(i)->eventIds()) {
                if (id == eventId) {
                    return events.at(i)->definition();
                }
            }
        }
        return nullptr;
    }

    SubscriptionDataEventImpl::Registry registryFor(const ConnectionContext& connection)
    {
        auto registry = std::make_shared<SubscriptionRegistry>();
        auto receiver =
            std::make_shared<const TickDeliveryInfo>(CorrelationId(k_CORRELATION_ID), d_service);
        EXPECT_EQ(0, registry->insert(SubscriptionRegistryStreamId(5, connection), receiver,
                                      RequestGuid()));
        return registry;
    }

    void handle(const foundation::Blob& payload, const ConnectionContext& connection)
    {
        std::vector<Decoded> decoded;
        api::SubscriptionDataMsgIterator headers(payload);
        for (int i = 0;
             i < 64 && (headers.isOneBuffer() ? headers.nextEvent() : headers.nextBlobEvent());
             ++i) {
            Decoded event;
            event.d_eventId = headers.header().eventId();
            event.d_streamId = headers.header().streamId();
            decoded.push_back(std::move(event));
        }

        const auto subscriptionData = std::make_shared<SubscriptionDataEventImpl>(
            payload, connection, registryFor(connection), nullptr, false, std::nullopt, false);
        const std::shared_ptr<MessageIteratorImpl> messages =
            subscriptionData->createMessageIterator();
        for (Decoded& event : decoded) {
            const std::shared_ptr<MessageImpl> message = messages->next();
            if (!message) {
                break;
            }
            EXPECT_EQ(k_CORRELATION_ID, message->correlationId(0).asInteger());
            const auto definition = definitionOf(event.d_eventId);
            const std::shared_ptr<IElement>& root = message->elements();
            if (!definition || !root) {
                continue;
            }
            event.d_root =
                dynamic_cast<const UnorderedIndexedSelfDescNavigatorElementImpl*>(root.get())
                    ? "view"
                    : "field";
            const SchemaTypeDefImpl* type = definition->typeDefinition();
            for (int e = 0; e < type->numElements(); ++e) {
                const Name name = type->elementDefinitionAt(std::size_t(e))->name();
                if (IElement* child = root->findElement(name)) {
                    event.d_values[std::string(name.string())] = elementText(*child);
                    const char* text = nullptr;
                    std::size_t length = 0;
                    const int rc = child->getValueAsString(&text, &length, 0);
                    event.d_texts[std::string(name.string())] =
                        rc == 0 ? std::string(text, length) : "code " + std::to_string(rc);
                }
            }
        }
        std::lock_guard<std::mutex> guard(d_mutex);
        d_decoded.insert(d_decoded.end(), decoded.begin(), decoded.end());
        d_changed.notify_all();
    }

    std::shared_ptr<ServiceImpl> d_service;
    std::mutex d_mutex;
    std::condition_variable d_changed;
    std::vector<Decoded> d_decoded;
};

// One field of the scripted events: its element, its tick type code, the
// value as the JSON writes it and the element's text after decoding.
struct Tick {
    const char* d_element;
    int d_id;
    int d_type;
    const char* d_json;      // the JSON value (and, when needed, "unit")
    const char* d_expected;  // the element's text
};

// Every tick type code into the element of the tick service that takes it
// (the array "sizes" is filled by the BER body of event 3);
// the JSON value and the decoded text agree but where the element maps the
// number to something else (enumerations).
const Tick k_TICKS[] = {
    {"charValue", 1, 0, R"("value": "x")", "x"},
    {"ucharValue", 2, 1, R"("value": "y")", "y"},
    {"shortValue", 3, 2, R"("value": -2)", "-2"},
    {"ushortValue", 4, 3, R"("value": 65535)", "65535"},
    {"longValue", 5, 4, R"("value": -123456)", "-123456"},
    {"ulongValue", 6, 5, R"("value": 4294967295)", "4294967295"},
    {"floatValue", 7, 6, R"("value": 1.5)", "1.5"},
    {"doubleValue", 8, 7, R"("value": 0.1)", "0.1"},
    {"dateValue", 9, 8, R"("value": "2024-02-29")", "2024-02-29"},
    {"timeValue", 10, 9, R"("value": "23:59:59")", "23:59:59"},
    {"dateOrTime", 11, 10, R"("value": "2024-03-05")", "2024-03-05"},
    {"text", 12, 11, R"("value": "abcd")", "abcd"},
    {"flag", 14, 13, R"("value": true)", "true"},
    {"long64Value", 15, 14, R"("value": -9007199254740993)", "-9007199254740993"},
    {"ulong64Value", 16, 15, R"("value": 9223372036854775807)", "9223372036854775807"},
    {"stamp", 17, 16, R"("value": "2024-03-05T15:07:09.250+01:00")",
     "2024-03-05T15:07:09.250+01:00"},
    {"hpTime", 19, 18, R"("value": "01:02:03.004005006007")", "01:02:03.004005006007"},
    {"level", 20, 4, R"("value": 9)", "HIGH"},
    {"side", 21, 4, R"("value": 2)", "MID"},
};

std::string fieldJson(const Tick& tick)
{
    return "{\"id\": " + std::to_string(tick.d_id) + ", \"type\": " + std::to_string(tick.d_type) +
           ", " + tick.d_json + "}";
}

// The scripted message: four events of stream 5.
//   1. event 1, self-describing: every row of k_TICKS;
//   2. event 1, classic hybrid at 01:01:01 (2.5, size 100), then longValue
//      5 and its null record, and a text with a NUL inside;
//   3. event 9999, schema-based: a BER body of the Ticks type written by
//      the simulator from the service definition, then a BOOLEAN field and
//      a LONG into the array (a tick value replaces the first value);
//   4. event 10000, self-describing: HP_TIME in milliseconds, text, and
//      the fields no tick decodes (COMPLEXTTYPE and RAW).
std::string eventsDocument()
{
    std::string ticks;
    for (const Tick& tick : k_TICKS) {
        ticks += (ticks.empty() ? "" : ", ") + fieldJson(tick);
    }
    return R"({"definition": "zelqor_ticks.xml", "events": [
 {"format": 0, "streamId": 5, "eventId": 1, "fields": [)" +
           ticks + R"(]},
 {"format": 2, "streamId": 5, "eventId": 1, "eventTime": 3661, "value": 2.5, "size": 100,
  "fields": [{"id": 5, "type": 4, "value": 5}, {"id": 5, "type": 4, "null": true},
             {"id": 12, "type": 11, "value": "ab\u0000cd"}]},
 {"format": 3, "streamId": 5, "eventId": 9999, "prefix": 4, "encoding": 2,
  "ber": {"type": "Ticks", "value": {"longValue": 42, "text": "from BER", "sizes": [1, 2, 3]}},
  "fields": [{"id": 14, "type": 13, "value": false}, {"id": 22, "type": 4, "value": 9}]},
 {"format": 0, "streamId": 5, "eventId": 10000,
  "fields": [{"id": 19, "type": 18, "value": "00:00:01.500", "unit": "ms"},
             {"id": 12, "type": 11, "value": "recap"},
             {"id": 13, "type": 12, "data": "00000001"},
             {"id": 18, "type": 17, "data": "00000001"}]}
]})";
}

// One simulator per test: it sends the scripted message right after the
// session's start; a connection to it hands what it receives to the
// handler.
class SubscriptionDataSimTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        d_dispatcher.start();
        d_scheduler->start();
        std::ifstream file(definitionsDir() + "/zelqor_ticks.xml", std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        const std::string document = text.str();
        ASSERT_EQ(0, TestUtil::deserializeService(&d_service, document.data(), document.size()));
        // The document names the definition beside it: it is written into
        // the definitions' folder's copy in a temporary directory.
        d_eventsPath = d_directory.file("events.json");
        std::ofstream(d_directory.file("zelqor_ticks.xml"), std::ios::binary) << document;
        std::ofstream(d_eventsPath, std::ios::binary) << eventsDocument();

        d_sim = std::make_unique<testing_support::PlatformSimProcess>(std::vector<std::string>{
            "--lifetime", "30", "--at", "session=events:" + d_eventsPath});
        ASSERT_TRUE(d_sim->ok()) << d_sim->error();
        d_handler = std::make_unique<TickHandler>(d_service);
        d_manager = std::make_unique<PlatformTransportTcpManager>(
            &d_dispatcher, std::make_shared<foundation::PooledBlobBufferFactory>(256),
            d_scheduler, 11, "", KeepAliveSettings(), 5000, 0, 1, nullptr);
        ASSERT_EQ(0, d_manager->start());
        PlatformAddress address;
        address.d_host = "127.0.0.1";
        address.d_port = d_sim->port();
        std::shared_ptr<PlatformTransport> transport;
        ASSERT_EQ(0, d_manager->createTransport(&transport, address, 0));
        d_connection = std::make_shared<PlatformConnection>(
            0, transport, &d_dispatcher, 8, d_handler->callback(), 1, d_scheduler);
        ASSERT_EQ(0, d_connection->start([](PlatformTransport::EventType, int) {},
                                         foundation::TimeInterval(5, 0)));
    }

    void TearDown() override
    {
        if (d_connection) {
            d_connection->stop(false);
            d_connection.reset();
        }
        if (d_manager) {
            d_manager->stop();
            d_manager.reset();
        }
        d_scheduler->stop();
        d_dispatcher.stop();
    }

    testing_support::TemporaryDirectory d_directory;
    std::string d_eventsPath;
    std::shared_ptr<ServiceImpl> d_service;
    std::unique_ptr<testing_support::PlatformSimProcess> d_sim;
    std::unique_ptr<TickHandler> d_handler;
    EventDispatcherImpl d_dispatcher{nullptr, 2};
    std::shared_ptr<ApiTimerEventScheduler> d_scheduler =
        std::make_shared<ApiTimerEventScheduler>();
    std::unique_ptr<PlatformTransportTcpManager> d_manager;
    std::shared_ptr<PlatformConnection> d_connection;
};

TEST_F(SubscriptionDataSimTest, MessagesOfEachEventEqualTheScriptedJson)
{
    const std::vector<Decoded> events = d_handler->waitFor(4);
    ASSERT_EQ(4u, events.size());
    for (const Decoded& event : events) {
        EXPECT_EQ(5u, event.d_streamId);
    }

    // The self-describing events are read in place, the others decoded.
    EXPECT_EQ("view", events[0].d_root);
    EXPECT_EQ("field", events[1].d_root);
    EXPECT_EQ("field", events[2].d_root);
    EXPECT_EQ("view", events[3].d_root);

    // 1: every tick type code.
    EXPECT_EQ(1, events[0].d_eventId);
    for (const Tick& tick : k_TICKS) {
        const auto found = events[0].d_values.find(tick.d_element);
        ASSERT_NE(events[0].d_values.end(), found) << tick.d_element;
        EXPECT_EQ(tick.d_expected, found->second) << fieldJson(tick);
    }

    // 2: the classic tick, then the fields: the null record nulls the
    // value before it; the text ends at its NUL.
    const std::map<std::string, std::string> classic = {
        {"classicValue", "2.5"}, {"classicSize", "100"}, {"classicTime", "01:01:01"},
        {"longValue", "null"},   {"text", "ab"},
    };
    for (const auto& [name, value] : classic) {
        EXPECT_EQ(value, events[1].d_values.at(name)) << name;
    }

    // 3: the recap event 9999: the BER body into the root, then the fields
    // after it.
    EXPECT_EQ(9999, events[2].d_eventId);
    const std::map<std::string, std::string> schemaBased = {
        {"longValue", "42"}, {"text", "from BER"}, {"sizes", "[9,2,3]"}, {"flag", "false"},
    };
    for (const auto& [name, value] : schemaBased) {
        EXPECT_EQ(value, events[2].d_values.at(name)) << name;
    }

    // 4: the forced recap 10000: HP_TIME of 4 bytes in milliseconds; the
    // COMPLEXTTYPE and RAW fields leave their elements without value.
    EXPECT_EQ(10000, events[3].d_eventId);
    const std::map<std::string, std::string> recap = {
        {"hpTime", "00:00:01.500"}, {"text", "recap"}, {"complexValue", "null"},
        {"rawValue", "null"},
    };
    for (const auto& [name, value] : recap) {
        EXPECT_EQ(value, events[3].d_values.at(name)) << name;
    }
}

// The events decoded into field elements (QVLINK_FORCE_FIELDIMPL=1, in a
// child process that runs its own simulator) give the values and texts
// that the lazy views give.
TEST_F(SubscriptionDataSimTest, FieldElementsAndViewsReadTheSameValues)
{
    const std::vector<Decoded> viewed = d_handler->waitFor(4);
    ASSERT_EQ(4u, viewed.size());
    // The child runs this test again from its start: it keeps the parent's
    // path, which it inherits.
    const char* inherited = std::getenv("QV_FORCED_TEXTS");
    const std::string path = inherited ? inherited : d_directory.file("forced.txt");
    ::setenv("QV_FORCED_TEXTS", path.c_str(), 1);
    ::setenv("QVLINK_FORCE_FIELDIMPL", "1", 1);
    testing_support::runInChild([&] {
        const std::vector<Decoded> forced = d_handler->waitFor(4);
        ASSERT_EQ(4u, forced.size());
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < forced.size(); ++i) {
            EXPECT_EQ("field", forced[i].d_root) << i;
            for (const auto& [name, value] : forced[i].d_values) {
                out << i << '\t' << name << '\t' << value << '\t' << forced[i].d_texts.at(name)
                    << '\n';
            }
        }
    });
    ::unsetenv("QVLINK_FORCE_FIELDIMPL");
    ::unsetenv("QV_FORCED_TEXTS");

    std::ifstream in(path, std::ios::binary);
    std::string line;
    std::size_t compared = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string index;
        std::string name;
        std::string value;
        std::string text;
        std::getline(fields, index, '\t');
        std::getline(fields, name, '\t');
        std::getline(fields, value, '\t');
        std::getline(fields, text);
        const Decoded& event = viewed.at(std::size_t(std::stoi(index)));
        if (event.d_root != "view") {
            continue;
        }
        ++compared;
        ASSERT_EQ(1u, event.d_values.count(name)) << name;
        EXPECT_EQ(value, event.d_values.at(name)) << name;
        EXPECT_EQ(text, event.d_texts.at(name)) << name;
    }
    std::size_t viewedCount = 0;
    for (const Decoded& event : viewed) {
        viewedCount += event.d_root == "view" ? event.d_values.size() : 0;
    }
    EXPECT_EQ(viewedCount, compared);
    EXPECT_GT(compared, std::size(k_TICKS));
}

}  // namespace qvlink::subscriptionDataSimTest
