// Subscription lists through their C functions: building subscription
// strings from fields and options, the checks of subscription strings, the
// correlation ids the entries hold and the list's count of caller-given
// AUTOGEN ids; and the topic-part test the checks rest on.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/capi/capi.h"
#include "src/common/correlationid.h"
#include "src/subscriptions/subscriptionlistimpl.h"
#include "src/subscriptions/topicstringutil.h"
#include "testing/countedpointerid.h"
#include "testing/logcapture.h"

namespace qvlink::subscriptionListTest {
namespace {

// One logger manager for the whole test program, recording every record.
testing_support::LogRecordingObserver& logs()
{
    // Made on the first call and never deleted, so the returned reference stays good for every
    // test and through static destruction at exit.
    static testing_support::LogCapture* const capture = new testing_support::LogCapture();
    return capture->observer();
}

// The kind sits in bits 8 to 11 of the header: the shift drops the low byte and the mask keeps
// four bits, so a header of 0x0210 gives 2.
CorrelationId::ValueType kindOf(const qvlink_CorrelationId& id)
{
    return CorrelationId::ValueType((id.header >> 8) & 0xfu);
}

// The C handle is the address of the implementation object itself, so a plain cast reaches
// numAutogenCorrelationIds(). The cast checks nothing; pass only live lists.
SubscriptionListImpl* implOf(qvlink_SubscriptionList* list)
{
    return reinterpret_cast<SubscriptionListImpl*>(list);
}

// A list made and destroyed through the C functions.
class SubscriptionListTest : public ::testing::Test {
  protected:
    SubscriptionListTest() { logs(); }  // recording before the first add
    // Destroys whatever d_list points to by then, so a test that destroys the list itself must put
    // a new one in its place.
    ~SubscriptionListTest() override { qvlink_SubscriptionList_destroy(d_list); }

    // The text starts as "untouched", so a call that returns 0 without storing a pointer shows up
    // in the comparison. A stored null becomes "(null)", because a std::string must not be built
    // from a null pointer.
    std::string topicAt(std::size_t index)
    {
        const char* text = "untouched";
        EXPECT_EQ(qvlink_SubscriptionList_topicStringAt(d_list, &text, index), 0);
        return text ? text : "(null)";
    }

    // Gives the bare C struct as the list hands it out, without taking a reference on a pointer
    // id. The 0xee fill makes bytes the call did not write stand out from a zeroed id.
    qvlink_CorrelationId idAt(std::size_t index)
    {
        qvlink_CorrelationId id;
        std::memset(&id, 0xee, sizeof id);
        EXPECT_EQ(qvlink_SubscriptionList_correlationIdAt(d_list, &id, index), 0);
        return id;
    }

