// The behaviour that every generated type shares, shown on the
// platform-protocol types: choices and their selections, visiting and
// lookup of attributes, assignment and allocators, customized types and the
// print layout of the protocol, permission and token types.

#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "groups/api/messages/protocol.h"
#include "testing/countingallocator.h"
#include "tests/groups/api/typetestutil.h"

namespace {

using qvlink::api::protocol::AuthorizationEidChangedValue;
using qvlink::api::protocol::AuthorizationResponseControl;
using qvlink::api::protocol::AuthorizationResponsePrivileges;
using qvlink::api::protocol::AuthorizationRevokedValue;
using qvlink::api::protocol::AuthorizationUpdate;
using qvlink::api::protocol::AuthorizationUpdateInfo;
using qvlink::api::protocol::ErrorInfo;
using qvlink::api::protocol::NodeStatus;
using qvlink::api::protocol::Result;
using qvlink::api::protocol::ResultCode;
using qvlink::api::protocol::SubscriptionException;
using api_test::printed;
using testing_support::CountingAllocator;

// Drives the generated protocol types through their public calls and compares selection ids,
// values, allocator counts and printed text. changedValue() gives the choice tests a value in
// which every member differs from its default and five lists hold memory, so an incomplete reset
// or release shows up. The sequence tests record which members a visitor reaches and where copied
// memory comes from. The print tests compare mostly whole texts and thereby fix member order,
// spacing and line breaks.
AuthorizationEidChangedValue changedValue()
{
    AuthorizationEidChangedValue value;
    value.removeall() = true;
    value.neweids() = {1, 2};
    value.invalideids() = {3};
    value.produceeids() = {4};
    value.consumesvcs() = {5};
    value.producesvcs() = {6};
    value.tavnum().makeValue(7);
    value.source().makeValue(8);
    return value;
}

// ---- choices ----

TEST(GeneratedChoiceTest, StartsUndefinedAndRefusesUnknownSelections)
{
    AuthorizationUpdateInfo info;
    // -1 is the id of the undefined state and also what a failing makeSelection returns; the two
    // are told apart by which call gave it.
    EXPECT_EQ(-1, info.selectionId());
    EXPECT_TRUE(info.isUndefinedValue());

    info.makeEidChanged(changedValue());
    // The snapshot lets the loops check that a refused selection leaves the held value untouched,
    // and not just its id.
    const AuthorizationUpdateInfo before(info);
    // eidChanged has id 1. The ids 2 and 3 lie just above it, and -2 just below the -1 that means
    // undefined.
    for (int id : {2, 3, -2, 1000}) {
        EXPECT_EQ(-1, info.makeSelection(id)) << id;
        EXPECT_EQ(1, info.selectionId());
        EXPECT_EQ(before, info);
    }
    // Selection names must match in case and in full: the list has two wrong spellings of case, a
    // name one letter short, one with a letter too many and the empty name.
    for (const char* name : {"EIDCHANGED", "eidchanged", "eidChange", "revokedX", ""}) {
        EXPECT_EQ(-1, info.makeSelection(name, static_cast<int>(std::strlen(name)))) << name;
        EXPECT_EQ(before, info);
    }

    // Passing -1 is a valid request that clears the choice, and it succeeds again when nothing is
    // held.
    EXPECT_EQ(0, info.makeSelection(-1));
    EXPECT_EQ(-1, info.selectionId());
    EXPECT_EQ(0, info.makeSelection(-1));
    EXPECT_EQ(-1, info.selectionId());

    EXPECT_EQ(0, info.makeSelection("revoked", 7));
    EXPECT_TRUE(info.isRevokedValue());
    // A selection made by id or name starts from the default value of its type.
    EXPECT_EQ(AuthorizationRevokedValue(), info.revoked());
}

TEST(GeneratedChoiceTest, MakingTheHeldSelectionAgainResetsItInPlace)
{
    AuthorizationUpdateInfo info;
    info.makeEidChanged(changedValue());
    // Taken before the call below, this pointer shows that the value stays where it is: a caller's
    // reference remains usable, though the contents go back to their defaults.
    const AuthorizationEidChangedValue* address = &info.eidChanged();

    EXPECT_EQ(0, info.makeSelection(AuthorizationUpdateInfo::SELECTION_ID_EID_CHANGED));
    EXPECT_EQ(1, info.selectionId());
    EXPECT_EQ(address, &info.eidChanged());
    EXPECT_FALSE(info.eidChanged().removeall());
    EXPECT_TRUE(info.eidChanged().neweids().empty());
    EXPECT_TRUE(info.eidChanged().invalideids().empty());
    EXPECT_TRUE(info.eidChanged().produceeids().empty());
    EXPECT_TRUE(info.eidChanged().consumesvcs().empty());
    EXPECT_TRUE(info.eidChanged().producesvcs().empty());
    EXPECT_TRUE(info.eidChanged().tavnum().isNull());
    EXPECT_TRUE(info.eidChanged().source().isNull());

    AuthorizationRevokedValue revoked;
    revoked.reason() = 9;
    revoked.tavnum().makeValue(10);
    revoked.source().makeValue(11);
    info.makeRevoked(revoked);
    // The call without an argument follows the same rule as makeSelection: the values 9, 10 and 11
    // set through the previous line must be gone.
    info.makeRevoked();
    EXPECT_EQ(0, info.revoked().reason());
    EXPECT_TRUE(info.revoked().tavnum().isNull());
    EXPECT_TRUE(info.revoked().source().isNull());
}

TEST(GeneratedChoiceTest, MakingAnotherSelectionReleasesTheHeldValue)
{
    CountingAllocator allocator;
    AuthorizationUpdateInfo info(&allocator);
    info.makeRevoked();
    // This is the level with a revoked value held, measured and not assumed; the later return to
    // revoked must come back to exactly this number.
    const std::size_t outstanding = allocator.outstanding();
    // The temporary lives on the default allocator, so any growth counted here is the choice's own
    // copy of the lists.
    info.makeEidChanged(changedValue());
    EXPECT_GT(allocator.outstanding(), outstanding);
    info.makeRevoked();
    EXPECT_EQ(outstanding, allocator.outstanding());
    info.makeEidChanged(changedValue());
    info.reset();
    // With no selection held the choice owns no memory at all.
    EXPECT_EQ(0u, allocator.outstanding());
}

TEST(GeneratedChoiceTest, AssignmentFollowsTheSourceSelection)
{
    CountingAllocator allocator;
    AuthorizationUpdateInfo target(&allocator);
    target.makeRevoked().reason() = 5;

    AuthorizationUpdateInfo source;
    source.makeEidChanged(changedValue());
    // The target holds another selection, so the assignment has to drop the revoked value and
    // build an eidChanged one, on the target's allocator and not on that of the source.
    target = source;
    EXPECT_EQ(source, target);
    EXPECT_TRUE(api_test::findForeignMemory(target, allocator).empty());

    // Assigning the held selection assigns the value.
    source.eidChanged().neweids() = {42};
    // Both sides now hold eidChanged. The old list {1, 2} must be replaced by {42}, not extended.
    target = source;
    EXPECT_EQ(std::vector<int>{42},
              std::vector<int>(target.eidChanged().neweids().begin(),
                               target.eidChanged().neweids().end()));

    const AuthorizationUpdateInfo undefined;
    // Assigning an undefined choice clears the target and returns its memory, as the outstanding
    // count of 0 confirms.
    target = undefined;
    EXPECT_EQ(-1, target.selectionId());
    EXPECT_EQ(0u, allocator.outstanding());

    const auto& self = target;
    // The target is undefined by now, and assigning it to itself must leave it so.
    target = self;
    EXPECT_EQ(-1, target.selectionId());
}

TEST(GeneratedChoiceTest, VisitingAnUndefinedSelectionFails)
{
    AuthorizationUpdate update;
    EXPECT_EQ(0, update.eventId());
    EXPECT_EQ(-1, update.data().selectionId());
    int calls = 0;
    // The counter shows that -1 comes from the choice itself: with nothing selected, the visitor
    // is not called. Since auto& also binds to a const value, the same lambda serves
    // manipulateSelection and accessSelection.
    auto count = [&](auto&, const qvlink::api::SelectionInfo&) {
        ++calls;
        return 0;
    };
    EXPECT_EQ(-1, update.data().manipulateSelection(count));
    // The cast picks the const overload of data(), on which the read-only visit is made.
    EXPECT_EQ(-1, static_cast<const AuthorizationUpdate&>(update).data().accessSelection(count));
    EXPECT_EQ(0, calls);

    update.data().makeRevoked();
    std::string name;
    // The visitor's own result is passed back unchanged, so a visitor should not use -1 if its
    // caller must tell it from an undefined choice.
    EXPECT_EQ(7, update.data().manipulateSelection([&](auto&, const qvlink::api::SelectionInfo& info) {
        name = info.d_name_p;
        return 7;
    }));
    EXPECT_EQ("revoked", name);

    update.eventId() = 3;
    // Resetting the sequence also resets the choice inside it, back to undefined.
    update.reset();
    EXPECT_EQ(0, update.eventId());
    EXPECT_EQ(-1, update.data().selectionId());
}

// ---- sequences: visiting, lookup, assignment ----

TEST(GeneratedSequenceTest, VisitingStopsAtTheFirstNonZeroResult)
{
    ResultCode code;
    std::vector<int> visited;
    // Members are visited in the order of their ids. The result 7 at id 3 ends the walk and
    // becomes the result of the whole call, so ids 4 to 7 are not reached.
    auto stopAtThree = [&](auto&, const qvlink::api::AttributeInfo& info) {
        visited.push_back(info.d_id);
        return info.d_id == 3 ? 7 : 0;
    };
    EXPECT_EQ(7, code.manipulateAttributes(stopAtThree));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), visited);

    visited.clear();
    const ResultCode& constCode = code;
    EXPECT_EQ(7, constCode.accessAttributes(stopAtThree));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), visited);

    visited.clear();
    // A visitor that returns 0 throughout sees all eight members, and the walk itself then returns
    // 0.
    EXPECT_EQ(0, code.manipulateAttributes([&](auto&, const qvlink::api::AttributeInfo& info) {
        visited.push_back(info.d_id);
        return 0;
    }));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}), visited);
}

