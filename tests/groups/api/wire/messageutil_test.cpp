// Payload encoding and decoding by encoding id: the exact XML and BER forms
// (judged by xmllint against the protocol schema and by pyasn1 and
// openssl), round trips, the refusals of unsupported encodings and of bad
// input, skipped members, the nesting limit, the log texts of every
// outcome, and the payload print of the hex dump.

#include "groups/api/wire/messageutil.h"

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/buffers/memstreambuf.h"
#include "groups/api/messages/protocol.h"
#include "groups/api/wire/messageprolog.h"
#include "testing/childprocess.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"
#include "testing/logcapture.h"
#include "tests/groups/api/payloadtestutil.h"

namespace {

using qvlink::api::MessageProlog;
using qvlink::api::MessageUtil;
using qvlink::api::protocol::Close;
using qvlink::api::protocol::ResolutionRequest;
using qvlink::api::protocol::Resolve;
using api_test::decodePayload;
using api_test::encodePayload;
using api_test::oneLine;
using api_test::xmllint;
using testing_support::bytesFromHex;

// The namespace name is kept apart because two tests build their expected root start tag from it.
// The comparison is by exact text, so it must match what the encoder writes character for
// character.
const char k_XSI[] = "http://www.w3.org/2001/XMLSchema-instance";

// Adds the handles in the order given, and an empty list gives a Close without handles. Tests use
// it for values to encode, for expected results, and for targets filled beforehand, so that
// leftovers of an earlier value would show after a decode.
Close makeClose(const std::vector<long long>& handles)
{
    Close close;
    for (const long long handle : handles) {
        close.streamHandleList().push_back(handle);
    }
    return close;
}

// The values are picked for their encodings. The first topic holds an ampersand, angle brackets
// and quotes, which puts XML escaping to work. The id -70000 needs three octets in BER (FE EE 90),
// so both the sign and a length above one are covered.
ResolutionRequest makeResolutionRequest()
{
    ResolutionRequest request;
    Resolve first;
    first.id() = 1;
    first.topic() = "//svc/a&b<c>\"d\"";
    Resolve second;
    second.id() = -70000;
    second.topic() = "IBM US Equity";
    request.resolveList().push_back(first);
    request.resolveList().push_back(second);
    return request;
}

// QV_API_SCHEMA_DIR has to be a string literal macro, so the schema's place is fixed when the test
// is compiled.
std::string schemaPath()
{
    return std::string(QV_API_SCHEMA_DIR) + "/protocol.xsd";
}

// ---- The XML form ----

TEST(MessageUtilXml, IsOneLineWithTheDeclarationAndTheXsiAlias)
{
    // Each handle becomes its own streamHandleList element directly under the root, with no
    // element wrapped around the list. Comparing the whole string also pins the space before the
    // closing of the declaration.
    const std::string xml = encodePayload(MessageUtil::e_XML, makeClose({5, -6}));
    EXPECT_EQ(std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>"
                          "<Close xmlns:xsi=\"") +
                  k_XSI +
                  "\"><streamHandleList>5</streamHandleList>"
                  "<streamHandleList>-6</streamHandleList></Close>",
              xml);
    EXPECT_EQ(std::string::npos, xml.find('\n'));
    // Starts as false, so the check below passes only if xmllint reports the document as valid.
    // The verdict text is kept to explain a failure.
    bool valid = false;
    const std::string verdict = xmllint(xml, schemaPath(), &valid);
    EXPECT_TRUE(valid) << verdict;
}

