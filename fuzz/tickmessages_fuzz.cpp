// Arbitrary bytes as a subscription-data payload made into messages: every
// event is decoded as a snapshot response (the parser over a schema with
// an element of every type, an INT32 and a STRING enumeration, arrays and
// the classic tick's children), the whole payload is counted into a
// data-loss event whose DataLoss messages are then walked, and one more
// snapshot is made at an offset the input chooses. Each self-describing
// event of a one-buffer payload is also read in place by the navigator:
// every request on it and on each of its elements, each element printed.
// No crash, no leak, no read outside the input (the build runs under
// AddressSanitizer and UndefinedBehaviorSanitizer); a counted loss equals
// the events walked.
//
// Input: byte 0 the size of the payload's buffers (0: one buffer), byte 1
// bit 0 `allowMultipleCorrelatorsPerMsg`, bytes 2-3 the extra snapshot
// offset, then the payload.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/logging/loggingutil.h"
#include "foundation/logging/record.h"
#include "foundation/logging/severity.h"
#include "groups/api/ticks/subscriptiondatamsgiterator.h"
#include "src/common/connectioncontext.h"
#include "src/common/correlationid.h"
#include "src/common/versionnumber.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/schema/constantimpl.h"
#include "src/schema/constantlistimpl.h"
#include "src/schema/datadictionaryimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/services/adminserviceholder.h"
#include "src/services/serviceimpl.h"
#include "src/ticks/snapshotresponseeventimpl.h"
#include "src/ticks/subscriptiondatalosseventimpl.h"
#include "src/ticks/subscriptionregistrytickdeliveryinfo.h"
#include "src/ticks/unorderedindexedselfdescnavigatorelementimpl.h"

namespace {

using namespace qvlink;

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

// Streams 0 to 3 on connection [1/1], with 0 to 3 subscriptions.
class Registry : public SubscriptionRegistryTickDeliveryInfo {
  public:
    explicit Registry(const ConnectionContext& connection)
    {
        for (std::int64_t stream = 0; stream < 4; ++stream) {
            SubscriptionRegistryEntry& entry =
                d_map[SubscriptionRegistryStreamId(stream, connection)];
            for (std::int64_t i = 0; i < stream; ++i) {
                entry.d_receivers.push_back(std::make_shared<TickDeliveryInfo>(
                    CorrelationId(std::uint64_t(stream * 10 + i)), nullptr));
            }
        }
    }
};

// The service "//fuzz/ticks": events "Tick" with ids 0 to 7 of
//   Fuzz.Tick: SEQUENCE { Bool (1), Char (2), Byte (3), Int32 (4),
//     Int64 (5), Float32 (6), Float64 (7), String (8), ByteArray (9),
//     Date (10), Time (11), Decimal (12), Datetime (13), Level (14),
//     Side (15), Int32s: Int32[] (16), Strings: String[] (17),
//     Inner: Fuzz.Inner (18), ClassicValue: Float64 (65536),
//     ClassicSize: Int32 (65537), ClassicTime: Datetime (65538) }
//   Level: ENUMERATION of INT32 { LOW = 5, HIGH = 9 }
//   Side: ENUMERATION of STRING { BID "B", ASK "A" }
//   Fuzz.Inner: SEQUENCE { Value: Int32 (1) }
struct Context {
    ConnectionContext d_connection{1, 1};
    std::shared_ptr<DataDictionaryImpl> d_dictionary = std::make_shared<DataDictionaryImpl>();
    std::vector<std::shared_ptr<SchemaTypeDefImpl>> d_types;
    std::shared_ptr<ServiceImpl> d_service;
    std::shared_ptr<SchemaFieldDefImpl> d_root;  // a root element of Fuzz.Tick
    std::shared_ptr<const Registry> d_registry = std::make_shared<Registry>(d_connection);
    std::shared_ptr<const AdminServiceHolder> d_holder = AdminServiceHolder::processWide();