TEST(GeneratedSequenceTest, VisitingOneAttributeByIdOrName)
{
    ResultCode code;
    // An optional member is handed over as its optional.
    auto setText = [](auto& member, const qvlink::api::AttributeInfo&) {
        // The lambda is instantiated for the type of each member, so the test has to be if
        // constexpr: makeValue with a String would not compile for the others. decay_t removes the
        // reference that decltype gives for member.
        if constexpr (std::is_same_v<std::decay_t<decltype(member)>, qvlink::api::Optional<qvlink::api::String>>) {
            member.makeValue(qvlink::api::String("set"));
            return 5;
        }
        else {
            // 99 marks a member of another type, which the lookup of result below relies on.
            return 99;
        }
    };
    EXPECT_EQ(5, code.manipulateAttribute(setText, ResultCode::ATTRIBUTE_ID_RESULT_TEXT));
    ASSERT_FALSE(code.resultText().isNull());
    EXPECT_EQ("set", code.resultText().value());
    // The name comes with its length, and both ways of naming a member return what the visitor
    // returned.
    EXPECT_EQ(5, code.manipulateAttribute(setText, "sourceId", 8));
    EXPECT_EQ("set", code.sourceId().value());
    EXPECT_EQ(99, code.manipulateAttribute(setText, "result", 6));

    int calls = 0;
    auto count = [&](auto&, const qvlink::api::AttributeInfo&) {
        ++calls;
        return 0;
    };
    // The valid ids run from 0 to 7, so 8 and -1 are the nearest ones outside.
    EXPECT_EQ(-1, code.manipulateAttribute(count, 8));
    EXPECT_EQ(-1, code.manipulateAttribute(count, -1));
    // Here, too, a name must match in case and in full; "sourceI" is a mere beginning of sourceId.
    EXPECT_EQ(-1, code.manipulateAttribute(count, "SourceId", 8));
    EXPECT_EQ(-1, code.manipulateAttribute(count, "sourceI", 7));
    const ResultCode& constCode = code;
    EXPECT_EQ(-1, constCode.accessAttribute(count, 8));
    EXPECT_EQ(-1, constCode.accessAttribute(count, "nothing", 7));
    // None of the six failed lookups may have reached the visitor.
    EXPECT_EQ(0, calls);

    std::string seen;
    EXPECT_EQ(0, constCode.accessAttribute(
                     [&](const auto&, const qvlink::api::AttributeInfo& info) {
                         seen = info.d_name_p;
                         return 0;
                     },
                     "exceptions", 10));
    EXPECT_EQ("exceptions", seen);
}