    // This initializer runs before the constructor's body, so the list is already made when logs()
    // is called there; adds come only after both.
    qvlink_SubscriptionList* d_list = qvlink_SubscriptionList_create();
};

TEST_F(SubscriptionListTest, FieldsAndOptionsBuildTheSubscriptionString)
{
    struct Case {
        const char* topic;
        std::vector<const char*> fields;
        std::vector<const char*> options;
        const char* expected;
    };
    // Empty names and options are skipped without leaving a stray separator: {"", "BID"} gives
    // "fields=BID", not "fields=,BID". The first part kept is joined with "?" and later ones with
    // "&", so when no field is left the first option takes the "?".
    const Case cases[] = {
        {"TOPIC1", {"LAST", "BID"}, {}, "TOPIC1?fields=LAST,BID"},
        {"TOPIC1", {"", "BID"}, {"interval=5"}, "TOPIC1?fields=BID&interval=5"},
        {"TOPIC1", {"", ""}, {"a=1", "b=2"}, "TOPIC1?a=1&b=2"},
        {"TOPIC1", {"", ""}, {"", "b=2"}, "TOPIC1?b=2"},
        {"TOPIC1", {}, {}, "TOPIC1"},
        {"TOPIC1", {""}, {""}, "TOPIC1"},
        // A query already in the topic is not looked for.
        {"//ns/svc/t?x=1", {"F"}, {}, "//ns/svc/t?x=1?fields=F"},
    };
    // All cases go into the same list, so case i is read back at index i and the size must be i +
    // 1. A failed add would shift every later index, which is why the size check is an ASSERT.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.expected);
        // Ids run from 1 upwards, so an entry that got its neighbour's id would be noticed.
        const CorrelationId id(std::uint64_t(i + 1));
        std::vector<const char*> fields = c.fields;
        std::vector<const char*> options = c.options;
        EXPECT_EQ(qvlink_SubscriptionList_add(d_list, c.topic, &id.data(), fields.data(),
                                              options.data(), fields.size(), options.size()),
                  0);
        ASSERT_EQ(qvlink_SubscriptionList_size(d_list), int(i + 1));
        EXPECT_EQ(topicAt(i), c.expected);
        EXPECT_TRUE(CorrelationId(idAt(i)) == id);
        // Starts at -1, a value the flag does not take, so the 0 expected below must have been
        // written by the call.
        int resolved = -1;
        EXPECT_EQ(qvlink_SubscriptionList_isResolvedAt(d_list, &resolved, i), 0);
        EXPECT_EQ(resolved, 0);
    }
}

TEST_F(SubscriptionListTest, TheCallersIdIsNeverChanged)
{
    // An UNSET id: the entry holds a fresh AUTOGEN id, the caller's stays
    // UNSET; two entries get consecutive values.
    qvlink_CorrelationId unset;
    // A zeroed struct has kind bits of 0, which kindOf() reads as e_UNSET.
    std::memset(&unset, 0, sizeof unset);
    ASSERT_EQ(qvlink_SubscriptionList_add(d_list, "//ns/svc/a", &unset, nullptr, nullptr, 0, 0),
              0);
    ASSERT_EQ(qvlink_SubscriptionList_add(d_list, "//ns/svc/b", &unset, nullptr, nullptr, 0, 0),
              0);
    EXPECT_EQ(kindOf(unset), CorrelationId::e_UNSET);
    EXPECT_EQ(unset.value.intValue, 0u);
    const qvlink_CorrelationId first = idAt(0);
    const qvlink_CorrelationId second = idAt(1);
    EXPECT_EQ(kindOf(first), CorrelationId::e_AUTOGEN);
    EXPECT_EQ(kindOf(second), CorrelationId::e_AUTOGEN);
    // The difference of 1 depends on nothing else generating an AUTOGEN id between the two adds;
    // this test makes its own one only further down.
    EXPECT_EQ(second.value.intValue, first.value.intValue + 1);
    // Ids the list generates for an UNSET caller id are not counted, although both entries now
    // hold AUTOGEN ids.
    EXPECT_EQ(implOf(d_list)->numAutogenCorrelationIds(), 0);

    // An empty or null string: the id exactly as given, no text, nothing
    // counted.
    const CorrelationId autogen = makeAutogenCorrelationId();
    // Without a subscription string no id is generated: the entry stays UNSET here, where
    // "//ns/svc/a" got an AUTOGEN id from the same input.
    ASSERT_EQ(qvlink_SubscriptionList_add(d_list, "", &unset, nullptr, nullptr, 0, 0), 0);
    ASSERT_EQ(qvlink_SubscriptionList_addResolved(d_list, nullptr, &autogen.data()), 0);
    EXPECT_EQ(kindOf(idAt(2)), CorrelationId::e_UNSET);
    EXPECT_EQ(topicAt(2), "(null)");
    EXPECT_TRUE(CorrelationId(idAt(3)) == autogen);
    EXPECT_EQ(topicAt(3), "(null)");
    EXPECT_EQ(implOf(d_list)->numAutogenCorrelationIds(), 0);
}

TEST_F(SubscriptionListTest, PointerIdsAreCopiedThroughTheirManager)
{
    // The target's count through the test: 1 for id, 2 with the entry, 3 with the appended copy, 2
    // after the other list goes, 1 when id leaves the inner scope and 0 after the clear.
    testing_support::CountedTarget target;
    {
        const CorrelationId id(testing_support::countedPointer(&target));
        ASSERT_EQ(target.references, 1);
        ASSERT_EQ(qvlink_SubscriptionList_add(d_list, "//ns/svc/t", &id.data(), nullptr, nullptr,
                                              0, 0),
                  0);
        // The entry keeps one copy; the call's own copy is gone.
        EXPECT_EQ(target.references, 2);
        // Reading an id back makes no copy.
        const qvlink_CorrelationId read = idAt(0);
        EXPECT_EQ(read.value.ptrValue.pointer.pointer, &target);
        EXPECT_EQ(target.references, 2);

        // An appended copy of the entry holds a copy of its own.
        qvlink_SubscriptionList* other = qvlink_SubscriptionList_create();
        EXPECT_EQ(qvlink_SubscriptionList_append(other, d_list), 0);
        EXPECT_EQ(target.references, 3);
        qvlink_SubscriptionList_destroy(other);
        EXPECT_EQ(target.references, 2);
    }
    // The clear has to come before target leaves scope. The fixture destroys d_list only after the
    // test body, and the entry's copy would then be released on a target that no longer exists.
    EXPECT_EQ(qvlink_SubscriptionList_clear(d_list), 0);
    EXPECT_EQ(target.references, 0);
}

TEST_F(SubscriptionListTest, CallerAutogenIdsAreCountedForGood)
{
    const CorrelationId autogen = makeAutogenCorrelationId();
    ASSERT_EQ(qvlink_SubscriptionList_add(d_list, "TOPIC1", &autogen.data(), nullptr, nullptr, 0,
                                          0),
              0);
    EXPECT_TRUE(CorrelationId(idAt(0)) == autogen);
    // The count follows what callers passed to add, not the entries present. Below, a list with
    // one AUTOGEN entry counts 0 and an emptied list still counts 1.
    EXPECT_EQ(implOf(d_list)->numAutogenCorrelationIds(), 1);

    // Clearing empties the list but keeps the count; appending to another
    // list does not carry the count over.
    qvlink_SubscriptionList* other = qvlink_SubscriptionList_create();
    EXPECT_EQ(qvlink_SubscriptionList_append(other, d_list), 0);
    EXPECT_EQ(qvlink_SubscriptionList_size(other), 1);
    EXPECT_EQ(implOf(other)->numAutogenCorrelationIds(), 0);
    qvlink_SubscriptionList_destroy(other);

    EXPECT_EQ(qvlink_SubscriptionList_clear(d_list), 0);
    EXPECT_EQ(qvlink_SubscriptionList_size(d_list), 0);
    EXPECT_EQ(implOf(d_list)->numAutogenCorrelationIds(), 1);
}

TEST_F(SubscriptionListTest, InvalidSubscriptionStringsAddNothing)
{
    // Each string begins with "/" but lacks a part: "//ns/svc" has no "/" after the service,
    // "///svc/t" has an empty namespace, "//ns//t" an empty service, and "/" has nothing after the
    // slash.
    const char* const invalid[] = {"/", "//ns/svc", "///svc/t", "//ns//t", "//", "//ns"};
    const CorrelationId id(std::uint64_t(7));
    for (const char* text : invalid) {
        SCOPED_TRACE(text);
        const std::string expected = std::string("Invalid subscription string: ") + text;
        for (bool resolved : {false, true}) {
            // Cleared for each call, so the record found below comes from this call and not from
            // the other function's refusal of the same text.
            logs().clear();
            const int rc =
                resolved ? qvlink_SubscriptionList_addResolved(d_list, text, &id.data())
                         : qvlink_SubscriptionList_add(d_list, text, &id.data(), nullptr,
                                                       nullptr, 0, 0);
            EXPECT_EQ(rc, QVLINK_ERROR_ILLEGAL_ARG);
            EXPECT_EQ(qvlink_getLastErrorDescription(rc), expected);
            EXPECT_EQ(qvlink_SubscriptionList_size(d_list), 0);
            EXPECT_TRUE(logs().contains("qvlink::SubscriptionListImpl|96|" + expected))
                << ::testing::PrintToString(logs().lines());
        }
    }
    // The string is checked as built from the fields.
    const char* fields[] = {"BID"};
    // The error quotes "//ns/svc?fields=BID", so the fields are joined on before the check, and
    // the query does not stand in for the missing topic part.
    EXPECT_EQ(qvlink_SubscriptionList_add(d_list, "//ns/svc", &id.data(), fields, nullptr, 1, 0),
              QVLINK_ERROR_ILLEGAL_ARG);
    EXPECT_STREQ(qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_ARG),
                 "Invalid subscription string: //ns/svc?fields=BID");

