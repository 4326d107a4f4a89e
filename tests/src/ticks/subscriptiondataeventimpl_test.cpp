// Subscription-data events walked into messages: the subscriptions of a
// stream in the order first, last, last but one (or one message for all),
// kept messages not reused, skipped streams and events, the recap flags
// with their log texts, admin events read through their mapped
// definitions, the registry refresh, payloads over several buffers, and
// what an iterator and a message keep alive. Cases that read log records
// run in child processes.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/logging/severity.h"
#include "groups/api/ticks/fieldrecord.h"
#include "src/common/correlationid.h"
#include "src/common/requestguid.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/schema/datadictionaryimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/services/adminserviceholder.h"
#include "src/services/serviceimpl.h"
#include "src/subscriptions/subscriptionregistry.h"
#include "src/ticks/fixedbufferallocator.h"
#include "src/ticks/subscriptiondataeventimpl.h"
#include "src/ticks/unorderedindexedselfdescnavigatorelementimpl.h"
#include "testing/childprocess.h"
#include "testing/countingallocator.h"
#include "testing/logcapture.h"

namespace qvlink::subscriptionDataEventImplTest {

using Bytes = std::vector<unsigned char>;

const char k_NEXT[] = "qvlink.SubscriptionDataEventImpl_Iterator.next";
const char k_ADMIN[] = "qvlink.SubscriptionDataEventImpl.admin";

void appendBigEndian(Bytes* bytes, std::uint64_t value, int size)
{
    for (int i = size - 1; i >= 0; --i) {
        bytes->push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
}

// A short-form field record of `type` and `id` around `data`.
Bytes field(int type, int id, const Bytes& data)
{
    const std::size_t length = 4 + data.size();
    Bytes bytes{static_cast<unsigned char>((type << 3) | ((length >> 8) & 1)),
                static_cast<unsigned char>(length & 0xFF), static_cast<unsigned char>(id >> 8),
                static_cast<unsigned char>(id & 0xFF)};
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

// A LONG field of id 1 holding `value`.
Bytes longField(std::int32_t value)
{
    Bytes data;
    appendBigEndian(&data, std::uint32_t(value), 4);
    return field(api::TickFieldType::LONG, 1, data);
}

// A short-form event of `stream` and `eventId` in `format` with `fields`,
// and the extension descriptor `extension` (its word count of 1 added)
// when given.
Bytes event(std::uint64_t stream, int eventId, const Bytes& fields,
            std::optional<std::uint32_t> extension = std::nullopt,
            int format = api::EventFormat::SELF_DESCRIBING)
{
    Bytes bytes;
    appendBigEndian(&bytes, stream, 8);
    appendBigEndian(&bytes, 0, 4);
    bytes.push_back(static_cast<unsigned char>((format << 4) | (extension ? 0x04 : 0)));
    bytes.push_back(0);
    appendBigEndian(&bytes, std::uint32_t(eventId), 2);
    if (extension) {
        appendBigEndian(&bytes, *extension | 1u, 4);
    }
    bytes.insert(bytes.end(), fields.begin(), fields.end());
    while (bytes.size() % 4 != 0) {
        bytes.push_back(0);
    }
    bytes[13] = static_cast<unsigned char>(bytes.size() / 4);
    return bytes;
}

// The extension descriptor of recap `kind` and fragment type `fragment`.
std::uint32_t recapWord(unsigned kind, unsigned fragment = 0)
{
    return (kind << 10) | (fragment << 8);
}

// A payload of `events`, in buffers cut at `cuts` (payload offsets).
foundation::Blob payload(const std::vector<Bytes>& events, const std::vector<std::size_t>& cuts = {})
{
    Bytes bytes;
    appendBigEndian(&bytes, 0, 4);
    appendBigEndian(&bytes, events.size(), 4);
    for (const Bytes& e : events) {
        bytes.insert(bytes.end(), e.begin(), e.end());
    }
    foundation::Blob blob;
    std::size_t start = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(bytes.size());
    for (const std::size_t end : ends) {
        const std::size_t size = end - start;
        std::shared_ptr<char> buffer(new char[size], std::default_delete<char[]>());
        std::memcpy(buffer.get(), bytes.data() + start, size);
        blob.appendDataBuffer(foundation::BlobBuffer(buffer, int(size)));
        start = end;
    }
    return blob;
}

// The service "//tk/quotes": events Quote (5), Recap (9999) and
// ForcedRecap (10000), all of the type Tick { Long: Int32 (1),
// Text: String (4) }.
struct Service {
    std::shared_ptr<DataDictionaryImpl> d_dictionary = std::make_shared<DataDictionaryImpl>();
    std::shared_ptr<SchemaTypeDefImpl> d_tick;
    std::shared_ptr<ServiceImpl> d_service;

    Service()
    {
        d_tick = std::make_shared<SchemaTypeDefImpl>(DataType::SEQUENCE, Name("Tick"), "", 0);
        EXPECT_EQ(0, d_dictionary->insert(Name("Tick"), d_tick));
        add("Long", 1, "Int32");
        add("Text", 4, "String");
        d_service = std::make_shared<ServiceImpl>("//tk/quotes", "", VersionNumber(1, 0, 0, 0),
                                                  d_dictionary, Name(""), 77);
        for (const auto& [name, id] :
             std::vector<std::pair<const char*, std::int64_t>>{
                 {"Quote", 5}, {"Recap", 9999}, {"ForcedRecap", 10000}}) {
            EXPECT_EQ(0, d_service->addEvent(name, "Tick", "", &id, 1));
        }
    }

    void add(const char* name, int id, const char* typeName)
    {
        std::string error;
        ASSERT_EQ(0, d_tick->addElementDefinition(
                         std::make_shared<SchemaFieldDefImpl>(
                             Name(name), id, d_tick->numElements(),
                             d_dictionary->find(Name(typeName)).get(), "", 1, 1, 0, false,
                             nullptr, nullptr),
                         &error))
            << error;
    }
};

const ConnectionContext k_CONNECTION(3, 9);

// Subscriptions of `service` with the correlation ids `ids`, registered
// in that order for `stream` on the test connection.
struct Subscriptions {
    std::shared_ptr<SubscriptionRegistry> d_registry = std::make_shared<SubscriptionRegistry>();
    RequestGuid d_requestId;

    void add(std::uint64_t stream, std::uint64_t id, const std::shared_ptr<ServiceImpl>& service)
    {
        auto receiver = std::make_shared<const TickDeliveryInfo>(CorrelationId(id), service);
        EXPECT_EQ(0, d_registry->insert(
                         SubscriptionRegistryStreamId(std::int64_t(stream), k_CONNECTION),
                         receiver, d_requestId));
    }
};

std::shared_ptr<SubscriptionDataEventImpl> makeEvent(
    const foundation::Blob& data, const SubscriptionDataEventImpl::Registry& registry,
    bool multiple = false, bool admin = false,
    SubscriptionDataEventImpl::RefreshFunction refresh = {},
    foundation::Allocator* allocator = nullptr)
{
    return std::make_shared<SubscriptionDataEventImpl>(data, k_CONNECTION, registry,
                                                       std::move(refresh), multiple,
                                                       std::nullopt, admin, allocator);
}

std::string ids(const MessageImpl& message)
{
    std::string text;
    for (std::size_t i = 0; i < message.numCorrelationIds(); ++i) {
        text += (i ? "," : "") + std::to_string(message.correlationId(i).asInteger());
    }
    return text;
}

// "Type ids Long=value" of a message, whatever its root element.
std::string describe(const MessageImpl& message)
{
    std::string text = std::string(message.messageType().view()) + " " + ids(message);
    IElement* root = message.elements().get();
    IElement* element = root ? root->findElement(Name("Long")) : nullptr;
    std::int32_t value = 0;
    if (element && !element->isNull() && element->getValueAsInt32(&value, 0) == 0) {
        text += " Long=" + std::to_string(value);
    }
    return text;
}

// Every message of a new iterator, described, none kept.
std::vector<std::string> walk(const SubscriptionDataEventImpl& eventImpl)
{
    std::vector<std::string> result;
    const std::shared_ptr<MessageIteratorImpl> it = eventImpl.createMessageIterator();
    for (int guard = 0; guard < 100; ++guard) {
        std::shared_ptr<MessageImpl> message = it->next();
        if (!message) {
            break;
        }
        result.push_back(describe(*message));
    }
    return result;
}

TEST(SubscriptionDataEventImplTest, IsSubscriptionDataAndRefusesNothing)
{
    Subscriptions subscriptions;
    const auto e = makeEvent(payload({}), subscriptions.d_registry);
    EXPECT_EQ(8, e->eventType());
    EXPECT_FALSE(e->isInternal());
    EXPECT_EQ(nullptr, e->createMessageIterator()->next());
}

// Three subscriptions of one stream get their messages in the order first,
// third, second, each with its own id; with allowMultipleCorrelatorsPerMsg
// one message carries the three ids in registry order. Streams without
// subscriptions are skipped, and so is a stream unknown on this connection.
TEST(SubscriptionDataEventImplTest, ServesEachSubscriptionOfAStreamInItsOrder)
{
    Service service;
    Subscriptions subscriptions;
    for (const std::uint64_t id : {11, 12, 13}) {
        subscriptions.add(100, id, service.d_service);
    }
    subscriptions.add(200, 21, service.d_service);
    const foundation::Blob data =
        payload({event(300, 5, longField(0)), event(100, 5, longField(1)),
                 event(200, 5, longField(2)), event(400, 5, longField(3))});

    EXPECT_EQ((std::vector<std::string>{"Quote 11 Long=1", "Quote 13 Long=1", "Quote 12 Long=1",
                                        "Quote 21 Long=2"}),
              walk(*makeEvent(data, subscriptions.d_registry)));
    EXPECT_EQ((std::vector<std::string>{"Quote 11,12,13 Long=1", "Quote 21 Long=2"}),
              walk(*makeEvent(data, subscriptions.d_registry, true)));

    const ConnectionContext other(3, 10);
    const auto elsewhere = std::make_shared<SubscriptionDataEventImpl>(
        data, other, subscriptions.d_registry, nullptr, false, std::nullopt, false);
    EXPECT_TRUE(walk(*elsewhere).empty());
}

// A message the application keeps is not rebuilt: the next subscriber of
// the stream gets another object sharing the element, with the same
// service, fragment type, recap flags and request id. A message nobody
// keeps is handed out again with the next subscriber's id.
TEST(SubscriptionDataEventImplTest, KeptMessageIsNotReusedForTheNextSubscriber)
{
    Service service;
    Subscriptions subscriptions;
    subscriptions.add(100, 11, service.d_service);
    subscriptions.add(100, 12, service.d_service);
    const foundation::Blob data = payload({event(100, 5, longField(4), recapWord(3, 2))});
    const auto e = makeEvent(data, subscriptions.d_registry);

    const std::shared_ptr<MessageIteratorImpl> it = e->createMessageIterator();
    const std::shared_ptr<MessageImpl> first = it->next();
    ASSERT_TRUE(first);
    const std::shared_ptr<MessageImpl> second = it->next();
    ASSERT_TRUE(second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ("11", ids(*first));
    EXPECT_EQ("12", ids(*second));
    EXPECT_EQ(first->elements(), second->elements());
    EXPECT_EQ(first->service(), second->service());
    for (const auto& m : {first, second}) {
        EXPECT_EQ(service.d_service, m->service());
        EXPECT_EQ(2, m->fragmentType());
        EXPECT_TRUE(m->isRecap());
        EXPECT_TRUE(m->isSolicited());
        EXPECT_EQ(subscriptions.d_requestId.text(), m->requestId());
    }
    EXPECT_EQ(nullptr, it->next());

    const std::shared_ptr<MessageIteratorImpl> again = e->createMessageIterator();
    const MessageImpl* firstAddress = again->next().get();
    const std::shared_ptr<MessageImpl> reused = again->next();
    EXPECT_EQ(firstAddress, reused.get());
    EXPECT_EQ("12", ids(*reused));
}

// The recap flags of each event id with and without the extension word,
// and the log texts of the inconsistent combinations.
TEST(SubscriptionDataEventImplTest, RecapFlagsFollowTheExtensionWordOrTheEventId)
{
    struct Case {
        const char* d_name;
        int d_eventId;
        std::optional<std::uint32_t> d_extension;
        int d_fragment;
        bool d_recap;
        bool d_solicited;
        std::vector<std::string> d_logs;  // severity|message of the iterator's category
    };
    const std::string noFlags = " however no init paint flags were set in the 'extended2' header";
    const std::vector<Case> k_CASES = {
        {"Quote, no word", 5, std::nullopt, 0, false, false, {}},
        {"Recap, no word", 9999, std::nullopt, 0, true, true,
         {"192|Received a recap message with eventId: 9999 but no 'extended2' header (and "
          "therefore no recap flags)."}},
        {"ForcedRecap, no word", 10000, std::nullopt, 0, true, false,
         {"192|Received a recap message with eventId: 10000 but no 'extended2' header (and "
          "therefore no recap flags)."}},
        {"Quote, kind 0, fragment 1", 5, recapWord(0, 1), 1, false, false, {}},
        {"Quote, kind 1", 5, recapWord(1), 0, true, false, {}},
        {"Quote, kind 3, fragment 3", 5, recapWord(3, 3), 3, true, true, {}},
        {"Quote, kind 2", 5, recapWord(2), 0, false, false, {}},
        {"Recap, kind 0", 9999, recapWord(0), 0, false, false,
         {"160|Received a recap message with eventId=9999" + noFlags}},
        {"Recap, kind 1", 9999, recapWord(1), 0, true, false,
         {"160|Received a RECAP_TICK_TYPE message (eventId=9999) on service//tk/quotes which "
          "has 'extended2' header with 'isSolicited' flag to false."}},
        {"Recap, kind 3", 9999, recapWord(3), 0, true, true, {}},
        {"ForcedRecap, kind 0", 10000, recapWord(0), 0, false, false,
         {"160|Received a recap message with eventId=10000" + noFlags}},
        {"ForcedRecap, kind 1", 10000, recapWord(1), 0, true, false, {}},
        {"ForcedRecap, kind 3", 10000, recapWord(3, 2), 2, true, true,
         {"160|Received a FORCED_RECAP_TICK_TYPE message (eventId=10000) on service//tk/quotes "
          "which has 'extended2' header with 'isSolicited' flag to true."}},
    };
    for (const Case& c : k_CASES) {
        testing_support::runInChild([&c] {
            testing_support::LogCapture capture;
            Service service;
            Subscriptions subscriptions;
            subscriptions.add(100, 11, service.d_service);
            const auto e = makeEvent(
                payload({event(100, c.d_eventId, longField(1), c.d_extension)}),
                subscriptions.d_registry->tickDeliveryInfo());
            const std::shared_ptr<MessageImpl> message = e->createMessageIterator()->next();
            ASSERT_TRUE(message) << c.d_name;
            EXPECT_EQ(c.d_fragment, message->fragmentType()) << c.d_name;
            EXPECT_EQ(c.d_recap, message->isRecap()) << c.d_name;
            EXPECT_EQ(c.d_solicited, message->isSolicited()) << c.d_name;
            EXPECT_EQ(c.d_solicited ? std::string(subscriptions.d_requestId.text())
                                    : std::string(),
                      message->requestId())
                << c.d_name;
            EXPECT_NE(std::string::npos, describe(*message).find(" 11 Long=1")) << c.d_name;
            std::vector<std::string> logs;
            for (const auto& record : capture.observer().recordsOf(k_NEXT)) {
                if (record.d_message.rfind("Create message data", 0) != 0) {
                    logs.push_back(std::to_string(record.d_severity) + "|" + record.d_message);
                }
            }
            EXPECT_EQ(c.d_logs, logs) << c.d_name;
        });
    }
}

// An event whose id the service does not define is dropped with a TRACE
// record; the events after it are still served.
TEST(SubscriptionDataEventImplTest, EventWithoutDefinitionIsDroppedAndLogged)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Service service;
        Subscriptions subscriptions;
        subscriptions.add(100, 11, service.d_service);
        subscriptions.add(100, 12, service.d_service);
        const auto e = makeEvent(payload({event(100, 6, longField(1)), event(100, 5, longField(2))}),
                                 subscriptions.d_registry);
        EXPECT_EQ((std::vector<std::string>{"Quote 11 Long=2", "Quote 12 Long=2"}), walk(*e));
        EXPECT_EQ((std::vector<std::string>{
                      "Failed to retrieve SchemaFieldDefImpl for EventID: 6 on Service "
                      "//tk/quotes. Dropping Event."}),
                  capture.observer().find(k_NEXT, 192, "Failed"));
    });
}

// In admin mode the admin service of the subscription's service supplies
// the definitions, and "msgTypeMapping" names the definition that is used;
// an unknown mapped name drops the event with an ERROR; a service without
// admin service yields nothing.
TEST(SubscriptionDataEventImplTest, AdminEventsAreReadThroughTheirMappedDefinitions)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Service service;
        service.d_service->setAdminServiceHolder(std::make_shared<const AdminServiceHolder>());
        Subscriptions subscriptions;
        subscriptions.add(100, 11, service.d_service);
        const foundation::Blob data = payload(
            {event(100, 1, {}), event(100, 5, {}), event(100, 101, {}), event(100, 9999, {})});
        const auto e = makeEvent(data, subscriptions.d_registry, false, true);
        EXPECT_EQ((std::vector<std::string>{"SubscriptionDataAvailable 11", "ServiceAvailable 11",
                                            "SlowConsumerWarning 11"}),
                  walk(*e));
        const std::shared_ptr<MessageImpl> first = e->createMessageIterator()->next();
        ASSERT_TRUE(first);
        EXPECT_EQ(service.d_service->adminServiceHolder()->adminService(), first->service());