TEST(GeneratedSequenceTest, AssignmentReplacesListsAndKeepsTheTargetAllocator)
{
    CountingAllocator sourceAllocator;
    CountingAllocator targetAllocator;
    ResultCode source(&sourceAllocator);
    // The texts are long so that they need memory of their own; short ones could sit inside the
    // string object and tell nothing about allocators.
    for (const char* field : {"first field name, long enough", "second field name, long enough"}) {
        SubscriptionException& exception = source.exceptions().emplace_back();
        exception.field().makeValue(qvlink::api::String(field));
        exception.errorInfo().errorMessage() = "an error message that is rather long";
    }
    source.resultText().makeValue(qvlink::api::String("the text of the result, long enough"));

    ResultCode target(&targetAllocator);
    // The target starts with three exceptions and the source has two, so the assignment has to
    // drop an element as well as overwrite the others.
    for (int i = 0; i < 3; ++i) {
        target.exceptions().emplace_back().errorInfo().code() = i;
    }
    // The source has no category. The assignment must turn this value back to null and not merely
    // skip it.
    target.category().makeValue(qvlink::api::String("a category that will be removed"));

    target = source;
    EXPECT_EQ(source, target);
    ASSERT_EQ(2u, target.exceptions().size());
    EXPECT_EQ("first field name, long enough", target.exceptions()[0].field().value());
    EXPECT_TRUE(target.category().isNull());
    EXPECT_TRUE(api_test::findForeignMemory(target, targetAllocator).empty())
        << testing::PrintToString(api_test::findForeignMemory(target, targetAllocator));

    // Assigning an object to itself must keep its value and request no memory, so the count is
    // taken just before.
    const std::size_t requests = targetAllocator.allocations();
    const auto& self = target;
    target = self;
    EXPECT_EQ(source, target);
    EXPECT_EQ(requests, targetAllocator.allocations());
}