    // The text is cut to 511 characters.
    const std::string longText = "//ns/" + std::string(600, 'x');
    // The text is refused because the "/" that should end the service never comes. The full
    // message would be 29 + 605 = 634 characters, so 482 characters of the string survive the cut
    // to 511.
    EXPECT_EQ(qvlink_SubscriptionList_addResolved(d_list, longText.c_str(), &id.data()),
              QVLINK_ERROR_ILLEGAL_ARG);
    EXPECT_EQ(qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_ARG),
              ("Invalid subscription string: " + longText).substr(0, 511));

    // A topic part may be empty, as in "//ns/svc/", or hold further slashes. Strings with no
    // leading "/" pass without any namespace or service, and one slash is enough if something
    // follows it.
    const char* const valid[] = {"/x", "//ns/svc/", "//ns/svc/t", "//ns/svc/a/b", "x", "?q"};
    for (const char* text : valid) {
        SCOPED_TRACE(text);
        EXPECT_EQ(qvlink_SubscriptionList_addResolved(d_list, text, &id.data()), 0);
    }
    // All six entries carry id 7: adding an id already in the list is not refused.
    EXPECT_EQ(qvlink_SubscriptionList_size(d_list), int(std::size(valid)));
    int resolved = 0;
    EXPECT_EQ(qvlink_SubscriptionList_isResolvedAt(d_list, &resolved, 0), 0);
    EXPECT_EQ(resolved, 1);
}

