// The exported functions of events, message iterators, event queues and
// subscription iterators, the reference add and release they share with
// messages, and the heap diagnostics text (judged by Python's formatting).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/standinsubscriptionmanager.h"
#include "foundation/memory/allocator.h"
#include "src/capi/capi.h"
#include "src/common/correlationid.h"
#include "src/common/errorutil.h"
#include "src/common/sharedhandle.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventqueueimpl.h"
#include "src/events/simpleevent.h"
#include "src/subscriptions/subscriptionsummary.h"
#include "testing/judge.h"
#include "testing/sessionfakes.h"

namespace qvlink::eventFunctionsTest {
namespace {

// Takes one handle reference on behalf of the caller, who must give it back with
// qvlink_Event_release. With it the event lives on after the caller's shared pointers are gone.
qvlink_Event* share(const std::shared_ptr<EventImpl>& event)
{
    return handleOf<qvlink_Event>(SharedHandle::share(event, true));
}

// Numbers the messages through their correlation ids, from 0 to count - 1, so a test can tell
// which one it was handed. A count of 0 gives an event without messages.
std::shared_ptr<SimpleEventList> eventWithMessages(int count)
{
    std::shared_ptr<SimpleEventList> event = SimpleEventList::create(EventImpl::SERVICE_STATUS);
    for (int i = 0; i < count; ++i) {
        event->appendMessage(createMessageImpl(nullptr, CorrelationId(std::uint64_t(i))));
    }
    return event;
}

TEST(EventFunctions, ReferencesOfEventsAndTheirMessages)
{
    // Weak pointers watch the objects without owning them, so expired() tells exactly when the
    // last owner went.
    std::weak_ptr<EventImpl> watchedEvent;
    std::weak_ptr<MessageImpl> watchedMessage;
    qvlink_Event* event = nullptr;
    {
        // The block ends this shared pointer's life. From then on the reference taken by share()
        // is what keeps the event and its messages.
        const std::shared_ptr<SimpleEventList> made = eventWithMessages(2);
        watchedEvent = made;
        watchedMessage = made->messages().front();
        event = share(made);
    }
    // SERVICE_STATUS, the type eventWithMessages gives its events, is read as 9 through the C
    // function.
    EXPECT_EQ(qvlink_Event_eventType(event), 9);
    EXPECT_EQ(qvlink_Event_addRef(event), 0);
    EXPECT_EQ(qvlink_Event_release(event), 0);
    // One reference was added and one released, so the reference from share() remains and the
    // event must still be there.
    EXPECT_FALSE(watchedEvent.expired());

    // The iterator hands out borrowed messages, in order, then the end.
    qvlink_MessageIterator* iterator = qvlink_MessageIterator_create(event);
    qvlink_Message* first = nullptr;
    qvlink_Message* second = nullptr;
    ASSERT_EQ(qvlink_MessageIterator_next(iterator, &first), 0);
    ASSERT_EQ(qvlink_MessageIterator_next(iterator, &second), 0);
    // Starts as a non-null pointer, so the null found after the failed call must have been written
    // by it.
    qvlink_Message* end = reinterpret_cast<qvlink_Message*>(first);
    EXPECT_EQ(qvlink_MessageIterator_next(iterator, &end), -1);
    EXPECT_EQ(end, nullptr);
    // Asking again past the end gives the same answer, so a loop that calls once too often does no
    // harm.
    EXPECT_EQ(qvlink_MessageIterator_next(iterator, &end), -1);
    // A message handle is the message's own address.
    EXPECT_EQ(static_cast<void*>(first), static_cast<void*>(watchedMessage.lock().get()));
    // The ids count from 0, so the second message has 1: the iterator moved on by exactly one.
    EXPECT_EQ(objectOf<MessageImpl>(second)->correlationId().asInteger(), 1u);

    // A reference on a borrowed message keeps it after its event went.
    EXPECT_EQ(qvlink_Message_addRef(first), 0);
    qvlink_MessageIterator_destroy(iterator);
    EXPECT_EQ(qvlink_Event_release(event), 0);
    // The event goes with its last reference although a message of it is still held: a reference
    // on a message keeps that message and not its event.
    EXPECT_TRUE(watchedEvent.expired());
    EXPECT_FALSE(watchedMessage.expired());
    EXPECT_EQ(qvlink_Message_release(first), 0);
    // The added reference was the message's last owner, since the event that owned it is gone
    // already.
    EXPECT_TRUE(watchedMessage.expired());
    EXPECT_EQ(qvlink_Event_release(nullptr), 0);
    qvlink_MessageIterator_destroy(nullptr);
}

TEST(EventFunctions, ReferenceCountsOfSharedHandles)
{
    // The count a reference add reports includes the library's owners.
    const std::shared_ptr<EventImpl> held = eventWithMessages(0);
    // Sharing with false makes the handle without taking a reference, so the count begins at 0 and
    // nothing has to be released for it.
    SharedHandle* handle = SharedHandle::share(held, false);
    EXPECT_EQ(handle->numHandleReferences(), 0);
    // One owner is the variable held and the other is the reference just added, which makes 2. The
    // next add makes 3, although the handle references alone are then 2.
    EXPECT_EQ(handle->addReference(), 2);
    EXPECT_EQ(handle->addReference(), 3);
    handle->releaseReference();
    handle->releaseReference();
    handle->releaseReference();  // none left: nothing happens
    // Two adds were followed by three releases. The spare release must not take away the ownership
    // of held, which is the one owner left.
    EXPECT_EQ(held.use_count(), 1);
    // The shared pointer can be found again from the bare address, even with no handle reference
    // outstanding.
    EXPECT_EQ(SharedHandle::sharedOf(held.get()), held);
}

TEST(EventQueueFunctions, WaitingTakingAndTheirChecks)
{
    qvlink_EventQueue* queue = qvlink_EventQueue_create();
    ASSERT_NE(queue, nullptr);

    // Empty: a time-out event without messages after the wait.
    qvlink_Event* timedOut = qvlink_EventQueue_nextEvent(queue, 50);
    ASSERT_NE(timedOut, nullptr);
    // 10 is the type of a time-out event. It is a real event that the caller owns, so it is
    // released below like any other.
    EXPECT_EQ(qvlink_Event_eventType(timedOut), 10);
    qvlink_MessageIterator* iterator = qvlink_MessageIterator_create(timedOut);
    qvlink_Message* message = nullptr;
    EXPECT_EQ(qvlink_MessageIterator_next(iterator, &message), -1);
    qvlink_MessageIterator_destroy(iterator);
    qvlink_Event_release(timedOut);

    // Empty: 1, with the pointer and the last error untouched.
    ErrorUtil::setError(0x1234, "untouched");
    // The queue's address serves as a recognisable value here and is not used as an event. If the
    // call wrote to the pointer, the comparison below would show it.
    qvlink_Event* event = reinterpret_cast<qvlink_Event*>(queue);
    EXPECT_EQ(qvlink_EventQueue_tryNextEvent(queue, &event), 1);
    EXPECT_EQ(static_cast<void*>(event), static_cast<void*>(queue));
    EXPECT_EQ(ErrorUtil::errorInfo()->code, 0x1234);

    EXPECT_EQ(qvlink_EventQueue_tryNextEvent(nullptr, &event), QVLINK_ERROR_ILLEGAL_ARG);
    EXPECT_STREQ(qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_ARG),
                 "qvlink_EventQueue_tryNextEvent: Null EventQueue");
    // A missing place for the result is refused under its own text, so a caller can tell the two
    // null arguments apart.
    EXPECT_EQ(qvlink_EventQueue_tryNextEvent(queue, nullptr), QVLINK_ERROR_ILLEGAL_ARG);
    EXPECT_STREQ(qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_ARG),
                 "qvlink_EventQueue_tryNextEvent: Null EventPointer");

