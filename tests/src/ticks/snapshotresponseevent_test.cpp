// Snapshot responses: the one event at a payload offset decoded against
// the service's event definition of its id, with the request's correlation
// id; final and partial answers; unknown ids logged and dropped; offsets
// that reach no event; and a message that keeps the bytes it points into
// after the event and its iterator are gone. Cases with log records run in
// a child process with its own logger manager.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "src/common/correlationid.h"
#include "src/common/versionnumber.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/schema/datadictionaryimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/services/serviceimpl.h"
#include "src/ticks/snapshotresponseeventimpl.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"

namespace qvlink::snapshotResponseEventTest {

using Bytes = std::vector<unsigned char>;

Bytes bigEndian(std::uint64_t value, int size)
{
    Bytes bytes;
    for (int i = size - 1; i >= 0; --i) {
        bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
    return bytes;
}

Bytes operator+(Bytes lhs, const Bytes& rhs)
{
    lhs.insert(lhs.end(), rhs.begin(), rhs.end());
    return lhs;
}

// A short-form field record of tick type `type` and field id `id`.
Bytes field(int type, int id, const Bytes& data)
{
    const std::size_t length = 4 + data.size();
    return Bytes{static_cast<unsigned char>((type << 3) | ((length >> 8) & 1)),
                 static_cast<unsigned char>(length & 0xFF), static_cast<unsigned char>(id >> 8),
                 static_cast<unsigned char>(id & 0xFF)} +
           data;
}

// An event of `format` and `eventId` around `body`, padded to whole words;
// ids above 16 bits take the long form.
Bytes event(int format, std::uint32_t eventId, const Bytes& body, std::uint32_t time = 0)
{
    const bool longForm = eventId > 0xFFFF;
    Bytes bytes = bigEndian(5, 8) + bigEndian(time, 4) +
                  Bytes{static_cast<unsigned char>((format << 4) | (longForm ? 1 : 0)), 0} +
                  bigEndian(eventId & 0xFFFF, 2);
    if (longForm) {
        bytes = bytes + Bytes{0, 0} + bigEndian(eventId >> 16, 2);
    }
    bytes = bytes + body;
    while (bytes.size() % 4 != 0) {
        bytes.push_back(0);
    }
    bytes[13] = static_cast<unsigned char>((bytes.size() / 4) & 0xFF);
    return bytes;
}

constexpr int k_LONG = 4;
constexpr int k_STRING = 11;

// The payload's events and their offsets.
struct Payload {
    Bytes bytes;
    std::vector<int> offsets;

    explicit Payload(const std::vector<Bytes>& events)
    {
        bytes = bigEndian(0, 4) + bigEndian(events.size(), 4);
        for (const Bytes& e : events) {
            offsets.push_back(static_cast<int>(bytes.size()));
            bytes = bytes + e;
        }
    }

    // A blob of the bytes cut into data buffers at the ascending `cuts`.
    foundation::Blob blob(const std::vector<std::size_t>& cuts = {}) const
    {
        foundation::Blob result;
        std::vector<std::size_t> ends = cuts;
        ends.push_back(bytes.size());
        std::size_t start = 0;
        for (std::size_t end : ends) {
            std::shared_ptr<char> buffer(new char[end - start], std::default_delete<char[]>());
            std::memcpy(buffer.get(), bytes.data() + start, end - start);
            result.appendDataBuffer(foundation::BlobBuffer(buffer, static_cast<int>(end - start)));
            start = end;
        }
        return result;
    }
};

// The service: event "Trade" (ids 42 and 0x10005) of type
// Snap.Tick { Long: INT32 (1), Text: STRING (2) }.
std::shared_ptr<ServiceImpl> makeService()
{
    auto dictionary = std::make_shared<DataDictionaryImpl>();
    auto tick = std::make_shared<SchemaTypeDefImpl>(DataType::SEQUENCE, Name("Snap.Tick"), "", 0);
    std::string error;
    EXPECT_EQ(0, tick->addElementDefinition(
                     std::make_shared<SchemaFieldDefImpl>(
                         Name("Long"), 1, 0, dictionary->find(Name("Int32")).get(), "", 0, 1, 0,
                         false, nullptr, nullptr),
                     &error))
        << error;
    EXPECT_EQ(0, tick->addElementDefinition(
                     std::make_shared<SchemaFieldDefImpl>(
                         Name("Text"), 2, 1, dictionary->find(Name("String")).get(), "", 0, 1, 0,
                         false, nullptr, nullptr),
                     &error))
        << error;
    EXPECT_EQ(0, dictionary->insert(Name("Snap.Tick"), tick));
    auto service = std::make_shared<ServiceImpl>("//snap/service", "", VersionNumber(1, 0, 0, 0),
                                                 dictionary, Name(""), 3);
    const std::int64_t ids[] = {42, 0x10005};
    EXPECT_EQ(0, service->addEvent("Trade", "Snap.Tick", "", ids, 2));
    return service;
}

std::string valueOf(const MessageImpl& message, const char* name)
{
    FieldImpl* child = nullptr;
    if (message.fieldImpl()->findExistingElement(&child, Name(name)) != 0 || !child) {
        return "absent";
    }
    const char* value = nullptr;
    std::size_t length = 0;
    if (child->getValueAsString(&value, &length, 0) != 0) {
        return "unreadable";
    }
    return std::string(value, length);
}

const Payload& payload()
{
    static const Payload p({
        // Its time makes the 16 bytes at payload offset 4 (the event count
        // and this event's first 12 bytes) read as a whole event of id 42.
        event(0, 99, field(k_LONG, 1, bigEndian(1, 4)), 0x0004002A),
        event(0, 42, field(k_LONG, 1, bigEndian(7, 4)) + field(k_STRING, 2, {'a', 'b', 'c', 0})),
        event(0, 0x10005, field(k_LONG, 1, bigEndian(9, 4))),
        // Schema-based, its self-describing part (encoding 5) kept as the
        // message's private data, then a field.
        event(3, 42,
              bigEndian(0x85000000u | (4 + 5), 4) + Bytes{1, 2, 3, 4, 5, 0, 0, 0} +
                  field(k_LONG, 1, bigEndian(11, 4))),
    });
    return p;
}

struct Case {
    const char* d_name;
    std::vector<std::size_t> d_cuts;
    int d_position;
    int d_final;
    int d_type;
    std::vector<std::pair<const char*, std::string>> d_values;  // empty: no message
    std::vector<std::string> d_logs;
};

TEST(SnapshotResponseEventTest, DecodesTheEventAtItsPositionByTheDefinitionOfItsId)
{
    const Payload& p = payload();
    const int second = p.offsets[1];
    const std::string dropping =
        "ERROR Cannot find the message definition for event Id: 99 in the service schema. "
        "Dropping the snapshot response for correlation id: ";
    const Case k_CASES[] = {
        {"final answer", {}, second, 1, 5, {{"Long", "7"}, {"Text", "abc"}}, {}},
        {"partial answer", {}, second, 0, 6, {{"Long", "7"}, {"Text", "abc"}}, {}},
        {"id in the long form", {}, p.offsets[2], 1, 5, {{"Long", "9"}, {"Text", "absent"}}, {}},
        {"across buffers", {static_cast<std::size_t>(second + 10)}, second, 1, 5,
         {{"Long", "7"}, {"Text", "abc"}}, {}},
        {"unknown id", {}, p.offsets[0], 1, 5, {}, {dropping}},
        {"past the payload", {}, static_cast<int>(p.bytes.size()) + 4, 1, 5, {}, {}},
        {"at the payload's end", {}, static_cast<int>(p.bytes.size()), 0, 6, {}, {}},
        {"negative", {}, -16, 1, 5, {}, {}},
        {"inside the payload header", {}, 4, 1, 5, {}, {}},
        {"past the payload, several buffers", {20}, static_cast<int>(p.bytes.size()) + 4, 1, 5,
         {}, {}},
        {"inside the payload header, several buffers", {20}, 4, 1, 5, {}, {}},
        {"at the payload's start, several buffers", {20}, 0, 1, 5, {}, {}},
    };
    for (const Case& c : k_CASES) {
        testing_support::runInChild([&c, &p] {
            testing_support::LogCapture capture;
            const auto service = makeService();
            const auto snapshot = std::make_shared<SnapshotResponseEventImpl>(
                p.blob(c.d_cuts), c.d_position, CorrelationId(77), c.d_final, service);
            EXPECT_EQ(c.d_type, snapshot->eventType()) << c.d_name;
            EXPECT_FALSE(snapshot->isInternal());
            const std::shared_ptr<MessageIteratorImpl> iterator =
                snapshot->createMessageIterator();
            const std::shared_ptr<MessageImpl> message = iterator->next();
            if (c.d_values.empty()) {
                EXPECT_FALSE(message) << c.d_name;
            }
            else {
                ASSERT_TRUE(message) << c.d_name;
                EXPECT_EQ(77u, message->correlationId().asInteger()) << c.d_name;
                EXPECT_EQ(1u, message->numCorrelationIds()) << c.d_name;
                EXPECT_EQ("Trade", std::string(message->messageType().view())) << c.d_name;
                EXPECT_TRUE(message->fieldImpl()->isReadOnly()) << c.d_name;
                for (const auto& [name, value] : c.d_values) {
                    EXPECT_EQ(value, valueOf(*message, name)) << c.d_name << " " << name;
                }
            }
            EXPECT_FALSE(iterator->next()) << c.d_name;
            std::vector<std::string> logs;
            for (const testing_support::LoggedRecord& record : capture.observer().records()) {
                logs.push_back(std::string(foundation::Severity::nameOf(record.d_severity)) + " " +
                               record.d_message);
            }
            EXPECT_EQ(c.d_logs.size(), logs.size()) << c.d_name;
            for (std::size_t i = 0; i < logs.size() && i < c.d_logs.size(); ++i) {
                EXPECT_EQ(0u, logs[i].rfind(c.d_logs[i], 0)) << c.d_name << ": " << logs[i];
                EXPECT_NE(std::string::npos, logs[i].find("CorrelationId")) << logs[i];
            }
            if (!c.d_logs.empty()) {
                EXPECT_EQ(c.d_logs.size(), capture.observer()
                                               .recordsOf("qvlink.SubscriptionDataEventImpl.admin")
                                               .size());
            }
        });
    }
}

TEST(SnapshotResponseEventTest, EachIteratorDecodesAgainAndTheMessageOutlivesItsSources)
{
    const Payload& p = payload();
    const int fourth = p.offsets[3];
    std::shared_ptr<MessageImpl> first;
    std::shared_ptr<MessageImpl> second;
    {
        // The schema-based event crosses buffers, so it is gathered into
        // the walker's scratch area while the message is made.
        auto snapshot = std::make_shared<SnapshotResponseEventImpl>(
            p.blob({static_cast<std::size_t>(fourth + 6)}), fourth, CorrelationId(5), 1,
            makeService());
        first = snapshot->createMessageIterator()->next();
        second = snapshot->createMessageIterator()->next();
    }
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_NE(first, second);
    EXPECT_NE(first->elements(), second->elements());
    for (const auto& message : {first, second}) {
        EXPECT_EQ("11", valueOf(*message, "Long"));
        // The private part is read after the event, its payload and the
        // iterator are gone (ASan judges the read).
        ASSERT_EQ(5u, message->privateDataSize());
        EXPECT_EQ((Bytes{1, 2, 3, 4, 5}),
                  Bytes(message->privateData(), message->privateData() + 5));
    }

    // In one buffer the message shares the payload's buffer.
    std::shared_ptr<MessageImpl> inPlace;
    {
        auto snapshot = std::make_shared<SnapshotResponseEventImpl>(p.blob(), fourth,
                                                                    CorrelationId(5), 1,
                                                                    makeService());
        inPlace = snapshot->createMessageIterator()->next();
    }
    ASSERT_TRUE(inPlace);
    ASSERT_EQ(5u, inPlace->privateDataSize());
    EXPECT_EQ((Bytes{1, 2, 3, 4, 5}), Bytes(inPlace->privateData(), inPlace->privateData() + 5));
}

}  // namespace qvlink::snapshotResponseEventTest