// Nested records, escaped text and an empty value all stay on one line,
// are valid against the schema, and read back as written.
TEST(MessageUtilXml, NestedRecordsAreValidAndReadBack)
{
    const ResolutionRequest request = makeResolutionRequest();
    const Close empty;
    // The second document comes from a Close without handles, so a root with no members is put
    // through the same checks as the nested one.
    const std::string xml[] = {encodePayload(MessageUtil::e_XML, request),
                               encodePayload(MessageUtil::e_XML, empty)};
    for (const std::string& document : xml) {
        EXPECT_EQ(std::string::npos, document.find('\n')) << document;
        // With a start position of 0, rfind can match only at index 0, so this is a prefix test: 0
        // means the text begins with the declaration, npos means it does not.
        EXPECT_EQ(0u, document.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" ?><", 0))
            << document;
        bool valid = false;
        const std::string verdict = xmllint(document, schemaPath(), &valid);
        EXPECT_TRUE(valid) << verdict << document;
    }

    // Python's ElementTree reads the same root, ids and texts.
    std::string output;
    // The document is passed as hex digits, so its quotes, ampersands and angle brackets need no
    // escaping inside the Python source.
    ASSERT_TRUE(testing_support::runPython(
        "import xml.etree.ElementTree as ET\n"
        "root = ET.fromstring(bytes.fromhex('" + testing_support::toHex(xml[0]) + "'))\n"
        "print(root.tag)\n"
        "for r in root.findall('resolveList'):\n"
        "    print(r.find('id').text + '|' + r.find('topic').text)\n",
        &output))
        << output;
    // ElementTree undoes the escaping, so the first topic has to come back with its plain
    // ampersand, brackets and quotes. The order of the two lines shows that the records keep their
    // order.
    EXPECT_EQ("ResolutionRequest\n1|//svc/a&b<c>\"d\"\n-70000|IBM US Equity\n", output);
    EXPECT_NE(std::string::npos,
              xml[0].find(std::string("<ResolutionRequest xmlns:xsi=\"") + k_XSI + "\"><"));

    ResolutionRequest decoded;
    ASSERT_EQ(0, decodePayload(&decoded, MessageUtil::e_XML, xml[0]));
    EXPECT_EQ(request, decoded);
    // The target starts with handle 9. It equals the empty value afterwards only if decoding drops
    // what the object held before, even when the document has no member to assign.
    Close decodedEmpty = makeClose({9});
    ASSERT_EQ(0, decodePayload(&decodedEmpty, MessageUtil::e_XML, xml[1]));
    EXPECT_EQ(empty, decodedEmpty);
}

// ---- The BER form ----

const char k_PYASN1_TYPES[] =
    "from pyasn1.type import univ, namedtype, tag\n"
    "from pyasn1.codec.ber import encoder, decoder\n"
    "def ctx(n, constructed=False):\n"
    "    return tag.Tag(tag.tagClassContext,\n"
    "                   tag.tagFormatConstructed if constructed else tag.tagFormatSimple, n)\n"
    "class Close(univ.Sequence):\n"
    "    componentType = namedtype.NamedTypes(namedtype.OptionalNamedType(\n"
    "        'streamHandleList', univ.SequenceOf(componentType=univ.Integer())"
    ".subtype(implicitTag=ctx(0, True))))\n"
    "class Resolve(univ.Sequence):\n"
    "    componentType = namedtype.NamedTypes(\n"
    "        namedtype.NamedType('id', univ.Integer().subtype(implicitTag=ctx(0))),\n"
    "        namedtype.NamedType('topic', univ.OctetString().subtype(implicitTag=ctx(1))))\n"
    "class ResolutionRequest(univ.Sequence):\n"
    "    componentType = namedtype.NamedTypes(namedtype.OptionalNamedType(\n"
    "        'resolveList', univ.SequenceOf(componentType=Resolve())"
    ".subtype(implicitTag=ctx(0, True))))\n"
    "def show(value):\n"
    "    print(encoder.encode(value, defMode=False).hex(), encoder.encode(value).hex())\n";

// pyasn1's indefinite and definite encodings of the two test values.
std::vector<std::vector<std::string>> pyasn1Encodings()
{
    // Gives one row for each value, the Close first and then the ResolutionRequest. In a row,
    // column 0 is the hex of the indefinite-length form and column 1 that of the definite-length
    // form, as show() prints them. The run is checked with EXPECT_TRUE because ASSERT macros
    // cannot be used in a function that returns a value, so the caller must check the sizes before
    // indexing.
    std::string output;
    EXPECT_TRUE(testing_support::runPython(
        std::string(k_PYASN1_TYPES) +
            "c = Close()\n"
            "for h in (5, -6, 2**63 - 1, -2**63 + 1):\n"
            "    c['streamHandleList'].append(h)\n"
            "show(c)\n"
            "r = ResolutionRequest()\n"
            "for i, t in ((1, b'//svc/a&b<c>\"d\"'), (-70000, b'IBM US Equity')):\n"
            "    e = Resolve()\n"
            "    e['id'] = i\n"
            "    e['topic'] = t\n"
            "    r['resolveList'].append(e)\n"
            "show(r)\n",
        &output))
        << output;
    return testing_support::splitLines(output);
}

