// The C functions that make writable events: publish events (contribution
// or subscription by the service's publisher kind, on the service's event
// allocator), admin events over the admin service, response events with
// the request's correlation id as given, and the test utility's events of
// any type; their refusals; release through qvlink_Event_release.

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "src/capi/capi.h"
#include "src/common/sharedhandle.h"
#include "src/elements/messageimpl.h"
#include "src/messagebuilding/outresponseeventimpl.h"
#include "src/messagebuilding/writablecontributionevent.h"
#include "src/messagebuilding/writablegenericevent.h"
#include "src/messagebuilding/writablesubscriptionevent.h"
#include "src/services/adminserviceholder.h"
#include "src/services/servicehandleutil.h"
#include "src/services/serviceimpl.h"
#include "testing/countingallocator.h"
#include "tests/src/messagebuilding/servicedocumenttestutil.h"

namespace qvlink::writableEventFunctionsTest {

using serviceDocumentTestUtil::makeService;

qvlink_Service* handleOf(const std::shared_ptr<ServiceImpl>& service)
{
    // The handle is made from the raw pointer and adds no owner here, so the shared pointer must
    // outlive its use.
    return ServiceHandleUtil::handleOf(service.get());
}

// Gives the base type; the tests then use dynamic_cast to find out which kind of event a function
// made.
EventImpl* eventOf(qvlink_Event* event) { return objectOf<EventImpl>(event); }

TEST(WritableEventFunctionsTest, RefusalsOfNullArguments)
{
    const auto service = makeService();
    ASSERT_TRUE(service);
    // All the calls below capture this one variable by reference. It starts null and must still be
    // null after each refusal.
    qvlink_Event* event = nullptr;
    const qvlink_CorrelationId id = CorrelationId(1).data();
    struct Case {
        const char* d_name;
        std::function<int()> d_call;
        std::string d_text;
    };
    // The row with both service and id null expects the service text, which fixes the order of the
    // checks. The texts are compared exactly, so their differing capitals and full stop matter.
    const Case k_CASES[] = {
        {"publish, null service",
         [&] { return qvlink_Service_createPublishEvent(nullptr, &event); },
         "qvlink_Service_createPublishEvent: Null service handle"},
        {"admin, null service", [&] { return qvlink_Service_createAdminEvent(nullptr, &event); },
         "qvlink_Service_createAdminEvent: Null service handle"},
        {"response, null service",
         [&] { return qvlink_Service_createResponseEvent(nullptr, &id, &event); },
         "qvlink_Service_createResponseEvent: Null service handle"},
        {"response, null service and id",
         [&] { return qvlink_Service_createResponseEvent(nullptr, nullptr, &event); },
         "qvlink_Service_createResponseEvent: Null service handle"},
        {"response, null correlation id",
         [&] { return qvlink_Service_createResponseEvent(handleOf(service), nullptr, &event); },
         "qvlink_Service_createResponseEvent: Null correlation id"},
        {"test event, null out", [&] { return qvlink_TestUtil_createEvent(nullptr, 8); },
         "qvlink_TestUtil_createEvent: Null Event."},
        {"publish, null out",
         [&] { return qvlink_Service_createPublishEvent(handleOf(service), nullptr); },
         "qvlink_Service_createPublishEvent: null event"},
        {"admin, null out",
         [&] { return qvlink_Service_createAdminEvent(handleOf(service), nullptr); },
         "qvlink_Service_createAdminEvent: null event"},
        {"response, null out",
         [&] { return qvlink_Service_createResponseEvent(handleOf(service), &id, nullptr); },
         "qvlink_Service_createResponseEvent: null event"},
    };
    for (const Case& c : k_CASES) {
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, c.d_call()) << c.d_name;
        // The description is read right after the call it belongs to, before the next case can
        // replace it. The string on the left makes this a comparison of contents, not of pointers.
        EXPECT_EQ(c.d_text, qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_ARG)) << c.d_name;
        EXPECT_EQ(nullptr, event) << c.d_name;
    }
}

