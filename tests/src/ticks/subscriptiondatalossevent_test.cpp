// Data-loss events: drops counted per stream and delivered as DataLoss
// admin messages, one per subscription (reverse registry order) or one per
// stream with every id; the event closing when its first iterator is made;
// the process-wide id; the session queue's factory over droppable events;
// and drops racing the application's iterator.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "src/common/connectioncontext.h"
#include "src/common/correlationid.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventimplqueue.h"
#include "src/services/adminserviceholder.h"
#include "src/ticks/subscriptiondatalosseventimpl.h"
#include "src/ticks/subscriptionregistrytickdeliveryinfo.h"
#include "testing/childprocess.h"

namespace qvlink::subscriptionDataLossEventTest {

using Bytes = std::vector<unsigned char>;

// A payload of one minimal event (16-byte header, no fields) per entry of
// `streams`, cut into data buffers at the ascending offsets `cuts`.
foundation::Blob payload(const std::vector<std::uint64_t>& streams,
                         const std::vector<std::size_t>& cuts = {})
{
    // The payload opens with an eight-byte header: four zero bytes, then the number of events as a
    // big-endian 32-bit value, so three streams give 00 00 00 00 00 00 00 03. Each stream adds 16
    // bytes after it, which puts event i at offset 8 + 16 * i; a caller needs that sum to place a
    // cut inside a chosen event.
    Bytes bytes{0, 0, 0, 0};
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<unsigned char>(streams.size() >> shift));
    }
    for (std::uint64_t stream : streams) {
        for (int shift = 56; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<unsigned char>(stream >> shift));
        }
        // The rest of the event header behind the stream id. The 4 is the event's length in
        // four-byte words, 4 * 4 = 16 bytes, and so covers the header alone; it has to grow with
        // any bytes added to an event here.
        const unsigned char rest[] = {0, 0, 0, 0, 0x00, 4, 0, 1};
        bytes.insert(bytes.end(), rest, rest + sizeof rest);
    }
    foundation::Blob blob;
    // The total size is appended as the last end, so the bytes behind the last cut get a buffer
    // too and no cuts at all means one buffer. Two events make 8 + 32 = 40 bytes, and the cuts
    // {12, 30} split them into 0-12, 12-30 and 30-40. Cuts must ascend and stay within the total,
    // because end - start is unsigned and would wrap.
    std::vector<std::size_t> ends = cuts;
    ends.push_back(bytes.size());
    std::size_t start = 0;
    for (std::size_t end : ends) {
        // The array deleter is needed because a shared_ptr<char> would otherwise release the new[]
        // memory with a plain delete.
        std::shared_ptr<char> buffer(new char[end - start], std::default_delete<char[]>());
        std::memcpy(buffer.get(), bytes.data() + start, end - start);
        blob.appendDataBuffer(foundation::BlobBuffer(buffer, static_cast<int>(end - start)));
        start = end;
    }
    return blob;
}

// A registry whose streams are filled by the test.
class Registry : public SubscriptionRegistryTickDeliveryInfo {
  public:
    // Appends receivers to the entry of one stream on one connection, making the entry if the key
    // is new. An empty `subscriptions` still leaves an entry, one without receivers, which is a
    // different case from a stream that was never added. Receivers keep the order of the ids
    // given, and the tests on message order and id order depend on that.
    void add(std::int64_t stream, const ConnectionContext& connection,
             const std::vector<std::uint64_t>& subscriptions)
    {
        SubscriptionRegistryEntry& entry =
            d_map[SubscriptionRegistryStreamId(stream, connection)];
        for (std::uint64_t id : subscriptions) {
            entry.d_receivers.push_back(
                std::make_shared<TickDeliveryInfo>(CorrelationId(id), nullptr));
        }
    }
};

// DataEvent reports its payload under this connection, so a registry paired with it must have its
// streams added under the same one. The connection is part of the registry key: stream 7 on
// another connection is another entry.
const ConnectionContext k_CONNECTION(3, 1);