// Works in two directions. Column 0 of the pyasn1 rows must equal our encoder's output, which uses
// indefinite lengths. Column 1, with definite lengths, is then given to our decoder, which has to
// accept that form too.
TEST(MessageUtilBer, MatchesPyasn1AndReadsBothLengthForms)
{
    // (pyasn1 writes negative powers of two with one octet too many, so
    // -2^63 is checked on its own below.)
    const Close close = makeClose({5, -6, 9223372036854775807LL, -9223372036854775807LL});
    const ResolutionRequest request = makeResolutionRequest();
    const std::string closeBer = encodePayload(MessageUtil::e_BER, close);
    // 30 80 opens the SEQUENCE and A0 80 the list under context tag 0, both with indefinite
    // length. 02 01 05 is 5, 02 01 FA is -6 (250 - 256), and 02 08 7F begins the eight-octet 2^63
    // - 1.
    EXPECT_EQ(0u, closeBer.rfind(bytesFromHex("30 80 A0 80 02 01 05 02 01 FA 02 08 7F"), 0))
        << testing_support::toHex(closeBer);

    // The value takes eight octets, 80 and seven zeros. The last four zeros are two end markers,
    // one for the list and one for the SEQUENCE. It is written as a subtraction because
    // 9223372036854775808 does not fit in a long long literal.
    EXPECT_EQ(bytesFromHex("30 80 A0 80 02 08 80 00 00 00 00 00 00 00 00 00 00 00"),
              encodePayload(MessageUtil::e_BER, makeClose({-9223372036854775807LL - 1})));

    const auto python = pyasn1Encodings();
    // If the Python run failed, the rows may be absent or short, and these assertions stop the
    // test before the indexing below goes out of range.
    ASSERT_EQ(2u, python.size());
    ASSERT_EQ(2u, python[0].size());
    ASSERT_EQ(2u, python[1].size());
    EXPECT_EQ(python[0][0], testing_support::toHex(closeBer));
    EXPECT_EQ(python[1][0], testing_support::toHex(encodePayload(MessageUtil::e_BER, request)));

    Close decodedClose;
    ASSERT_EQ(0, decodePayload(&decodedClose, MessageUtil::e_BER, bytesFromHex(python[0][1])));
    EXPECT_EQ(close, decodedClose);
    ResolutionRequest decodedRequest;
    ASSERT_EQ(0, decodePayload(&decodedRequest, MessageUtil::e_BER, bytesFromHex(python[1][1])));
    EXPECT_EQ(request, decodedRequest);
    // The target already holds the two records from the decode above. Equality therefore also
    // shows that a decode replaces the list, since appending would leave four records.
    ASSERT_EQ(0, decodePayload(&decodedRequest, MessageUtil::e_BER, bytesFromHex(python[1][0])));
    EXPECT_EQ(request, decodedRequest);
}

// A second judge for the same form: openssl is given just the bytes, with no type description, so
// it confirms the nesting and the tags independently of the schema.
TEST(MessageUtilBer, OpensslReadsTheStructure)
{
    const std::string ber = encodePayload(MessageUtil::e_BER, makeClose({5, -6}));
    // The offsets openssl prints can be read off here: the SEQUENCE header is at 0, the list
    // header at 2, and the integers at 4 and 7. The end markers follow at 10 and 12.
    EXPECT_EQ(bytesFromHex("30 80 A0 80 02 01 05 02 01 FA 00 00 00 00"), ber);
    int status = -1;
    const std::string output =
        api_test::runOnFile("openssl asn1parse -inform DER -i -dump -in", ber, &status);
    ASSERT_EQ(0, status) << output;
    // In these lines d is the nesting depth, hl the header length and l the content length, where
    // inf stands for an indefinite length. The octet FA appears as -06 because openssl prints the
    // sign and the magnitude.
    EXPECT_THAT(output, testing::HasSubstr("0:d=0  hl=2 l=inf  cons: SEQUENCE"));
    EXPECT_THAT(output, testing::HasSubstr("2:d=1  hl=2 l=inf  cons:  cont [ 0 ]"));
    EXPECT_THAT(output, testing::HasSubstr("4:d=2  hl=2 l=   1 prim:   INTEGER           :05"));
    EXPECT_THAT(output, testing::HasSubstr("7:d=2  hl=2 l=   1 prim:   INTEGER           :-06"));
}

