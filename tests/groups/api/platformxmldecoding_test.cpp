// Platform messages read from XML: root, attributes, child elements,
// choices, simple values, simple content and the list parser, with the
// texts of the failures.

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/codec/xml/typesparserutil.h"
#include "foundation/codec/xml/xmldecoder.h"
#include "foundation/codec/xml/xmldecoderoptions.h"
#include "foundation/codec/xml/xmlerrorinfo.h"
#include "foundation/codec/xml/xmlminireader.h"
#include "groups/api/messages/featuretest.h"
#include "groups/api/messages/protocol.h"

namespace qvlink::platformxmldecodingTest {
namespace {

namespace protocol = qvlink::api::protocol;
using ::testing::HasSubstr;
using ::testing::Not;

// What one decode leaves behind, copied out of the decoder so that it can be examined after the
// decoder is gone. A zero rc is success; the failures below give one or more.
struct Outcome {
    int rc;
    std::string log;
    int skipped;
    int warnings;
};

// Builds a new decoder for each call, so the log and the counts belong to that document alone. The
// value is the caller's and is often reused: once a root element is found its old content is
// dropped, which several tests rely on.
template <class T>
Outcome decodeXml(T* value, const std::string& xml, bool skipUnknown = true)
{
    foundation::DecoderOptions options;
    options.setSkipUnknownElements(skipUnknown);
    foundation::MiniReader reader;
    foundation::XmlErrorInfo errorInfo;
    foundation::Decoder decoder(&options, &reader, &errorInfo);
    const int rc = decoder.decode(xml.data(), xml.size(), value);
    // The messages are copied into a string because the decoder that holds them ends with this
    // function.
    return {rc, std::string(decoder.loggedMessages()), decoder.skippedElementCount(),
            decoder.warningCount()};
}

// Puts the severity in front of the text, so that a warning with the same words cannot satisfy a
// check for an error.
std::string error(const std::string& message)
{
    return ": Error: " + message;
}

TEST(PlatformXmlRootTest, RootNameCountsAndAFailedOpen)
{
    // The root name is not compared with the type: a document named Anything still fills a Close,
    // and only the children decide.
    protocol::Close close;
    const Outcome outcome =
        decodeXml(&close, "<Anything><streamHandleList>7</streamHandleList></Anything>");
    ASSERT_EQ(0, outcome.rc) << outcome.log;
    EXPECT_EQ(std::vector<std::int64_t>({7}),
              std::vector<std::int64_t>(close.streamHandleList().begin(),
                                        close.streamHandleList().end()));

    // No root element: an error (one for an empty stream), the message
    // untouched.
    EXPECT_EQ(1, decodeXml(&close, "").rc);
    // The message still holds the 7 from the first decode. Its size staying at one shows that the
    // old content is dropped only when a root is reached, not when the decode starts.
    for (const char* xml : {"", "<?xml version=\"1.0\"?>", "   "}) {
        SCOPED_TRACE(xml);
        EXPECT_LE(1, decodeXml(&close, xml).rc);
        EXPECT_EQ(1u, close.streamHandleList().size());
    }

    // Warnings alone decode; a decoder counts each decode from zero.
    protocol::Open open;
    // An element member given as an attribute is taken, at the price of one warning, and warnings
    // do not enter the result.
    const Outcome warned = decodeXml(&open, "<Open uts=\"T1\"/>");
    EXPECT_EQ(0, warned.rc);
    EXPECT_EQ(1, warned.warnings);

    foundation::DecoderOptions options;
    foundation::MiniReader reader;
    foundation::Decoder decoder(&options, &reader);
    const std::string bad = "<Close><streamHandleList>x</streamHandleList></Close>";
    // One decoder reads the same bad text twice. Errors carried over from the first decode would
    // make the two results differ.
    EXPECT_EQ(decoder.decode(bad.data(), bad.size(), &close),
              decoder.decode(bad.data(), bad.size(), &close));
}

TEST(PlatformXmlAttributeTest, ValuesWithTheWarningAndTheFailureText)
{
    protocol::Open open;
    Outcome outcome = decodeXml(&open, "<Open uts=\"T1\" nosuch=\"1\"/>");
    ASSERT_EQ(0, outcome.rc);
    EXPECT_EQ("T1", open.uts().toBaseValue());
    EXPECT_THAT(outcome.log,
                HasSubstr(": Warning: Object 'uts' is being parsed as an attribute, but it does "
                          "not have the 'IS_ATTRIBUTE' flag set.\n"));
    EXPECT_EQ(1, outcome.warnings);  // the unknown name draws nothing
    // Blanks around a string in an attribute belong to the value and are kept.
    ASSERT_EQ(0, decodeXml(&open, "<Open uts=\" T1 \"/>").rc);
    EXPECT_EQ(" T1 ", open.uts().toBaseValue());

    protocol::PathUpdateSequence sequence;
    ASSERT_EQ(0, decodeXml(&sequence, "<P sequence=\"42\"/>").rc);
    EXPECT_EQ(42u, sequence.sequence());
    // The largest unsigned 64-bit number is the upper edge that is still accepted. The list below
    // holds the next number up, 18446744073709551616, which must be refused and not wrap round to
    // 0.
    ASSERT_EQ(0, decodeXml(&sequence, "<P sequence=\"18446744073709551615\"/>").rc);
    EXPECT_EQ(18446744073709551615u, sequence.sequence());
    // Number attributes are read strictly: a sign, a blank or an empty text fails. Even "-0" is
    // refused, though its value would fit, so the minus sign itself is what matters.
    for (const char* bad : {"+42", " 42", "4 2", "", "-0", "-1", "18446744073709551616"}) {
        SCOPED_TRACE(bad);
        outcome = decodeXml(&sequence, std::string("<P sequence=\"") + bad + "\"/>");
        EXPECT_LE(1, outcome.rc);
        // The message quotes the attribute text as it was written, leading blank included, and
        // names the attribute.
        EXPECT_THAT(outcome.log, HasSubstr(error(std::string("Unable to parse \"") + bad +
                                                 "\" (for 'sequence' attribute)\".\n")));
    }

    protocol::ServiceCodeEntry entry;
    ASSERT_EQ(0, decodeXml(&entry, "<E state=\"unavailable\"/>").rc);
    EXPECT_EQ(protocol::ServiceState::unavailable, entry.state());
    // An enumerator is known by its exact name. Another case does not match, and neither does a
    // number.
    for (const char* bad : {"Unavailable", "1"}) {
        EXPECT_LE(1, decodeXml(&entry, std::string("<E state=\"") + bad + "\"/>").rc) << bad;
    }

    // Members without a text form: the warning, then the failure.
    protocol::OpenRequest request;
    // The warning is given before the text is parsed, so a member that cannot take the text yields
    // one warning and also the error.
    outcome = decodeXml(&request, "<R openList=\"x\"/>");
    EXPECT_LE(1, outcome.rc);
    EXPECT_EQ(1, outcome.warnings);
    EXPECT_THAT(outcome.log, HasSubstr(error("Unable to parse \"x\" (for 'openList' attribute)")));
    protocol::OpenResult result;
    // Even an empty text is refused for a single record, so an empty attribute is no way to ask
    // for a default one.
    outcome = decodeXml(&result, "<R opened=\"\"/>");
    EXPECT_LE(1, outcome.rc);
    EXPECT_EQ(1, outcome.warnings);
}

TEST(PlatformXmlElementTest, ArraysOptionalsAndUnknownChildren)
{
    protocol::OpenRequest request;
    // Each openList element adds one entry to the array, in the order of the document.
    ASSERT_EQ(0, decodeXml(&request, "<R><openList><id>1</id></openList>"
                                     "<openList><id>2</id></openList></R>")
                     .rc);
    ASSERT_EQ(2u, request.openList().size());
    EXPECT_EQ(2, request.openList()[1].id());
    EXPECT_LE(1, decodeXml(&request, "<R><openList><id>1</id></openList>"
                                     "<openList><id>x</id></openList></R>")
                     .rc);
    // The two entries of the earlier decode are gone, and the entry that failed on "x" stays
    // beside the good one, which makes two. Had the old ones been kept there would be four.
    EXPECT_EQ(2u, request.openList().size());

    protocol::DataSet dataSet;
    ASSERT_EQ(0, decodeXml(&dataSet, "<D><contentTransform/></D>").rc);
    // An empty element is enough to make an optional record present, with its members at their
    // defaults.
    EXPECT_FALSE(dataSet.contentTransform().isNull());

    // A second occurrence of an optional parses over the first.
    protocol::SubscriptionResult subscription;
    // The second element sets pgmPort to 6 without resetting the record, so udpPort keeps the 5
    // from the first. Making a new value for each occurrence would lose it.
    ASSERT_EQ(0, decodeXml(&subscription,
                           "<S><multicastEndpoint><udpPort>5</udpPort></multicastEndpoint>"
                           "<multicastEndpoint><pgmPort>6</pgmPort></multicastEndpoint></S>")
                     .rc);
    ASSERT_FALSE(subscription.multicastEndpoint().isNull());
    EXPECT_EQ(5, subscription.multicastEndpoint().value().udpPort());
    EXPECT_EQ(6, subscription.multicastEndpoint().value().pgmPort());

    const std::string unknown = "<R><nosuch><a>1</a></nosuch><openList/></R>";
    const Outcome skipped = decodeXml(&request, unknown);
    EXPECT_EQ(0, skipped.rc);
    // An unknown element is passed over with everything inside it and counted once: the child "a"
    // adds nothing to the count. Reading goes on with openList behind it.
    EXPECT_EQ(1, skipped.skipped);
    EXPECT_EQ(1u, request.openList().size());
    // The same document fails when skipping is off, so the option alone decides between a count
    // and an error.
    const Outcome refused = decodeXml(&request, unknown, false);
    EXPECT_LE(1, refused.rc);
    EXPECT_THAT(refused.log, HasSubstr(error("Unable to decode sub-element 'nosuch'.")));

    // Arrays keep document order across other elements; a failure keeps
    // what came before and the failed element.
    protocol::Close close;
    // Blanks around a number in element text are accepted, as in " 9 ", whereas a number attribute
    // with a leading blank is refused.
    ASSERT_EQ(0, decodeXml(&close, "<C><streamHandleList>7</streamHandleList><x/>"
                                   "<streamHandleList>8</streamHandleList><y>1</y>"
                                   "<streamHandleList> 9 </streamHandleList></C>")
                     .rc);
    EXPECT_EQ(std::vector<std::int64_t>({7, 8, 9}),
              std::vector<std::int64_t>(close.streamHandleList().begin(),
                                        close.streamHandleList().end()));
    EXPECT_LE(1, decodeXml(&close, "<C><streamHandleList>7</streamHandleList>"
                                   "<streamHandleList>x</streamHandleList>"
                                   "<streamHandleList>9</streamHandleList></C>")
                     .rc);
    // The 7 and the element made for "x" are there, and the 9 behind it was not read. After a
    // failure the last entry holds no usable value, which is why only the first is compared.
    EXPECT_EQ(2u, close.streamHandleList().size());
    EXPECT_EQ(7, close.streamHandleList()[0]);

    protocol::RegistrationRequest registration;
    // An element without text sets the nullable number to zero and does not leave it null, so an
    // empty load differs from an absent one.
    ASSERT_EQ(0, decodeXml(&registration, "<R><load/></R>").rc);
    ASSERT_FALSE(registration.load().isNull());
    EXPECT_EQ(0, registration.load().value());
}

TEST(PlatformXmlElementTest, CharactersAroundChildren)
{
    protocol::OpenRequest request;
    // All six blank characters may stand between children. Vertical tab and form feed are not
    // legal in XML 1.0 text, yet they are passed over here like the others.
    ASSERT_EQ(0, decodeXml(&request, "<R>\t\n\v\f\r <openList/> </R>").rc);
    // A no-break space, alone or encoded, is a character, not a blank.
    for (const char* xml : {"<R>\xA0<openList/></R>", "<R>\xC2\xA0<openList/></R>"}) {
        EXPECT_LE(1, decodeXml(&request, xml).rc);
    }
    Outcome outcome;
    outcome = decodeXml(&request, "<R>abc<openList/></R>");
    EXPECT_LE(1, outcome.rc);
    // One piece of stray text gives two errors, the first about the characters and the second
    // about adding them, and both must be in the log.
    EXPECT_THAT(outcome.log, HasSubstr(error("Unexpected characters: \"abc\".")));
    EXPECT_THAT(outcome.log, HasSubstr(error("Unable to add \"abc\".")));
    EXPECT_TRUE(request.openList().empty());  // nothing further read
}

TEST(PlatformXmlChoiceTest, UntaggedAndWrappedChoices)
{
    protocol::OpenResult result;
    // The choice in this type has no element of its own: "error" stands directly beside openId and
    // still selects inside the choice.
    ASSERT_EQ(0, decodeXml(&result, "<R><openId>3</openId><error><code>9</code></error></R>").rc);
    EXPECT_EQ(3, result.openId());
    ASSERT_TRUE(result.choice().isErrorValue());
    EXPECT_EQ(9, result.choice().error().code());
    // With no wrapper, a second selection replaces the first without an error, so the last one in
    // the document stands.
    ASSERT_EQ(0, decodeXml(&result, "<R><opened><streamId>1</streamId></opened>"
                                    "<error><code>4</code></error></R>")
                     .rc);
    ASSERT_TRUE(result.choice().isErrorValue());
    EXPECT_EQ(4, result.choice().error().code());
    // Selections match by exact case, and "Choice" is no element name here either. Both count as
    // unknown elements, and the selection left from the previous decode is cleared, not kept.
    for (const char* name : {"OPENED", "Choice"}) {
        SCOPED_TRACE(name);
        const std::string xml = std::string("<R><") + name + "/></R>";
        const Outcome skipped = decodeXml(&result, xml);
        EXPECT_EQ(0, skipped.rc);
        EXPECT_EQ(1, skipped.skipped);
        EXPECT_TRUE(result.choice().isUndefinedValue());
    }
    // With skipping off the failure speaks of a selection, not of a sub-element as it does for a
    // type without such a choice.
    EXPECT_THAT(decodeXml(&result, "<R><OPENED/></R>", false).log,
                HasSubstr(error("Unable to make selection: \"OPENED\".")));

    protocol::Reachable reachable;
    ASSERT_EQ(0, decodeXml(&reachable, "<R><routerId>R1</routerId></R>").rc);
    ASSERT_TRUE(reachable.choice().isRouterIdValue());
    EXPECT_EQ("R1", reachable.choice().routerId());

    protocol::SubscriptionResult subscription;
    // In a wrapped choice the same selection may come again. The second parses over the first, so
    // the ids 1 and 2 both end up in the list and its size is two.
    ASSERT_EQ(0, decodeXml(&subscription,
                           "<S><contentFilter><fieldIdWhitelist><permittedFieldIds>1"
                           "</permittedFieldIds></fieldIdWhitelist><fieldIdWhitelist>"
                           "<permittedFieldIds>2</permittedFieldIds></fieldIdWhitelist>"
                           "</contentFilter></S>")
                     .rc);
    ASSERT_FALSE(subscription.contentFilter().isNull());
    ASSERT_TRUE(subscription.contentFilter().value().isFieldIdWhitelistValue());
    EXPECT_EQ(2u, subscription.contentFilter().value().fieldIdWhitelist().permittedFieldIds().size());

    // An element closed at once makes the choice present but leaves it undefined, and this is no
    // error. A blank between the tags is one, as the table below shows.
    ASSERT_EQ(0, decodeXml(&subscription, "<S><contentFilter/></S>").rc);
    ASSERT_FALSE(subscription.contentFilter().isNull());
    EXPECT_TRUE(subscription.contentFilter().value().isUndefinedValue());

    // What a wrapped choice refuses. An unknown element counts as a selection even while unknown
    // elements are being skipped, so it clashes with a known one whichever comes first.
    const struct {
        const char* inner;
        const char* message;
    } failures[] = {
        {"<fieldIdWhitelist/><other/>", "Only one selection is permitted inside choice."},
        {"<other/><fieldIdWhitelist/>", "Only one selection is permitted inside choice."},
        {" ", "No elements selected in choice."},
        {"x<fieldIdWhitelist/>", "Invalid characters \"x\" when parsing choice."},
    };
    for (const auto& test : failures) {
        SCOPED_TRACE(test.inner);
        const Outcome outcome = decodeXml(
            &subscription, std::string("<S><contentFilter>") + test.inner + "</contentFilter></S>");
        EXPECT_LE(1, outcome.rc);
        EXPECT_THAT(outcome.log, HasSubstr(error(test.message)));
    }
}

TEST(PlatformXmlSimpleTest, ElementTexts)
{
    protocol::DataSet dataSet;
    ASSERT_EQ(0, decodeXml(&dataSet, "<D><uts>X1</uts></D>").rc);
    EXPECT_EQ("X1", dataSet.uts().toBaseValue());
    ASSERT_EQ(0, decodeXml(&dataSet, "<D><uts></uts></D>").rc);
    EXPECT_EQ("", dataSet.uts().toBaseValue());
    // Skipping unknown elements does not reach into a string: any child there is an error.
    EXPECT_THAT(decodeXml(&dataSet, "<D><uts>a<b/></uts></D>").log,
                HasSubstr(error("Attempted to create sub context for \"b\" inside UTF8 type.")));

    protocol::ServiceCodeEntry entry;
    // Starts from the other state, so that the value checked next cannot be the one the entry
    // already had.
    entry.state() = protocol::ServiceState::unavailable;
    // Blanks around an enumerator in element text are dropped before its name is looked up.
    ASSERT_EQ(0, decodeXml(&entry, "<E><state> available </state></E>").rc);
    EXPECT_EQ(protocol::ServiceState::available, entry.state());
    EXPECT_LE(1, decodeXml(&entry, "<E><state>1</state></E>").rc);
    EXPECT_THAT(decodeXml(&entry, "<E><state>Available</state></E>").log,
                HasSubstr(error("Unable to parse \"Available\" when parsing list or binary "
                                "type\".\n")));
    EXPECT_THAT(decodeXml(&entry, "<E><state><x/></state></E>").log,
                HasSubstr(error("Attempted to create sub context for \"x\" inside simple "
                                "type\".")));

    protocol::SubServiceCodeRange range;
    ASSERT_EQ(0, decodeXml(&range, "<R><start>18446744073709551615</start></R>").rc);
    EXPECT_EQ(18446744073709551615u, range.start());
    // Blanks are allowed around a number but not instead of one or inside it, so " " and "1 1"
    // fail. The last text is one above the maximum accepted just before.
    for (const char* bad : {"+1", "1 1", " ", "-0", "18446744073709551616"}) {
        EXPECT_LE(1, decodeXml(&range, std::string("<R><start>") + bad + "</start></R>").rc)
            << bad;
    }
}

TEST(PlatformXmlSimpleContentTest, TextOfTheElementIntoItsMember)
{
    namespace featuretest = api::featuretest;
    // Simple content means that the text of the element itself goes to one member, with no child
    // element in between. This type reads the enumerator by name, after dropping blanks.
    featuretest::AvailabilityText text;
    ASSERT_EQ(0, decodeXml(&text, "<A> unavailable </A>").rc);
    EXPECT_EQ(featuretest::Availability::unavailable, text.state());
    EXPECT_LE(1, decodeXml(&text, "<A>Unavailable</A>").rc);
    EXPECT_LE(1, decodeXml(&text, "<A>1</A>").rc);
    featuretest::AvailabilityNumber number;
    // This type takes the same enumeration by number, so the "1" refused just above now selects
    // unavailable. How the member is formatted decides this, not the enumeration.
    ASSERT_EQ(0, decodeXml(&number, "<A>1</A>").rc);
    EXPECT_EQ(featuretest::Availability::unavailable, number.state());

    featuretest::CountText count;
    // Leading zeros do not change the base: 007 is read as decimal 7.
    ASSERT_EQ(0, decodeXml(&count, "<C>007</C>").rc);
    EXPECT_EQ(7u, count.count());
    EXPECT_THAT(decodeXml(&count, "<C>-1</C>").log,
                HasSubstr(error("Unable to parse \"-1\" within simple content\".")));
    // Refused because of the sign, though zero itself would fit, just as in attributes and child
    // elements.
    EXPECT_LE(1, decodeXml(&count, "<C>-0</C>").rc);

    // A nullable member cannot take the text of the element: the decode fails and the member stays
    // null.
    featuretest::OptionalText optional;
    EXPECT_LE(1, decodeXml(&optional, "<O>5</O>").rc);
    EXPECT_TRUE(optional.value().isNull());
}

TEST(PlatformXmlListTest, ListsOfRecords)
{
    api::List<protocol::Open> list;
    // One entry is put in first, so that an empty list afterwards proves the parse cleared it.
    list.emplace_back();
    EXPECT_EQ(0, foundation::TypesParserUtil::parseList(&list, " \t\n\v\f\r", 6));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(0, foundation::TypesParserUtil::parseList(&list, "", 0));
    list.emplace_back();
    // These records have no text form, so the first character that is not blank ends the parse.
    // The null character and the byte A0 count as such characters; the list is cleared even though
    // the call fails.
    for (const std::string& text : {std::string("a"), std::string(" a b "), std::string(1, '\0'),
                                   std::string("\xA0")}) {
        // The length is passed beside the pointer, so the text of a single null character is seen
        // as one character and not as empty.
        EXPECT_EQ(-1, foundation::TypesParserUtil::parseList(&list, text.data(),
                                                              static_cast<int>(text.size())));
        EXPECT_TRUE(list.empty());
    }
    // Items of a type with a text form append; the first refused one ends
    // the parse and only its element is removed.
    std::vector<int> numbers = {9};
    // The old 9 is dropped, 1 and 2 are appended, and the element begun for "x" is taken out
    // again. The 4 is never reached, so {1, 2} is left although the result is -1.
    EXPECT_EQ(-1, foundation::TypesParserUtil::parseList(&numbers, "1 2 x 4", 7));
    EXPECT_EQ(std::vector<int>({1, 2}), numbers);
}

}  // namespace
}  // namespace qvlink::platformxmldecodingTest
