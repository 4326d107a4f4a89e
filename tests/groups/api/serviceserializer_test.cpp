// Service-definition records as XML: the text of every constant kind and
// enumeration attribute, attribute-only and empty records, the failure
// lines of values that cannot be written, the layout of the root's name and
// version, and the serialization of one service for a writer, checked
// against goldens written from the layout rules and by xmllint and
// Python's ElementTree.

#include <climits>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/xml/xmlencoder.h"
#include "foundation/codec/xml/xmlencoderoptions.h"
#include "groups/api/messages/servicedefinition.h"
#include "groups/api/servicedef/serviceserializer.h"
#include "testing/judge.h"
#include "testing/servicedefinitionsamples.h"

namespace qvlink::serviceserializerTest {
namespace {

namespace sd = qvlink::api::servicedef;
namespace samples = testing_support::servicedefinitionsamples;

// What the writer received.
struct Written {
    // Adds up over calls that share one object, whereas the text below is replaced on each call. A
    // test can thus see both that a second call came and that its text stands alone.
    int d_calls = 0;
    std::string d_text;
};

// The callback handed to the serializer. The stream pointer comes back untyped and must be the
// address of a Written, as the cast does not check it. The text is copied by its length, so it
// needs no terminator and does not depend on the caller's buffer after the return.
int recordWriter(const char* data, int length, void* stream)
{
    Written* written = static_cast<Written*>(stream);
    ++written->d_calls;
    written->d_text.assign(data, static_cast<std::size_t>(length));
    // A negative result on purpose: the tests still expect e_SUCCESS from calls that use this
    // writer, which shows that the writer's return value does not turn into an error.
    return -5;  // ignored
}

// Serializes one service and returns the text that reached the writer. A caller that passes
// `written` can also look at the number of calls and reuse the object for several of them;
// otherwise a local one takes its place. A failed call is reported by EXPECT and the function
// still returns.
std::string serialize(const char* name, const char* version, const sd::Service& service,
                      const sd::Schema& schema, Written* written = nullptr)
{
    Written local;
    Written* target = written ? written : &local;
    EXPECT_EQ(api::ServiceSerializer::e_SUCCESS,
              api::ServiceSerializer::serialize(name, version, service, &schema, &recordWriter,
                                                target));
    return target->d_text;
}

// The record as a one-line document without declaration or namespace;
// empty on failure, with the encoder's lines in `*log`.
template <class T>
std::string compactXml(const T& value, std::string* log = nullptr)
{
    // The encoding style is left at its default here. Only the XML declaration and the namespace
    // attribute are switched off, so an expected string can start directly with the record's own
    // tag.
    foundation::EncoderOptions options;
    options.setOutputXMLHeader(false);
    options.setOutputXSIAlias(false);
    foundation::Encoder encoder(&options);
    foundation::MemOutStreamBuf buffer;
    const int rc = encoder.encode(&buffer, value);
    if (log) {
        // Taken on success and on failure alike, before the result is decided.
        log->assign(encoder.loggedMessages());
    }
    // On failure the partial output is withheld and an empty string returned, so it cannot match
    // an expected document by accident. prettyDocument, in contrast, returns what was written.
    return rc == 0 ? std::string(buffer.data(), buffer.length()) : std::string();
}

// The definition document of `service` with the serializer's options, and
// the encoder's lines.
std::string prettyDocument(const sd::ServiceDefinition& definition, std::string* log,
                           int* rc)
{
    foundation::EncoderOptions options;
    options.setEncodingStyle(foundation::EncodingStyle::PRETTY);
    // A new encoder for each document, so its messages belong to this one encoding only.
    foundation::Encoder encoder(&options);
    foundation::MemOutStreamBuf buffer;
    *rc = encoder.encode(&buffer, definition);
    log->assign(encoder.loggedMessages());
    // Returned whatever the result code is: one of the failure tests examines how far the output
    // got before the encoder stopped. Callers must look at `*rc` to know whether the text is
    // complete.
    return std::string(buffer.data(), buffer.length());
}

// Reads in binary mode, so line ends arrive unchanged for a comparison of exact text. A file that
// cannot be opened gives an empty string and no error; the caller has to check for that.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes the text to a new file and returns its path. The file stays on disk, so whoever calls
// this has to unlink it.
std::string writeTemporary(const std::string& text)
{
    // An array and not a pointer to a literal, because mkstemp writes the generated name over the
    // six X characters.
    char path[] = "/tmp/qv_servicedef_XXXXXX";
    const int fd = ::mkstemp(path);
    // mkstemp has created the file and opened it. The descriptor is not needed, since the text is
    // written through the path, and would stay open if it were not closed here.
    if (fd >= 0) {
        ::close(fd);
    }
    // The stream is a temporary that dies at the end of this statement, which flushes and closes
    // the file. An external program can therefore read the whole text as soon as the path is
    // returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// xmllint's verdict on the document against the format's schema.
std::string validate(const std::string& text)
{
    const std::string file = writeTemporary(text);
    // Starts as a failure, so "valid" is only returned if the command's status has been set to
    // zero.
    int status = -1;
    // xmllint reports on its error stream; 2>&1 joins that to the output, so that the reason of a
    // failed validation ends up in the returned text.
    const std::string output = testing_support::runCommand(
        "xmllint --noout --schema '" + std::string(QV_API_SCHEMA_DIR) +
            "/servicedefinition.xsd' '" + file + "' 2>&1",
        &status);
    ::unlink(file.c_str());
    // Returns text and not a bool: a test that compares it with "valid" shows xmllint's own
    // message when it fails.
    return status == 0 ? "valid" : output;
}

// ElementTree's reading of both documents: the same elements, attributes
// and texts in the same order.
bool sameTree(const std::string& expected, const std::string& actual, std::string* report)
{
    // Each document goes into a file of its own, and the script lists its elements in document
    // order. Attributes are sorted and texts stripped, so neither the order of attributes nor the
    // indentation makes a difference, while a changed tag, value or order of elements does.
    const std::string first = writeTemporary(expected);
    const std::string second = writeTemporary(actual);
    const bool same = testing_support::runPython(
        "import sys, xml.etree.ElementTree as ET\n"
        "def walk(e):\n"
        "    return [(x.tag, sorted(x.attrib.items()), (x.text or '').strip()) for x in "
        "e.iter()]\n"
        "a = walk(ET.parse('" + first + "').getroot())\n"
        "b = walk(ET.parse('" + second + "').getroot())\n"
        "print(len(a))\n"
        "sys.exit(0 if a == b else 1)\n",
        report);
    ::unlink(first.c_str());
    ::unlink(second.c_str());
    // The result was kept in a variable so that both files could be removed first.
    return same;
}

TEST(ServiceDefinitionXmlTest, ConstantValueAlternatives)
{
    // Each case pairs a setter with the XML of the value alone. The lambdas capture nothing and so
    // convert to plain function pointers. Char values are written as signed numbers: 0x41 becomes
    // 65 and 0xFF becomes -1.
    const struct {
        void (*d_set)(sd::ConstantValue*);
        const char* d_expected;
    } cases[] = {
        {[](sd::ConstantValue* v) { v->makeBoolean(false); }, "<Boolean>false</Boolean>"},
        {[](sd::ConstantValue* v) { v->makeCharValue('\x41'); }, "<Char>65</Char>"},
        {[](sd::ConstantValue* v) { v->makeCharValue('\xFF'); }, "<Char>-1</Char>"},
        {[](sd::ConstantValue* v) { v->makeFloat32(1e20); }, "<Float32>1e+20</Float32>"},
        {[](sd::ConstantValue* v) { v->makeFloat64(0.1); }, "<Float64>0.1</Float64>"},
        {[](sd::ConstantValue* v) { v->makeInt32(std::int64_t(3000000000LL)); },
         "<Int32>3000000000</Int32>"},
        {[](sd::ConstantValue* v) { v->makeInt64(-7); }, "<Int64>-7</Int64>"},
        {[](sd::ConstantValue* v) {
             // An offset of zero is still written out, as +00:00.
             v->makeDate(foundation::DateTz(foundation::Date(2024, 3, 5), 0));
         },
         "<Date>2024-03-05+00:00</Date>"},
        {[](sd::ConstantValue* v) {
             // Offsets are in minutes, so 60 gives +01:00. The 250 milliseconds are written with
             // six digits, as .250000.
             v->makeTime(foundation::TimeTz(foundation::Time(14, 7, 9, 250), 60));
         },
         "<Time>14:07:09.250000+01:00</Time>"},
        {[](sd::ConstantValue* v) {
             // A negative offset: -300 minutes are five hours, written as -05:00.
             v->makeDatetime(foundation::DatetimeTz(
                 foundation::Datetime(2024, 3, 5, 14, 7, 9, 250), -300));
         },
         "<Datetime>2024-03-05T14:07:09.250000-05:00</Datetime>"},
        {[](sd::ConstantValue* v) { v->makeString().assign("a<b"); },
         "<String>a&lt;b</String>"},
    };
    for (const auto& c : cases) {
        // A new constant for each case, so no alternative chosen earlier can influence the next.
        sd::Constant constant;
        constant.name() = "c";
        c.d_set(&constant.value());
        // The frame around each value. The description has multiplicity one and is written
        // although empty, while the status is null and leaves no attribute.
        EXPECT_EQ(std::string("<Constant name=\"c\"><description></description><value>") +
                      c.d_expected + "</value></Constant>",
                  compactXml(constant));
    }
}

TEST(ServiceDefinitionXmlTest, AttributesAndEmptyRecords)
{
    sd::SimpleType simple;
    simple.name() = "s";
    simple.type() = sd::DataType::Bytearray;
    simple.status().makeValue(sd::Status::PendingDeprecation);
    // This property will have attributes and no content, so its tag closes itself. The empty
    // description in the same record gets a start and an end tag instead, because it is a text.
    simple.property().emplace_back();
    simple.property()[0].name() = "a";
    simple.property()[0].value() = "b";
    // Makes the constraint present but leaves its list empty, which is written as <constraint/>. A
    // constraint that stayed null would not appear at all.
    simple.constraint().makeDefaultValue();
    EXPECT_EQ("<SimpleType name=\"s\" status=\"PendingDeprecation\" type=\"Bytearray\">"
              "<description></description><property name=\"a\" value=\"b\"/><constraint/>"
              "</SimpleType>",
              compactXml(simple));

    // Absent optional attributes leave no trace; the element's id is a
    // number.
    sd::Element element;
    element.name() = "e";
    element.type() = "String";
    // -4294967296 is minus 2 to the power of 32 and does not fit into 32 bits, so the text shows
    // that the full 64-bit id is written.
    element.id().makeValue(std::int64_t(-4294967296LL));
    // The two flags at the end were not set by the test: members with multiplicity one are written
    // with their defaults, whereas the null minOccurs, maxOccurs and status are left out.
    EXPECT_EQ("<Element name=\"e\" id=\"-4294967296\" type=\"String\"><description></description>"
              "<cacheable>true</cacheable><cachedOnlyOnInitialPaint>false"
              "</cachedOnlyOnInitialPaint></Element>",
              compactXml(element));
}

TEST(ServiceDefinitionXmlTest, FailureLinesInnermostFirst)
{
    // A constant whose value has no alternative: the value's start tag
    // stays open.
    {
        sd::ServiceDefinition definition;
        sd::EnumerationType& type = definition.schema().enumerationType().emplace_back();
        type.name() = "E";
        // Only the name is set. The constant's value keeps selection -1, which the encoder
        // refuses.
        type.enumerator().emplace_back().name() = "x";
        std::string log;
        int rc = 0;
        const std::string text = prettyDocument(definition, &log, &rc);
        EXPECT_EQ(-1, rc);
        EXPECT_EQ("Undefined selection is not allowed : tag=??? formattingMode=0\n"
                  "Unable to encode value: tag=value formattingMode=0\n"
                  "Unable to encode value: tag=enumerator formattingMode=0\n"
                  "Error while encoding array element: index=0 tag=enumerator "
                  "formattingMode=0\n"
                  "Unable to encode value: tag=enumerationType formattingMode=0\n"
                  "Error while encoding array element: index=0 tag=enumerationType "
                  "formattingMode=0\n"
                  "Unable to encode value: tag=schema formattingMode=0\n"
                  "Failed to encode: tag=ServiceDefinition formattingMode=0\n",
                  log);
        // The output ends up with the start tag of the value, indented by 16 spaces: four levels
        // below the root at four spaces each.
        EXPECT_NE(std::string::npos, text.find("<description></description>\n"
                                               "                <value>"))
            << text;
    }

    // A byte that is no UTF-8 in a property value, of the service and of
    // an event of the service.
    const std::string attribute = "Failed to encode attribute: tag=value formattingMode=131076\n";
    // The line pairs are kept as fragments because both cases below contain them; each pair stands
    // for one array on the way from the bad value to the root.
    const std::string property =
        "Unable to encode value: tag=property formattingMode=0\n"
        "Error while encoding array element: index=0 tag=property formattingMode=0\n";
    const std::string service =
        "Unable to encode value: tag=service formattingMode=0\n"
        "Error while encoding array element: index=0 tag=service formattingMode=0\n";
    const std::string root = "Failed to encode: tag=ServiceDefinition formattingMode=0\n";
    {
        sd::ServiceDefinition definition;
        sd::Property& bad = definition.service().emplace_back().property().emplace_back();
        bad.name() = "p";
        // The byte 0xFF does not occur in UTF-8. The valid letter before it does not help: the
        // attribute fails as a whole.
        bad.value() = "a\xFF";
        std::string log;
        int rc = 0;
        prettyDocument(definition, &log, &rc);
        EXPECT_EQ(-1, rc);
        // Put together from the inside out. The mode 131076 in the first line is 0x20004 in
        // decimal, the mode of the property's value in the record tables.
        EXPECT_EQ(attribute + property + service + root, log);
    }
    {
        sd::ServiceDefinition definition;
        sd::Event& event = definition.service().emplace_back().event().emplace_back();
        sd::Property& bad = event.property().emplace_back();
        // The property's name stays empty here, and that is no failure: the log begins with the
        // value.
        bad.value() = "\xFF";
        std::string log;
        int rc = 0;
        prettyDocument(definition, &log, &rc);
        // The same lines as before, with the pair of the event between those of the property and
        // the service, as the property now lies one array deeper.
        EXPECT_EQ(attribute + property +
                      "Unable to encode value: tag=event formattingMode=0\n"
                      "Error while encoding array element: index=0 tag=event formattingMode=0\n" +
                      service + root,
                  log);
    }
}

TEST(ServiceSerializerTest, NameAndVersionShareALineBelow56Characters)
{
    const sd::Service service;
    const sd::Schema schema;
    // The limit applies to the sum of both lengths. 27 + 28 = 55 still fits on one line and 28 +
    // 28 = 56 does not; the other cases lie clearly on either side, with both texts empty as the
    // smallest.
    const struct {
        std::size_t d_nameLength;
        std::size_t d_versionLength;
        bool d_oneLine;
    } cases[] = {{20, 20, true}, {30, 30, false}, {27, 28, true}, {28, 28, false}, {0, 0, true}};
    for (const auto& c : cases) {
        const std::string name(c.d_nameLength, 'n');
        const std::string version(c.d_versionLength, 'v');
        const std::string text = serialize(name.c_str(), version.c_str(), service, schema);
        // Only the start of the document, up to the service's start tag, where the line break
        // under test lies. An empty service name is still written as an attribute.
        const std::string expected =
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
            "<ServiceDefinition xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
            "    name=\"" + name + "\"" + (c.d_oneLine ? " " : "\n    ") + "version=\"" +
            version + "\">\n    <service name=\"\">\n";
        // Cuts the result to the expected length, so the rest of the document does not matter
        // here.
        EXPECT_EQ(expected, text.substr(0, expected.size()))
            << c.d_nameLength << "+" << c.d_versionLength;
    }
}

TEST(ServiceSerializerTest, SmallGolden)
{
    sd::Service service;
    service.name() = "//zelqor/mktdata";
    // The service's own name and version are not the document's.
    service.version().makeDefaultValue().assign("9.9");
    sd::Schema schema;
    sd::SequenceType& request = schema.sequenceType().emplace_back();
    // One sequence type with one element is enough to show nesting and indentation down to the
    // element's own members.
    request.name() = "Req";
    sd::Element& x = request.element().emplace_back();
    x.name() = "x";
    x.type() = "String";

    // The six flags of the service and the two of the element come from defaults that the test
    // never touches. The root takes its name and version from the arguments, the service from the
    // record.
    const std::string golden =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
        "<ServiceDefinition xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
        "    name=\"defs\" version=\"1.0\">\n"
        "    <service name=\"//zelqor/mktdata\" version=\"9.9\">\n"
        "        <publisherSupportsRecap>false</publisherSupportsRecap>\n"
        "        <authoritativeSourceSupportsRecap>true</authoritativeSourceSupportsRecap>\n"
        "        <isInfrastructureService>false</isInfrastructureService>\n"
        "        <isMetered>false</isMetered>\n"
        "        <appendMtrId>false</appendMtrId>\n"
        "        <persistentLastValueCache>false</persistentLastValueCache>\n"
        "    </service>\n"
        "    <schema>\n"
        "        <sequenceType name=\"Req\">\n"
        "            <description></description>\n"
        "            <element name=\"x\" type=\"String\">\n"
        "                <description></description>\n"
        "                <cacheable>true</cacheable>\n"
        "                <cachedOnlyOnInitialPaint>false</cachedOnlyOnInitialPaint>\n"
        "            </element>\n"
        "        </sequenceType>\n"
        "    </schema>\n"
        "</ServiceDefinition>\n";

    Written written;
    EXPECT_EQ(golden, serialize("defs", "1.0", service, schema, &written));
    // The document arrives whole in a single call and not piece by piece.
    EXPECT_EQ(1, written.d_calls);
    EXPECT_EQ("valid", validate(golden));

    // The same text again, in one more call.
    EXPECT_EQ(golden, serialize("defs", "1.0", service, schema, &written));
    // The count goes on from the first call because the same object is used. The text is again
    // equal to the golden and not twice as long, as the writer replaces it.
    EXPECT_EQ(2, written.d_calls);

    // The bare service of the document (no version).
    service.version().reset();
    std::string bare = golden;
    // Removes the 14 characters of the attribute, leading space included. The search finds the
    // service's version and not the root's, which is 1.0.
    bare.replace(bare.find(" version=\"9.9\""), 14, "");
    EXPECT_EQ(bare, serialize("defs", "1.0", service, schema));
}

TEST(ServiceSerializerTest, RealisticGolden)
{
    sd::Service service;
    sd::Schema schema;
    samples::buildMarketData(&service, &schema);
    const std::string golden =
        readFile(std::string(QV_API_SERVICE_DEFINITIONS) + "/zelqor_mktdata.xml");
    // readFile gives an empty string for a missing file. Stopping here names that cause, where the
    // comparisons below would only show a large difference.
    ASSERT_FALSE(golden.empty());

    const std::string text = serialize(samples::k_MARKET_DATA_DEFINITION_NAME,
                                       samples::k_MARKET_DATA_DEFINITION_VERSION, service, schema);
    // Exact text, layout included. As an EXPECT it lets the test go on, so the tree comparison at
    // the end can tell whether a mismatch lies in the content or only in the layout.
    EXPECT_EQ(golden, text);
    EXPECT_EQ("valid", validate(golden));
    EXPECT_EQ("valid", validate(text));
    std::string report;
    EXPECT_TRUE(sameTree(golden, text, &report)) << report;
}

TEST(ServiceSerializerTest, FailuresCallNoWriter)
{
    sd::Service service;
    // Shared by all the calls below, so the count has to stay at zero through each failure.
    Written written;
    // A null schema is refused with the same code as an encoding error, before anything reaches
    // the writer.
    EXPECT_EQ(api::ServiceSerializer::e_ENCODING_FAILED,
              api::ServiceSerializer::serialize("defs", "1.0", service, nullptr, &recordWriter,
                                                &written));
    EXPECT_EQ(0, written.d_calls);

    // A text that cannot be written: the partial document is dropped.
    const sd::Schema schema;
    // 0xC0 0x80 is a two-byte form of the zero character that UTF-8 does not allow, so the
    // description cannot be written.
    service.description().makeDefaultValue().assign("bad \xC0\x80");
    EXPECT_EQ(api::ServiceSerializer::e_ENCODING_FAILED,
              api::ServiceSerializer::serialize("defs", "1.0", service, &schema, &recordWriter,
                                                &written));
    EXPECT_EQ(0, written.d_calls);

    // A length beyond a 32-bit signed int is never cut: no call. The text
    // is not read.
    const char byte = 'x';
    // The view claims 2147483648 bytes but only one exists, so the length has to be refused before
    // the data is touched. The 1 is added after the cast to size_t, where the sum fits; as an int
    // it would overflow.
    EXPECT_EQ(api::ServiceSerializer::e_ENCODING_FAILED,
              api::ServiceSerializer::deliver(
                  std::string_view(&byte, static_cast<std::size_t>(INT_MAX) + 1), &recordWriter,
                  &written));
    EXPECT_EQ(0, written.d_calls);
    // The counterpart with a length that fits, through the same writer and object. The count of
    // exactly 1 after it shows that the writer works and that none of the earlier failures had
    // called it.
    EXPECT_EQ(api::ServiceSerializer::e_SUCCESS,
              api::ServiceSerializer::deliver(std::string_view(&byte, 1), &recordWriter,
                                              &written));
    EXPECT_EQ(1, written.d_calls);
    EXPECT_EQ("x", written.d_text);
}

}  // namespace
}  // namespace qvlink::serviceserializerTest
