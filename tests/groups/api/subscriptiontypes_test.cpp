// The platform-protocol types of subscriptions: subscription requests and
// results, resubscription and desubscription, subscription loss, recaps,
// topic contexts and topic events, resolve requests with their restricted
// reason, and object-id resolution. Their print labels (which differ from
// the descriptor names where those begin with a capital letter), print
// forms, lookups and selection rules.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "groups/api/messages/protocol.h"
#include "testing/countingallocator.h"
#include "tests/groups/api/typetestutil.h"

namespace subscriptiontypes_test {
namespace {

using namespace qvlink::api::protocol;
using api_test::printed;
using testing_support::CountingAllocator;

// Fills subscription records through their accessors and checks their print text, name lookups,
// selection changes and round trips through XML and BER. Three spellings meet here: lookups and
// encoders use the descriptor names exactly, while printing lowers the first letter. Choices and
// restricted values must keep their old state when a request is refused, so many checks read the
// object again after a failure. Tests that count memory put the record in an inner scope and read
// the final balance after it. This constant is the one-line print of a default result code,
// spliced into the expected text of several records.
const char k_DEFAULT_RESULT_CODE[] =
    "[ result = 0 resultText = NULL sourceId = NULL resultCode = NULL category = NULL "
    "exceptions = [ ] subcategory = NULL reroutable = NULL ]";

// Lookups take the name length as an int, so the size_t from strlen is narrowed here. The names
// are short literals, well within range.
int length(const char* text)
{
    return static_cast<int>(std::strlen(text));
}

// ---- labels and lookup of capitalised attribute names ----

struct NameCase {
    // Used only in failure messages, to tell apart rows that share an attribute name.
    const char* d_type;
    // A plain function pointer lets one table hold lookups of many record types, each filled with
    // an instance of the lookup template.
    const qvlink::api::AttributeInfo* (*d_lookup)(const char*, int);
    const char* d_name;
    int d_id;  // -1: not found
};

// lookupAttributeInfo also has a form that takes an id. This wrapper settles on the form with name
// and length and gives it a single signature whose address fits d_lookup.
template <class T>
const qvlink::api::AttributeInfo* lookup(const char* name, int nameLength)
{
    return T::lookupAttributeInfo(name, nameLength);
}

TEST(SubscriptionTypesNamesTest, LookupIsExactOnTheDescriptorNames)
{
    // Most records appear with a capitalised name that is found and a lower-case one that is not.
    // DesubscriptionResult shows the reverse: its descriptor name begins in lower case, so the
    // capitalised spelling is refused.
    const NameCase cases[] = {
        {"SourceIdAndSequenceNumber", &lookup<SourceIdAndSequenceNumber>, "SourceId", 0},
        {"SourceIdAndSequenceNumber", &lookup<SourceIdAndSequenceNumber>, "sourceId", -1},
        {"SourceIdAndSequenceNumber", &lookup<SourceIdAndSequenceNumber>, "SequenceNumber", 1},
        {"SourceIdAndSequenceNumber", &lookup<SourceIdAndSequenceNumber>, "sequenceNumber", -1},
        {"SourceIdAndSequenceNumber", &lookup<SourceIdAndSequenceNumber>, "SOURCEID", -1},
        {"TopicContext", &lookup<TopicContext>, "List", 0},
        {"TopicContext", &lookup<TopicContext>, "list", -1},
        {"TopicListRecap", &lookup<TopicListRecap>, "List", 0},
        {"TopicListRecap", &lookup<TopicListRecap>, "list", -1},
        {"TopicListRecapEntry", &lookup<TopicListRecapEntry>, "Topics", 0},
        {"TopicListRecapEntry", &lookup<TopicListRecapEntry>, "topics", -1},
        {"TopicListRecapEntry", &lookup<TopicListRecapEntry>, "Groups", 1},
        {"TopicListRecapEntry", &lookup<TopicListRecapEntry>, "groups", -1},
        {"AvailableTopicListEvent", &lookup<AvailableTopicListEvent>, "List", 0},
        {"TopicAvailableEvent", &lookup<TopicAvailableEvent>, "List", 0},
        {"TopicUnavailableEvent", &lookup<TopicUnavailableEvent>, "list", -1},
        {"TopicEventEntry", &lookup<TopicEventEntry>, "Topic", 0},
        {"TopicEventEntry", &lookup<TopicEventEntry>, "topic", -1},
        {"DesubscriptionResult", &lookup<DesubscriptionResult>, "subscriptionHandle", 1},
        {"DesubscriptionResult", &lookup<DesubscriptionResult>, "SubscriptionHandle", -1},
    };
    for (const NameCase& c : cases) {
        const qvlink::api::AttributeInfo* info = c.d_lookup(c.d_name, length(c.d_name));
        // A negative id marks a name that must not be found, so there is no descriptor to look
        // into.
        if (c.d_id < 0) {
            EXPECT_EQ(nullptr, info) << c.d_type << " " << c.d_name;
        }
        else {
            // The descriptor is dereferenced next, so a missing one ends the whole test here and
            // the remaining rows are not run.
            ASSERT_NE(nullptr, info) << c.d_type << " " << c.d_name;
            EXPECT_EQ(c.d_id, info->d_id) << c.d_type << " " << c.d_name;
            EXPECT_STREQ(c.d_name, info->d_name_p);
        }
    }
    // Seven of the eight letters of SourceId are offered, and a prefix is no match.
    EXPECT_EQ(nullptr, SourceIdAndSequenceNumber::lookupAttributeInfo("SourceI", 7));
    EXPECT_EQ("subscriptionHandle",
              std::string(DesubscriptionResult::lookupAttributeInfo(1)->d_name_p));
    // The record has the attributes 0 and 1, so id 2 is the first past the end and yields null.
    EXPECT_EQ(nullptr, DesubscriptionResult::lookupAttributeInfo(2));
}

TEST(SubscriptionTypesNamesTest, PrintLabelsBeginInLowerCase)
{
    SourceIdAndSequenceNumber context;
    context.sourceId() = 5;
    context.sequenceNumber() = 6;
    // Only the first letter changes between descriptor and label: SequenceNumber prints as
    // sequenceNumber and keeps its inner capital.
    EXPECT_EQ("[ sourceId = 5 sequenceNumber = 6 ]", printed(context, 0, -1));
    EXPECT_EQ("[\n"
              "    sourceId = 5\n"
              "    sequenceNumber = 6\n"
              "]\n",
              printed(context, 0, 4));

    TopicContext topicContext;
    TopicContextEntry& entry = topicContext.list().emplace_back();
    entry.group() = 1;
    entry.publisher() = 2;
    entry.sourceId() = 3;
    entry.sequenceNumber() = 4;
    // Three brackets open in a row for three levels: the record, its list and the entry, which has
    // no label of its own.
    EXPECT_EQ("[ list = [ [ group = 1 publisher = 2 sourceId = 3 sequenceNumber = 4 ] ] ]",
              printed(topicContext, 0, -1));

    TopicListRecap recap;
    TopicListRecapEntry& recapEntry = recap.list().emplace_back();
    // The accessors take a whole list in one assignment. Strings inside a list print in quotes, as
    // a plain string attribute does.
    recapEntry.topics() = {qvlink::api::String("t1"), qvlink::api::String("t2")};
    recapEntry.groups() = {qvlink::api::String("g")};
    EXPECT_EQ("[ list = [ [ topics = [ \"t1\" \"t2\" ] groups = [ \"g\" ] ] ] ]",
              printed(recap, 0, -1));
}

TEST(SubscriptionTypesNamesTest, EncodersWriteTheDescriptorNames)
{
    SourceIdAndSequenceNumber context;
    context.sourceId() = 5;
    context.sequenceNumber() = 6;
    std::string log;
    const std::string contextXml = api_test::encodeXml(context, &log);
    // The search covers the element with its value, so it fails on a wrong name as well as on a
    // wrong number. The log comes first in the message because an encoding error would be
    // explained there.
    EXPECT_NE(std::string::npos, contextXml.find("<SourceId>5</SourceId>")) << log << contextXml;
    EXPECT_NE(std::string::npos, contextXml.find("<SequenceNumber>6</SequenceNumber>"))
        << contextXml;

    TopicEventEntry entry;
    entry.topic() = "//a/b";
    TopicAvailableEvent event;
    // The entry has to be complete before this call, because push_back stores a copy and later
    // changes to the local would not reach the event.
    event.list().push_back(entry);
    const std::string eventXml = api_test::encodeXml(event, &log);
    EXPECT_NE(std::string::npos, eventXml.find("<List>")) << log << eventXml;
    EXPECT_NE(std::string::npos, eventXml.find("<Topic>//a/b</Topic>")) << eventXml;

    // Read back by the same names; the lower-case labels are not names.
    SourceIdAndSequenceNumber decoded;
    ASSERT_EQ(0, api_test::decodeXml(contextXml, &decoded, &log)) << log;
    EXPECT_EQ(context, decoded);
    // The object still holds 5 and 6 from the first decoding. The unknown element sourceId is
    // skipped without an error, and the attribute ends at 0 rather than 5 or 9, so decoding starts
    // from a reset value.
    ASSERT_EQ(0, api_test::decodeXml("<SourceIdAndSequenceNumber><sourceId>9</sourceId>"
                                     "<SequenceNumber>8</SequenceNumber>"
                                     "</SourceIdAndSequenceNumber>",
                                     &decoded, &log))
        << log;
    EXPECT_EQ(0, decoded.sourceId());
    EXPECT_EQ(8, decoded.sequenceNumber());
}

// ---- subscription requests and results ----

TEST(SubscriptionTypesPrintTest, DefaultSubscriptionResult)
{
    const SubscriptionResult result;
    // The leading std::string is needed because a literal and a char array cannot be joined with
    // +. The rest of the expression then concatenates normally.
    EXPECT_EQ(std::string("[ uts = \"\" resultCode = ") + k_DEFAULT_RESULT_CODE +
                  " subscriptionStreamId = 0 subscriptionHandle = 0 "
                  "alternateSubscriptionStreamIds = [ ] multicastEndpoint = NULL "
                  "eventFilter = NULL contentFilter = NULL ]",
              printed(result, 0, -1));
    // In this layout the nested result code is indented one level deeper than its label, and its
    // empty exceptions list keeps both brackets. The unset uts prints as quotes here, so it is a
    // plain string in this record and not a nullable one.
    EXPECT_EQ("[\n"
              "    uts = \"\"\n"
              "    resultCode = [\n"
              "        result = 0\n"
              "        resultText = NULL\n"
              "        sourceId = NULL\n"
              "        resultCode = NULL\n"
              "        category = NULL\n"
              "        exceptions = [\n"
              "        ]\n"
              "        subcategory = NULL\n"
              "        reroutable = NULL\n"
              "    ]\n"
              "    subscriptionStreamId = 0\n"
              "    subscriptionHandle = 0\n"
              "    alternateSubscriptionStreamIds = [\n"
              "    ]\n"
              "    multicastEndpoint = NULL\n"
              "    eventFilter = NULL\n"
              "    contentFilter = NULL\n"
              "]\n",
              printed(result, 0, 4));
    // The resubscription result has the same attributes but is a type of
    // its own.
    EXPECT_EQ(printed(result, 0, 4), printed(ResubscriptionResult(), 0, 4));
    EXPECT_STREQ("ResubscriptionResult", ResubscriptionResult::TYPE_NAME);
    // The tables are compared as bare addresses: equal contents would be no objection, but each
    // type must own a separate table.
    EXPECT_NE(static_cast<const void*>(SubscriptionResult::MEMBER_INFO),
              static_cast<const void*>(ResubscriptionResult::MEMBER_INFO));
}

TEST(SubscriptionTypesPrintTest, MulticastEndpointRangeMask)
{
    MulticastEndpointRange range;
    range.ipAddress() = "239.0.0.0";
    range.udpPortStart() = 1;
    range.udpPortEnd() = 2;
    range.pgmPortStart() = 3;
    range.pgmPortEnd() = 4;
    EXPECT_EQ("[ ipAddress = \"239.0.0.0\" mask = NULL udpPortStart = 1 udpPortEnd = 2 "
              "pgmPortStart = 3 pgmPortEnd = 4 ]",
              printed(range, 0, -1));
    // Once set, the nullable mask prints without quotes, while the plain string ipAddress beside
    // it keeps them.
    range.mask().makeValue(qvlink::api::String("255.255.255.0"));
    EXPECT_EQ("[ ipAddress = \"239.0.0.0\" mask = 255.255.255.0 udpPortStart = 1 udpPortEnd = 2 "
              "pgmPortStart = 3 pgmPortEnd = 4 ]",
              printed(range, 0, -1));
}

TEST(SubscriptionTypesChoiceTest, ContentFilterHasOneSelection)
{
    CountingAllocator allocator;
    {
        ContentFilter filter(&allocator);
        // The reference is kept to prove by its address, further down, that later make calls reuse
        // the same object.
        FieldIdWhitelist& whitelist = filter.makeFieldIdWhitelist();
        whitelist.permittedFieldIds() = {1, 2, 3};
        // Valid ids are 0 for the single selection and -1 for undefined. Each refused id must
        // leave the selection and its three field ids as they were.
        for (int id : {1, 2, -2}) {
            EXPECT_EQ(-1, filter.makeSelection(id)) << id;
            EXPECT_EQ(0, filter.selectionId());
            EXPECT_EQ(3u, filter.fieldIdWhitelist().permittedFieldIds().size());
        }
        // The names differ from fieldIdWhitelist by a capital first letter, a capital inside, a
        // missing last letter and, in the last case, everything: an empty name with length 0.
        for (const char* name : {"FieldIdWhitelist", "fieldIdWhiteList", "fieldIdWhitelis", ""}) {
            EXPECT_EQ(-1, filter.makeSelection(name, length(name))) << name;
            EXPECT_EQ(3u, filter.fieldIdWhitelist().permittedFieldIds().size());
        }

        // Made again: the list is emptied in place.
        EXPECT_EQ(0, filter.makeSelection("fieldIdWhitelist", 16));
        EXPECT_EQ(&whitelist, &filter.fieldIdWhitelist());
        EXPECT_TRUE(filter.fieldIdWhitelist().permittedFieldIds().empty());

        // Made from a value: assigned when held, copied in otherwise, with
        // the choice's allocator.
        FieldIdWhitelist value;
        value.permittedFieldIds() = {7, 8};
        filter.makeFieldIdWhitelist(value);
        EXPECT_EQ(&whitelist, &filter.fieldIdWhitelist());
        EXPECT_EQ(value, filter.fieldIdWhitelist());
        // reset ends the life of the held list, so the next make call has to construct one anew.
        // The reference whitelist must not be used from here on.
        filter.reset();
        filter.makeFieldIdWhitelist(value);
        EXPECT_EQ(value, filter.fieldIdWhitelist());
        EXPECT_TRUE(api_test::findForeignMemory(filter, allocator).empty());
        // This shows that the list really lives in the counted allocator, which gives the zero
        // balance after the next assignment its meaning.
        EXPECT_GT(allocator.outstanding(), 0u);

        // Assigning an undefined filter releases the list.
        filter = ContentFilter();
        EXPECT_EQ(-1, filter.selectionId());
        // The balance is read while the filter still exists, so the memory was given back by the
        // assignment and not by the destructor.
        EXPECT_EQ(0u, allocator.outstanding());
        // Clearing a choice that is already undefined succeeds and changes nothing.
        EXPECT_EQ(0, filter.makeSelection(-1));
        EXPECT_EQ(-1, filter.selectionId());
    }
    EXPECT_EQ(0u, allocator.outstanding());
}

TEST(SubscriptionTypesCopyTest, EventFilterAndWhitelistAreDistinctTypes)
{
    EXPECT_STREQ("EventFilter", EventFilter::TYPE_NAME);
    EXPECT_STREQ("FieldIdWhitelist", FieldIdWhitelist::TYPE_NAME);
    EXPECT_STREQ("permittedEventIds", EventFilter::lookupAttributeInfo(0)->d_name_p);
    EXPECT_STREQ("permittedFieldIds", FieldIdWhitelist::lookupAttributeInfo(0)->d_name_p);
    // Both types hold one list of numbers, but each knows only its own attribute name, so the name
    // of the other finds nothing.
    EXPECT_EQ(nullptr, EventFilter::lookupAttributeInfo("permittedFieldIds", 17));
}

// ---- resubscription and desubscription ----

TEST(SubscriptionTypesPrintTest, DesubscriptionRecords)
{
    DesubscriptionRequest request;
    // Despite its singular name the attribute is a list in the request. The result further down
    // has a single number under the same name.
    request.subscriptionHandle() = {5, 6};
    EXPECT_EQ("[ subscriptionHandle = [ 5 6 ] ]", printed(request, 0, -1));
    EXPECT_EQ("[\n"
              "    subscriptionHandle = [\n"
              "        5\n"
              "        6\n"
              "    ]\n"
              "]\n",
              printed(request, 0, 4));

    // The result code first, then the handle; a recap result the other way
    // round.
    DesubscriptionResult result;
    // Only the handle is set, so the result code keeps its defaults and the shared constant can
    // stand for it in the expected text.
    result.subscriptionHandle() = 9;
    EXPECT_EQ(std::string("[ resultCode = ") + k_DEFAULT_RESULT_CODE +
                  " subscriptionHandle = 9 ]",
              printed(result, 0, -1));
    RecapResult recap;
    recap.subscriptionHandle() = 9;
    EXPECT_EQ(std::string("[ subscriptionHandle = 9 resultCode = ") + k_DEFAULT_RESULT_CODE +
                  " ]",
              printed(recap, 0, -1));
}

TEST(SubscriptionTypesCopyTest, ResubscriptionRecords)
{
    ResubscriptionRequest request;
    request.resolveRequired() = true;
    // The reference stays valid because nothing more is added to this list while it is in use.
    // Another emplace_back could move the elements.
    Resubscription& item = request.resubscriptionList().emplace_back();
    item.topicString() = "//a/b";
    item.subscriptionHandle() = 12;
    request.multicastEndpointRanges().emplace_back().ipAddress() = "239.0.0.1";
    EXPECT_EQ("[ resolveRequired = true resubscriptionList = [ [ topicString = \"//a/b\" "
              "subscriptionHandle = 12 ] ] multicastEndpointRanges = [ [ ipAddress = "
              "\"239.0.0.1\" mask = NULL udpPortStart = 0 udpPortEnd = 0 pgmPortStart = 0 "
              "pgmPortEnd = 0 ] ] ]",
              printed(request, 0, -1));
    // reset restores defaults in the same object: the flag goes from true to false and both lists
    // lose their element.
    request.reset();
    EXPECT_FALSE(request.resolveRequired());
    EXPECT_TRUE(request.resubscriptionList().empty());
    EXPECT_TRUE(request.multicastEndpointRanges().empty());

    ResubscriptionResponse response;
    api_test::Filler().fill(response);
    // The count is asserted first so that the copy below is known to have nested results to carry
    // over. An empty response would pass the memory checks without testing anything.
    ASSERT_EQ(2u, response.resubscriptionResult().size());
    CountingAllocator allocator;
    {
        // The copy is given the counting allocator while the source does not use it, so a nested
        // value that missed the allocator would show up as foreign memory. Equality alone would
        // not reveal that.
        const ResubscriptionResponse copy(response, &allocator);
        EXPECT_EQ(response, copy);
        EXPECT_TRUE(api_test::findForeignMemory(copy, allocator).empty())
            << testing::PrintToString(api_test::findForeignMemory(copy, allocator));
    }
    EXPECT_EQ(0u, allocator.outstanding());
}

// ---- loss, recap and topic events ----

TEST(SubscriptionTypesPrintTest, SubscriptionLostAndRecaps)
{
    SubscriptionLost lost;
    lost.subscriptionStreamId() = {1, 2, 3};
    // The lists are independent: three stream ids do not call for three results or handles, and
    // the empty ones still print with brackets.
    EXPECT_EQ("[ subscriptionStreamId = [ 1 2 3 ] result = [ ] subscriptionHandles = [ ] "
              "newUTS = [ ] ]",
              printed(lost, 0, -1));
    EXPECT_EQ("[\n"
              "    subscriptionStreamId = [\n"
              "        1\n"
              "        2\n"
              "        3\n"
              "    ]\n"
              "    result = [\n"
              "    ]\n"
              "    subscriptionHandles = [\n"
              "    ]\n"
              "    newUTS = [\n"
              "    ]\n"
              "]\n",
              printed(lost, 0, 4));

    Recap recap;
    recap.subscriptionHandle() = 4;
    EXPECT_EQ("[ subscriptionHandle = 4 resumeFrom = NULL ]", printed(recap, 0, -1));
    // makeDefaultValue makes the null resumeFrom present and returns it. The two numbers set
    // through the reference then print as a nested record in place of NULL.
    SourceIdAndSequenceNumber& resume = recap.resumeFrom().makeDefaultValue();
    resume.sourceId() = 1;
    resume.sequenceNumber() = 2;
    EXPECT_EQ("[\n"
              "    subscriptionHandle = 4\n"
              "    resumeFrom = [\n"
              "        sourceId = 1\n"
              "        sequenceNumber = 2\n"
              "    ]\n"
              "]\n",
              printed(recap, 0, 4));

    RecapResponse response;
    api_test::Filler().fill(response);
    // The response is filled first because resetting an empty one would prove nothing.
    response.reset();
    EXPECT_TRUE(response.recapResults().empty());
}

TEST(SubscriptionTypesPrintTest, TopicEventsPrintAlike)
{
    const char* const topics[] = {"//a/one", "//a/two"};
    AvailableTopicListEvent available;
    TopicAvailableEvent appeared;
    TopicUnavailableEvent gone;
    // Each event gets the same topics in the same order, so a single expected text can serve for
    // all of them.
    for (const char* topic : topics) {
        available.list().emplace_back().topic() = topic;
        appeared.list().emplace_back().topic() = topic;
        gone.list().emplace_back().topic() = topic;
    }
    // The text carries no type name. Printed output alone cannot tell which of the events it came
    // from.
    const std::string oneLine = "[ list = [ [ topic = \"//a/one\" ] [ topic = \"//a/two\" ] ] ]";
    EXPECT_EQ(oneLine, printed(available, 0, -1));
    EXPECT_EQ(oneLine, printed(appeared, 0, -1));
    EXPECT_EQ(oneLine, printed(gone, 0, -1));
    const std::string multiLine = "[\n"
                                  "    list = [\n"
                                  "        [\n"
                                  "            topic = \"//a/one\"\n"
                                  "        ]\n"
                                  "        [\n"
                                  "            topic = \"//a/two\"\n"
                                  "        ]\n"
                                  "    ]\n"
                                  "]\n";
    EXPECT_EQ(multiLine, printed(available, 0, 4));
    EXPECT_EQ(multiLine, printed(gone, 0, 4));
    // The type names are checked because they are what separates these records when their contents
    // print the same.
    EXPECT_STREQ("AvailableTopicListEvent", AvailableTopicListEvent::TYPE_NAME);
    EXPECT_STREQ("TopicAvailableEvent", TopicAvailableEvent::TYPE_NAME);
    EXPECT_STREQ("TopicUnavailableEvent", TopicUnavailableEvent::TYPE_NAME);
}

// ---- resolve requests ----

TEST(SubscriptionTypesCustomizedTest, ResolveReasonAcceptsZeroToTwo)
{
    ResolveReason reason;
    // A reason that was never set holds 0, which is itself an accepted value.
    EXPECT_EQ(0, reason.toBaseValue());
    struct Case {
        int d_value;
        int d_result;
        int d_held;
    };
    // The rows run in order on one object, so d_held depends on the rows before: 1 is accepted, 3
    // and -1 are refused and leave 1, then 2 and 0 are taken and the next two refusals leave 0.
    // The final 2 is what the BER check below expects. Reordering rows means working out d_held
    // again.
    const Case cases[] = {
        {1, 0, 1},  {3, -1, 1},         {-1, -1, 1}, {2, 0, 2},
        {0, 0, 0},  {INT32_MIN, -1, 0}, {100, -1, 0}, {2, 0, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.d_result, reason.fromBaseValue(c.d_value)) << c.d_value;
        EXPECT_EQ(c.d_held, reason.toBaseValue()) << c.d_value;
        // The static check must agree with fromBaseValue for the same number, though it touches no
        // object.
        EXPECT_EQ(c.d_result, ResolveReason::checkRestrictions(c.d_value)) << c.d_value;
    }
    // Alone, it travels in BER as its number.
    ResolveReason decoded;
    ASSERT_EQ(0, api_test::decodeBer(api_test::encodeBer(reason), &decoded));
    // The decoded object started at 0, so a 2 can only have come from the encoded bytes.
    EXPECT_EQ(2, decoded.toBaseValue());
}

TEST(SubscriptionTypesPrintTest, ResolveRequestAndResult)
{
    ResolveRequest request;
    request.topicStringList() = {qvlink::api::String("t")};
    EXPECT_EQ("[ topicStringList = [ \"t\" ] originalUniqueTopicStringList = [ ] reason = NULL ]",
              printed(request, 0, -1));
    // makeDefaultValue makes the reason present with 0 and fromBaseValue then changes it in place.
    // The return code can be ignored because 2 is within the accepted range.
    request.reason().makeDefaultValue().fromBaseValue(2);
    EXPECT_EQ("[ topicStringList = [ \"t\" ] originalUniqueTopicStringList = [ ] reason = 2 ]",
              printed(request, 0, -1));
    EXPECT_EQ("[\n"
              "    topicStringList = [\n"
              "        \"t\"\n"
              "    ]\n"
              "    originalUniqueTopicStringList = [\n"
              "    ]\n"
              "    reason = 2\n"
              "]\n",
              printed(request, 0, 4));

    ResolveResult result;
    result.topicString() = "ABC XY Stock";
    // This attribute is nullable and prints without quotes, whereas topicString and the alternate
    // strings print with them. The blanks in the name are kept as they are.
    result.uniqueTopicString().makeValue(qvlink::api::String("//zelqor/mktdata/ticker/ABC XY Stock"));
    result.alternateTopicStrings() = {qvlink::api::String("a1"), qvlink::api::String("a2")};
    Entitlement& entitlement = result.permissions().emplace_back();
    entitlement.permissionService() = "//p";
    // The entitlement was already added to the result, so these ids go straight into the list
    // element that is printed below.
    entitlement.eids() = {3, 4};
    EXPECT_EQ(std::string("[ topicString = \"ABC XY Stock\" responseCode = ") +
                  k_DEFAULT_RESULT_CODE +
                  " uniqueTopicString = //zelqor/mktdata/ticker/ABC XY Stock "
                  "alternateTopicStrings = [ \"a1\" \"a2\" ] permissions = [ [ "
                  "permissionService = \"//p\" eids = [ 3 4 ] ] ] ]",
              printed(result, 0, -1));
}

TEST(SubscriptionTypesDecodingTest, AReasonOutOfRangeFailsTheDecoding)
{
    ResolveRequest request;
    request.reason().makeDefaultValue().fromBaseValue(2);
    std::string bytes = api_test::encodeBer(request);
    // The reason: context tag 2, length 1, the value.
    const std::string member("\x82\x01\x02", 3);
    const std::size_t position = bytes.find(member);
    // The offset is used as an index below, so the test must stop if the pattern was not found.
    ASSERT_NE(std::string::npos, position) << testing::PrintToString(bytes);
    ResolveRequest decoded;
    std::string log;
    // The untouched bytes are decoded first. This makes sure that the failures in the loop come
    // from the one changed byte and not from the encoding as a whole.
    ASSERT_EQ(0, api_test::decodeBer(bytes, &decoded, &log)) << log;
    EXPECT_EQ(request, decoded);
    // BER integers are in two's complement, so these single bytes mean 3, -1 and 127, all outside
    // 0 to 2. The length byte stays right because each value still takes one byte.
    for (char value : {char(3), char(0xFF), char(0x7F)}) {
        bytes[position + 2] = value;
        EXPECT_NE(0, api_test::decodeBer(bytes, &decoded, &log)) << int(value);
        // The bytes are well-formed BER, so the log has to name the refused conversion as the
        // cause and not a syntax error.
        EXPECT_NE(std::string::npos,
                  log.find("Error converting from base type for customized")) << log;
    }

    // XML: 0..2 read, anything else refused.
    for (const char* text : {"0", "1", "2"}) {
        const std::string document = std::string("<ResolveRequest><reason>") + text +
                                     "</reason></ResolveRequest>";
        ASSERT_EQ(0, api_test::decodeXml(document, &decoded, &log)) << text << log;
        // The expected number is taken from the same text that went into the document, so each
        // round checks its own value.
        EXPECT_EQ(std::atoi(text), decoded.reason().value().toBaseValue());
    }
    // The first two are numbers just outside the range at either end, and the third is not a
    // number at all.
    for (const char* text : {"3", "-1", "x"}) {
        const std::string document = std::string("<ResolveRequest><reason>") + text +
                                     "</reason></ResolveRequest>";
        EXPECT_NE(0, api_test::decodeXml(document, &decoded, &log)) << text;
    }
}

// ---- object-id resolution ----

TEST(SubscriptionTypesChoiceTest, ObjectIdResolveResponseSelections)
{
    CountingAllocator allocator;
    {
        ObjectIdResolveResponse response(&allocator);
        // A choice that stands alone at level 0 prints its marker between its own brackets,
        // without a label.
        EXPECT_EQ("[\nSELECTION UNDEFINED\n]\n", printed(response, 0, 4));

        ErrorInfo& error = response.makeResponseError();
        error.source() = "a source text outside the string object";
        error.code() = 3;
        // The error is already the held selection, so this call resets it: the code 3 and the long
        // source text are gone, and it equals a newly made ErrorInfo.
        EXPECT_EQ(0, response.makeSelection("responseError", 13));
        EXPECT_EQ(ErrorInfo(), response.responseError());
        // The reset emptied the error, so a long text is stored again to make it hold memory that
        // can be measured and later released.
        response.responseError().errorMessage() = "an error text outside the string object";
        // Kept as the amount to compare with once the other selection has replaced the error.
        const std::size_t withError = allocator.outstanding();
        EXPECT_GT(withError, 0u);

        // These miss a valid name by a capital first letter, an extra letter at the end, a missing
        // part and a lower-case letter inside. Each is refused and the error stays selected.
        for (const char* name : {"ObjectIdResolveResult", "objectIdResolveResults", "error",
                                 "responseerror"}) {
            EXPECT_EQ(-1, response.makeSelection(name, length(name))) << name;
            EXPECT_EQ(0, response.selectionId());
        }
        // The selections have the ids 0 and 1, so 2 is the first id past the end.
        EXPECT_EQ(-1, response.makeSelection(2));
        EXPECT_EQ(0, response.selectionId());

        // By name: the error is destroyed, an empty list made.
        EXPECT_EQ(0, response.makeSelection("objectIdResolveResult", 21));
        EXPECT_EQ(1, response.selectionId());
        EXPECT_TRUE(response.objectIdResolveResult().empty());
        // An empty list needs less than the error text did, so the drop shows that the error was
        // destroyed and did not linger beside the new value.
        EXPECT_LT(allocator.outstanding(), withError);

        // The list is the selection itself, so results are added directly to what the accessor
        // returns.
        ObjectIdResolveResult& result = response.objectIdResolveResult().emplace_back();
        result.topicString() = "t";
        result.resolvedTopicString() = "r";
        result.correlationId() = 5;
        EXPECT_EQ("[ objectIdResolveResult = [ [ topicString = \"t\" resolveError = NULL "
                  "resolvedTopicString = \"r\" correlationId = 5 ] ] ]",
                  printed(response, 0, -1));
        // The selection label takes the place of an attribute name, and since its value is a list,
        // each result is wrapped in brackets of its own one level further in.
        EXPECT_EQ("[\n"
                  "    objectIdResolveResult = [\n"
                  "        [\n"
                  "            topicString = \"t\"\n"
                  "            resolveError = NULL\n"
                  "            resolvedTopicString = \"r\"\n"
                  "            correlationId = 5\n"
                  "        ]\n"
                  "    ]\n"
                  "]\n",
                  printed(response, 0, 4));
        // The list and its strings were created through the choice, so they must have received the
        // choice's allocator.
        EXPECT_TRUE(api_test::findForeignMemory(response, allocator).empty());

        // Made again: the list is emptied.
        EXPECT_EQ(0, response.makeSelection(1));
        EXPECT_TRUE(response.objectIdResolveResult().empty());
        EXPECT_EQ(0, response.makeSelection(-1));
        EXPECT_EQ(-1, response.selectionId());
    }
    EXPECT_EQ(0u, allocator.outstanding());

    ObjectIdResolveRequest request;
    Topic& topic = request.topics().emplace_back();
    topic.topicString() = "ABC";
    topic.pricingSource() = "US";
    topic.correlationId() = 7;
    EXPECT_EQ("[ topics = [ [ topicString = \"ABC\" pricingSource = \"US\" "
              "correlationId = 7 ] ] ]",
              printed(request, 0, -1));
}

TEST(SubscriptionTypesDecodingTest, ObjectIdResultsTravelAsRepeatedElements)
{
    ObjectIdResolveResponse response;
    // The list must be selected before the accessor in the loop may be used, because a new
    // response is undefined.
    response.makeObjectIdResolveResult();
    for (int i = 0; i < 3; ++i) {
        ObjectIdResolveResult& result = response.objectIdResolveResult().emplace_back();
        result.topicString() = "t" + std::to_string(i);
        result.correlationId() = i;
    }
    // Only the middle result gets an error. If decoding attached it to a neighbour or lost the
    // order, the comparisons below would fail.
    response.objectIdResolveResult()[1].resolveError().makeDefaultValue().code() = 404;
    std::string log;
    const std::string text = api_test::encodeXml(response, &log);
    ASSERT_FALSE(text.empty()) << log;
    std::size_t count = 0;
    // Each search resumes one character after the last match, or it would find the same tag for
    // ever. End tags are not counted, because a slash follows their opening bracket.
    for (std::size_t at = text.find("<objectIdResolveResult>"); at != std::string::npos;
         at = text.find("<objectIdResolveResult>", at + 1)) {
        ++count;
    }
    // Three elements give three start tags. A wrapper of the same name around them would raise the
    // count to 4.
    EXPECT_EQ(3u, count) << text;
    ObjectIdResolveResponse decoded;
    ASSERT_EQ(0, api_test::decodeXml(text, &decoded, &log)) << log;
    EXPECT_EQ(response, decoded);
    ObjectIdResolveResponse fromBer;
    ASSERT_EQ(0, api_test::decodeBer(api_test::encodeBer(response), &fromBer, &log)) << log;
    // BER must restore the same three results, including the null errors of the first and last.
    EXPECT_EQ(response, fromBer);
}

}  // namespace
}  // namespace subscriptiontypes_test
