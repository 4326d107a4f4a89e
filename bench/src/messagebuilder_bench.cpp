// Events written into subscription-data payloads, each beside its reference
// in the same run: 1,000 SELF_DESCRIBING events of one stream (ten INT32
// fields each, the time advancing) appended compacted and appended plain,
// beside a memcpy of the plain events' bytes. The compacted run reports the
// ratio of its payload's size to the plain payload's. Then messages built
// and published: 20 INT32 values set and the message appended to a payload
// by a flat builder and by a generic builder (encoding first, and its kept
// event appended again), beside a memcpy of the event's bytes. Last, a
// test message of about 4 KB filled from JSON text and from XML text by its
// message formatter (decode and replay; the builder accepts every call
// without storing, so the formatter's own work is measured), beside yajl
// parsing the JSON text (where the 64-bit yajl library is installed) and
// libxml2's xmlReadMemory parsing the XML text into a tree.

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#ifdef QV_HAVE_YAJL
#include <yajl/yajl_parse.h>
#endif

#include "bench/memcpybaseline.h"
#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "groups/api/ticks/eventbuilders.h"
#include "groups/api/ticks/subscriptiondatamsgformatter.h"
#include "src/elements/fieldimpl.h"
#include "foundation/selfdesc/schema.h"
#include "src/messagebuilding/messageformatterimpl.h"
#include "src/messagebuilding/publishmessageinfoempty.h"
#include "src/messagebuilding/publishmessageinfoflat.h"
#include "src/messagebuilding/schemarecordutil.h"
#include "src/services/serviceimpl.h"
#include "src/services/testutil.h"
#include "src/messagebuilding/publishmessageinfogeneric.h"
#include "src/messagebuilding/topicimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"

namespace src_messagebuilder_bench {
namespace {

using namespace qvlink;

constexpr int k_EVENTS = 1000;
constexpr int k_FIELDS = 10;
constexpr int k_LONG = 4;  // the tick type code of a signed 32-bit value

// The events back to back and where each starts.
struct Events {
    std::string d_bytes;
    // Offsets rather than pointers, because d_bytes may move its storage as it grows while the
    // events are being built.
    std::vector<std::size_t> d_offsets;
};

// Builds the events once, on the first call, and keeps them for the append runs and the memcpy
// run.
const Events& events()
{
    static const Events result = [] {
        Events built;
        for (int i = 0; i < k_EVENTS; ++i) {
            // The third argument advances once every ten events: events 0 to 9 get 0, and events
            // 990 to 999 get 99.
            api::SubscriptionDataMsgBuilder builder(0, 42, std::uint32_t(i / 10), 1, 0);
            for (int f = 0; f < k_FIELDS; ++f) {
                // Each field of each event gets its own value, from 0 to 9999: event 12, field 3
                // gives 123.
                const std::uint32_t value = std::uint32_t(i * k_FIELDS + f);
                // The value is laid out with the most significant byte first, whatever the host's
                // byte order: 258 becomes 0, 0, 1, 2.
                const unsigned char bytes[4] = {std::uint8_t(value >> 24), std::uint8_t(value >> 16),
                                                std::uint8_t(value >> 8), std::uint8_t(value)};
                builder.appendItem(f + 1, k_LONG, bytes, 4, false);
            }
            // Taken before the append, so it is where this event starts.
            built.d_offsets.push_back(built.d_bytes.size());
            built.d_bytes.append(reinterpret_cast<const char*>(builder.bytes()),
                                 builder.eventLength());
        }
        return built;
    }();
    return result;
}

// Appends the whole set of events to a new formatter in each pass. The compacted and the plain run
// differ in the flag alone, so their times can be set side by side.
void appendAll(benchmark::State& state, bool compacted)
{
    const Events& input = events();
    // Lives across the passes, so that buffers can be reused from the pool, and is declared before
    // the formatters that draw on it, so it outlives them.
    foundation::PooledBlobBufferFactory factory(64 * 1024);
    std::int64_t payloadSize = 0;
    for (auto _ : state) {
        api::SubscriptionDataMsgFormatter formatter(compacted, 0, &factory);
        for (std::size_t offset : input.d_offsets) {
            // The header is laid over the stored bytes at the event's offset, so the events are
            // not rebuilt or copied before the append.
            formatter.appendEvent(
                api::EventHeader(reinterpret_cast<const unsigned char*>(input.d_bytes.data()) + offset),
                false, true);
        }
        // Each pass appends the same events, so the size kept from the last pass stands for them
        // all.
        payloadSize = formatter.blob()->dataLength();
        benchmark::DoNotOptimize(formatter.blob());
    }
    // Counts the plain events' bytes for both runs, not the payload written, so the compacted rate
    // is also per byte of input.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(input.d_bytes.size()));
    state.counters["payloadBytes"] = double(payloadSize);
    // The added 8 stands for the bytes that come before the events in a payload, the same 8 that
    // flatEvent cuts off. With them the divisor is the size of the plain payload, not of the bare
    // events.
    state.counters["sizeRatio"] = double(payloadSize) / double(input.d_bytes.size() + 8);
}

void BM_AppendCompacted(benchmark::State& state)
{
    appendAll(state, true);
}
BENCHMARK(BM_AppendCompacted);

void BM_AppendPlain(benchmark::State& state)
{
    appendAll(state, false);
}
BENCHMARK(BM_AppendPlain);

void BM_MemcpyOfThePlainEvents(benchmark::State& state)
{
    bench_support::runMemcpyBaseline(state, events().d_bytes);
}
BENCHMARK(BM_MemcpyOfThePlainEvents);

constexpr int k_SETS = 20;

// A message of 20 INT32 fields ("f1" ... "f20", ids 1-20), published on
// one topic.
struct Message {
    // The field definitions below are given plain pointers to the types, so the message holds the
    // types itself for as long as the definitions are in use.
    std::shared_ptr<SchemaTypeDefImpl> d_int32;
    std::shared_ptr<SchemaTypeDefImpl> d_type;
    std::shared_ptr<SchemaFieldDefImpl> d_root;
    std::vector<Name> d_names;
    std::shared_ptr<TopicImpl> d_topic;