    Context()
    {
        auto tick = std::make_shared<SchemaTypeDefImpl>(DataType::SEQUENCE, Name("Fuzz.Tick"), "", 0);
        const int simple[] = {DataType::BOOL,    DataType::CHAR,      DataType::BYTE,
                              DataType::INT32,   DataType::INT64,     DataType::FLOAT32,
                              DataType::FLOAT64, DataType::STRING,    DataType::BYTEARRAY,
                              DataType::DATE,    DataType::TIME,      DataType::DECIMAL,
                              DataType::DATETIME};
        int id = 1;
        for (int datatype : simple) {
            add(*tick, "Simple", id++, simpleType(datatype), 1);
        }
        auto level = std::make_shared<SchemaTypeDefImpl>(DataType::ENUMERATION, Name("Level"), "",
                                                         0, DataType::INT32);
        level->enumeration()->add(ConstantImpl(Name("LOW"), "", std::int32_t(5), 0));
        level->enumeration()->add(ConstantImpl(Name("HIGH"), "", std::int32_t(9), 0));
        d_types.push_back(level);
        add(*tick, "Level", id++, level, 1);
        auto side = std::make_shared<SchemaTypeDefImpl>(DataType::ENUMERATION, Name("Side"), "", 0,
                                                        DataType::STRING);
        side->enumeration()->add(ConstantImpl(Name("BID"), "", "B", 0));
        side->enumeration()->add(ConstantImpl(Name("ASK"), "", "A", 0));
        d_types.push_back(side);
        add(*tick, "Side", id++, side, 1);
        add(*tick, "Int32s", id++, simpleType(DataType::INT32), SchemaFieldDefImpl::k_UNBOUNDED);
        add(*tick, "Strings", id++, simpleType(DataType::STRING), SchemaFieldDefImpl::k_UNBOUNDED);
        auto inner =
            std::make_shared<SchemaTypeDefImpl>(DataType::SEQUENCE, Name("Fuzz.Inner"), "", 0);
        add(*inner, "Value", 1, simpleType(DataType::INT32), 1);
        d_types.push_back(inner);
        add(*tick, "Inner", id++, inner, 1);
        add(*tick, "ClassicValue", 65536, simpleType(DataType::FLOAT64), 1);
        add(*tick, "ClassicSize", 65537, simpleType(DataType::INT32), 1);
        add(*tick, "ClassicTime", 65538, simpleType(DataType::DATETIME), 1);
        check(d_dictionary->insert(Name("Fuzz.Tick"), tick) == 0);
        d_types.push_back(tick);

        d_root = std::make_shared<SchemaFieldDefImpl>(Name("Tick"), 0, 0, tick.get(), "", 1, 1, 0,
                                                      false, nullptr, nullptr);
        d_service = std::make_shared<ServiceImpl>("//fuzz/ticks", "", VersionNumber(1, 0, 0, 0),
                                                  d_dictionary, Name(""), 1);
        const std::int64_t ids[] = {0, 1, 2, 3, 4, 5, 6, 7};
        check(d_service->addEvent("Tick", "Fuzz.Tick", "", ids, 8) == 0);
    }

    std::shared_ptr<SchemaTypeDefImpl> simpleType(int datatype)
    {
        d_types.push_back(std::make_shared<SchemaTypeDefImpl>(datatype, Name("Simple"), "", 0));
        return d_types.back();
    }