    // Queued events come out in order with one reference each.
    EventQueueImpl& impl = *objectOf<EventQueueImpl>(queue);
    const std::shared_ptr<EventImpl> a = eventWithMessages(1);
    const std::shared_ptr<EventImpl> b = eventWithMessages(2);
    impl.events().pushBack(a);
    impl.events().pushBack(b);
    EXPECT_EQ(qvlink_EventQueue_tryNextEvent(queue, &event), 0);
    EXPECT_EQ(objectOf<EventImpl>(event), a.get());
    // The reference counted here is the caller's, handed over with the event. The shared pointer a
    // is an owner too, but it is not a handle reference.
    EXPECT_EQ(objectOf<SharedHandle>(event)->numHandleReferences(), 1);
    qvlink_Event_release(event);
    // The second event is waiting already, so this call has nothing to wait for and returns b.
    event = qvlink_EventQueue_nextEvent(queue, 0);
    EXPECT_EQ(objectOf<EventImpl>(event), b.get());
    qvlink_Event_release(event);
    EXPECT_EQ(qvlink_EventQueue_destroy(queue), 0);
}

TEST(EventQueueFunctions, PurgeAndDestroyCancelThePendingRequests)
{
    qvlink_EventQueue* queue = qvlink_EventQueue_create();
    EventQueueImpl& impl = *objectOf<EventQueueImpl>(queue);
    std::vector<const void*> cancelled;
    // Holds what each cancel got from the queue. A 1 means that the queue was found empty at that
    // moment.
    std::vector<int> tries;
    // Each cancel uses the queue: purge calls it with the queue unlocked.
    const EventQueueImpl::CancelFunction cancel = [&](void*, const std::shared_ptr<void>& item) {
        // The call goes back into the queue that is being purged. With the queue's lock still
        // held, this could block for good and not return.
        qvlink_Event* event = nullptr;
        tries.push_back(qvlink_EventQueue_tryNextEvent(queue, &event));
        cancelled.push_back(item.get());
    };
    const std::shared_ptr<void> first = std::make_shared<int>(1);
    const std::shared_ptr<void> second = std::make_shared<int>(2);
    // Added in the order second, first, while the expected order below is worked out from the
    // addresses, so the result does not rest on the order of adding.
    impl.addPendingRequest(nullptr, second, cancel);
    impl.addPendingRequest(nullptr, first, cancel);
    impl.events().pushBack(eventWithMessages(1));

    EXPECT_EQ(qvlink_EventQueue_purge(queue), 0);
    // Once each, in the map's order (the items' addresses); the queued
    // event was dropped before.
    std::vector<const void*> expected = {first.get(), second.get()};
    // The two items are separate objects, for which the built-in < gives no specified order.
    // std::less is guaranteed to give a total order over pointers.
    if (std::less<const void*>()(second.get(), first.get())) {
        std::swap(expected[0], expected[1]);
    }
    EXPECT_EQ(cancelled, expected);
    EXPECT_EQ(tries, (std::vector<int>{1, 1}));
    // The purge also takes the requests out of the queue, so the destroy further down cannot
    // cancel them a second time.
    EXPECT_EQ(impl.numPendingRequests(), 0u);

    // Destroying the queue purges it.
    cancelled.clear();
    // Unlike the cancel above, this one leaves the queue alone, because it runs while the queue is
    // being destroyed. It captures the list by reference, which therefore has to outlive the
    // destroy.
    impl.addPendingRequest(nullptr, first, [&](void*, const std::shared_ptr<void>& item) {
        cancelled.push_back(item.get());
    });
    qvlink_EventQueue_destroy(queue);
    // Just the request added after the purge is cancelled. The item second, purged earlier, does
    // not appear again.
    EXPECT_EQ(cancelled, (std::vector<const void*>{first.get()}));
}