        EXPECT_EQ((std::vector<std::string>{"Quote 11", "Recap 11"}),
                  walk(*makeEvent(data, subscriptions.d_registry, false, false)));

        // `first` outlives the admin service it was read with: its element
        // must not outlive that service's definitions (ASan sees it).
        std::string text(g_adminServiceDefinitionText, g_adminServiceDefinitionLength);
        const std::string mapping = "value=\"SubscriptionDataAvailable\"";
        ASSERT_NE(std::string::npos, text.find(mapping));
        text.replace(text.find(mapping), mapping.size(), "value=\"NoSuchEvent\"");
        service.d_service->setAdminServiceHolder(
            std::make_shared<const AdminServiceHolder>(text, nullptr));
        EXPECT_EQ((std::vector<std::string>{"ServiceAvailable 11", "SlowConsumerWarning 11"}),
                  walk(*makeEvent(data, subscriptions.d_registry, false, true)));
        EXPECT_EQ((std::vector<std::string>{
                      "64|Failed to retrieve NoSuchEvent event. Dropping received TopicAvailable "
                      "event."}),
                  [&] {
                      std::vector<std::string> lines;
                      for (const auto& r : capture.observer().recordsOf(k_ADMIN)) {
                          lines.push_back(std::to_string(r.d_severity) + "|" + r.d_message);
                      }
                      return lines;
                  }());

