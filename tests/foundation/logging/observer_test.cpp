// Observers and the broadcast observer.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "foundation/logging/broadcastobserver.h"
#include "foundation/logging/observer.h"
#include "testing/countingallocator.h"
#include "testing/logcapture.h"

namespace qvlink::foundation {
namespace {

using testing_support::LogRecordingObserver;

// Checks how a publication travels from the caller to the observers and who owns what on the way.
// A record is published either in shared form or by reference, and the base observer turns the
// first into the second. The broadcast observer hands the same shared record to each observer
// registered by name, and tells observers to release their records on request, on removal and on
// its own destruction. Ownership is checked through `use_count`, so the tests keep no extra shared
// pointers around.
std::shared_ptr<const Record> recordWith(const char* message)
{
    auto record = std::make_shared<Record>();
    record->fixedFields().setMessage(message);
    return record;
}

TEST(Observer, TheSharedFormForwardsToTheRecordForm)
{
    struct ByReference : Observer {
        using Observer::publish;
        void publish(const Record& record, const Context& context) override
        {
            // Copied into a string because the record is a temporary of the publishing statement
            // and is gone when the test looks at the text.
            d_message = std::string(record.fixedFields().messageText());
            d_context = context;
        }
        std::string d_message;
        Context d_context;
    } observer;
    Observer& base = observer;
    base.publish(recordWith("hello"), Context(Transmission::e_TRIGGER, 2, 5));
    EXPECT_EQ("hello", observer.d_message);
    EXPECT_EQ(Context(Transmission::e_TRIGGER, 2, 5), observer.d_context);
    base.releaseRecords();  // the default does nothing
}

TEST(ObserverDeathTest, TheRecordFormMustBeOverridden)
{
    // Overrides neither form, so the shared form forwards to the default record form, which
    // asserts.
    struct Nothing : Observer {
    } observer;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(observer.publish(recordWith("x"), Context()), "Assertion failed");
}

TEST(Context, DefaultsToAPassThroughRecordOnItsOwn)
{
    const Context context;
    EXPECT_EQ(Transmission::e_PASSTHROUGH, context.transmissionCause());
    EXPECT_EQ(0, context.recordIndex());
    EXPECT_EQ(1, context.sequenceLength());
    // Pins the numeric values, so that reordering the enumerators fails here.
    EXPECT_EQ(0, Transmission::e_PASSTHROUGH);
    EXPECT_EQ(1, Transmission::e_TRIGGER);
    EXPECT_EQ(2, Transmission::e_TRIGGER_ALL);
}

TEST(BroadcastObserver, PublishesTheSameRecordAndContextToEveryObserver)
{
    auto first = std::make_shared<LogRecordingObserver>();
    auto second = std::make_shared<LogRecordingObserver>();
    BroadcastObserver broadcast;
    broadcast.publish(recordWith("nobody listens"), Context());  // no observer: nothing

    EXPECT_EQ(0, broadcast.addObserver(first, "first"));
    EXPECT_EQ(0, broadcast.addObserver(second, "second"));
    EXPECT_EQ(2, broadcast.numObservers());

    auto record = recordWith("one");
    broadcast.publish(record, Context(Transmission::e_TRIGGER_ALL, 3, 4));
    for (auto* observer : {first.get(), second.get()}) {
        const auto publications = observer->records();
        ASSERT_EQ(1u, publications.size());
        // Comparing addresses shows that the observers received the caller's record itself and not
        // a copy. `record` stays alive in this scope, so the address cannot have been reused.
        EXPECT_EQ(record.get(), publications[0].d_record_p);
        EXPECT_EQ(Context(Transmission::e_TRIGGER_ALL, 3, 4), publications[0].d_context);
    }
}

TEST(BroadcastObserver, ASecondObserverUnderATakenNameIsNotKept)
{
    auto first = std::make_shared<LogRecordingObserver>();
    auto second = std::make_shared<LogRecordingObserver>();
    BroadcastObserver broadcast;
    EXPECT_EQ(0, broadcast.addObserver(first, "__oBsErVeR__"));
    EXPECT_EQ(1, broadcast.addObserver(second, "__oBsErVeR__"));
    // Only the local pointer is left, so the refused observer was not stored anywhere. The same
    // object can then be added under a free name.
    EXPECT_EQ(1, second.use_count());  // not kept
    EXPECT_EQ(0, broadcast.addObserver(second, "__observer__"));  // names are case-sensitive
    broadcast.publish(recordWith("one"), Context());
    EXPECT_EQ(1u, first->records().size());
    EXPECT_EQ(1u, second->records().size());  // as "__observer__" only
}

TEST(BroadcastObserver, RemovalAndDestructionReleaseEachObserverOnce)
{
    auto first = std::make_shared<LogRecordingObserver>();
    auto second = std::make_shared<LogRecordingObserver>();
    // Only `first` holds on to what it receives, which is why the count below is 2 and not 3.
    first->keepRecords();
    auto record = recordWith("kept");
    {
        BroadcastObserver broadcast;
        broadcast.addObserver(first, "first");
        broadcast.addObserver(second, "second");
        broadcast.publish(record, Context());
        EXPECT_EQ(2, record.use_count());  // here and in `first`

        // Passes the request on but keeps both observers registered: destruction at the end of the
        // block reaches them again and brings each count to 2.
        broadcast.releaseRecords();
        EXPECT_EQ(1, first->releaseCount());
        EXPECT_EQ(1, second->releaseCount());
        EXPECT_EQ(1, record.use_count());
    }
    EXPECT_EQ(2, first->releaseCount());
    EXPECT_EQ(2, second->releaseCount());
    EXPECT_EQ(1, first.use_count());

    BroadcastObserver broadcast;
    broadcast.addObserver(first, "first");
    broadcast.removeAllObservers();
    // The third release comes from the removal itself, since this broadcast observer is still
    // alive.
    EXPECT_EQ(3, first->releaseCount());
    EXPECT_EQ(0, broadcast.numObservers());
}

TEST(BroadcastObserver, AnObserverOwnedByTheCallerIsNotDeleted)
{
    LogRecordingObserver owned;
    testing_support::CountingAllocator allocator;
    {
        BroadcastObserver broadcast(&allocator);
        // The empty deleter lets a stack object be registered through a shared pointer. `owned`
        // and `allocator` are declared before the block, so both outlive the broadcast observer
        // that uses them.
        broadcast.addObserver(std::shared_ptr<Observer>(&owned, [](Observer*) {}), "owned");
        broadcast.publish(recordWith("x"), Context());
    }
    EXPECT_EQ(1u, owned.records().size());
    EXPECT_EQ(1, owned.releaseCount());
    EXPECT_EQ(0u, allocator.outstanding());
}

}  // namespace
}  // namespace qvlink::foundation