TEST_F(SubscriptionListTest, IndexesFromTheSizeOnAreRefused)
{
    const CorrelationId id(std::uint64_t(3));
    ASSERT_EQ(qvlink_SubscriptionList_addResolved(d_list, "A", &id.data()), 0);

    qvlink_CorrelationId idOut;
    std::memset(&idOut, 0xee, sizeof idOut);
    const char* textOut = "untouched";
    int flagOut = -1;
    // The list holds one entry, so 1 is the first index past the end. The largest size_t would
    // pass as -1 in a signed comparison, and adding one to it wraps to 0.
    for (std::size_t index : {std::size_t(1), std::size_t(2), ~std::size_t(0)}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(qvlink_SubscriptionList_correlationIdAt(d_list, &idOut, index),
                  QVLINK_ERROR_INDEX_OUT_OF_RANGE);
        EXPECT_EQ(qvlink_SubscriptionList_topicStringAt(d_list, &textOut, index),
                  QVLINK_ERROR_INDEX_OUT_OF_RANGE);
        EXPECT_EQ(qvlink_SubscriptionList_isResolvedAt(d_list, &flagOut, index),
                  QVLINK_ERROR_INDEX_OUT_OF_RANGE);
        EXPECT_STREQ(qvlink_getLastErrorDescription(QVLINK_ERROR_INDEX_OUT_OF_RANGE),
                     "Invalid SubscriptionList index");
    }
    // The refused calls wrote to none of the out parameters: the header's four bytes still hold
    // the 0xee fill.
    EXPECT_EQ(idOut.header, 0xeeeeeeeeu);
    EXPECT_STREQ(textOut, "untouched");
    EXPECT_EQ(flagOut, -1);
}