        service.d_service->setAdminServiceHolder(nullptr);
        EXPECT_TRUE(walk(*makeEvent(data, subscriptions.d_registry, false, true)).empty());
    });
}

// runCallbacks replaces the registry by the refresh function's result: a
// subscription cancelled while the event waited is no longer served.
// Without a refresh function the registry stays.
TEST(SubscriptionDataEventImplTest, RefreshedRegistryDecidesWhoIsServed)
{
    Service service;
    Subscriptions subscriptions;
    subscriptions.add(100, 11, service.d_service);
    const auto snapshot = subscriptions.d_registry->tickDeliveryInfo();
    const foundation::Blob data = payload({event(100, 5, longField(1))});
    const auto empty = std::make_shared<const SubscriptionRegistryTickDeliveryInfo>();
    int calls = 0;
    const auto e = makeEvent(data, snapshot, false, false, [&] {
        ++calls;
        return empty;
    });
    EXPECT_EQ(1u, walk(*e).size());
    e->runCallbacks();
    EXPECT_EQ(1, calls);
    EXPECT_TRUE(walk(*e).empty());

    const auto kept = makeEvent(data, snapshot);
    kept->runCallbacks();
    EXPECT_EQ(1u, walk(*kept).size());
}

// A payload over several buffers (an event cut in two among them) is
// decoded like one in a single buffer; formats without tick fields to
// decode give messages whose element holds no values.
TEST(SubscriptionDataEventImplTest, DecodesPayloadsOverSeveralBuffersAndEveryFormat)
{
    Service service;
    Subscriptions subscriptions;
    subscriptions.add(100, 11, service.d_service);
    const std::vector<Bytes> events = {event(100, 5, longField(7)), event(100, 5, longField(8)),
                                       event(100, 5, longField(9))};
    EXPECT_EQ((std::vector<std::string>{"Quote 11 Long=7", "Quote 11 Long=8", "Quote 11 Long=9"}),
              walk(*makeEvent(payload(events, {8 + 20 + 6, 8 + 40}), subscriptions.d_registry)));

    using F = api::EventFormat;
    for (const int format : {int(F::RAW), int(F::CLASSIC64), int(F::CLASSIC64_HYBRID)}) {
        const auto e = makeEvent(payload({event(100, 5, longField(7), std::nullopt, format)}),
                                 subscriptions.d_registry);
        const std::shared_ptr<MessageImpl> message = e->createMessageIterator()->next();
        ASSERT_TRUE(message) << format;
        ASSERT_TRUE(message->fieldImpl()) << format;
        EXPECT_EQ(nullptr, message->fieldImpl()->findElement(Name("Long"))) << format;
        EXPECT_EQ("Quote 11", describe(*message)) << format;
    }
}