// Subscription data as the session's queue sees it: a payload received on
// a connection, with the registry that maps its streams.
class DataEvent : public EventImpl, public DroppableSubscriptionData {
  public:
    DataEvent(foundation::Blob payload, std::shared_ptr<const Registry> registry,
              bool allowMultiple = false)
    : d_payload(std::move(payload)), d_registry(std::move(registry)), d_allowMultiple(allowMultiple)
    {
    }

    // These events are only ever dropped here, not read. The iterator is an empty pointer, so such
    // an event must not be handed to messagesOf(), which calls next() without a check.
    std::shared_ptr<MessageIteratorImpl> createMessageIterator() const override { return {}; }
    int eventType() const override { return SUBSCRIPTION_DATA; }

    // Starts a loss event that already counts this event's own payload, so the drop that creates
    // it is not lost. The result of addDroppedEvent() is not checked: no iterator of the new event
    // exists yet, so nothing has closed it.
    std::shared_ptr<SubscriptionDataLossEventImpl> createDataLossEvent(
        const std::shared_ptr<const AdminServiceHolder>& holder,
        foundation::Allocator* allocator) const override
    {
        auto loss = std::make_shared<SubscriptionDataLossEventImpl>(
            d_registry, SubscriptionDataLossEventImpl::RefreshFunction(), d_allowMultiple, holder,
            allocator);
        loss->addDroppedEvent(d_payload, k_CONNECTION);
        return loss;
    }

    // Adds this payload to an existing loss event and passes the result on: 0 when counted, -1
    // when that event is already closed. The data event itself does not change, so one object can
    // be dropped several times, as the factory test does.
    int addToDataLossEvent(SubscriptionDataLossEventImpl* dataLoss) const override
    {
        return dataLoss->addDroppedEvent(d_payload, k_CONNECTION);
    }

  private:
    foundation::Blob d_payload;
    std::shared_ptr<const Registry> d_registry;
    bool d_allowMultiple;
};

const std::shared_ptr<const AdminServiceHolder>& holder()
{
    return AdminServiceHolder::processWide();
}

// The defaults give the plain case: one message per subscription and no refresh function. Each
// call uses up one process-wide id, so an extra call between two events would break a test that
// expects neighbouring ids.
std::shared_ptr<SubscriptionDataLossEventImpl> lossEvent(
    const std::shared_ptr<const Registry>& registry, bool allowMultiple = false,
    SubscriptionDataLossEventImpl::RefreshFunction refresh = {})
{
    return std::make_shared<SubscriptionDataLossEventImpl>(registry, std::move(refresh),
                                                           allowMultiple, holder());
}

// Failures come back as the words "absent" and "unreadable", so a missing element shows up as a
// readable mismatch in the caller's EXPECT_EQ. The string is built from pointer and length and
// does not rely on a terminating NUL.
std::string text(const MessageImpl& message, const char* name)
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

// Stays at -1 when the element is missing or cannot be read. No real count is negative, so a
// failed lookup cannot pass for "nothing dropped".
std::int32_t dropped(const MessageImpl& message)
{
    FieldImpl* child = nullptr;
    std::int32_t value = -1;
    if (message.fieldImpl()->findExistingElement(&child, Name("numMessagesDropped")) == 0 &&
        child) {
        child->getValueAsInt32(&value, 0);
    }
    return value;
}

// Every message of a fresh iterator.
std::vector<std::shared_ptr<MessageImpl>> messagesOf(const EventImpl& event)
{
    // Asking for the iterator closes a loss event, so a test must add all the drops it wants
    // counted before it calls this helper.
    std::vector<std::shared_ptr<MessageImpl>> messages;
    const std::shared_ptr<MessageIteratorImpl> iterator = event.createMessageIterator();
    // The bound of 100 makes an iterator that never ends fail a size check instead of hanging the
    // test.
    for (int i = 0; i < 100; ++i) {
        std::shared_ptr<MessageImpl> message = iterator->next();
        if (!message) {
            break;
        }
        messages.push_back(std::move(message));
    }
    return messages;
}

std::vector<std::uint64_t> idsOf(const MessageImpl& message)
{
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < message.numCorrelationIds(); ++i) {
        ids.push_back(message.correlationId(i).asInteger());
    }
    return ids;
}