TEST_F(SubscriptionListTest, AppendedEntriesShareTheirTextsAndKeepTheirOrder)
{
    const CorrelationId one(std::uint64_t(1));
    const CorrelationId two(std::uint64_t(2));
    ASSERT_EQ(qvlink_SubscriptionList_add(d_list, "A", &one.data(), nullptr, nullptr, 0, 0), 0);
    ASSERT_EQ(qvlink_SubscriptionList_addResolved(d_list, "B", &two.data()), 0);

    qvlink_SubscriptionList* other = qvlink_SubscriptionList_create();
    const CorrelationId zero(std::uint64_t(0), 5);
    ASSERT_EQ(qvlink_SubscriptionList_add(other, "Z", &zero.data(), nullptr, nullptr, 0, 0), 0);
    EXPECT_EQ(qvlink_SubscriptionList_append(other, d_list), 0);
    ASSERT_EQ(qvlink_SubscriptionList_size(other), 3);

    const char* mine = nullptr;
    const char* theirs = nullptr;
    ASSERT_EQ(qvlink_SubscriptionList_topicStringAt(d_list, &mine, 1), 0);
    ASSERT_EQ(qvlink_SubscriptionList_topicStringAt(other, &theirs, 2), 0);
    // EXPECT_EQ on two const char* compares addresses, not characters, so equal but separate
    // copies of "B" would fail here.
    EXPECT_EQ(mine, theirs);  // one shared text
    int resolved = 0;
    ASSERT_EQ(qvlink_SubscriptionList_isResolvedAt(other, &resolved, 2), 0);
    EXPECT_EQ(resolved, 1);

    // The shared text outlives the list that made it.
    qvlink_SubscriptionList_destroy(d_list);
    // The fixture's destructor destroys d_list once more, so it needs a live list again. theirs is
    // still usable because the entry in other keeps the text.
    d_list = qvlink_SubscriptionList_create();
    EXPECT_STREQ(theirs, "B");

    // A list appended to itself doubles.
    EXPECT_EQ(qvlink_SubscriptionList_append(other, other), 0);
    ASSERT_EQ(qvlink_SubscriptionList_size(other), 6);
    ASSERT_EQ(qvlink_SubscriptionList_topicStringAt(other, &theirs, 3), 0);
    EXPECT_STREQ(theirs, "Z");
    qvlink_SubscriptionList_destroy(other);
}

TEST(SubscriptionListImplTest, FurtherFlagsMarkTheEntryAndAddOptions)
{
    SubscriptionListImpl list;
    // The flags after the id are, in order: resolved, terminate on failover, snapshot and no
    // bandwidth-saving option "API::NOBWSV". The second call leaves the last one to its default,
    // which adds no option.
    ASSERT_EQ(list.add("//ns/svc/t", CorrelationId(std::uint64_t(1)), false, true, true, true), 0);
    ASSERT_EQ(list.add("//ns/svc/t?x=1", CorrelationId(std::uint64_t(2)), true, false, true), 0);
    EXPECT_EQ(*list.entryAt(0).d_subscriptionString, "//ns/svc/t?API::SNAPSHOT&API::NOBWSV");
    EXPECT_TRUE(list.entryAt(0).d_terminateOnFailover);
    EXPECT_FALSE(list.entryAt(0).d_isResolved);
    // Here an existing query is looked for: the string already has a "?", so the option is joined
    // with "&". Building from fields, as in the "//ns/svc/t?x=1" case above, puts in a second "?".
    EXPECT_EQ(*list.entryAt(1).d_subscriptionString, "//ns/svc/t?x=1&API::SNAPSHOT");
    EXPECT_FALSE(list.entryAt(1).d_terminateOnFailover);
    EXPECT_TRUE(list.entryAt(1).d_isResolved);
}

TEST(TopicStringUtilTest, FindTopicPart)
{
    struct Case {
        const char* text;
        int position;  // of the "/" that begins the topic part; -1 for none
    };
    // In "//ns/svc/topic" the namespace takes positions 2 and 3, the service 5 to 7, and the "/"
    // after it is at 8. Both names must be non-empty and that third separator must be present. A
    // plain "ns/svc/t" gives none, although strings without a leading "/" are accepted as
    // subscriptions.
    const Case cases[] = {
        {"//ns/svc/topic", 8},
        {"//ns/svc/", 8},
        {"//ns/svc/a/b", 8},
        {"//n/s/", 5},
        {"//ns/svc/t?opt=1", 8},
        {"//NS/SVC/KVR:CONTROL/TOPICLIST", 8},
        {"//ns/svc", -1},
        {"/ns/svc/t", -1},
        {"///svc/t", -1},
        {"//ns//t", -1},
        {"//", -1},
        {"//ns", -1},
        {"//ns/", -1},
        {"", -1},
        {"/", -1},
        {"ns/svc/t", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The result points into the text passed in, so subtracting the start gives the position;
        // null means there is no topic part.
        const char* found = TopicStringUtil::findTopicPart(c.text);
        EXPECT_EQ(found ? int(found - c.text) : -1, c.position);
    }
}

}  // namespace
}  // namespace qvlink::subscriptionListTest