// ---- Refusals ----

TEST(MessageUtilRefusal, UnsupportedEncodingsLeaveTheObjectAndTheStreamAlone)
{
    const Close close = makeClose({7});
    const std::string ber = encodePayload(MessageUtil::e_BER, close);
    // Ids 1 and 2 are the supported ones. The list takes their neighbours 0 and 3, then 15, the
    // largest value the prolog's four encoding bits can hold, and a negative id.
    for (const int encoding : {0, 3, 4, 15, -1}) {
        // The target is filled first so that clearing it before the encoding id is checked would
        // be noticed. The bytes are valid BER, so the refusal can come only from the id.
        Close target = makeClose({1, 2});
        EXPECT_EQ(-1, decodePayload(&target, encoding, ber)) << encoding;
        EXPECT_EQ(makeClose({1, 2}), target) << encoding;

        // Starts at 0, so the -1 expected below has to come from the call. The empty result shows
        // that nothing reached the stream.
        int rc = 0;
        EXPECT_EQ("", encodePayload(encoding, close, &rc)) << encoding;
        EXPECT_EQ(-1, rc) << encoding;
    }
}

TEST(MessageUtilRefusal, BadInputFailsWithMinusOne)
{
    // Encoding 2 is BER and 1 is XML. The outer element cases vary one thing at a time: 30 is the
    // universal SEQUENCE, 31 has another tag number (SET), and 70 keeps tag number 16 but is of
    // the application class. In the cut input, the INTEGER announces one octet and the data ends
    // there.
    const struct {
        const char* d_name;
        int d_encoding;
        std::string d_bytes;
    } k_CASES[] = {
        {"BER: SET instead of SEQUENCE", 2, bytesFromHex("31 80 00 00")},
        {"BER: context class outer element", 2, bytesFromHex("A0 80 00 00")},
        {"BER: application class outer element", 2, bytesFromHex("70 80 00 00")},
        {"BER: primitive INTEGER outer element", 2, bytesFromHex("02 01 05")},
        {"BER: member of universal class", 2, bytesFromHex("30 80 02 01 05 00 00")},
        {"BER: cut inside the list", 2, bytesFromHex("30 80 A0 80 02 01")},
        {"BER: nothing", 2, ""},
        {"XML: not XML", 1, "\x30\x80\x00\x00"},
        {"XML: element value not a number", 1,
         "<Close><streamHandleList>five</streamHandleList></Close>"},
        {"XML: unclosed root", 1, "<Close><streamHandleList>5</streamHandleList>"},
        {"XML: nothing", 1, ""},
    };
    // Just the result is compared; the test sets no rule for what a failed decode leaves in the
    // target.
    for (const auto& c : k_CASES) {
        Close target;
        EXPECT_EQ(-1, decodePayload(&target, c.d_encoding, c.d_bytes)) << c.d_name;
    }
}

