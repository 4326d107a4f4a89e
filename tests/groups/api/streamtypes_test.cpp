// The platform-protocol types of the stream messages: the shared records
// (errors, connectivity, data sets), open and close, resolution and route,
// resolve-and-route and stream updates. Their print forms, the inline
// choices of the result records and their lookup by selection name, and
// the selection rules of their choices.

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "groups/api/messages/protocol.h"
#include "testing/countingallocator.h"
#include "tests/groups/api/typetestutil.h"

namespace streamtypes_test {
namespace {

using namespace qvlink::api::protocol;
using api_test::printed;
using testing_support::CountingAllocator;

// Builds stream message records through their mutable accessors and compares what comes back:
// exact print text, descriptor pointers, return codes and decoded values. The last argument of
// printed picks the layout, 4 for the multi-line form and -1 for the one-line form. A choice
// starts undefined with selection id -1, and a make call must set a selection before its value is
// used. The template expectInlineChoice applies one set of lookup rules to five owner types. Where
// memory is counted, an inner scope destroys the record first, so the final balance covers its
// destructor too.
int length(const char* text)
{
    return static_cast<int>(std::strlen(text));
}

// The cast to unsigned char matters because std::toupper is undefined for negative values other
// than EOF, which a plain char may hold.
std::string upperCase(const char* text)
{
    std::string result(text);
    for (char& c : result) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return result;
}

// ---- the printed examples of the common print layout ----

TEST(StreamTypesPrintTest, CloseWithTwoHandles)
{
    Close close;
    close.streamHandleList() = {7, 9};
    // List elements stand one level below their label, so with 4 spaces a level the label is
    // indented by 4 and the handles 7 and 9 by 8.
    EXPECT_EQ("[\n"
              "    streamHandleList = [\n"
              "        7\n"
              "        9\n"
              "    ]\n"
              "]\n",
              printed(close, 0, 4));
    // The one-line form ends at the closing bracket without a newline, while the multi-line form
    // ends with one.
    EXPECT_EQ("[ streamHandleList = [ 7 9 ] ]", printed(close, 0, -1));

    const Close empty;
    // An empty list still prints both brackets, with the closing one on its own line, so it cannot
    // be confused with a null attribute.
    EXPECT_EQ("[\n"
              "    streamHandleList = [\n"
              "    ]\n"
              "]\n",
              printed(empty, 0, 4));
    EXPECT_EQ("[ streamHandleList = [ ] ]", printed(empty, 0, -1));
}

TEST(StreamTypesPrintTest, ResolutionResultWithAnError)
{
    ResolutionResult result;
    result.resolveId() = 3;
    // makeError selects the error and returns a reference into the result, so the fields set
    // through it appear when the result itself is printed.
    Error& error = result.choice().makeError();
    error.code() = 5;
    error.message().makeValue(qvlink::api::String("bad topic"));
    // The message is a nullable string and prints without quotes once it has a value. The three
    // nullable attributes that were not set print NULL rather than being left out.
    EXPECT_EQ("[\n"
              "    resolveId = 3\n"
              "    choice = [\n"
              "        error = [\n"
              "            code = 5\n"
              "            message = bad topic\n"
              "            sourceId = NULL\n"
              "            category = NULL\n"
              "            subcategory = NULL\n"
              "        ]\n"
              "    ]\n"
              "]\n",
              printed(result, 0, 4));
    EXPECT_EQ("[ resolveId = 3 choice = [ error = [ code = 5 message = bad topic sourceId = NULL "
              "category = NULL subcategory = NULL ] ] ]",
              printed(result, 0, -1));
}

TEST(StreamTypesPrintTest, SharedRecords)
{
    // An undefined inline choice prints its marker inside its brackets.
    const Reachable reachable;
    EXPECT_EQ("[\n"
              "    choice = [\n"
              "SELECTION UNDEFINED\n"
              "    ]\n"
              "    priority = NULL\n"
              "]\n",
              printed(reachable, 0, 4));
    // The marker brings its own line break even in the one-line form, so this text does contain a
    // newline. Code that splits printed output into lines must allow for it.
    EXPECT_EQ("[ choice = [SELECTION UNDEFINED\n ] priority = NULL ]", printed(reachable, 0, -1));

    // Printed alone, the choice uses the same brackets and selection label as it does inside an
    // owner, and the string is quoted.
    ReachableChoice router;
    router.makeRouterId(qvlink::api::String("r1"));
    EXPECT_EQ("[ routerId = \"r1\" ]", printed(router, 0, -1));

    Reachable withRange;
    MulticastEndpointRange& range = withRange.choice().makeMulticastEndpointRange();
    range.ipAddress() = "239.1.1.0";
    // Only the UDP ports are set. The PGM ports are plain integers and print their default 0,
    // while the unset mask is nullable and prints NULL.
    range.udpPortStart() = 100;
    range.udpPortEnd() = 200;
    // 0.25 has an exact binary form, so the printed digits carry no rounding.
    withRange.priority().makeValue(0.25);
    EXPECT_EQ("[ choice = [ multicastEndpointRange = [ ipAddress = \"239.1.1.0\" mask = NULL "
              "udpPortStart = 100 udpPortEnd = 200 pgmPortStart = 0 pgmPortEnd = 0 ] ] "
              "priority = 0.25 ]",
              printed(withRange, 0, -1));

    DataSet dataSet;
    // A Uts takes its text through fromBaseValue and prints it without quotes, unlike the plain
    // string service further down.
    dataSet.uts().fromBaseValue(qvlink::api::String("//a/b/c"));
    dataSet.eventFilter().makeDefaultValue().permittedEventIds() = {1, 2};
    dataSet.contentTransform().makeDefaultValue();
    // The entry is filled through the reference that emplace_back returned. As a list element it
    // prints in brackets of its own with no label.
    Permissions& permissions = dataSet.permissionsList().emplace_back();
    permissions.service() = "svc";
    permissions.entitlementsList() = {10};
    EXPECT_EQ("[ uts = //a/b/c eventFilter = [ permittedEventIds = [ 1 2 ] ] "
              "contentTransform = [ fieldIdWhitelist = NULL ] "
              "permissionsList = [ [ service = \"svc\" entitlementsList = [ 10 ] ] ] ]",
              printed(dataSet, 0, -1));

    IgnoredConnectivity ignored;
    ignored.routerIdList() = {qvlink::api::String("x"), qvlink::api::String("y")};
    EXPECT_EQ("[ routerIdList = [ \"x\" \"y\" ] ]", printed(ignored, 0, -1));
}

TEST(StreamTypesPrintTest, OpenAndItsEmptyMarker)
{
    Open open;
    open.id() = 1;
    open.uts().fromBaseValue(qvlink::api::String("a.b"));
    // emplace_back adds the entry and back() on the next line reaches that same entry, so the list
    // holds one element with sourceId 4 and sequenceNumber 8.
    open.resumeFromList().emplace_back().sourceId() = 4;
    open.resumeFromList().back().sequenceNumber() = 8;
    EXPECT_EQ("[ id = 1 uts = a.b resumeFromList = [ [ sourceId = 4 sequenceNumber = 8 ] ] "
              "disableSubscriptionData = NULL ]",
              printed(open, 0, -1));

    // Present, the marker prints nothing at all after its label.
    open.resumeFromList().clear();
    open.disableSubscriptionData().makeDefaultValue();
    // The two spaces before the last bracket are meant: one follows the equals sign, the other
    // precedes the bracket, and the marker between them prints nothing. A null marker would print
    // NULL, so the two states stay distinguishable.
    EXPECT_EQ("[ id = 1 uts = a.b resumeFromList = [ ] disableSubscriptionData =  ]",
              printed(open, 0, -1));
    // The marker writes no newline either, so the closing bracket lands on the line of its label.
    EXPECT_EQ("[\n"
              "    id = 1\n"
              "    uts = a.b\n"
              "    resumeFromList = [\n"
              "    ]\n"
              "    disableSubscriptionData = ]\n",
              printed(open, 0, 4));

    const DisableSubscriptionData marker;
    EXPECT_EQ("", printed(marker, 0, 4));
    EXPECT_EQ("", printed(marker, 0, -1));
    EXPECT_EQ(0, DisableSubscriptionData::NUM_ATTRIBUTES);
    EXPECT_EQ(nullptr, DisableSubscriptionData::lookupAttributeInfo(0));
    EXPECT_EQ(nullptr, DisableSubscriptionData::lookupAttributeInfo("id", 2));
    int calls = 0;
    // With no attributes to visit, accessAttributes returns 0 without calling the visitor. The
    // counter proves this, since a visitor that returns 0 would give the same result if it were
    // called.
    EXPECT_EQ(0, marker.accessAttributes([&](const auto&, const qvlink::api::AttributeInfo&) {
        ++calls;
        return 0;
    }));
    EXPECT_EQ(0, calls);
}

TEST(StreamTypesPrintTest, RouteAndResolutionRecords)
{
    RouteSuccess success;
    EXPECT_EQ("[ route = NULL ]", printed(success, 0, -1));
    // makeDefaultValue turns the null route into a present one and returns it, so the router id
    // can be set in the same statement.
    success.route().makeDefaultValue().routerId() = "r7";
    EXPECT_EQ("[\n"
              "    route = [\n"
              "        routerId = \"r7\"\n"
              "    ]\n"
              "]\n",
              printed(success, 0, 4));

    const ResolutionNote note;
    EXPECT_EQ("[\nSELECTION UNDEFINED\n]\n", printed(note, 0, 4));

    RouteResult result;
    // Selecting routeResult creates a default RouteSuccess, whose route is still null. The choice
    // is therefore defined although no route exists.
    result.choice().makeRouteResult();
    EXPECT_EQ("[ routeIdList = [ ] choice = [ routeResult = [ route = NULL ] ] ]",
              printed(result, 0, -1));

    // A routed stream without a route, with its complete data set.
    const RoutedStream stream;
    // The line for uts ends in a space because the label and equals sign are written before the
    // empty text. An editor that strips trailing blanks from this literal would break the
    // comparison.
    EXPECT_EQ("[\n"
              "    dataSet = [\n"
              "        uts = \n"
              "        eventFilter = NULL\n"
              "        contentTransform = NULL\n"
              "        permissionsList = [\n"
              "        ]\n"
              "    ]\n"
              "    routeResult = NULL\n"
              "]\n",
              printed(stream, 0, 4));

    const UpdateStreams update;
    EXPECT_EQ("[ rerouteList = [ ] reresolveList = [ ] connectivity = [ reachableList = [ ] ] ]",
              printed(update, 0, -1));
}

// ---- inline choices ----

// Each owner of an inline choice: its `Choice` member is untagged, and each
// selection name, in any letter case, finds it; attribute names stay exact.
template <class T>
void expectInlineChoice(const char* otherAttribute, int otherId)
{
    // The same checks run for several types, so the trace names the type in each failure message.
    SCOPED_TRACE(T::TYPE_NAME);
    using Choice = typename T::UntaggedChoice;
    const qvlink::api::AttributeInfo* member = T::lookupAttributeInfo(T::UNTAGGED_CHOICE_ID);
    // The next lines dereference the descriptor, so a missing one has to end this helper here.
    // ASSERT returns from the helper only, and the calling test goes on to its next type.
    ASSERT_NE(nullptr, member);
    EXPECT_STREQ("Choice", member->d_name_p);
    EXPECT_EQ(0x10000, member->d_formattingMode);
    // Descriptors are compared by address: lookup by id and by name must yield the same object,
    // not merely an equal one.
    EXPECT_EQ(member, T::lookupAttributeInfo("Choice", 6));
    EXPECT_EQ(nullptr, T::lookupAttributeInfo("choice", 6));
    // The loop uses each selection id as an index into SELECTION_INFO, so ids have to run from 0
    // without gaps and the table has to keep their order.
    for (int id = 0; id < Choice::NUM_SELECTIONS; ++id) {
        const char* selection = Choice::SELECTION_INFO[id].d_name_p;
        const std::string upper = upperCase(selection);
        EXPECT_EQ(member, T::lookupAttributeInfo(selection, length(selection))) << selection;
        EXPECT_EQ(member, T::lookupAttributeInfo(upper.c_str(), length(selection))) << upper;
        // The length decides where the name ends, not the terminator. For routerId a length of 7
        // offers "routerI", and a mere prefix must not match.
        EXPECT_EQ(nullptr, T::lookupAttributeInfo(selection, length(selection) - 1)) << selection;
        // The choice itself matches its selection names exactly.
        EXPECT_EQ(&Choice::SELECTION_INFO[id],
                  Choice::lookupSelectionInfo(selection, length(selection)));
        EXPECT_EQ(nullptr, Choice::lookupSelectionInfo(upper.c_str(), length(selection)));
    }
    // otherId serves as an index into MEMBER_INFO, so it is the position of the attribute in the
    // owner's table.
    EXPECT_EQ(&T::MEMBER_INFO[otherId],
              T::lookupAttributeInfo(otherAttribute, length(otherAttribute)));
    EXPECT_EQ(nullptr,
              T::lookupAttributeInfo(upperCase(otherAttribute).c_str(), length(otherAttribute)));
}

TEST(StreamTypesInlineChoiceTest, SelectionNamesFindTheChoiceMember)
{
    // In Reachable the plain attribute sits at index 1. The other four owners have theirs at index
    // 0.
    expectInlineChoice<Reachable>("priority", 1);
    expectInlineChoice<OpenResult>("openId", 0);
    expectInlineChoice<ResolutionResult>("resolveId", 0);
    expectInlineChoice<RouteResult>("routeIdList", 0);
    expectInlineChoice<ResolveAndRouteResult>("resolveAndRouteId", 0);
}

TEST(StreamTypesInlineChoiceTest, OpenResultLookupExamples)
{
    const qvlink::api::AttributeInfo* opened = OpenResult::lookupAttributeInfo("OPENED", 6);
    ASSERT_NE(nullptr, opened);
    EXPECT_EQ(1, opened->d_id);
    EXPECT_STREQ("Choice", opened->d_name_p);
    // OPENED and OPENID have the same length but follow different rules: the first matches a
    // selection in any letter case, the second is an attribute name in the wrong case and finds
    // nothing.
    EXPECT_EQ(nullptr, OpenResult::lookupAttributeInfo("OPENID", 6));
    EXPECT_EQ(0, OpenResult::lookupAttributeInfo("openId", 6)->d_id);
    EXPECT_EQ(1, OpenResult::lookupAttributeInfo("error", 5)->d_id);
    EXPECT_EQ(0, Reachable::lookupAttributeInfo("routerId", 8)->d_id);
    EXPECT_EQ(1, Reachable::lookupAttributeInfo("priority", 8)->d_id);

    // The untagged member prints as "choice".
    OpenResult result;
    result.openId() = 2;
    Opened& value = result.choice().makeOpened();
    value.streamId() = 11;
    value.streamHandle() = 12;
    EXPECT_EQ("[ openId = 2 choice = [ opened = [ streamId = 11 streamHandle = 12 "
              "multicastEndpoint = NULL ] ] ]",
              printed(result, 0, -1));
}

TEST(StreamTypesInlineChoiceTest, XmlCarriesTheSelectionInsideTheOwner)
{
    // The selection's element stands directly inside the owner's element,
    // and a document written that way reads back.
    ResolveAndRouteResult result;
    result.resolveAndRouteId() = 4;
    result.choice().makeError().code() = -2;
    std::string log;
    const std::string text = api_test::encodeXml(result, &log);
    ASSERT_FALSE(text.empty()) << log;
    // The pattern begins at the bracket that ends the root's start tag, so anything inside that
    // tag is left open. Element order, the indentation by 4 and the absence of a wrapper around
    // the error are fixed.
    EXPECT_NE(std::string::npos, text.find(">\n"
                                           "    <resolveAndRouteId>4</resolveAndRouteId>\n"
                                           "    <error>\n"
                                           "        <code>-2</code>\n"
                                           "    </error>\n"
                                           "</ResolveAndRouteResult>"))
        << text;
    EXPECT_EQ(std::string::npos, text.find("Choice")) << text;

    const std::string document =
        "<Reachable><routerId>r9</routerId><priority>2.5</priority></Reachable>";
    Reachable reachable;
    ASSERT_EQ(0, api_test::decodeXml(document, &reachable, &log)) << log;
    // The selection is asserted before routerId() is read, because that accessor presumes the
    // router id is the held selection.
    ASSERT_TRUE(reachable.choice().isRouterIdValue());
    EXPECT_EQ("r9", reachable.choice().routerId());
    EXPECT_EQ(2.5, reachable.priority().value());
}

// ---- choices ----

TEST(StreamTypesChoiceTest, MakingOpenedTwiceKeepsOneResetValue)
{
    OpenResultChoice choice;
    Opened& first = choice.makeOpened();
    first.streamId() = 5;
    first.streamHandle() = 6;
    first.multicastEndpoint().makeDefaultValue().udpPort() = 7;
    // Making the selection already held resets the value in place: 5 and 6 go back to 0 and the
    // endpoint becomes null again, while the reference taken earlier still names the same object.
    EXPECT_EQ(0, choice.makeSelection(OpenResultChoice::SELECTION_ID_OPENED));
    EXPECT_EQ(&first, &choice.opened());
    EXPECT_EQ(0, choice.opened().streamId());
    EXPECT_EQ(0, choice.opened().streamHandle());
    EXPECT_TRUE(choice.opened().multicastEndpoint().isNull());
}

TEST(StreamTypesChoiceTest, ResolutionNoteHasOneSelection)
{
    ResolutionNote note;
    note.makeFieldException().fieldList() = {qvlink::api::String("BID")};
    // Only 0 and -1 are accepted ids here. A refused id must leave both the selection and the one
    // field in its list untouched.
    for (int id : {1, 2, -2}) {
        EXPECT_EQ(-1, note.makeSelection(id)) << id;
        EXPECT_EQ(0, note.selectionId());
        EXPECT_EQ(1u, note.fieldException().fieldList().size());
    }
    EXPECT_EQ(-1, note.makeSelection("error", 5));
    // Unlike the refused calls, this one succeeds and empties the list, although the selection was
    // 0 already.
    EXPECT_EQ(0, note.makeSelection(0));
    EXPECT_TRUE(note.fieldException().fieldList().empty());
    // Id -1 is a valid request that returns the choice to undefined, so it yields 0 and not an
    // error.
    EXPECT_EQ(0, note.makeSelection(-1));
    EXPECT_EQ(-1, note.selectionId());
    EXPECT_EQ(0, note.makeSelection("fieldException", 14));
    EXPECT_EQ(0, note.selectionId());
}

TEST(StreamTypesChoiceTest, RouteResultWithoutRouteIdsIsAValidValue)
{
    RouteResult result;
    EXPECT_EQ(-1, result.choice().makeSelection(2));
    // RouteSuccess is the type of the value, whereas its selection is called routeResult, so the
    // type's name finds nothing.
    EXPECT_EQ(-1, result.choice().makeSelection("routeSuccess", 12));
    EXPECT_EQ(-1, result.choice().selectionId());
    result.choice().makeRouteResult().route().makeDefaultValue().routerId() = "r";

    std::string log;
    RouteResult fromBer;
    // ASSERT stops the test if decoding fails, since comparing a half-filled record would only
    // hide the logged reason.
    ASSERT_EQ(0, api_test::decodeBer(api_test::encodeBer(result), &fromBer, &log)) << log;
    EXPECT_EQ(result, fromBer);
    RouteResult fromXml;
    ASSERT_EQ(0, api_test::decodeXml(api_test::encodeXml(result), &fromXml, &log)) << log;
    EXPECT_EQ(result, fromXml);
    EXPECT_TRUE(fromXml.routeIdList().empty());
}

// ---- customized ----

TEST(StreamTypesCustomizedTest, UtsAcceptsEveryString)
{
    Uts uts;
    EXPECT_EQ(0, uts.fromBaseValue(qvlink::api::String("")));
    EXPECT_EQ("", uts.toBaseValue());
    const std::string longText(5000, 'u');
    // 5000 characters go in and come back whole, so neither a length limit nor truncation applies.
    EXPECT_EQ(0, uts.fromBaseValue(qvlink::api::String(longText.c_str())));
    EXPECT_EQ(longText, std::string(uts.toBaseValue().c_str()));
    // The length is passed explicitly, and the two bytes include a control character and a value
    // above the ASCII range. The check is static and needs no Uts object.
    EXPECT_EQ(0, Uts::checkRestrictions(qvlink::api::String("\x01\xff", 2)));

    // Alone, it travels in BER as its string.
    Uts decoded;
    std::string log;
    ASSERT_EQ(0, api_test::decodeBer(api_test::encodeBer(uts), &decoded, &log)) << log;
    EXPECT_EQ(uts, decoded);

    // The allocator is declared outside the scope because it must outlive the data set that
    // returns memory to it.
    CountingAllocator allocator;
    {
        DataSet dataSet(&allocator);
        dataSet.uts().fromBaseValue(qvlink::api::String(longText.c_str()));
        EXPECT_TRUE(api_test::findForeignMemory(dataSet, allocator).empty());
    }
    EXPECT_EQ(0u, allocator.outstanding());
}

// ---- copies ----

TEST(StreamTypesCopyTest, UpdateResolutionCopiesTheWholeNewResolution)
{
    UpdateResolution source;
    source.streamHandleList() = {1, 2};
    // routing and stream refer to objects inside source, so filling them fills the record that is
    // copied below.
    TopicRouting& routing = source.newResolution().makeDefaultValue();
    RoutedStream& stream = routing.routedStreamList().emplace_back();
    stream.dataSet().uts().fromBaseValue(qvlink::api::String("a data set name outside the string object"));
    stream.routeResult().makeDefaultValue().route().makeDefaultValue().routerId() =
        "a router name outside the string object";
    routing.resolutionNoteList().emplace_back().makeFieldException().fieldList() = {
        qvlink::api::String("a field name outside the string object")};

    CountingAllocator allocator;
    {
        // The source does not use this allocator, so any nested value copied without passing it on
        // would hold memory from elsewhere.
        const UpdateResolution copy(source, &allocator);
        EXPECT_EQ(source, copy);
        // value() on the lines below needs a non-null resolution, hence ASSERT here.
        ASSERT_FALSE(copy.newResolution().isNull());
        EXPECT_EQ(1u, copy.newResolution().value().routedStreamList().size());
        EXPECT_EQ(1u, copy.newResolution().value().resolutionNoteList().size());
        EXPECT_TRUE(api_test::findForeignMemory(copy, allocator).empty())
            << testing::PrintToString(api_test::findForeignMemory(copy, allocator));
        // Without this check a copy that ignored the allocator would also end with a balance of
        // zero.
        EXPECT_GT(allocator.outstanding(), 0u);
    }
    EXPECT_EQ(0u, allocator.outstanding());
}

}  // namespace
}  // namespace streamtypes_test