TEST(WritableEventFunctionsTest, APublishEventFollowsThePublisherKindAndTheEventAllocator)
{
    // Only type 1 gives a contribution event; 0, 2 and 3 all give a subscription event.
    const struct {
        int d_contributorType;
        bool d_isContribution;
    } k_CASES[] = {{1, true}, {0, false}, {2, false}, {3, false}};
    for (const auto& c : k_CASES) {
        // Declared outside the inner block so that it outlives the service and the event that use
        // it, and can be asked for its count once both are gone.
        testing_support::CountingAllocator allocator;
        // A weak pointer sees whether the service is alive without keeping it so.
        std::weak_ptr<ServiceImpl> watch;
        {
            auto service = makeService();
            ASSERT_TRUE(service);
            service->setContributorType(c.d_contributorType);
            // The allocator has to be set before the event is created, since the event is expected
            // to come from it.
            service->setEventAllocator(&allocator);
            watch = service;
            qvlink_Event* event = nullptr;
            ASSERT_EQ(0, qvlink_Service_createPublishEvent(handleOf(service), &event));
            ASSERT_NE(event, nullptr);
            service.reset();  // the event keeps its service
            ASSERT_FALSE(watch.expired());

            // Both kinds report type 8, so the type alone can't tell them apart and the casts
            // below must.
            EXPECT_EQ(8, qvlink_Event_eventType(event));
            auto* writable = dynamic_cast<WritableEvent*>(eventOf(event));
            ASSERT_NE(writable, nullptr);
            // Together with the next check this demands exactly one of the two kinds, so an event
            // that was neither would fail as well.
            EXPECT_EQ(c.d_isContribution,
                      dynamic_cast<WritableContributionEvent*>(writable) != nullptr)
                << c.d_contributorType;
            EXPECT_EQ(!c.d_isContribution,
                      dynamic_cast<WritableSubscriptionEvent*>(writable) != nullptr)
                << c.d_contributorType;
            // The locked pointer is a temporary that goes at the end of the statement, so the
            // event is again the only holder known to the test.
            EXPECT_EQ(watch.lock(), writable->service());
            EXPECT_EQ(&allocator, writable->allocator());
            // The event itself lives in the service's event allocator.
            EXPECT_TRUE(allocator.owns(writable, sizeof(WritableEvent))) << c.d_contributorType;
            // The local pointer was reset earlier, so this release must drop the last reference to
            // the service.
            qvlink_Event_release(event);
        }
        // If the service were still alive here, something would have kept a reference after the
        // event was released.
        EXPECT_TRUE(watch.expired()) << c.d_contributorType;
        // Nothing may be left in the allocator; it is counted only after the block, when event and
        // service are both gone.
        EXPECT_EQ(0u, allocator.outstanding()) << c.d_contributorType;
    }
}

TEST(WritableEventFunctionsTest, AnAdminEventIsASubscriptionEventOnTheAdminService)
{
    const auto service = makeService();
    ASSERT_TRUE(service);
    // The checks below go through this holder, so the test stops here if the service has none.
    ASSERT_TRUE(service->adminServiceHolder());
    qvlink_Event* event = nullptr;
    ASSERT_EQ(0, qvlink_Service_createAdminEvent(handleOf(service), &event));
    auto* subscription = dynamic_cast<WritableSubscriptionEvent*>(eventOf(event));
    ASSERT_NE(subscription, nullptr);
    EXPECT_EQ(8, qvlink_Event_eventType(event));
    // The event belongs to the holder's admin service, not to the service whose handle was passed
    // in.
    EXPECT_EQ(service->adminServiceHolder()->adminService(), subscription->service());
    EXPECT_EQ("//kvr/admin", std::string(subscription->service()->name().view()));
    qvlink_Event_release(event);

    // Without an admin service holder: refused.
    service->setAdminServiceHolder(nullptr);
    // The variable still holds the released event; unless it is cleared, the null check at the end
    // could not show that the refused call wrote nothing.
    event = nullptr;
    EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG, qvlink_Service_createAdminEvent(handleOf(service), &event));
    EXPECT_STREQ("Service '//ns/svc' has no admin service",
                 qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_ARG));
    EXPECT_EQ(nullptr, event);
}