// Members the type does not define are skipped, in both encodings, with
// their whole content.
TEST(MessageUtilDecode, SkipsUnknownMembers)
{
    // The inputs cover different ways to find the end of a skipped member. Tag 7 has indefinite
    // length and holds a definite-length element, so skipping must pass that element and then take
    // the matching end marker. In the definite case, 30 0A announces ten octets, five for the list
    // and five for the unknown member, whose tag 9F 1F is the two-octet form of number 31.
    const struct {
        const char* d_name;
        int d_encoding;
        std::string d_bytes;
    } k_CASES[] = {
        {"BER: primitive tag 5 before the list", 2,
         bytesFromHex("30 80 85 02 01 02 A0 80 02 01 05 00 00 00 00")},
        {"BER: constructed tag 7 after the list", 2,
         bytesFromHex("30 80 A0 80 02 01 05 00 00 A7 80 A0 03 80 01 01 00 00 00 00")},
        {"BER: definite lengths", 2, bytesFromHex("30 0A A0 03 02 01 05 9F 1F 02 AB CD")},
        {"XML: unknown element with children", 1,
         "<?xml version=\"1.0\"?><Close><other a=\"1\"><x>1</x><y/></other>"
         "<streamHandleList>5</streamHandleList><tail/></Close>"},
    };
    for (const auto& c : k_CASES) {
        Close target;
        EXPECT_EQ(0, decodePayload(&target, c.d_encoding, c.d_bytes)) << c.d_name;
        // Finding exactly the one handle shows that a skip consumes the whole member and no more;
        // otherwise the list or an end marker next to it would be misread.
        EXPECT_EQ(makeClose({5}), target) << c.d_name;
    }
}

// Every element read opens one level; 32 levels are allowed, the 33rd
// fails, also inside a member that is only skipped.
TEST(MessageUtilDecode, NestingDeeperThan32LevelsFails)
{
    // Needs a depth of at least 2, because the SEQUENCE and the unknown member are there from the
    // start. A depth of 33 adds 31 nested elements, which makes 2 + 31 = 33 levels.
    const auto berWithDepth = [](int depth) {
        // SEQUENCE (level 1), unknown member [5] (level 2), then depth - 2
        // nested constructed elements.
        std::string hex = "30 80 A5 80 ";
        for (int i = 2; i < depth; ++i) {
            hex += "A0 80 ";
        }
        // Indefinite lengths need one end marker for each opened element. These close the nested
        // ones, and the four zeros after the loop close the unknown member and the SEQUENCE.
        for (int i = 2; i < depth; ++i) {
            hex += "00 00 ";
        }
        hex += "00 00 00 00";
        return bytesFromHex(hex);
    };
    Close target;
    EXPECT_EQ(0, decodePayload(&target, MessageUtil::e_BER, berWithDepth(31)));
    // 32 and 33 stand on either side of the limit, so an error of one level in the count makes one
    // of the two checks fail. Depth 200 shows that far deeper input is refused in the same way.
    EXPECT_EQ(0, decodePayload(&target, MessageUtil::e_BER, berWithDepth(32)));
    EXPECT_EQ(-1, decodePayload(&target, MessageUtil::e_BER, berWithDepth(33)));
    EXPECT_EQ(-1, decodePayload(&target, MessageUtil::e_BER, berWithDepth(200)));

    // Close itself is level 1, so the loops add depth - 1 elements: a depth of 33 means 32 nested
    // ones. Their name is unknown to Close, so they too are read only to be skipped.
    const auto xmlWithDepth = [](int depth) {
        std::string xml = "<Close>";
        for (int i = 1; i < depth; ++i) {
            xml += "<a>";
        }
        xml += "x";
        for (int i = 1; i < depth; ++i) {
            xml += "</a>";
        }
        return xml + "</Close>";
    };
    EXPECT_EQ(0, decodePayload(&target, MessageUtil::e_XML, xmlWithDepth(10)));
    EXPECT_EQ(-1, decodePayload(&target, MessageUtil::e_XML, xmlWithDepth(33)));
    EXPECT_EQ(-1, decodePayload(&target, MessageUtil::e_XML, xmlWithDepth(200)));
}

// A stream buffer that fills up: the encoder fails, and the bytes that fit
// stay written.
TEST(MessageUtilEncode, AFailedWriteFailsAndKeepsWhatWasWritten)
{
    const Close close = makeClose({5, -6});
    for (const int encoding : {1, 2}) {
        // Four bytes are fewer than either encoding needs. In BER they are just enough for the two
        // opening headers, 30 80 A0 80, and leave no room for the first integer.
        char buffer[4];
        qvlink::foundation::FixedMemOutStreamBuf out(buffer, sizeof buffer);
        EXPECT_EQ(-1, MessageUtil::encodePayload(&out, encoding, close)) << encoding;
        const std::string written(out.data(), out.length());
        // The full encoding serves as the reference. The written part is compared as a prefix of
        // whatever length it has, so the test does not depend on how the encoder splits its
        // writes.
        const std::string full = encodePayload(encoding, close);
        EXPECT_EQ(full.substr(0, written.size()), written) << encoding;
    }
}