    Message()
    : d_int32(std::make_shared<SchemaTypeDefImpl>(DataType::INT32, Name("Int32"), "", 0))
    , d_type(std::make_shared<SchemaTypeDefImpl>(DataType::SEQUENCE, Name("Tick"), "", 0))
    {
        for (int i = 1; i <= k_SETS; ++i) {
            // The name is stored first and then read back for the definition, so d_names[0] is f1,
            // the field with id 1 and position 0.
            d_names.emplace_back("f" + std::to_string(i));
            std::string error;
            d_type->addElementDefinition(
                std::make_shared<SchemaFieldDefImpl>(d_names.back(), i, i - 1, d_int32.get(), "",
                                                     0, 1, 0, false, nullptr, nullptr),
                &error);
        }
        d_root = std::make_shared<SchemaFieldDefImpl>(Name("Tick"), 1, 0, d_type.get(), "", 1, 1,
                                                      0, false, nullptr, nullptr);
        auto text = std::make_shared<const std::string>("//ns/svc/t");
        d_topic = std::make_shared<TopicImpl>(text, text, -2, nullptr);
    }
};

// One instance lasts until the program ends, so builders can be given plain pointers to its root
// definition.
const Message& message()
{
    static const Message instance;
    return instance;
}

// Sets f1 to 0, f2 to 1 and so on up to f20 = 19. It works through the common interface, so the
// flat and the generic builder get exactly the same calls.
void fill(PublishMessageInfo& builder)
{
    const Message& m = message();
    for (int i = 0; i < k_SETS; ++i) {
        builder.setValueInt32(m.d_names[std::size_t(i)], i);
    }
}

// Makes a new builder over a new, unfilled element tree on each call. The numbers and the topic
// are those given to the flat builder, in this constructor's own order.
std::shared_ptr<PublishMessageInfoGeneric> genericBuilder()
{
    const Message& m = message();
    return std::make_shared<PublishMessageInfoGeneric>(
        std::make_shared<FieldImpl>(m.d_root.get(), false), 5, 9, m.d_topic, 1, 0xF0);
}

// The flat builder's event bytes.
const std::string& flatEvent()
{
    // Made once by the same steps as the timed flat run, then kept for the byte counts and the
    // memcpy run.
    static const std::string bytes = [] {
        const Message& m = message();
        PublishMessageInfoFlat builder(5, m.d_root.get(), 9, m.d_topic, 1, 0xF0);
        fill(builder);
        foundation::PooledBlobBufferFactory factory(4096);
        api::SubscriptionDataMsgFormatter formatter(false, 0, &factory);
        builder.encodeInto(formatter);
        const foundation::Blob& blob = *formatter.blob();
        // The blob may spread its data over several buffers, so it is copied into one contiguous
        // string first.
        std::string out(std::size_t(blob.dataLength()), '\0');
        foundation::BlobUtil::copy(out.data(), blob, 0, blob.dataLength());
        // Drops the 8 bytes in front of the event, leaving the event alone. substr throws if the
        // payload is shorter than that.
        return out.substr(8);
    }();
    return bytes;
}

void BM_Flat20SetsAndEncode(benchmark::State& state)
{
    const Message& m = message();
    foundation::PooledBlobBufferFactory factory(4096);
    for (auto _ : state) {
        // The builder and the formatter are made anew in each pass, so the time covers
        // construction, the 20 sets and the append.
        PublishMessageInfoFlat builder(5, m.d_root.get(), 9, m.d_topic, 1, 0xF0);
        fill(builder);
        api::SubscriptionDataMsgFormatter formatter(false, 0, &factory);
        // Passing the result on keeps the compiler from treating the call as unused.
        benchmark::DoNotOptimize(builder.encodeInto(formatter));
    }
    // If this is the first call to flatEvent, the bytes are built here, after the loop, and so are
    // not timed.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(flatEvent().size()));
}
BENCHMARK(BM_Flat20SetsAndEncode);

void BM_Generic20SetsAndFirstEncode(benchmark::State& state)
{
    foundation::PooledBlobBufferFactory factory(4096);
    for (auto _ : state) {
        // A builder keeps its event after the first encoding, so each pass needs a new one;
        // reusing it would measure what BM_GenericCachedEncode measures.
        auto builder = genericBuilder();
        fill(*builder);
        api::SubscriptionDataMsgFormatter formatter(false, 0, &factory);
        benchmark::DoNotOptimize(builder->encodeInto(formatter));
    }
}
BENCHMARK(BM_Generic20SetsAndFirstEncode);

void BM_GenericCachedEncode(benchmark::State& state)
{
    auto builder = genericBuilder();
    fill(*builder);
    foundation::PooledBlobBufferFactory factory(4096);
    {
        api::SubscriptionDataMsgFormatter first(false, 0, &factory);
        builder->encodeInto(first);
    }
    for (auto _ : state) {
        api::SubscriptionDataMsgFormatter formatter(false, 0, &factory);
        benchmark::DoNotOptimize(builder->encodeInto(formatter));
    }
}
BENCHMARK(BM_GenericCachedEncode);

void BM_MemcpyOfTheFlatEvent(benchmark::State& state)
{
    bench_support::runMemcpyBaseline(state, flatEvent());
}
BENCHMARK(BM_MemcpyOfTheFlatEvent);


// ---- a test message from text

// Accepts every call and stores nothing.
class AcceptingBuilder : public PublishMessageInfo {
  public:
    // Zero means success throughout this class, so the formatter gets no error from the builder
    // and replays the whole message.
    int setValueFromName(Name, Name) override { return 0; }
    int setValueString(Name, const char*) override { return 0; }
    int setValueDatetime(Name, const HighPrecisionDatetime&) override { return 0; }
    int setValueFloat64(Name, double) override { return 0; }
    int setValueFloat32(Name, float) override { return 0; }
    int setValueInt64(Name, std::int64_t) override { return 0; }
    int setValueInt32(Name, std::int32_t) override { return 0; }
    int setValueChar(Name, char) override { return 0; }
    int setValueBool(Name, bool) override { return 0; }
    int setValueNull(Name) override { return 0; }
    int pushElement(Name) override { return 0; }
    int popElement() override { return 0; }
    int appendValueFromName(Name) override { return 0; }
    int appendValueString(const char*) override { return 0; }
    int appendValueDatetime(const HighPrecisionDatetime&) override { return 0; }
    int appendValueFloat64(double) override { return 0; }
    int appendValueFloat32(float) override { return 0; }
    int appendValueInt64(std::int64_t) override { return 0; }
    int appendValueInt32(std::int32_t) override { return 0; }
    int appendValueChar(char) override { return 0; }
    int appendValueBool(bool) override { return 0; }
    int appendElement() override { return 0; }
    void setSequenceNumber(int) override {}
    void setCorrelationId(const CorrelationId&) override {}
    void setEventId(int) override {}
    int encodeInto(api::SubscriptionDataMsgFormatter&) override { return 0; }
    std::shared_ptr<FieldImpl> element() override { return {}; }
    // The state queries give fixed answers that do not follow pushElement and popElement, since no
    // stack is kept.
    int stackDepth() const override { return 1; }
    bool hasElement() const override { return true; }
    int eventId() const override { return 0; }
    // This and the next two return references, so they need objects that outlive the call; they
    // borrow the shared ones of PublishMessageInfoEmpty rather than hold members of their own.
    const CorrelationId& correlationId() const override
    {
        return PublishMessageInfoEmpty::unsetCorrelationId();
    }
    const SequenceNumber& sequenceNumber() const override
    {
        return PublishMessageInfoEmpty::nullSequenceNumber();
    }
    const std::shared_ptr<TopicImpl>& topic() const override
    {
        return PublishMessageInfoEmpty::emptyTopic();
    }
    int fragmentType() const override { return 0; }
};

constexpr int k_ROWS = 50;

// A message "Quote" of a time, a name and rows of an id, a symbol, a
// price, a flag and a side, with the formatter over it; and its text in
// both forms (about 4 KB each).
struct TextMessage {
    std::shared_ptr<ServiceImpl> d_service;
    std::shared_ptr<MessageFormatterImpl> d_formatter;
    std::string d_json;
    std::string d_xml;