// A subscription manager that lists given subscription records.
class ListingSubscriptionManager : public testing_support::StandInSubscriptionManager {
  public:
    explicit ListingSubscriptionManager(
        std::vector<std::shared_ptr<const SubscriptionSummary>> subscriptions)
    : d_subscriptions(std::move(subscriptions))
    {
    }

    // Appends to the caller's list and keeps what is already in it. The records are shared with
    // the caller, not copied.
    void subscriptions(
        std::vector<std::shared_ptr<const SubscriptionSummary>>* subscriptions) const override
    {
        subscriptions->insert(subscriptions->end(), d_subscriptions.begin(),
                              d_subscriptions.end());
    }

  private:
    std::vector<std::shared_ptr<const SubscriptionSummary>> d_subscriptions;
};

TEST(SubscriptionIteratorFunctions, ASnapshotWithoutStatusThree)
{
    testing_support::SessionHarnessOptions options;
    // The statuses are 0, 3 and 2, with the 3 in the middle, so leaving it out must not end the
    // iteration early.
    options.d_subscriptionManager = std::make_shared<ListingSubscriptionManager>(
        std::vector<std::shared_ptr<const SubscriptionSummary>>{
            std::make_shared<SubscriptionSummary>("//zelqor/mktdata/IBM", CorrelationId(11), 0),
            std::make_shared<SubscriptionSummary>("//zelqor/mktdata/GONE", CorrelationId(12), 3),
            std::make_shared<SubscriptionSummary>("//zelqor/mktdata/MSFT", CorrelationId(13), 2)});
    testing_support::SessionHarness harness(options);

    qvlink_SubscriptionIterator* iterator =
        qvlink_SubscriptionItr_create(harness.sessionHandle());
    ASSERT_NE(iterator, nullptr);
    // A new iterator stands before the first subscription, so it is not valid until a call of next
    // has succeeded.
    EXPECT_EQ(qvlink_SubscriptionItr_isValid(iterator), 0);

    const char* text = nullptr;
    qvlink_CorrelationId id = {};
    int status = -1;
    std::vector<std::string> seen;
    while (qvlink_SubscriptionItr_next(iterator, &text, &id, &status) == 0) {
        EXPECT_EQ(qvlink_SubscriptionItr_isValid(iterator), 1);
        seen.push_back(std::string(text) + " " + std::to_string(id.value.intValue) + " " +
                       std::to_string(status));
    }
    // Id 12 is missing because its status is 3. The other two come in the manager's order with
    // their own ids and statuses.
    EXPECT_EQ(seen, (std::vector<std::string>{"//zelqor/mktdata/IBM 11 0",
                                              "//zelqor/mktdata/MSFT 13 2"}));
    // The call that ended the loop also made the iterator invalid, so isValid tells the end as
    // well as the start.
    EXPECT_EQ(qvlink_SubscriptionItr_isValid(iterator), 0);
    // Past the end nothing is written any more.
    text = nullptr;
    EXPECT_EQ(qvlink_SubscriptionItr_next(iterator, &text, &id, &status), -1);
    EXPECT_EQ(text, nullptr);
    qvlink_SubscriptionItr_destroy(iterator);

    // A session without subscriptions: the end at once.
    testing_support::SessionHarness empty;
    // This harness has default options, so the listing manager above plays no part in it.
    iterator = qvlink_SubscriptionItr_create(empty.sessionHandle());
    EXPECT_EQ(qvlink_SubscriptionItr_next(iterator, &text, &id, &status), -1);
    EXPECT_EQ(qvlink_SubscriptionItr_isValid(iterator), 0);
    qvlink_SubscriptionItr_destroy(iterator);
}