// ---- Log texts ----

TEST(MessageUtilLogDeathTest, FailuresAreLoggedAtErrorWithTheirTexts)
{
    // GoogleTest runs suites whose names end in DeathTest before the others, so the suffix matters
    // and should stay.
    testing_support::runInChild([] {
        // The severity 64 keeps the records of successful calls, which have severity 192, out of
        // the capture. The check for silence at the end of this test relies on that.
        testing_support::LogCapture log(64);
        testing_support::LogRecordingObserver* observer = &log.observer();
        using testing::AllOf;
        using testing::ContainsRegex;
        using testing::ElementsAre;
        using testing::HasSubstr;
        using testing::StartsWith;

        const Close close = makeClose({5, -6});
        Close target;
        EXPECT_EQ(-1, decodePayload(&target, 0, "x"));
        EXPECT_EQ(-1, decodePayload(&target, 3, "x"));
        // A record reads as method, severity and message, parted by bars. Each take() hands over
        // what was logged since the one before, so every check lists just the records of the calls
        // directly above it. The decoder names the refused id in its message, while the encoder
        // does not.
        EXPECT_THAT(observer->take(),
                    ElementsAre("MessageUtil::decodePayload|64|Unsupported encoding: 0",
                                "MessageUtil::decodePayload|64|Unsupported encoding: 3"));

        int rc = 0;
        encodePayload(3, close, &rc);
        EXPECT_THAT(observer->take(),
                    ElementsAre("MessageUtil::encodePayload|64|Unsupported encoding"));

        // The decoder's own result and messages show only in the text.
        EXPECT_EQ(-1, decodePayload(&target, MessageUtil::e_BER, bytesFromHex("31 80 00 00")));
        EXPECT_THAT(observer->take(),
                    ElementsAre(AllOf(
                        StartsWith("MessageUtil::decodePayload|64|Failed to decode into Close, "
                                   "retCode: "),
                        ContainsRegex("retCode: -?[0-9]+, loggedMessages: "),
                        HasSubstr("Unexpected tag number"))));
        // The caller gets -1 here as well, but the text carries the XML decoder's own code, a
        // positive number, and a message that begins with the stream name and quotes the offending
        // value.
        EXPECT_EQ(-1, decodePayload(&target, MessageUtil::e_XML,
                             "<Close><streamHandleList>five</streamHandleList></Close>"));
        EXPECT_THAT(observer->take(),
                    ElementsAre(AllOf(
                        StartsWith("MessageUtil::decodePayload|64|Failed to decode into Close, "
                                   "retCode: "),
                        ContainsRegex("retCode: [1-9][0-9]*, loggedMessages: STREAM.xml:"),
                        HasSubstr("five"))));

        char buffer[4];
        qvlink::foundation::FixedMemOutStreamBuf out(buffer, sizeof buffer);
        EXPECT_EQ(-1, MessageUtil::encodePayload(&out, MessageUtil::e_BER, close));
        // The whole object is printed in the message although only four bytes fit into the buffer.
        // This text spells "retcode" in lower case where the decode texts have "retCode", and the
        // comparison is sensitive to case.
        EXPECT_THAT(observer->take(),
                    ElementsAre(AllOf(StartsWith("MessageUtil::encodePayload|64|Failed to encode "
                                                 "Close: " +
                                                 oneLine(close) + ", retcode: -1, "
                                                                  "loggedMessages: "),
                                      HasSubstr("ERROR"))));

        // Successes log nothing at ERROR.
        encodePayload(MessageUtil::e_BER, close);
        decodePayload(&target, MessageUtil::e_BER, encodePayload(MessageUtil::e_BER, close));
        EXPECT_TRUE(observer->take().empty());
    });
}