TEST(GeneratedSequenceTest, CopyUsesTheGivenAllocatorOrTheDefault)
{
    CountingAllocator sourceAllocator;
    CountingAllocator copyAllocator;
    ResultCode source(&sourceAllocator);
    api_test::Filler().fill(source);
    // Counted after the filling, so any later increase would mean that a copy had drawn on the
    // source's allocator.
    const std::size_t sourceRequests = sourceAllocator.allocations();

    const ResultCode copy(source, &copyAllocator);
    EXPECT_EQ(source, copy);
    EXPECT_EQ(sourceRequests, sourceAllocator.allocations());
    EXPECT_TRUE(api_test::findForeignMemory(copy, copyAllocator).empty())
        << testing::PrintToString(api_test::findForeignMemory(copy, copyAllocator));

    // Without an allocator the copy takes the default one, not the source's.
    const ResultCode plainCopy(source);
    EXPECT_EQ(source, plainCopy);
    EXPECT_EQ(sourceRequests, sourceAllocator.allocations());
    // The optional reports the allocator it carries, which tells more than the unchanged count
    // above: it is the process default.
    EXPECT_EQ(qvlink::foundation::AllocatorDefaults::defaultAllocator(),
              plainCopy.resultText().allocator());
}

TEST(GeneratedSequenceTest, OptionalsCreatedLaterUseTheObjectAllocator)
{
    CountingAllocator allocator;
    ResultCode code(&allocator);
    // The optional was null when the object was built, so it must have kept the allocator from
    // then to use it now.
    code.resultText().makeValue(qvlink::api::String("made after construction, long enough"));
    // The allocator has to travel further here: from the object to the list, to the appended
    // element and on to the optional inside it.
    code.exceptions().emplace_back().field().makeValue(
        qvlink::api::String("an element appended after construction"));
    EXPECT_TRUE(api_test::findForeignMemory(code, allocator).empty())
        << testing::PrintToString(api_test::findForeignMemory(code, allocator));
}

