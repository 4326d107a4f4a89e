// Records of the test schema under the service-definition reading rules,
// read from XML: list elements, and the member flags that the
// service-definition records themselves do not carry.

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/codec/xml/xmldecoder.h"
#include "foundation/codec/xml/xmldecoderoptions.h"
#include "foundation/codec/xml/xmlminireader.h"
#include "groups/api/messages/featuretest.h"

namespace qvlink::definitionrulesTest {
namespace {

namespace featuretest = qvlink::api::featuretest;
using ::testing::HasSubstr;

struct Outcome {
    int d_errors;
    int d_skipped;
    int d_warnings;
    std::string d_log;
};

template <class T>
Outcome read(T* value, const std::string& xml, bool skipUnknown = true)
{
    foundation::DecoderOptions options;
    options.setSkipUnknownElements(skipUnknown);
    foundation::MiniReader reader;
    foundation::Decoder decoder(&options, &reader);
    const int errors = decoder.decode(xml.data(), xml.size(), value);
    return {errors, decoder.skippedElementCount(), decoder.warningCount(),
            std::string(decoder.loggedMessages())};
}

template <class V>
std::vector<std::int64_t> numbersOf(const V& vector)
{
    return std::vector<std::int64_t>(vector.begin(), vector.end());
}

TEST(DefinitionRulesListTest, ListElements)
{
    struct Row {
        const char* d_xml;
        std::vector<std::int64_t> d_numbers;
    };
    const Row rows[] = {
        {"<L><numbers>  1 2\t3\n</numbers></L>", {1, 2, 3}},
        // An item continues across a comment.
        {"<L><numbers>12<!--c-->34</numbers></L>", {1234}},
        // A second list element replaces the first.
        {"<L><numbers>1 2</numbers><numbers>3</numbers></L>", {3}},
        {"<L><numbers> </numbers></L>", {}},
        {"<L><numbers>5</numbers><numbers> </numbers></L>", {}},
        // An empty element is a list element without content, in either
        // spelling: it empties the list too.
        {"<L><numbers>5</numbers><numbers></numbers></L>", {}},
        {"<L><numbers>5</numbers><numbers/></L>", {}},
        {"<L><numbers/><numbers>6</numbers></L>", {6}},
    };
    for (const Row& row : rows) {
        featuretest::DefinitionLists lists;
        const Outcome outcome = read(&lists, row.d_xml);
        EXPECT_EQ(0, outcome.d_errors) << row.d_xml << "\n" << outcome.d_log;
        EXPECT_EQ(row.d_numbers, numbersOf(lists.numbers())) << row.d_xml;
    }

    featuretest::DefinitionLists words;
    ASSERT_EQ(0, read(&words, "<L><words> a\tbc </words></L>").d_errors);
    ASSERT_EQ(2u, words.words().size());
    EXPECT_EQ("a", words.words()[0]);
    EXPECT_EQ("bc", words.words()[1]);
}

TEST(DefinitionRulesListTest, FailedItemIsTriedAgainAtTheEnd)
{
    featuretest::DefinitionLists lists;
    const Outcome outcome = read(&lists, "<L><numbers>1 x 3</numbers></L>");
    EXPECT_LT(0, outcome.d_errors);
    EXPECT_EQ(std::vector<std::int64_t>({1}), numbersOf(lists.numbers()));
    const std::string push =
        "Unable to push \"1 x 3\" when parsing list or binary type\".";
    const std::string end = "Unable to end parsing list or binary type\".";
    const std::size_t pushAt = outcome.d_log.find(push);
    const std::size_t endAt = outcome.d_log.find(end);
    ASSERT_NE(std::string::npos, pushAt) << outcome.d_log;
    ASSERT_NE(std::string::npos, endAt) << outcome.d_log;
    EXPECT_LT(pushAt, endAt);

    // A failing last item is reported by the end alone.
    featuretest::DefinitionLists last;
    const Outcome tail = read(&last, "<L><numbers>1 2 x</numbers></L>");
    EXPECT_LT(0, tail.d_errors);
    EXPECT_EQ(std::vector<std::int64_t>({1, 2}), numbersOf(last.numbers()));
    EXPECT_THAT(tail.d_log, HasSubstr(end));
    EXPECT_EQ(std::string::npos, tail.d_log.find("Unable to push")) << tail.d_log;
}

TEST(DefinitionRulesListTest, ListAttribute)
{
    // A list given as an attribute replaces the vector; a failing item
    // fails the attribute and the items before it stay.
    featuretest::DefinitionLists lists;
    Outcome outcome = read(&lists, "<L numbers=' 4\t5 '><numbers>1</numbers></L>");
    EXPECT_EQ(0, outcome.d_errors) << outcome.d_log;
    EXPECT_EQ(std::vector<std::int64_t>({1}), numbersOf(lists.numbers()));
    outcome = read(&lists, "<L numbers='1 x 3'/>");
    EXPECT_LT(0, outcome.d_errors);
    EXPECT_THAT(outcome.d_log,
                HasSubstr("Unable to parse \"1 x 3\" (for 'numbers' attribute)\".\n"));
    EXPECT_EQ(std::vector<std::int64_t>({1}), numbersOf(lists.numbers()));

    featuretest::DefinitionLists spaced;
    EXPECT_EQ(0, read(&spaced, "<L numbers=' 4\t5 '/>").d_errors);
    EXPECT_EQ(std::vector<std::int64_t>({4, 5}), numbersOf(spaced.numbers()));
    EXPECT_EQ(0, read(&spaced, "<L numbers='  '/>").d_errors);
    EXPECT_TRUE(spaced.numbers().empty());
}

TEST(DefinitionRulesListTest, GenericRecordsKeepAppending)
{
    // Outside the service-definition rules a list element appends to what
    // the vector holds and a failed item is dropped at once.
    featuretest::GenericLists lists;
    EXPECT_EQ(0, read(&lists, "<L><numbers>1 2</numbers><numbers>3</numbers></L>").d_errors);
    EXPECT_EQ(std::vector<std::int64_t>({1, 2, 3}), numbersOf(lists.numbers()));

    featuretest::GenericLists failed;
    const Outcome outcome = read(&failed, "<L><numbers>1 x 3</numbers></L>");
    EXPECT_LT(0, outcome.d_errors);
    EXPECT_EQ(std::string::npos, outcome.d_log.find("Unable to end parsing")) << outcome.d_log;
}

TEST(DefinitionRulesMemberTest, NillableOptional)
{
    struct Row {
        const char* d_xml;
        bool d_null;
    };
    const Row rows[] = {
        {"<M><maybe/></M>", true},
        {"<M><maybe></maybe></M>", true},
        // The nil attribute counts under any prefix.
        {"<M xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'>"
         "<maybe xsi:nil='true'/></M>",
         true},
        {"<M xmlns:q='urn:q'><maybe q:nil='true'/></M>", true},
        // A later nil element resets a value read before.
        {"<M xmlns:q='urn:q'><maybe>4</maybe><maybe q:nil='true'/></M>", true},
        // nil="false" is passed on and the value is read.
        {"<M xmlns:q='urn:q'><maybe q:nil='false'>5</maybe></M>", false},
    };
    for (const Row& row : rows) {
        featuretest::DefinitionMembers members;
        const Outcome outcome = read(&members, row.d_xml);
        EXPECT_EQ(0, outcome.d_errors) << row.d_xml << "\n" << outcome.d_log;
        EXPECT_EQ(row.d_null, members.maybe().isNull()) << row.d_xml;
        if (!row.d_null && !members.maybe().isNull()) {
            EXPECT_EQ(5, members.maybe().value());
        }
    }
}

TEST(DefinitionRulesMemberTest, UntaggedRecordMember)
{
    // The element is read as the record member's own member of that name.
    featuretest::DefinitionMembers members;
    const Outcome found = read(&members, "<M><left> 7 </left><tail>3</tail></M>");
    ASSERT_EQ(0, found.d_errors) << found.d_log;
    ASSERT_FALSE(members.left().left().isNull());
    EXPECT_EQ(7, members.left().left().value());
    EXPECT_TRUE(members.left().right().isNull());
    EXPECT_EQ(3, members.tail().value());

    // A name that is none of its members is counted and skipped, and
    // reading goes on...
    featuretest::DefinitionMembers skipped;
    const Outcome counted = read(&skipped, "<M><inner><left>1</left></inner><tail>3</tail></M>");
    EXPECT_EQ(0, counted.d_errors) << counted.d_log;
    EXPECT_EQ(1, counted.d_skipped);
    EXPECT_TRUE(skipped.inner().left().isNull());
    EXPECT_EQ(3, skipped.tail().value());

    // ...or, without skipping, fails.
    featuretest::DefinitionMembers refused;
    const Outcome failed = read(&refused, "<M><inner><left>1</left></inner></M>", false);
    EXPECT_LT(0, failed.d_errors);
    EXPECT_EQ(0, failed.d_skipped);
    EXPECT_THAT(failed.d_log, HasSubstr("Unable to decode sub-element 'inner'."));
    EXPECT_TRUE(refused.inner().left().isNull());
}

TEST(DefinitionRulesMemberTest, SimpleContent)
{
    // Text keeps its blanks whole; other values are read trimmed.
    featuretest::DefinitionText text;
    ASSERT_EQ(0, read(&text, "<T> a b </T>").d_errors);
    EXPECT_EQ(" a b ", text.text());
    featuretest::DefinitionFlag flag;
    ASSERT_EQ(0, read(&flag, "<F> true </F>").d_errors);
    EXPECT_TRUE(flag.flag());

    // An optional or a record has no text form here, even blank; an
    // optional is not given a value.
    struct Row {
        const char* d_xml;
        const char* d_text;
    };
    const Row rows[] = {
        {"<O>x</O>", "Unable to parse \"x\" within simple content\"."},
        {"<O>5</O>", "Unable to parse \"5\" within simple content\"."},
        {"<O> </O>", "Unable to parse \"\" within simple content\"."},
        {"<N>x</N>", "Unable to parse \"x\" within simple content\"."},
        {"<N> </N>", "Unable to parse \"\" within simple content\"."},
    };
    for (const Row& row : rows) {
        const std::string xml = row.d_xml;
        Outcome outcome;
        if (xml[1] == 'O') {
            featuretest::DefinitionOptional optional;
            outcome = read(&optional, xml);
            EXPECT_TRUE(optional.value().isNull()) << xml;
        }
        else {
            featuretest::DefinitionNested nested;
            outcome = read(&nested, xml);
        }
        EXPECT_LT(0, outcome.d_errors) << xml;
        EXPECT_THAT(outcome.d_log, HasSubstr(row.d_text)) << xml;
    }
}

}  // namespace
}  // namespace qvlink::definitionrulesTest