    // Loads the service, derives the record schema from the event's definition, puts a formatter
    // over both, and then writes the two texts from the same values. The element names in the
    // texts must match those in the document below.
    TextMessage()
    {
        const std::string document =
            "<ServiceDefinition name=\"d\" version=\"1\"><service name=\"//b/q\" "
            "version=\"1\"><event name=\"Quote\" eventType=\"Quote\"><eventId>1</eventId>"
            "</event></service><schema name=\"s\" version=\"1\">"
            "<enumerationType name=\"Side\" type=\"Int32\"><enumerator name=\"BID\"><value>"
            "<Int32>1</Int32></value></enumerator><enumerator name=\"ASK\"><value><Int32>2"
            "</Int32></value></enumerator></enumerationType>"
            "<sequenceType name=\"Row\"><element name=\"id\" type=\"Int32\"/>"
            "<element name=\"symbol\" type=\"String\"/><element name=\"price\" "
            "type=\"Float64\"/><element name=\"live\" type=\"Boolean\"/><element "
            "name=\"side\" type=\"Side\"/></sequenceType>"
            "<sequenceType name=\"Quote\"><element name=\"time\" type=\"Datetime\"/>"
            "<element name=\"name\" type=\"String\"/><element name=\"rows\" type=\"Row\" "
            "minOccurs=\"0\" maxOccurs=\"unbounded\"/></sequenceType></schema>"
            "</ServiceDefinition>";
        TestUtil::deserializeService(&d_service, document.data(), document.size());
        // A plain pointer obtained from the service, which is kept as a member so that it lasts as
        // long as the formatter using the definition.
        const SchemaFieldDefImpl* definition = d_service->eventDefinition(Name("Quote"));
        auto schema = std::make_shared<foundation::selfdesc::Schema>();
        SchemaRecordUtil::buildTestMessageSchema(schema.get(), *definition);
        d_formatter = std::make_shared<MessageFormatterImpl>(
            std::make_shared<AcceptingBuilder>(), definition,
            std::shared_ptr<const foundation::selfdesc::Schema>(schema));
        d_json = "{\"time\":\"2026-12-17T10:20:30.123456\",\"name\":\"book\",\"rows\":[";
        d_xml = "<Quote><time>2026-12-17T10:20:30.123456</time><name>book</name>";
        // Each pass adds the same row to both texts. Row 0 has id 1000, symbol SYM1000, price
        // 100.25 and side BID; row 1 has 1001, SYM1001, 101.25 and ASK. The fraction .25 is exact
        // in binary, so the prices lose nothing as doubles.
        for (int i = 0; i < k_ROWS; ++i) {
            const std::string id = std::to_string(1000 + i);
            const std::string price = std::to_string(100 + i) + ".25";
            const char* side = i % 2 ? "ASK" : "BID";
            // The comma goes in front of each row but the first, so none is left before the
            // closing bracket.
            d_json += std::string(i ? "," : "") + "{\"id\":" + id + ",\"symbol\":\"SYM" + id +
                      "\",\"price\":" + price + ",\"live\":true,\"side\":\"" + side + "\"}";
            d_xml += "<rows><id>" + id + "</id><symbol>SYM" + id + "</symbol><price>" + price +
                     "</price><live>true</live><side>" + side + "</side></rows>";
        }
        d_json += "]}";
        d_xml += "</Quote>";
    }
};

const TextMessage& textMessage()
{
    static const TextMessage made;
    return made;
}

void BM_FormatMessageJson(benchmark::State& state)
{
    const TextMessage& m = textMessage();
    for (auto _ : state) {
        // One formatter serves all the passes, so each call must be able to start a new message
        // after the last. A failure stops the loop, as a partial decode would give a misleading
        // time.
        if (m.d_formatter->formatMessageJson(m.d_json.c_str()) != 0) {
            state.SkipWithError("the JSON text did not fill the message");
            break;
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(m.d_json.size()));
}
BENCHMARK(BM_FormatMessageJson);

#ifdef QV_HAVE_YAJL
// Counts one parse event. The comma expression returns 1 after the increment, and yajl goes on
// parsing only while a callback returns non-zero.
int yajlCount(void* ctx) { return ++*static_cast<long*>(ctx), 1; }
int yajlCountBool(void* ctx, int) { return yajlCount(ctx); }
int yajlCountNumber(void* ctx, const char*, std::size_t) { return yajlCount(ctx); }
int yajlCountString(void* ctx, const unsigned char*, std::size_t) { return yajlCount(ctx); }

void BM_YajlParseOfTheJsonText(benchmark::State& state)
{
    const TextMessage& m = textMessage();
    // The entries follow the member order of yajl_callbacks. The integer and double entries are
    // null because the number callback, when set, receives every number as raw text, so yajl does
    // no numeric conversion here.
    static const yajl_callbacks callbacks = {
        yajlCount, yajlCountBool, nullptr, nullptr, yajlCountNumber, yajlCountString,
        yajlCount, yajlCountString, yajlCount, yajlCount, yajlCount};
    for (auto _ : state) {
        // The callbacks reach this through the context pointer. A full parse counts 609 events: 12
        // for each of the 50 rows (start, five keys, five values, end) and 9 for the outer object
        // and its array.
        long count = 0;
        // A handle carries the state of one parse, so each pass allocates and frees its own, and
        // the time includes both.
        yajl_handle handle = yajl_alloc(&callbacks, nullptr, &count);
        yajl_parse(handle, reinterpret_cast<const unsigned char*>(m.d_json.data()),
                   m.d_json.size());
        // Tells yajl that the input has ended, so that it finishes whatever it still holds and
        // checks that the document is complete.
        yajl_complete_parse(handle);
        yajl_free(handle);
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(m.d_json.size()));
}
BENCHMARK(BM_YajlParseOfTheJsonText);
#endif

void BM_FormatMessageXml(benchmark::State& state)
{
    const TextMessage& m = textMessage();
    for (auto _ : state) {
        // The XML text carries the same values as the JSON text, so the two formatter runs differ
        // in the decoding and not in the message.
        if (m.d_formatter->formatMessageXml(m.d_xml.c_str()) != 0) {
            state.SkipWithError("the XML text did not fill the message");
            break;
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(m.d_xml.size()));
}
BENCHMARK(BM_FormatMessageXml);

void BM_LibXml2ReadMemoryOfTheXmlText(benchmark::State& state)
{
    const TextMessage& m = textMessage();
    for (auto _ : state) {
        // The name quote.xml serves as the document's base address and in messages; the text comes
        // from memory and no such file is opened. XML_PARSE_NONET forbids network access during
        // the parse.
        xmlDocPtr doc = xmlReadMemory(m.d_xml.data(), int(m.d_xml.size()), "quote.xml", nullptr,
                                      XML_PARSE_NONET);
        benchmark::DoNotOptimize(doc);
        // The tree belongs to the caller and is freed in each pass, so the time covers building
        // and releasing it. xmlFreeDoc accepts null, which is what a failed parse returns.
        xmlFreeDoc(doc);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(m.d_xml.size()));
}
BENCHMARK(BM_LibXml2ReadMemoryOfTheXmlText);

}  // namespace
}  // namespace src_messagebuilder_bench