TEST(SubscriptionDataLossEventTest, CountsTheEventsOfEveryDropPerStreamIntoOneDataLossMessage)
{
    // In a fresh process, so that this is the first loss event.
    testing_support::runInChild([] {
        // Setting up inside the child matters for the id check below: ids are handed out per
        // process, and loss events made by other tests in the parent would push the first one past
        // 1.
        auto registry = std::make_shared<Registry>();
        registry->add(7, k_CONNECTION, {11});
        const auto loss = lossEvent(registry);
        EXPECT_EQ(1, loss->id());
        EXPECT_EQ(EventImpl::ADMIN, loss->eventType());
        EXPECT_FALSE(loss->isInternal());
        // 3 events in one buffer, then 2 across two buffers (the second
        // event split in its header).
        EXPECT_EQ(0, loss->addDroppedEvent(payload({7, 7, 7}), k_CONNECTION));
        EXPECT_EQ(0, loss->addDroppedEvent(payload({7, 7}, {12, 30}), k_CONNECTION));

        const auto messages = messagesOf(*loss);
        // Both drops end up in one message, because they share stream and connection: 3 + 2 = 5.
        ASSERT_EQ(1u, messages.size());
        const MessageImpl& message = *messages[0];
        EXPECT_EQ(5, dropped(message));
        EXPECT_EQ("InProc", text(message, "source"));
        EXPECT_EQ("1", text(message, "id"));
        EXPECT_EQ("DataLoss", std::string(message.messageType().view()));
        EXPECT_EQ(std::vector<std::uint64_t>{11}, idsOf(message));
        EXPECT_FALSE(message.service());
        EXPECT_EQ(MessageImpl::FRAGMENT_NONE, message.fragmentType());
        EXPECT_FALSE(message.isRecap());
        EXPECT_EQ("", message.requestId());
        EXPECT_TRUE(message.timeReceived().has_value());
        EXPECT_TRUE(message.fieldImpl()->isReadOnly());
    });
}

TEST(SubscriptionDataLossEventTest, KeysAreStreamAndConnectionAndUnsubscribedStreamsYieldNothing)
{
    auto registry = std::make_shared<Registry>();
    const ConnectionContext other(3, 2);
    registry->add(7, k_CONNECTION, {11});
    registry->add(7, other, {12});
    registry->add(8, k_CONNECTION, {});
    const auto loss = lossEvent(registry);
    // Stream 7 twice on the first connection, once on the other; stream 8
    // has an entry without subscriptions, stream 9 none at all.
    EXPECT_EQ(0, loss->addDroppedEvent(payload({7, 8, 9, 7}), k_CONNECTION));
    EXPECT_EQ(0, loss->addDroppedEvent(payload({7, 9}), other));

    // The messages are collected and sorted before the comparison, since the order in which
    // different streams are reported is not part of what this test fixes. Streams 8 and 9 were
    // accepted by addDroppedEvent() with 0 and yet must leave no pair here.
    std::vector<std::pair<std::vector<std::uint64_t>, std::int32_t>> seen;
    for (const auto& message : messagesOf(*loss)) {
        seen.emplace_back(idsOf(*message), dropped(*message));
    }
    std::sort(seen.begin(), seen.end());
    const std::vector<std::pair<std::vector<std::uint64_t>, std::int32_t>> expected{
        {{11}, 2}, {{12}, 1}};
    EXPECT_EQ(expected, seen);
}

