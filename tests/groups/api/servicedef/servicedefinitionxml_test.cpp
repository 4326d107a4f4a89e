// Service-definition records read from XML: the refusals with their exact
// texts, and one small document per reading rule (attributes by local
// name, members given as elements, repeated members, empty choices, empty
// elements, trimmed element text).

#include <string>

#include <gtest/gtest.h>

#include "foundation/codec/xml/xmldecoder.h"
#include "foundation/codec/xml/xmldecoderoptions.h"
#include "foundation/codec/xml/xmlminireader.h"
#include "groups/api/messages/servicedefinition.h"

namespace qvlink::servicedefinitionxmlTest {
namespace {

namespace sd = qvlink::api::servicedef;

struct Outcome {
    int d_errors;
    int d_skipped;
    std::string d_messages;
};

template <class T>
Outcome read(T* value, const std::string& xml)
{
    const foundation::DecoderOptions options;
    foundation::MiniReader reader;
    foundation::Decoder decoder(&options, &reader);
    const int errors = decoder.decode(xml.data(), xml.size(), value);
    return {errors, decoder.skippedElementCount(), std::string(decoder.loggedMessages())};
}

TEST(ServiceDefinitionXmlReadingTest, RefusalTexts)
{
    struct Row {
        const char* d_xml;
        const char* d_text;
    };
    const Row rows[] = {
        // Text inside a record or a choice is quoted trimmed.
        {"<Property name='a' value='b'> word </Property>", "Unexpected characters: \"word\"."},
        {"<Constant name='c'><value> x </value></Constant>",
         "Invalid characters \"x\" when parsing choice."},
        // An attribute value is quoted as it stands.
        {"<Element name='n' type='t' id=' 5'/>",
         "Unable to parse \" 5\" (for 'id' attribute)\".\n"},
        // A choice whose content (white space) selects nothing.
        {"<Constant name='c'><value> </value></Constant>", "No elements selected in choice."},
        {"<Constant name='c'><value><Int64>1</Int64><String>s</String></value></Constant>",
         "Only one selection is permitted inside choice."},
        {"<SimpleType name='s' type='int32'/>", "(for 'type' attribute)"},
    };
    for (const Row& row : rows) {
        sd::Constant constant;
        sd::Property property;
        sd::Element element;
        sd::SimpleType simple;
        const std::string xml = row.d_xml;
        Outcome outcome;
        if (xml.rfind("<Property", 0) == 0) {
            outcome = read(&property, xml);
        }
        else if (xml.rfind("<Constant", 0) == 0) {
            outcome = read(&constant, xml);
        }
        else if (xml.rfind("<Element", 0) == 0) {
            outcome = read(&element, xml);
        }
        else {
            outcome = read(&simple, xml);
        }
        EXPECT_NE(0, outcome.d_errors) << xml;
        EXPECT_NE(std::string::npos, outcome.d_messages.find(row.d_text))
            << xml << "\n" << outcome.d_messages;
    }
}

TEST(ServiceDefinitionXmlReadingTest, ReadingRules)
{
    // A prefixed attribute fills the member of its local name; a member
    // written as an attribute is also read from a child element.
    sd::Property property;
    ASSERT_EQ(0, read(&property, "<Property xmlns:p='urn:x' p:name='a' value='b'/>").d_errors);
    EXPECT_EQ("a", property.name());
    ASSERT_EQ(0, read(&property, "<Property value='b'><name> nm </name></Property>").d_errors);
    EXPECT_EQ(" nm ", property.name()) << "text members keep their blanks";

    // A repeated array member appends, a repeated scalar keeps the later
    // value; element text of numbers and booleans is trimmed.
    sd::Element element;
    ASSERT_EQ(0, read(&element, "<Element name='a' type='t'><alternateId> 1 </alternateId>"
                                "<description>x</description><alternateId>2</alternateId>"
                                "<description>y</description><nillable> true </nillable>"
                                "</Element>")
                     .d_errors);
    EXPECT_EQ((std::vector<std::int64_t>{1, 2}),
              std::vector<std::int64_t>(element.alternateId().begin(), element.alternateId().end()));
    EXPECT_EQ("y", element.description());
    EXPECT_TRUE(element.nillable().value());

    // An empty choice element has no selection, in either spelling; an
    // empty bool element keeps its default.
    sd::Constant constant;
    ASSERT_EQ(0, read(&constant, "<Constant name='c'><value/></Constant>").d_errors);
    EXPECT_EQ(-1, constant.value().selectionId());
    ASSERT_EQ(0, read(&constant, "<Constant name='c'><value></value></Constant>").d_errors);
    EXPECT_EQ(-1, constant.value().selectionId());
    sd::Event event;
    ASSERT_EQ(0, read(&event, "<Event name='e' eventType='t'><cacheable/></Event>").d_errors);
    EXPECT_TRUE(event.cacheable());

    // Unknown elements are skipped and counted, unknown attributes ignored.
    const Outcome outcome =
        read(&event, "<Event name='e' eventType='t' colour='red'><shade>x</shade></Event>");
    EXPECT_EQ(0, outcome.d_errors);
    EXPECT_EQ(1, outcome.d_skipped);
}

TEST(ServiceDefinitionXmlReadingTest, ElementMemberGivenAsAttributeWarnsAndGoesOn)
{
    const foundation::DecoderOptions options;
    foundation::MiniReader reader;
    foundation::Decoder decoder(&options, &reader);
    const std::string xml =
        "<Element name='n' type='t' description='d'><alternateId>4</alternateId></Element>";
    sd::Element element;
    ASSERT_EQ(0, decoder.decode(xml.data(), xml.size(), &element)) << decoder.loggedMessages();
    EXPECT_EQ(1, decoder.warningCount());
    EXPECT_NE(std::string_view::npos,
              decoder.loggedMessages().find(
                  ": Warning: Object 'description' is being parsed as an attribute, but it does "
                  "not have the 'IS_ATTRIBUTE' flag set."))
        << decoder.loggedMessages();
    EXPECT_EQ("d", element.description());
    ASSERT_EQ(1u, element.alternateId().size());
    EXPECT_EQ(4, element.alternateId()[0]);
}

}  // namespace
}  // namespace qvlink::servicedefinitionxmlTest