TEST(MessageUtilLogDeathTest, SuccessesAreTracedWithTheOneLineValue)
{
    testing_support::runInChild([] {
        // Without an argument the capture also takes the records of severity 192, which are the
        // subject of this test.
        testing_support::LogCapture log;
        testing_support::LogRecordingObserver* observer = &log.observer();

        const Close close = makeClose({5, -6});
        const std::string line = oneLine(close);
        // Checked first because the expected records embed this text: a line break in it would
        // mean the value is not traced on one line.
        ASSERT_EQ(std::string::npos, line.find('\n'));
        for (const int encoding : {1, 2}) {
            const std::string bytes = encodePayload(encoding, close);
            Close target;
            EXPECT_EQ(0, decodePayload(&target, encoding, bytes));
            // Both records must come in call order, encode before decode. As take() empties the
            // observer, the second encoding starts with no records of the first.
            EXPECT_THAT(observer->take(),
                        testing::ElementsAre("MessageUtil::encodePayload|192|Encoded Close: " + line,
                                             "MessageUtil::decodePayload|192|Decoded Close: " +
                                                 line))
                << encoding;
        }
    });
}

// ---- printPayload ----

qvlink::foundation::Blob blobOf(qvlink::foundation::BlobBufferFactory* factory, const std::string& bytes)
{
    qvlink::foundation::Blob blob(factory);
    // The length is cast because append takes it as an int. The bytes are spread over buffers from
    // the given factory, so its buffer size decides how many pieces the payload has.
    qvlink::foundation::BlobUtil::append(&blob, bytes.data(), 0, static_cast<int>(bytes.size()));
    return blob;
}

TEST(MessageUtilPrint, PrintsTheDecodedValueOrTheFailure)
{
    // Small buffers, so that the payload spans several of them.
    qvlink::foundation::PooledBlobBufferFactory factory(4);
    const Close close = makeClose({5, -6});
    std::ostringstream expected;
    // The expected text comes from the object's own print with arguments 0 and 4. A change to that
    // format moves both sides together, and the test still fixes that printPayload uses the same
    // layout.
    close.print(expected, 0, 4);

    // The encoding is the low four bits of byte 16, whatever the others.
    MessageProlog built(1292, 0);
    // A plain copy of the prolog's bytes, so that byte 16 can be set directly, including the bits
    // that setPayloadEncoding is not asked to set.
    std::string image(reinterpret_cast<const char*>(built.data()), built.numBytes());
    for (const int encoding : {1, 2}) {
        // Gives 0x51 for XML and 0x52 for BER. The upper half holds 5 in both, so the encoding
        // reads back as 1 or 2 only if those bits are masked off.
        image[16] = static_cast<char>(0x50 | encoding);
        MessageProlog prolog;
        ASSERT_EQ(static_cast<int>(image.size()), prolog.load(image.data(), image.size()));
        ASSERT_EQ(encoding, prolog.payloadEncoding());
        const qvlink::foundation::Blob payload = blobOf(&factory, encodePayload(encoding, close));
        // Makes sure that the payload really is split. The BER form, for example, has 14 bytes,
        // which need four buffers of 4 bytes.
        ASSERT_GT(payload.numDataBuffers(), 2);

        Close object;
        std::ostringstream printed;
        MessageUtil::printPayload(&object, printed, prolog, payload);
        EXPECT_EQ(expected.str(), printed.str()) << encoding;
    }

    MessageProlog ber(1292, 0);
    ber.setPayloadEncoding(MessageUtil::e_BER);
    // No encoding is set on this prolog. It is paired below with a well-formed BER payload, so
    // that failure comes from the encoding id alone, while the other pair has a valid id and a SET
    // in place of the SEQUENCE.
    MessageProlog unset(1292, 0);
    const qvlink::foundation::Blob garbage = blobOf(&factory, bytesFromHex("31 80 00 00"));
    const qvlink::foundation::Blob good =
        blobOf(&factory, encodePayload(MessageUtil::e_BER, close));
    const struct {
        const MessageProlog* d_prolog;
        const qvlink::foundation::Blob* d_payload;
    } k_FAILURES[] = {{&ber, &garbage}, {&unset, &good}};
    for (const auto& c : k_FAILURES) {
        Close object;
        std::ostringstream printed;
        MessageUtil::printPayload(&object, printed, *c.d_prolog, *c.d_payload);
        // The failure line is the entire output, so nothing of the undecoded object is printed
        // along with it.
        EXPECT_EQ("decoding failed rc: -1\n", printed.str());
    }
}

}  // namespace