// The root element's kind: "view" for the lazy view, "field" for a field
// element.
std::string rootKind(const MessageImpl& message)
{
    if (dynamic_cast<const UnorderedIndexedSelfDescNavigatorElementImpl*>(message.elements().get())) {
        return "view";
    }
    return message.fieldImpl() ? "field" : "none";
}

// A self-describing event in a payload of one buffer is read in place;
// payloads over several buffers and other formats are decoded into field
// elements; so is every event with QVLINK_FORCE_FIELDIMPL=1 at start.
// Both roads give the same values, and a kept view still reads its
// payload after the event and the payload are released.
TEST(SubscriptionDataEventImplTest, SelfDescribingEventsInOneBufferAreReadInPlace)
{
    const auto roads = [] {
        testing_support::LogCapture capture;
        Service service;
        Subscriptions subscriptions;
        subscriptions.add(100, 11, service.d_service);
        Bytes fields = longField(7);
        const Bytes second = longField(8);
        fields.insert(fields.end(), second.begin(), second.end());
        const Bytes quote = event(100, 5, fields);
        std::vector<std::string> result;
        const auto one = [&](const foundation::Blob& data) {
            const std::shared_ptr<MessageImpl> message =
                makeEvent(data, subscriptions.d_registry)->createMessageIterator()->next();
            return message ? rootKind(*message) + " " + describe(*message) : "none";
        };
        result.push_back(one(payload({quote})));
        result.push_back(one(payload({quote}, {8 + 10})));
        result.push_back(one(payload({event(100, 5, longField(7), std::nullopt,
                                            api::EventFormat::RAW)})));
        for (const std::string& line : capture.observer().find(
                 k_NEXT, foundation::Severity::e_TRACE, "Create message data using ")) {
            result.push_back(line);
        }

        std::shared_ptr<MessageImpl> kept;
        {
            const foundation::Blob data = payload({quote});
            kept = makeEvent(data, subscriptions.d_registry)->createMessageIterator()->next();
        }
        result.push_back(kept ? describe(*kept) : "none");
        return result;
    };

    testing_support::runInChild([&] {
        EXPECT_EQ((std::vector<std::string>{
                      "view Quote 11 Long=8", "field Quote 11 Long=8", "field Quote 11",
                      "Create message data using UnorderedIndexedSelfDescNavigatorElementImpl",
                      "Create message data using FieldImpl", "Create message data using FieldImpl",
                      "Quote 11 Long=8"}),
                  roads());
    });
    ::setenv("QVLINK_FORCE_FIELDIMPL", "1", 1);
    testing_support::runInChild([&] {
        const std::vector<std::string> result = roads();
        ASSERT_EQ(7u, result.size());
        EXPECT_EQ("field Quote 11 Long=8", result[0]);
        EXPECT_EQ("Create message data using FieldImpl", result[3]);
    });
    ::unsetenv("QVLINK_FORCE_FIELDIMPL");
}