    void add(SchemaTypeDefImpl& type, const char* prefix, int id,
             const std::shared_ptr<SchemaTypeDefImpl>& elementType, std::uint64_t maxValues)
    {
        std::ostringstream name;
        name << prefix << id;
        std::string error;
        check(type.addElementDefinition(std::make_shared<SchemaFieldDefImpl>(
                                            Name(name.str()), id, type.numElements(),
                                            elementType.get(), "", 0, maxValues, 0, false,
                                            nullptr, nullptr),
                                        &error) == 0);
    }
};

Context& context()
{
    static Context* instance = new Context();
    return *instance;
}

std::shared_ptr<char> copyOf(const std::uint8_t* data, std::size_t size)
{
    std::shared_ptr<char> buffer(new char[size ? size : 1], std::default_delete<char[]>());
    std::memcpy(buffer.get(), data, size);
    return buffer;
}

// Walks every message of `event`, printing each whole.
int walk(const EventImpl& event, std::int64_t* dropped = nullptr)
{
    const std::shared_ptr<MessageIteratorImpl> iterator = event.createMessageIterator();
    int count = 0;
    for (int i = 0; i < 1000; ++i) {
        const std::shared_ptr<MessageImpl> message = iterator->next();
        if (!message) {
            break;
        }
        ++count;
        std::ostringstream out;
        out << *message;
        if (dropped && message->fieldImpl()) {
            FieldImpl* child = nullptr;
            std::int32_t value = 0;
            if (message->fieldImpl()->findExistingElement(&child, Name("numMessagesDropped")) ==
                    0 &&
                child && child->getValueAsInt32(&value, 0) == 0) {
                *dropped += value;
            }
        }
    }
    check(!iterator->next());
    return count;
}

// Every request of the element interface on `element`, at index 0 and 1,
// and both print forms.
void request(const IElement& element)
{
    for (std::uint32_t index = 0; index < 2; ++index) {
        bool b;
        char c;
        std::int32_t i32;
        std::int64_t i64;
        float f32;
        double f64;
        HighPrecisionDatetime datetime;
        const char* text = nullptr;
        std::size_t length = 0;
        IElement* item = nullptr;
        Name name;
        element.getValueAsBool(&b, index);
        element.getValueAsChar(&c, index);
        element.getValueAsInt32(&i32, index);
        element.getValueAsInt64(&i64, index);
        element.getValueAsFloat32(&f32, index);
        element.getValueAsFloat64(&f64, index);
        element.getValueAsDatetime(&datetime, index);
        if (element.getValueAsString(&text, &length, index) == 0) {
            check(text != nullptr && std::strlen(text) <= length);
        }
        element.getValueAsElement(&item, index);
        element.getValueAsName(&name, index);
    }
    IElement* found = nullptr;
    element.findElement(Name("Simple4"));
    element.lookupElement(&found, Name("Simple8"), true);
    element.lookupElement(&found, "Level14", false);
    element.getElementAt(&found, 0);
    element.getChoice(&found);
    element.isNull();
    element.numValues();
    element.datatype();
    std::ostringstream out;
    element.print(out, 0, 4);
    element.print(out, 2, -1);
}

// The navigator over the self-describing event of `header`: every request
// on it and on each element.
void navigate(api::EventHeader header)
{
    const UnorderedIndexedSelfDescNavigatorElementImpl navigator(header, context().d_root.get());
    request(navigator);
    for (std::uint32_t i = 0; i < navigator.numElements(); ++i) {
        const IElement* element = nullptr;
        check(navigator.getElementAt(&element, i) == 0 && element != nullptr);
        request(*element);
    }
    IElement* beyond = nullptr;
    check(navigator.getElementAt(&beyond, navigator.numElements()) != 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every log statement builds its record; nothing is written anywhere.
    foundation::LoggingUtil::registerCallback([](const foundation::Record&) {},
                                              foundation::Severity::e_TRACE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4) {
        return 0;
    }
    Context& fuzz = context();
    const std::size_t piece = data[0];
    const bool allowMultiple = (data[1] & 0x01) != 0;
    const int extraOffset = int(data[2]) << 8 | data[3];
    data += 4;
    size -= 4;

    foundation::Blob payload;
    if (piece == 0) {
        if (size > 0) {
            payload.appendDataBuffer(foundation::BlobBuffer(copyOf(data, size), int(size)));
        }
    }
    else {
        for (std::size_t at = 0; at < size; at += piece) {
            const std::size_t n = size - at < piece ? size - at : piece;
            payload.appendDataBuffer(foundation::BlobBuffer(copyOf(data + at, n), int(n)));
        }
    }

    // Each event of the payload as a snapshot response; and, per stream
    // with subscriptions, what the loss event must count.
    std::int64_t expected = 0;
    {
        api::SubscriptionDataMsgIterator events(payload);
        for (int i = 0; i < 10000 && (events.isOneBuffer() ? events.nextEvent()
                                                           : events.nextBlobEvent());
             ++i) {
            const std::uint64_t stream = events.header().streamId();
            if (stream < 4) {
                expected += allowMultiple ? (stream ? 1 : 0) : std::int64_t(stream);
            }
            SnapshotResponseEventImpl snapshot(payload, int(events.currentEventOffset()),
                                               CorrelationId(1), 1, fuzz.d_service);
            walk(snapshot);
            if (events.isOneBuffer() &&
                events.header().formatCode() == api::EventFormat::SELF_DESCRIBING) {
                navigate(events.header());
            }
        }
    }
    {
        SnapshotResponseEventImpl snapshot(payload, extraOffset, CorrelationId(2), 0,
                                           fuzz.d_service);
        check(walk(snapshot) <= 1);
    }

    // The payload dropped twice into one loss event: every subscription of
    // a counted stream learns its count.
    const auto loss = std::make_shared<SubscriptionDataLossEventImpl>(
        fuzz.d_registry, SubscriptionDataLossEventImpl::RefreshFunction(), allowMultiple,
        fuzz.d_holder);
    check(loss->addDroppedEvent(payload, fuzz.d_connection) == 0);
    check(loss->addDroppedEvent(payload, fuzz.d_connection) == 0);
    std::int64_t dropped = 0;
    walk(*loss, &dropped);
    check(loss->addDroppedEvent(payload, fuzz.d_connection) == -1);
    // Each subscription (each stream, with the option) gets twice the
    // stream's count.
    check(dropped == 2 * expected);
    return 0;
}