TEST(WritableEventFunctionsTest, AResponseEventKeepsTheCorrelationIdAsGiven)
{
    const auto service = makeService();
    ASSERT_TRUE(service);
    // Three forms of id: a default one, one built from given values and a generated one. The
    // default one must be taken as it is, neither refused nor replaced.
    const CorrelationId k_IDS[] = {CorrelationId(), CorrelationId(42, 3),
                                   makeAutogenCorrelationId()};
    for (const CorrelationId& id : k_IDS) {
        qvlink_Event* event = nullptr;
        ASSERT_EQ(0, qvlink_Service_createResponseEvent(handleOf(service), &id.data(), &event));
        auto* response = dynamic_cast<OutResponseEventImpl*>(eventOf(event));
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(5, qvlink_Event_eventType(event));
        EXPECT_EQ(service, response->service());
        EXPECT_EQ(id.valueType(), response->correlationId().valueType());
        EXPECT_EQ(id, response->correlationId());
        // Stricter than the comparison above: every byte of the C structure must match, including
        // any that equality might pass over.
        EXPECT_EQ(0, std::memcmp(&id.data(), &response->correlationId().data(),
                                 sizeof(CorrelationIdData)));
        // This test sets no event allocator on the service, and the response event reports the
        // default one.
        EXPECT_EQ(foundation::AllocatorDefaults::defaultAllocator(), response->allocator());
        // The response message carries the id.
        ASSERT_EQ(0, response->setResponseMessage(Name("Quote")));
        qvlink_MessageIterator* iterator = qvlink_MessageIterator_create(event);
        // The test gives up its own reference before reading, so from here on the event lives only
        // through the iterator.
        qvlink_Event_release(event);  // the iterator keeps the event
        qvlink_Message* message = nullptr;
        ASSERT_EQ(0, qvlink_MessageIterator_next(iterator, &message));
        // Read while the iterator still exists, since the message belongs to the event that the
        // iterator holds.
        EXPECT_EQ(id, objectOf<MessageImpl>(message)->correlationId());
        // A non-zero result marks the end, so the event holds exactly one message.
        EXPECT_NE(0, qvlink_MessageIterator_next(iterator, &message));
        qvlink_MessageIterator_destroy(iterator);
    }
}

TEST(WritableEventFunctionsTest, ATestEventOfAnyType)
{
    // The list mixes a negative number, zero, the types 5 and 8 seen in the tests above and both
    // limits of int; each must come back unchanged.
    const int k_TYPES[] = {-7, 0, 5, 8, INT_MAX, INT_MIN};
    for (int type : k_TYPES) {
        qvlink_Event* event = nullptr;
        ASSERT_EQ(0, qvlink_TestUtil_createEvent(&event, type)) << type;
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(type, qvlink_Event_eventType(event));
        // The class is the same for every type: even 5 and 8 give a generic event here, not the
        // response or publish kinds.
        auto* generic = dynamic_cast<WritableGenericEvent*>(eventOf(event));
        ASSERT_NE(generic, nullptr);
        // The event is made without a service handle, so it has no service to report.
        EXPECT_FALSE(generic->service());
        EXPECT_EQ(0u, generic->numMessages());
        qvlink_MessageIterator* iterator = qvlink_MessageIterator_create(event);
        qvlink_Message* message = nullptr;
        // With no messages the very first step already reports the end, and the output pointer
        // stays null.
        EXPECT_NE(0, qvlink_MessageIterator_next(iterator, &message));
        EXPECT_EQ(nullptr, message);
        qvlink_MessageIterator_destroy(iterator);
        EXPECT_EQ(0, qvlink_Event_release(event));
    }
}

}  // namespace qvlink::writableEventFunctionsTest