// An iterator keeps its event, and a message the application keeps
// keeps the payload buffer its self-describing part points into, after
// the event and the iterator are gone.
TEST(SubscriptionDataEventImplTest, IteratorHoldsItsEventAndMessagesHoldTheirPrivateData)
{
    Service service;
    Subscriptions subscriptions;
    subscriptions.add(100, 11, service.d_service);
    Bytes schemaPart;
    appendBigEndian(&schemaPart, 0x80000000u | (5u << 24) | 8u, 4);
    for (const unsigned char b : {1, 2, 3, 4}) {
        schemaPart.push_back(b);
    }
    std::shared_ptr<MessageImpl> kept;
    std::weak_ptr<char> buffer;
    std::weak_ptr<const SubscriptionDataEventImpl> weakEvent;
    {
        const foundation::Blob data = payload(
            {event(100, 5, longField(1)), event(100, 5, schemaPart, std::nullopt,
                                                api::EventFormat::SCHEMA_BASED)});
        buffer = data.buffer(0).buffer();
        std::shared_ptr<MessageIteratorImpl> it;
        {
            auto e = makeEvent(data, subscriptions.d_registry);
            weakEvent = e;
            it = e->createMessageIterator();
        }
        EXPECT_FALSE(weakEvent.expired());
        ASSERT_TRUE(it->next());
        kept = it->next();
        ASSERT_TRUE(kept);
        EXPECT_EQ(nullptr, it->next());
    }
    EXPECT_TRUE(weakEvent.expired());
    EXPECT_FALSE(buffer.expired());
    ASSERT_EQ(4u, kept->privateDataSize());
    EXPECT_EQ((Bytes{1, 2, 3, 4}), Bytes(kept->privateData(), kept->privateData() + 4));
    kept.reset();
    EXPECT_TRUE(buffer.expired());
}