// ---- customized types ----

TEST(GeneratedCustomizedTest, ResultAcceptsZeroToFourteen)
{
    Result result;
    EXPECT_EQ(0, result.toBaseValue());
    // Both bounds are included. The loop ends with 14 stored, and the next loop depends on that
    // value.
    for (int value = 0; value <= 14; ++value) {
        EXPECT_EQ(0, result.fromBaseValue(value)) << value;
        EXPECT_EQ(value, result.toBaseValue());
        EXPECT_EQ(0, Result::checkRestrictions(value));
    }
    // 15 and -1 are the nearest numbers outside the range. Each refusal leaves 14 in place, and
    // checkRestrictions, which needs no object, gives the same verdict.
    for (int value : {15, -1, 100, std::numeric_limits<int>::min()}) {
        EXPECT_EQ(-1, result.fromBaseValue(value)) << value;
        EXPECT_EQ(14, result.toBaseValue());
        EXPECT_EQ(-1, Result::checkRestrictions(value));
    }
    result.reset();
    EXPECT_EQ(0, result.toBaseValue());
}

// ---- print layout ----

TEST(GeneratedPrintTest, DefaultResultCodeAndErrorInfo)
{
    // With -1 spaces per level all is printed on one line without a line break at the end; with 4,
    // as below, each member has its own line and one follows the closing bracket too.
    EXPECT_EQ("[ result = 0 resultText = NULL sourceId = NULL resultCode = NULL "
              "category = NULL exceptions = [ ] subcategory = NULL reroutable = NULL ]",
              printed(ResultCode(), 0, -1));
    EXPECT_EQ("[\n"
              "    source = \"\"\n"
              "    code = 0\n"
              "    category = \"\"\n"
              "    errorMessage = \"\"\n"
              "    subcategory = NULL\n"
              "]\n",
              printed(ErrorInfo(), 0, 4));
}

TEST(GeneratedPrintTest, QuotesPlainStringsOnly)
{
    ErrorInfo error;
    error.source() = "src";
    error.code() = -5;
    error.category() = "";
    error.errorMessage() = "bad topic";
    error.subcategory().makeValue(qvlink::api::String("sub cat"));
    // The plain string members are quoted even when empty, while a string held in an optional,
    // like subcategory, prints bare.
    EXPECT_EQ("[ source = \"src\" code = -5 category = \"\" errorMessage = \"bad topic\" "
              "subcategory = sub cat ]",
              printed(error, 0, -1));

    ResultCode code;
    code.result().fromBaseValue(14);
    code.resultText().makeValue(qvlink::api::String("text"));
    code.resultCode().makeValue(-3);
    code.reroutable().makeValue(false);
    EXPECT_EQ("[ result = 14 resultText = text sourceId = NULL resultCode = -3 "
              "category = NULL exceptions = [ ] subcategory = NULL reroutable = false ]",
              printed(code, 0, -1));
}

