// One subscription-data event walked by several threads at once, each with
// its own iterator, while the live registry it reads (the admin case)
// changes under its writer lock and the event's registry is refreshed.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "groups/api/ticks/fieldrecord.h"
#include "src/common/correlationid.h"
#include "src/common/requestguid.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/schema/datadictionaryimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/services/serviceimpl.h"
#include "src/subscriptions/subscriptionregistry.h"
#include "src/ticks/subscriptiondataeventimpl.h"

namespace qvlink::subscriptionDataEventConcurrencyTest {

using Bytes = std::vector<unsigned char>;

// Builds one payload of 200 events on a single stream, registers two subscribers for it and lets
// four reader threads pull messages until their iterators run dry. Meanwhile a writer thread adds
// and removes receivers on streams the payload does not contain, so the expected results stay
// fixed. Readers share the event but write only to their own slots, and the totals are checked
// after all threads are joined.
void appendBigEndian(Bytes* bytes, std::uint64_t value, int size)
{
    // Most significant byte first: 200 in 4 bytes becomes 00 00 00 C8.
    for (int i = size - 1; i >= 0; --i) {
        bytes->push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
}

// `count` events of stream `stream` and event id 5, each one LONG field of
// id 1 holding its position, in one buffer.
foundation::Blob payloadOf(std::uint64_t stream, int count)
{
    Bytes bytes;
    // The payload opens with 8 bytes: four zero bytes, then the event count.
    appendBigEndian(&bytes, 0, 4);
    appendBigEndian(&bytes, std::uint64_t(count), 4);
    for (int i = 0; i < count; ++i) {
        appendBigEndian(&bytes, stream, 8);
        appendBigEndian(&bytes, 0, 4);
        bytes.push_back(0);
        // The length counts 4-byte words: 16 header bytes plus an 8-byte field make 24, hence 6.
        bytes.push_back(6);  // 24 bytes
        appendBigEndian(&bytes, 5, 2);
        // The type sits above the low three bits; the next byte is the field's length, 4 header
        // bytes plus the 4-byte value.
        bytes.push_back(static_cast<unsigned char>(api::TickFieldType::LONG << 3));
        bytes.push_back(8);
        appendBigEndian(&bytes, 1, 2);
        appendBigEndian(&bytes, std::uint32_t(i), 4);
    }
    // The array deleter is required because shared_ptr<char> would otherwise release the new[]
    // block with plain delete.
    std::shared_ptr<char> buffer(new char[bytes.size()], std::default_delete<char[]>());
    std::memcpy(buffer.get(), bytes.data(), bytes.size());
    foundation::Blob blob;
    blob.appendDataBuffer(foundation::BlobBuffer(buffer, int(bytes.size())));
    return blob;
}

TEST(SubscriptionDataEventImplConcurrencyTest, IteratorsOnSeveralThreadsEachSeeEveryMessage)
{
    auto dictionary = std::make_shared<DataDictionaryImpl>();
    auto tick = std::make_shared<SchemaTypeDefImpl>(DataType::SEQUENCE, Name("Tick"), "", 0);
    ASSERT_EQ(0, dictionary->insert(Name("Tick"), tick));
    std::string error;
    // Field id 1 must match the id written by payloadOf, or the lookup of "Long" finds no value.
    ASSERT_EQ(0, tick->addElementDefinition(
                     std::make_shared<SchemaFieldDefImpl>(
                         Name("Long"), 1, 0, dictionary->find(Name("Int32")).get(), "", 1, 1, 0,
                         false, nullptr, nullptr),
                     &error));
    auto service = std::make_shared<ServiceImpl>("//tk/quotes", "", VersionNumber(1, 0, 0, 0),
                                                 dictionary, Name(""), 77);
    const std::int64_t id = 5;
    ASSERT_EQ(0, service->addEvent("Quote", "Tick", "", &id, 1));

    const ConnectionContext connection(1, 2);
    auto registry = std::make_shared<SubscriptionRegistry>();
    const RequestGuid requestId;
    // Two receivers on stream 100 make every event yield two messages, since the event below is
    // not set to put several correlation ids in one message.
    for (const std::uint64_t subscriber : {11, 12}) {
        ASSERT_EQ(0, registry->insert(SubscriptionRegistryStreamId(100, connection),
                                      std::make_shared<const TickDeliveryInfo>(
                                          CorrelationId(subscriber), service),
                                      requestId));
    }
    constexpr int k_EVENTS = 200;
    // The event gets the live registry, not a snapshot, and its refresh function returns that same
    // object, so lookups meet the writer's changes.
    const auto eventImpl = std::make_shared<SubscriptionDataEventImpl>(
        payloadOf(100, k_EVENTS), connection, registry, [registry] { return registry; }, false,
        std::nullopt, false);

    constexpr int k_READERS = 4;
    std::atomic<int> started{0};
    std::atomic<bool> readersDone{false};
    // Sized before any thread starts, so the elements never move while readers update them.
    std::vector<int> counts(k_READERS, 0);
    std::vector<std::int64_t> sums(k_READERS, 0);
    std::vector<std::thread> threads;
    for (int r = 0; r < k_READERS; ++r) {
        // r is captured by value because the loop variable changes; everything else is by
        // reference and must outlive the joins.
        threads.emplace_back([&, r] {
            ++started;
            const std::shared_ptr<MessageIteratorImpl> it = eventImpl->createMessageIterator();
            // Allows 800 steps, twice the 400 expected, so an iterator that never ends fails the
            // count instead of hanging.
            for (int guard = 0; guard < 4 * k_EVENTS; ++guard) {
                const std::shared_ptr<MessageImpl> message = it->next();
                if (!message) {
                    break;
                }
                ++counts[r];
                std::int32_t value = 0;
                IElement* element = message->elements()->findElement(Name("Long"));
                if (element && element->getValueAsInt32(&value, 0) == 0) {
                    sums[r] += value;
                }
            }
        });
    }
    // A writer changes other streams of the live registry, and the event's
    // registry is refreshed, while the readers walk.
    std::thread writer([&] {
        for (int i = 0; i < 200 && !readersDone.load(); ++i) {
            // The local pointer keeps the receiver alive until remove, which identifies it by
            // address.
            auto receiver =
                std::make_shared<const TickDeliveryInfo>(CorrelationId(std::uint64_t(1000 + i)),
                                                         service);
            registry->insert(SubscriptionRegistryStreamId(500 + i, connection), receiver,
                             requestId);
            eventImpl->runCallbacks();
            registry->remove(receiver.get());
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Set only after the readers are joined, so the writer stops early only once nobody is
    // walking.
    readersDone = true;
    writer.join();
    EXPECT_EQ(k_READERS, started.load());
    for (int r = 0; r < k_READERS; ++r) {
        EXPECT_EQ(2 * k_EVENTS, counts[r]) << r;
        // Positions 0 to 199 sum to 19900, and two subscribers double that to 39800.
        EXPECT_EQ(2 * std::int64_t(k_EVENTS) * (k_EVENTS - 1) / 2, sums[r]) << r;
    }
}

}  // namespace qvlink::subscriptionDataEventConcurrencyTest