// Up to two pending subscriptions live in the iterator's inline buffer;
// the fixed-buffer allocator hands out its buffer only while it is free
// and the request fits.
TEST(SubscriptionDataEventImplTest, FixedBufferAllocatorUsesItsBufferOnlyWhileFreeAndFitting)
{
    testing_support::CountingAllocator backing;
    FixedBufferAllocator<32, 8> allocator(&backing);
    void* inlineBlock = allocator.allocate(32);
    EXPECT_TRUE(allocator.inUse());
    EXPECT_EQ(0u, backing.allocations());
    EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(inlineBlock) % 8);
    void* taken = allocator.allocate(8);
    EXPECT_EQ(1u, backing.allocations());
    allocator.deallocate(inlineBlock);
    EXPECT_FALSE(allocator.inUse());
    void* tooLarge = allocator.allocate(33);
    EXPECT_EQ(2u, backing.allocations());
    EXPECT_EQ(inlineBlock, allocator.allocate(1));
    allocator.deallocate(taken);
    allocator.deallocate(tooLarge);
    EXPECT_EQ(0u, backing.outstanding());
    EXPECT_EQ(nullptr, allocator.allocate(0));

    Service service;
    Subscriptions subscriptions;
    for (const std::uint64_t id : {11, 12, 13, 14}) {
        subscriptions.add(100, id, service.d_service);
    }
    subscriptions.add(200, 21, service.d_service);
    subscriptions.add(200, 22, service.d_service);
    subscriptions.add(200, 23, service.d_service);
    testing_support::CountingAllocator eventAllocator;
    const auto e = makeEvent(payload({event(200, 5, {}), event(100, 5, {})}),
                             subscriptions.d_registry, false, false, {}, &eventAllocator);
    const std::shared_ptr<MessageIteratorImpl> it = e->createMessageIterator();
    const auto& iterator = static_cast<const SubscriptionDataEventImpl_Iterator&>(*it);
    EXPECT_TRUE(iterator.pendingAllocator().inUse());
    std::vector<std::string> served;
    for (int i = 0; i < 3; ++i) {
        const std::shared_ptr<MessageImpl> message = it->next();
        ASSERT_TRUE(message);
        served.push_back(ids(*message));
        // Two pending subscriptions fit the inline buffer.
        EXPECT_TRUE(iterator.pendingAllocator().inUse());
    }
    const std::size_t before = eventAllocator.allocations();
    const std::shared_ptr<MessageImpl> message = it->next();
    ASSERT_TRUE(message);
    served.push_back(ids(*message));
    // Three do not: the list moved to the event's allocator.
    EXPECT_FALSE(iterator.pendingAllocator().inUse());
    EXPECT_LT(before, eventAllocator.allocations());
    EXPECT_EQ((std::vector<std::string>{"21", "23", "22", "11"}), served);
}

}  // namespace qvlink::subscriptionDataEventImplTest