TEST(GeneratedPrintTest, NestedValuesAndListsIndentOneLevelDeeper)
{
    ResultCode code;
    code.result().fromBaseValue(3);
    // The reference is used up before the second emplace_back below, which may move the elements
    // and leave it dangling.
    SubscriptionException& exception = code.exceptions().emplace_back();
    exception.field().makeValue(qvlink::api::String("LAST_PRICE"));
    exception.errorInfo().source() = "src";
    exception.errorInfo().code() = 7;
    code.exceptions().emplace_back();
    // Each level adds four spaces: exceptions stands at 4, the bracket of an element at 8, field
    // at 12 and source at 16. A closing bracket lines up with the line that opened it.
    const std::string expected =
        "[\n"
        "    result = 3\n"
        "    resultText = NULL\n"
        "    sourceId = NULL\n"
        "    resultCode = NULL\n"
        "    category = NULL\n"
        "    exceptions = [\n"
        "        [\n"
        "            field = LAST_PRICE\n"
        "            errorInfo = [\n"
        "                source = \"src\"\n"
        "                code = 7\n"
        "                category = \"\"\n"
        "                errorMessage = \"\"\n"
        "                subcategory = NULL\n"
        "            ]\n"
        "        ]\n"
        "        [\n"
        "            field = NULL\n"
        "            errorInfo = [\n"
        "                source = \"\"\n"
        "                code = 0\n"
        "                category = \"\"\n"
        "                errorMessage = \"\"\n"
        "                subcategory = NULL\n"
        "            ]\n"
        "        ]\n"
        "    ]\n"
        "    subcategory = NULL\n"
        "    reroutable = NULL\n"
        "]\n";
    EXPECT_EQ(expected, printed(code, 0, 4));
    // The one-line form has the same tokens in the same order, with a single space wherever the
    // other breaks and indents.
    EXPECT_EQ("[ result = 3 resultText = NULL sourceId = NULL resultCode = NULL category = NULL "
              "exceptions = [ [ field = LAST_PRICE errorInfo = [ source = \"src\" code = 7 "
              "category = \"\" errorMessage = \"\" subcategory = NULL ] ] [ field = NULL "
              "errorInfo = [ source = \"\" code = 0 category = \"\" errorMessage = \"\" "
              "subcategory = NULL ] ] ] subcategory = NULL reroutable = NULL ]",
              printed(code, 0, -1));
}