TEST(SubscriptionDataLossEventTest, ThreeSubscriptionsInReverseRegistryOrderOrOneMessageWithAllIds)
{
    auto registry = std::make_shared<Registry>();
    registry->add(7, k_CONNECTION, {1, 2, 3});

    // Without allowMultiple each subscription gets a message of its own, the last one added coming
    // first. The count is repeated, not shared out: two drops give 2 in each of the three
    // messages, and all three carry the id of the one event.
    const auto single = lossEvent(registry);
    single->addDroppedEvent(payload({7, 7}), k_CONNECTION);
    const auto messages = messagesOf(*single);
    ASSERT_EQ(3u, messages.size());
    const std::vector<std::vector<std::uint64_t>> expected{{3}, {2}, {1}};
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(expected[i], idsOf(*messages[i])) << i;
        EXPECT_EQ(2, dropped(*messages[i])) << i;
        EXPECT_EQ(std::to_string(single->id()), text(*messages[i], "id")) << i;
        // Each message has an element of its own.
        if (i > 0) {
            EXPECT_NE(messages[i - 1]->elements(), messages[i]->elements());
        }
    }

    // With allowMultiple the ids travel together in one message and keep registry order, 1, 2, 3,
    // the opposite of the order of the separate messages above.
    const auto multiple = lossEvent(registry, true);
    multiple->addDroppedEvent(payload({7, 7}), k_CONNECTION);
    const auto together = messagesOf(*multiple);
    ASSERT_EQ(1u, together.size());
    EXPECT_EQ((std::vector<std::uint64_t>{1, 2, 3}), idsOf(*together[0]));
    EXPECT_EQ(2, dropped(*together[0]));
}

TEST(SubscriptionDataLossEventTest, AnIteratorClosesTheEventAndTheNextEventTakesTheNextId)
{
    auto registry = std::make_shared<Registry>();
    registry->add(7, k_CONNECTION, {11});
    const auto loss = lossEvent(registry);
    ASSERT_EQ(0, loss->addDroppedEvent(payload({7}), k_CONNECTION));
    // Making the iterator is enough to close the event; next() has not been called on it yet. The
    // refused drop of two events below must therefore leave the count at 1.
    const std::shared_ptr<MessageIteratorImpl> first = loss->createMessageIterator();

    EXPECT_EQ(-1, loss->addDroppedEvent(payload({7, 7}), k_CONNECTION));
    // Every iterator of the closed event sees the same counts.
    const auto messages = messagesOf(*loss);
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(1, dropped(*messages[0]));
    const std::shared_ptr<MessageImpl> fromFirst = first->next();
    ASSERT_TRUE(fromFirst);
    EXPECT_EQ(1, dropped(*fromFirst));
    // Asked twice on purpose: an exhausted iterator has to keep returning null.
    EXPECT_FALSE(first->next());
    EXPECT_FALSE(first->next());

    const auto later = lossEvent(registry);
    EXPECT_EQ(loss->id() + 1, later->id());
}

TEST(SubscriptionDataLossEventTest, RefreshReplacesTheRegistryAndAMissingSchemaYieldsNothing)
{
    auto registry = std::make_shared<Registry>();
    registry->add(7, k_CONNECTION, {11});
    auto refreshed = std::make_shared<Registry>();
    refreshed->add(7, k_CONNECTION, {21, 22});
    int calls = 0;
    // The lambda captures `calls` and `refreshed` by reference, so both are declared before the
    // event that stores it and outlive it.
    const auto loss = lossEvent(registry, true, [&] {
        ++calls;
        return std::shared_ptr<const SubscriptionRegistryTickDeliveryInfo>(refreshed);
    });
    // The drop is counted before the registry is replaced. The message still appears, but with the
    // ids 21 and 22, so receivers are looked up after the refresh and not at the time of the drop.
    loss->addDroppedEvent(payload({7}), k_CONNECTION);
    loss->runCallbacks();
    EXPECT_EQ(1, calls);
    const auto messages = messagesOf(*loss);
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ((std::vector<std::uint64_t>{21, 22}), idsOf(*messages[0]));

    // An admin schema without "AdminEvents": no message at all.
    const auto noSchema = std::make_shared<SubscriptionDataLossEventImpl>(
        registry, SubscriptionDataLossEventImpl::RefreshFunction(), false, nullptr);
    noSchema->addDroppedEvent(payload({7}), k_CONNECTION);
    EXPECT_TRUE(messagesOf(*noSchema).empty());
}