TEST(DiagnosticsFunctions, MemoryInfoTextAsPythonFormatsIt)
{
    // The address of the allocator singleton is the handle the text should show. It differs
    // between runs, so the expected text is worked out here and not written as a constant.
    const auto heap = reinterpret_cast<std::uintptr_t>(&foundation::NewDeleteAllocator::singleton());
    // Python is given the address in decimal and does the hexadecimal formatting itself, padded
    // with zeros to 16 digits. The expected text thus does not depend on the C++ formatting it is
    // compared with.
    const std::string expected = testing_support::runPython(
        "import sys\n"
        "sys.stdout.write('%s%016x\\n' % ('qvlink: HeapHandle=0x', " +
        std::to_string(heap) + "))\n");
    // 21 characters of lead text, 16 digits and the newline make 38. Stopping here gives a clear
    // failure if Python returned something else.
    ASSERT_EQ(expected.size(), 38u);

    // Filled with 'x' and without a terminator, so the string read back ends in the right place
    // only if the function wrote its own.
    char large[64];
    std::memset(large, 'x', sizeof large);
    EXPECT_EQ(qvlink_DiagnosticsUtil_memoryInfo(large, sizeof large), 38);
    EXPECT_EQ(std::string(large), expected);

    // Too small on purpose. The result is still the full length 38, as with snprintf, so a caller
    // can learn the size needed; 10 bytes hold 9 characters and the terminator.
    char small[10];
    EXPECT_EQ(qvlink_DiagnosticsUtil_memoryInfo(small, sizeof small), 38);
    EXPECT_EQ(std::string(small), expected.substr(0, 9));

    // The edge case: 38 bytes would hold the text but not its terminator. The terminator takes the
    // last byte, so the newline is lost and 37 characters remain.
    char exact[38];
    EXPECT_EQ(qvlink_DiagnosticsUtil_memoryInfo(exact, sizeof exact), 38);
    EXPECT_EQ(std::string(exact), expected.substr(0, 37));
}

}  // namespace
}  // namespace qvlink::eventFunctionsTest
