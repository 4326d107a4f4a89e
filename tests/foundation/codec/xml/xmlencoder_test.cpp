// The XML encoder: the exact compact document, the root attributes the
// options ask for, nil and absent members, attributes, element text and
// lists, every failure with its log lines, and a nested document written
// in the pretty layout against its golden file; xmllint checks every
// complete document and Python's ElementTree reads the values back.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "foundation/codec/xml/xmlencoder.h"
#include "tests/foundation/codec/xml/xml_testtypes.h"
#include "tests/foundation/codec/xml/xml_testutil.h"

namespace {

using namespace qvlink::foundation;
using namespace xml_test;

const char k_DECLARATION[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>";
const char k_XSI[] = "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";

// {note: optional nillable string, extra: optional int, values: strings}.
class Members : public SequenceContract<Members> {
  public:
    static constexpr char TYPE_NAME[] = "Members";
    static constexpr int NUM_MEMBERS = 4;
    static constexpr MemberInfo MEMBER_INFO[NUM_MEMBERS] = {
        {0, "note", 4, "", FormattingMode::TEXT | FormattingMode::NILLABLE},
        {1, "extra", 5, "", FormattingMode::DEC},
        {2, "values", 6, "", FormattingMode::TEXT},
        {3, "shape", 5, "", FormattingMode::DEFAULT},
    };
    template <class Self, class F>
    static int forEachMember(Self& s, F&& f)
    {
        int rc = 0;
        if ((rc = f(s.note, MEMBER_INFO[0])) || (rc = f(s.extra, MEMBER_INFO[1])) ||
            (rc = f(s.values, MEMBER_INFO[2])) || (rc = f(s.shape, MEMBER_INFO[3]))) {
            return rc;
        }
        return 0;
    }
    NullableValue<String> note;
    NullableValue<int> extra;
    Vector<String> values;
    Shape shape;
};

Members withShape()
{
    Members members;
    members.shape.makeSelection(Shape::SELECTION_ID_CIRCLE);
    members.shape.circle() = 3;
    return members;
}

TEST(XmlEncoderTest, CompactDocumentWithOneAttribute)
{
    Root root;
    root.name = "x";
    const Encoded out = encodeXml(root);
    EXPECT_EQ(0, out.rc);
    EXPECT_EQ(std::string(k_DECLARATION) + "<Root " + k_XSI + " name=\"x\"/>", out.text);
    EXPECT_EQ("", out.log);
    EXPECT_TRUE(xmllintAccepts(out.text));
}

TEST(XmlEncoderTest, RootAttributesFollowTheOptions)
{
    Members members = withShape();
    EncoderOptions options;
    options.setObjectNamespace("urn:test");
    options.setSchemaLocation("test.xsd");
    Encoded out = encodeXml(members, options);
    ASSERT_EQ(0, out.rc) << out.log;
    EXPECT_EQ(std::string(k_DECLARATION) + "<Members xmlns=\"urn:test\" " + k_XSI +
                  " xsi:schemaLocation=\"urn:test test.xsd\"><note xsi:nil=\"true\"/>"
                  "<shape><circle>3</circle></shape></Members>",
              out.text);
    EXPECT_TRUE(xmllintAccepts(out.text));

    // Without the xsi alias: no xmlns:xsi, no schema location, no xsi:nil.
    options.setOutputXSIAlias(false);
    out = encodeXml(members, options);
    EXPECT_EQ(std::string(k_DECLARATION) +
                  "<Members xmlns=\"urn:test\"><note/><shape><circle>3</circle></shape></Members>",
              out.text);
    EXPECT_TRUE(xmllintAccepts(out.text));

    // Without a namespace the nil element has no attribute either; the tag
    // option names the root, and the header can be left out.
    EncoderOptions plain;
    plain.setTag("Other");
    plain.setOutputXMLHeader(false);
    out = encodeXml(members, plain);
    EXPECT_EQ(std::string("<Other ") + k_XSI + "><note/><shape><circle>3</circle></shape></Other>",
              out.text);
    EXPECT_TRUE(xmllintAccepts(out.text));
}

TEST(XmlEncoderTest, AttributesTextAndLists)
{
    Attributes attributes;
    attributes.name = "a<b";
    attributes.count = -3;
    attributes.ratio = 3.14159;
    attributes.color = Color::GREEN;
    attributes.flag = true;
    // An absent optional attribute is left out; digit limits do not apply
    // to attributes.
    EncoderOptions options;
    options.maxDecimalTotalDigits().makeValue(5);
    Encoded out = encodeXml(attributes, options);
    ASSERT_EQ(0, out.rc) << out.log;
    EXPECT_EQ(std::string(k_DECLARATION) + "<Attributes " + k_XSI +
                  " name=\"a&lt;b\" count=\"-3\" ratio=\"3.141590000000000\" color=\"GREEN\""
                  " flag=\"true\"/>",
              out.text);
    EXPECT_TRUE(xmllintAccepts(out.text));
    attributes.maybe.makeValue(9);
    out = encodeXml(attributes, options);
    EXPECT_NE(std::string::npos, out.text.find(" flag=\"true\" maybe=\"9\"/>"));

    // Element text uses the encoder's options: the digit limits apply.
    Item item;
    item.price = 3.14159;
    item.when = DatetimeTz(Datetime(2001, 2, 3, 4, 5, 6), -60);
    item.sizes = {1, 2, 3};
    item.shape.makeSelection(Shape::SELECTION_ID_LABEL);
    item.shape.label() = "x";
    item.inlineShape.makeSelection(Shape::SELECTION_ID_CIRCLE);
    item.inlineShape.circle() = 4;
    out = encodeXml(item, options);
    ASSERT_EQ(0, out.rc) << out.log;
    EXPECT_EQ(std::string(k_DECLARATION) + "<Item " + k_XSI +
                  " id=\"0\" code=\"\"><title></title><price>3.1416</price>"
                  "<when>2001-02-03T04:05:06.000000-01:00</when><sizes>1 2 3</sizes>"
                  "<note/><shape><label>x</label></shape><circle>4</circle><color>RED</color></Item>",
              out.text);
    EXPECT_TRUE(xmllintAccepts(out.text));

    // A record with element text.
    Priced priced;
    priced.currency = "EUR";
    priced.amount = 25;
    out = encodeXml(priced);
    EXPECT_EQ(std::string(k_DECLARATION) + "<Priced " + k_XSI + " currency=\"EUR\">25</Priced>",
              out.text);
    EXPECT_TRUE(xmllintAccepts(out.text));
}

TEST(XmlEncoderTest, ControlCharacters)
{
    EncoderOptions allow;
    allow.setAllowControlCharacters(true);
    // In element text the option lets them through (the output is then no
    // longer well-formed XML, so no judge reads it).
    Counted counted;
    counted.label = "bell\x07";
    Encoded out = encodeXml(counted, allow);
    EXPECT_EQ(0, out.rc);
    EXPECT_NE(std::string::npos, out.text.find("<label>bell\x07</label>"));
    out = encodeXml(counted);
    EXPECT_EQ(-1, out.rc);
    EXPECT_EQ("Unable to encode value: tag=label formattingMode=4\n"
              "Failed to encode: tag=Counted formattingMode=0\n",
              out.log);

    // In an attribute they fail even with the option on.
    Root root;
    root.name = "bell\x07";
    out = encodeXml(root, allow);
    EXPECT_EQ(-1, out.rc);
    EXPECT_EQ("Failed to encode attribute: tag=name formattingMode=131076\n"
              "Failed to encode: tag=Root formattingMode=0\n",
              out.log);
}

TEST(XmlEncoderTest, FailuresAndTheirLogLines)
{
    // An unselected choice at the root: two lines.
    Shape shape;
    EncoderOptions options;
    options.setFormattingMode(7);
    Encoded out = encodeXml(shape, options);
    EXPECT_EQ(-1, out.rc);
    EXPECT_EQ("Undefined selection is not allowed : tag=??? formattingMode=7\n"
              "Failed to encode: tag=Shape formattingMode=7\n",
              out.log);

    // An unselected choice member: the member's own line in between.
    Members members;
    out = encodeXml(members);
    EXPECT_EQ(-1, out.rc);
    EXPECT_EQ("Undefined selection is not allowed : tag=??? formattingMode=0\n"
              "Unable to encode value: tag=shape formattingMode=0\n"
              "Failed to encode: tag=Members formattingMode=0\n",
              out.log);

    // The third array element fails: its index is logged.
    members = withShape();
    members.values.emplace_back("a");
    members.values.emplace_back("b");
    members.values.emplace_back("c\x01");
    out = encodeXml(members);
    EXPECT_EQ(-1, out.rc);
    EXPECT_EQ("Unable to encode value: tag=values formattingMode=4\n"
              "Error while encoding array element: index=2 tag=values formattingMode=4\n"
              "Failed to encode: tag=Members formattingMode=0\n",
              out.log);
    // The output stops at the failure (no closing tags).
    EXPECT_EQ(std::string::npos, out.text.find("</Members>"));

    // The log goes to the error stream, and is emptied for the next
    // document.
    std::ostringstream errors;
    std::ostringstream warnings;
    const EncoderOptions defaults;
    Encoder encoder(&defaults, &errors, &warnings);
    MemOutStreamBuf buffer;
    EXPECT_EQ(-1, encoder.encode(&buffer, Shape()));
    EXPECT_EQ("Undefined selection is not allowed : tag=??? formattingMode=0\n"
              "Failed to encode: tag=Shape formattingMode=0\n",
              errors.str());
    EXPECT_EQ("", warnings.str());
    EXPECT_EQ(2, encoder.severity());
    MemOutStreamBuf again;
    EXPECT_EQ(0, encoder.encode(&again, withShape()));
    EXPECT_EQ("", encoder.loggedMessages());
    EXPECT_EQ(0, encoder.severity());
}

TEST(XmlEncoderTest, PrettyGoldenDocument)
{
    EncoderOptions options;
    options.setEncodingStyle(EncodingStyle::PRETTY);
    options.setObjectNamespace("urn:x-test:catalog");
    options.setSchemaLocation("catalog.xsd");
    const Encoded out = encodeXml(sampleCatalog(2), options);
    ASSERT_EQ(0, out.rc) << out.log;
    std::ifstream file(std::string(QV_XML_TESTDATA) + "/catalog_pretty.xml", std::ios::binary);
    std::stringstream golden;
    golden << file.rdbuf();
    EXPECT_EQ(golden.str(), out.text);
    EXPECT_TRUE(xmllintAccepts(out.text));
    // No line but those of wrapped attributes reaches the wrap column.
    std::istringstream lines(out.text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("=\"") == std::string::npos || line.find('<') != std::string::npos) {
            EXPECT_LT(line.size(), 80u) << line;
        }
    }
}

TEST(XmlEncoderTest, ElementTreeReadsTheValues)
{
    for (EncodingStyle::Value style : {EncodingStyle::COMPACT, EncodingStyle::PRETTY}) {
        EncoderOptions options;
        options.setEncodingStyle(style);
        options.setObjectNamespace("urn:x-test:catalog");
        const Catalog catalog = sampleCatalog(3);
        const Encoded out = encodeXml(catalog, options);
        ASSERT_EQ(0, out.rc) << out.log;
        ASSERT_TRUE(xmllintAccepts(out.text));
        TempFile file(out.text);
        const std::string script =
            "import xml.etree.ElementTree as ET\n"
            "ns = '{urn:x-test:catalog}'\n"
            "root = ET.parse('" + file.path() + "').getroot()\n"
            "print(root.tag == ns + 'Catalog', root.get('name') == 'spring \"sale\" & more',\n"
            "      root.get('owner') == 'Ren\\u00e9 <shop>', root.get('version'))\n"
            "print(root.find(ns + 'description').text)\n"
            "for item in root.findall(ns + 'item'):\n"
            "    tags = '|'.join(t.text for t in item.findall(ns + 'tags'))\n"
            "    note = item.find(ns + 'note')\n"
            "    print(item.get('id'), item.get('code'), repr(item.find(ns + 'title').text),\n"
            "          float(item.find(ns + 'price').text), item.find(ns + 'when').text,\n"
            "          tags, item.find(ns + 'sizes').text.split(),\n"
            "          None if note is None else note.text, item.find(ns + 'extra').text,\n"
            "          item.find(ns + 'shape/' + ns + 'box/' + ns + 'number').text,\n"
            "          item.find(ns + 'label').text, item.find(ns + 'color').text)\n";
        std::string printed;
        ASSERT_TRUE(testing_support::runPython(script, &printed)) << printed;
        std::ostringstream expected;
        expected << "True True True 1.0.5.17\nSeasonal items\n";
        for (int i = 0; i < 3; ++i) {
            expected << 1000 + i << " C" << i << " \"Item 'number' " << i << "\" " << 12.5 + i
                     << " 2024-02-29T13:45:30.250000+01:00 new|a<b ['36', '38', '" << 40 + i
                     << "'] " << (i % 2 == 0 ? "limited" : "None") << " " << i << " " << i
                     << " tagged " << (i % 2 ? "GREEN" : "BLUE") << "\n";
        }
        EXPECT_EQ(expected.str(), printed);
    }
}

}  // namespace