TEST(SubscriptionDataLossEventTest, TheSessionFactoryCountsDropsUntilTheApplicationReads)
{
    auto registry = std::make_shared<Registry>();
    registry->add(7, k_CONNECTION, {11});
    SubscriptionDataLossEventFactory factory(holder());
    const auto queue = std::make_shared<EventImplQueue>([](const std::shared_ptr<EventImpl>&) {},
                                                        nullptr);
    const std::shared_ptr<EventImpl> three = std::make_shared<DataEvent>(payload({7, 7, 7}),
                                                                         registry);
    const std::shared_ptr<EventImpl> two = std::make_shared<DataEvent>(payload({7, 7}), registry);

    // Has the same event type as DataEvent but does not derive from DroppableSubscriptionData. The
    // factory must refuse it, which shows that the event type alone does not make an event
    // droppable.
    class Other : public EventImpl {
      public:
        std::shared_ptr<MessageIteratorImpl> createMessageIterator() const override { return {}; }
        int eventType() const override { return SUBSCRIPTION_DATA; }
    };
    EXPECT_FALSE(factory.isSubscriptionData(Other()));
    EXPECT_EQ(-1, queue->dropEvent(std::make_shared<Other>(), factory));
    EXPECT_EQ(-1, factory.addToDataLossEvent(std::make_shared<Other>(), two));

    // The result tells the two successful outcomes apart: 1 when the drop put a new loss event
    // into the queue, 0 when it was added to the one waiting there. Only one event can then be
    // popped, with 3 + 2 = 5 drops.
    EXPECT_EQ(1, queue->dropEvent(three, factory));
    EXPECT_EQ(0, queue->dropEvent(two, factory));
    std::shared_ptr<EventImpl> first;
    ASSERT_EQ(0, queue->tryPopFront(&first));
    const auto messages = messagesOf(*first);
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(5, dropped(*messages[0]));

    // The application reads the first: the next drop starts another.
    EXPECT_EQ(1, queue->dropEvent(two, factory));
    std::shared_ptr<EventImpl> second;
    ASSERT_EQ(0, queue->tryPopFront(&second));
    EXPECT_EQ(static_cast<SubscriptionDataLossEventImpl&>(*first).id() + 1,
              static_cast<SubscriptionDataLossEventImpl&>(*second).id());
    // The second event counts only the drop made after the first was taken, 2 and not 7. at()
    // turns an empty result into an exception rather than an invalid access.
    EXPECT_EQ(2, dropped(*messagesOf(*second).at(0)));
}

TEST(SubscriptionDataLossEventTest, DropsRacingTheIteratorAreCountedOrRefused)
{
    constexpr int k_THREADS = 4;
    constexpr int k_DROPS = 200;
    auto registry = std::make_shared<Registry>();
    registry->add(7, k_CONNECTION, {11});
    const auto loss = lossEvent(registry);
    // One blob of three events is shared read-only by all threads, so each successful call adds
    // exactly 3 to the count.
    const foundation::Blob drop = payload({7, 7, 7});

    std::atomic<int> started{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < k_THREADS; ++t) {
        threads.emplace_back([&] {
            ++started;
            for (int i = 0; i < k_DROPS; ++i) {
                if (loss->addDroppedEvent(drop, k_CONNECTION) != 0) {
                    ++refused;
                }
            }
        });
    }
    std::shared_ptr<MessageIteratorImpl> iterator;
    std::thread reader([&] {
        // Once every dropping thread runs (bounded wait).
        for (int i = 0; i < 100000 && started.load() < k_THREADS; ++i) {
            std::this_thread::yield();
        }
        iterator = loss->createMessageIterator();
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    // The joins come before `iterator` and `refused` are read: the reader thread writes the
    // pointer without a lock, and the join is what makes that write visible here.
    reader.join();

    const std::shared_ptr<MessageImpl> message = iterator->next();
    // No message means the event closed before any drop was counted, and that stands for 0.
    const int counted = message ? dropped(*message) : 0;
    // Each call is counted whole or refused whole, so nothing may go missing: 4 * 200 * 3 = 2400.
    // If 500 calls got in, the message says 1500 and the 300 refused ones make up the other 900.
    EXPECT_EQ(k_THREADS * k_DROPS * 3, counted + 3 * refused.load());
    EXPECT_FALSE(iterator->next());
    EXPECT_EQ(-1, loss->addDroppedEvent(drop, k_CONNECTION));
}

}  // namespace qvlink::subscriptionDataLossEventTest
