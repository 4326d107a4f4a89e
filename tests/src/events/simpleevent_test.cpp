#include "src/events/simpleevent.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/elements/messageimpl.h"
#include "testing/countingallocator.h"

namespace qvlink::simpleEventTest {
namespace {

using Message = std::shared_ptr<MessageImpl>;

Message numbered(std::uint64_t number)
{
    return createMessageImpl(nullptr, CorrelationId(number));
}

// Every message the iterator yields until it gives null, and then checks
// that it keeps giving null.
std::vector<Message> drain(MessageIteratorImpl& iterator)
{
    std::vector<Message> messages;
    while (Message message = iterator.next()) {
        messages.push_back(message);
    }
    EXPECT_EQ(nullptr, iterator.next());
    return messages;
}

TEST(SimpleEventListTest, MessagesInAppendOrderAndEachCallbackOnce)
{
    // A new list: no messages, no callbacks.
    auto empty = SimpleEventList::create(EventImpl::TIMEOUT);
    EXPECT_EQ(10, empty->eventType());
    EXPECT_FALSE(empty->isInternal());
    EXPECT_EQ(nullptr, empty->createMessageIterator()->next());
    empty->runCallbacks();

    // Two messages and two callbacks (an empty callback is not kept). A
    // null message (one its schema could not make) is not kept either,
    // since a null would end the iteration early; its callback is.
    std::vector<std::string> calls;
    auto list = SimpleEventList::create(EventImpl::ADMIN);
    const Message first = numbered(1);
    const Message second = numbered(2);
    list->appendMessage(first, [&calls] { calls.push_back("first"); });
    list->appendMessage(nullptr, [&calls] { calls.push_back("null"); });
    list->appendMessage(second, SimpleEventList::Callback());
    EXPECT_EQ(2u, list->numCallbacks());
    const auto iterator = list->createMessageIterator();
    EXPECT_EQ((std::vector<Message>{first, second}), drain(*iterator));
    list->runCallbacks();
    EXPECT_EQ((std::vector<std::string>{"first", "null"}), calls);

    // Iterators are independent and never change the event.
    EXPECT_EQ((std::vector<Message>{first, second}), drain(*list->createMessageIterator()));
}

TEST(SimpleEventListTest, AnIteratorHoldsItsEventAndCoversTheMessagesPresentAtCreation)
{
    auto list = SimpleEventList::create(EventImpl::ADMIN);
    const Message first = numbered(1);
    list->appendMessage(first);
    const auto iterator = list->createMessageIterator();
    // Appended after the iterator was made (enough to move the storage):
    // not covered.
    for (std::uint64_t i = 2; i < 40; ++i) {
        list->appendMessage(numbered(i));
    }
    // The iterator keeps the event alive after its last other owner goes.
    const std::weak_ptr<SimpleEventList> watch = list;
    list.reset();
    EXPECT_FALSE(watch.expired());
    const Message yielded = iterator->next();
    EXPECT_EQ(first, yielded);
    EXPECT_EQ(nullptr, iterator->next());
}

TEST(SimpleEventListTest, InternalEventCarriesCopiesOfTheCallbacksOnly)
{
    testing_support::CountingAllocator allocator;
    {
        std::vector<std::string> calls;
        auto list = SimpleEventList::create(EventImpl::SESSION_STATUS, &allocator);
        EXPECT_TRUE(allocator.owns(list.get(), sizeof(SimpleEventList)));
        list->addCallback([&calls] { calls.push_back("a"); });
        list->addCallback(SimpleEventList::Callback());
        list->appendMessage(numbered(1), [&calls] { calls.push_back("b"); });

        const std::size_t before = allocator.allocations();
        const std::shared_ptr<EventImpl> internal = list->createInternalEvent();
        EXPECT_LT(before, allocator.allocations());
        EXPECT_TRUE(allocator.owns(internal.get(), sizeof(SimpleEventInternal)));
        EXPECT_TRUE(internal->isInternal());
        EXPECT_EQ(0, internal->eventType());
        EXPECT_EQ(nullptr, internal->createMessageIterator()->next());

        // Copies: a callback added to the list later is not run.
        list->addCallback([&calls] { calls.push_back("late"); });
        internal->runCallbacks();
        EXPECT_EQ((std::vector<std::string>{"a", "b"}), calls);

        // Without callbacks the internal event runs nothing.
        auto bare = SimpleEventList::create(EventImpl::SESSION_STATUS, &allocator);
        bare->appendMessage(numbered(2));
        calls.clear();
        bare->createInternalEvent()->runCallbacks();
        EXPECT_TRUE(calls.empty());
    }
    EXPECT_EQ(0u, allocator.outstanding());
}

TEST(SimpleEventTest, OneMessageOnceAndItsCallback)
{
    int runs = 0;
    const Message message = numbered(7);
    auto event = std::make_shared<SimpleEvent>(EventImpl::TOKEN_STATUS, message, [&runs] { ++runs; });
    EXPECT_EQ(14, event->eventType());
    EXPECT_FALSE(event->isInternal());
    EXPECT_EQ(std::vector<Message>{message}, drain(*event->createMessageIterator()));
    event->runCallbacks();
    EXPECT_EQ(1, runs);

    // Without a message it looks like an event without messages; without a
    // callback running them does nothing.
    auto empty = std::make_shared<SimpleEvent>(EventImpl::TIMEOUT, nullptr);
    EXPECT_EQ(std::vector<Message>(), drain(*empty->createMessageIterator()));
    empty->runCallbacks();
}

}  // namespace
}  // namespace qvlink::simpleEventTest