TEST(GeneratedPrintTest, LevelsAndIndentation)
{
    NodeStatus status;
    status.status() = true;
    struct Case {
        int d_level;
        int d_spacesPerLevel;
        const char* d_expected;
    };
    // The indentation is the level times the spaces: {2, 2} puts the brackets at 4 and the member
    // at 6. A negative level drops it for the first line only, so {-1, 4} opens at 0 but still
    // closes at 4. With -1 spaces the level counts single spaces, 3 for {3, -1}, and with 0 the
    // line breaks stay while the indentation goes.
    const Case cases[] = {
        {0, 4, "[\n    status = true\n]\n"},
        {1, 4, "    [\n        status = true\n    ]\n"},
        {-1, 4, "[\n        status = true\n    ]\n"},
        {2, 2, "    [\n      status = true\n    ]\n"},
        {0, -1, "[ status = true ]"},
        {3, -1, "   [ status = true ]"},
        {-3, -1, "[ status = true ]"},
        {0, 0, "[\nstatus = true\n]\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.d_expected, printed(status, c.d_level, c.d_spacesPerLevel))
            << c.d_level << " " << c.d_spacesPerLevel;
    }
}

TEST(GeneratedPrintTest, UndefinedAndSelectedChoices)
{
    AuthorizationUpdateInfo info;
    // The text for an undefined choice is not indented at any level; only the brackets follow the
    // level, as the next line shows with 4 spaces.
    EXPECT_EQ("[\nSELECTION UNDEFINED\n]\n", printed(info, 0, 4));
    EXPECT_EQ("    [\nSELECTION UNDEFINED\n    ]\n", printed(info, 1, 4));
    // Even the one-line form breaks the line here, after the text, and closes with a space and the
    // bracket.
    EXPECT_EQ("[SELECTION UNDEFINED\n ]", printed(info, 0, -1));

    AuthorizationUpdate update;
    update.eventId() = 12;
    update.data().makeRevoked().reason() = 2;
    // revoked() reaches the value made on the line before. The number is the largest 64-bit
    // unsigned one and would print as -1 if it were treated as signed.
    update.data().revoked().tavnum().makeValue(18446744073709551615ULL);
    EXPECT_EQ("[\n"
              "    eventId = 12\n"
              "    data = [\n"
              "        revoked = [\n"
              "            reason = 2\n"
              "            tavnum = 18446744073709551615\n"
              "            source = NULL\n"
              "        ]\n"
              "    ]\n"
              "]\n",
              printed(update, 0, 4));
    // A choice adds a level of its own: data opens a bracket around the name of the selection, and
    // the selected value opens another.
    EXPECT_EQ("[ eventId = 12 data = [ revoked = [ reason = 2 tavnum = 18446744073709551615 "
              "source = NULL ] ] ]",
              printed(update, 0, -1));
}

TEST(GeneratedPrintTest, EmptyAndFilledLists)
{
    AuthorizationResponsePrivileges privileges;
    // Two of the lists' elements are set and the other three lists stay empty, to show both forms
    // in one text.
    privileges.eids() = {101, 102};
    privileges.source().makeValue(4);
    EXPECT_EQ("[ eids = [ 101 102 ] produceeids = [ ] consumesvcs = [ ] producesvcs = [ ] "
              "tavnum = NULL useCached = NULL source = 4 ]",
              printed(privileges, 0, -1));
    // In the multi-line form an empty list still takes two lines, its closing bracket directly
    // under its name; on one line it is "[ ]".
    EXPECT_EQ("[\n"
              "    eids = [\n"
              "        101\n"
              "        102\n"
              "    ]\n"
              "    produceeids = [\n"
              "    ]\n"
              "    consumesvcs = [\n"
              "    ]\n"
              "    producesvcs = [\n"
              "    ]\n"
              "    tavnum = NULL\n"
              "    useCached = NULL\n"
              "    source = 4\n"
              "]\n",
              printed(privileges, 0, 4));
}

TEST(GeneratedPrintTest, TheAuthorizationTokenIsMasked)
{
    AuthorizationResponseControl control;
    // A token that is not set prints as NULL, so the mask appears only when there is something to
    // hide.
    EXPECT_EQ("[ status = 0 tokenType = 0 token = NULL duration = NULL authType = NULL ]",
              printed(control, 0, -1));
    const char secret[] = "SECRET-TOKEN-BYTES";
    // The array has a terminating null that is no part of the token; subtracting 1 from its size
    // leaves 18 bytes.
    control.token().makeValue(qvlink::api::ByteArray(secret, secret + sizeof secret - 1));
    control.duration().makeValue(3600);
    // The 18 bytes appear as four asterisks, which gives away neither the content nor the length.
    // The members around the token print as usual.
    EXPECT_EQ("[ status = 0 tokenType = 0 token = **** duration = 3600 authType = NULL ]",
              printed(control, 0, -1));
    const std::string multiLine = printed(control, 0, 4);
    EXPECT_NE(std::string::npos, multiLine.find("    token = ****\n"));
    // The multi-line form must mask as well. Searching for the first word alone also catches a
    // token that is printed in part.
    EXPECT_EQ(std::string::npos, multiLine.find("SECRET"));
}

}  // namespace
