// Service definitions in BER: the exact octets the encoder writes for each
// kind of member, the decoder's refusals with their texts, and the
// realistic definition read from its XML document, through BER and back to
// the same document.

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "foundation/codec/ber/berdecoder.h"
#include "foundation/codec/ber/berdecoderoptions.h"
#include "foundation/codec/ber/berencoder.h"
#include "foundation/codec/ber/berencoderoptions.h"
#include "foundation/codec/xml/xmldecoder.h"
#include "foundation/codec/xml/xmldecoderoptions.h"
#include "foundation/codec/xml/xmlminireader.h"
#include "groups/api/messages/servicedefinition.h"
#include "groups/api/servicedef/serviceserializer.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"
#include "testing/servicedefinitionsamples.h"

namespace qvlink::servicedefinitionberTest {
namespace {

namespace sd = qvlink::api::servicedef;
namespace samples = testing_support::servicedefinitionsamples;
using testing_support::bytesFromHex;

// Encodes one record into a string through a stringbuf. With no rc the encoding is expected to
// succeed, and the logged messages go into the failure text. A caller that passes rc takes over
// that judgement, which is how a refusal can be tested. The octets written so far come back either
// way.
template <class T>
std::string berOf(const T& value, const foundation::BerEncoderOptions* options = nullptr,
                  int* rc = nullptr)
{
    std::stringbuf out;
    foundation::BerEncoder encoder(options);
    const int result = encoder.encode(&out, value);
    if (rc) {
        *rc = result;
    }
    else {
        EXPECT_EQ(0, result) << encoder.loggedMessages();
    }
    return out.str();
}

// Plain substring search at any offset, so the patterns passed in carry tag, length and
// end-of-contents octets to tie the match to one member.
bool contains(const std::string& bytes, const char* hex)
{
    return bytes.find(bytesFromHex(hex)) != std::string::npos;
}

// Binary mode keeps the line endings as stored, which the byte-for-byte comparisons need. A file
// that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---- encoding ----

TEST(ServiceDefinitionBerEncoderTest, EmptyDefinition)
{
    // 30 80 opens a sequence of indefinite length. 80 00 and 81 00 are the empty name and version,
    // A2 80 00 00 is an empty array, and A3 80 opens a nested record with four empty arrays, A2 to
    // A5. The last three pairs of zeros close A5, A3 and the outer sequence, 32 octets in total.
    EXPECT_EQ(bytesFromHex("30 80 80 00 81 00 A2 80 00 00 A3 80 A2 80 00 00 A3 80 00 00 A4 80 00 "
                           "00 A5 80 00 00 00 00 00 00"),
              berOf(sd::ServiceDefinition()));
}

TEST(ServiceDefinitionBerEncoderTest, MemberForms)
{
    sd::Service service;
    service.name() = "s";
    service.publisherSupportsRecap() = true;
    const std::string withArrays = berOf(service);
    // Position 0 makes this a prefix test. The empty arrays A4 to A6 follow the name directly, so
    // the unset members tagged 1 to 3 leave no octets at all.
    EXPECT_EQ(0u, withArrays.find(bytesFromHex("30 80 80 01 73 A4 80 00 00 A5 80 00 00 A6 80 00 00")));
    // Tag 16 in the context class, primitive: 0x80 + 0x10 = 0x90, then length 1 and the value
    // true.
    EXPECT_TRUE(contains(withArrays, "90 01 01"));

    foundation::BerEncoderOptions noEmptyArrays;
    // Turning empty arrays off must drop just A4 to A6; the name and the boolean stay as before.
    noEmptyArrays.setEncodeEmptyArrays(false);
    const std::string without = berOf(service, &noEmptyArrays);
    EXPECT_EQ(0u, without.find(bytesFromHex("30 80 80 01 73")));
    EXPECT_FALSE(contains(without, "A4 80") || contains(without, "A5 80") ||
                 contains(without, "A6 80"));
    EXPECT_TRUE(contains(without, "90 01 01"));

    sd::Element element;
    element.alternateId().push_back(128);
    element.alternateId().push_back(-1);
    element.alternateName().emplace_back("ab");
    element.alternateName().emplace_back("c");
    const std::string elementBer = berOf(element);
    // 128 needs two octets, 00 80, because a lone 80 would read as -128; -1 fits in the single
    // octet FF. Array elements carry universal tags, 02 for integers and 0C for UTF-8 strings,
    // while the array itself has the context tag.
    EXPECT_TRUE(contains(elementBer, "A7 80 02 02 00 80 02 01 FF 00 00")) << elementBer.size();
    EXPECT_TRUE(contains(elementBer, "A8 80 0C 02 61 62 0C 01 63 00 00"));
}

TEST(ServiceDefinitionBerEncoderTest, ConstantValues)
{
    sd::Constant constant;
    constant.name() = "c";
    constant.value().makeInt64() = 5;
    // A3 is the value member, A0 the wrapper of the choice inside it, and 87 01 05 the selected
    // alternative holding 5. The two pairs of zeros close A0 and A3.
    EXPECT_TRUE(contains(berOf(constant), "A3 80 A0 80 87 01 05 00 00 00 00"));

    sd::Constant unselected;
    // By default a choice with no selection is written as an empty A0 wrapper and is no error.
    EXPECT_TRUE(contains(berOf(unselected), "A3 80 A0 80 00 00 00 00"));
    foundation::BerEncoderOptions strict;
    strict.setDisableUnselectedChoiceEncoding(true);
    int rc = 0;
    // Passing rc keeps berOf from reporting the expected failure itself; the returned octets are
    // of no interest here.
    berOf(unselected, &strict, &rc);
    EXPECT_NE(0, rc);
}

// ---- decoding ----

struct DecodeOutcome {
    int d_rc;
    int d_skipped;
    std::string d_messages;
};

// Decodes into the caller's value, which keeps whatever was filled in before a failure, so tests
// can look at partial results. The messages are copied into a string because the decoder ends with
// this function.
template <class T>
DecodeOutcome decodeInto(T* value, const std::string& bytes,
                         const foundation::BerDecoderOptions* options = nullptr)
{
    std::stringbuf in(bytes);
    foundation::BerDecoder decoder(options);
    const int rc = decoder.decode(&in, value);
    return {rc, decoder.skippedElementCount(), std::string(decoder.loggedMessages())};
}

TEST(ServiceDefinitionBerDecoderTest, Refusals)
{
    struct Row {
        const char* d_what;
        const char* d_hex;
        const char* d_text;  // the first of the texts
        const char* d_after; // a text that follows it, or ""
    };
    // What each row breaks, in order: tag 31 where 30 is expected; the alternative 87 placed
    // directly in A3 without the A0 wrapper; enumeration value 12, which has no enumerator; a
    // boolean of two octets; a second event id of nine octets, one more than 64 bits hold; and a
    // definite length of 3 around a member that takes 4 octets.
    const Row rows[] = {
        {"definition", "31 80 00 00", "Unexpected tag number", ""},
        {"constant", "30 80 A3 80 87 01 05 00 00 00 00",
         "Expected CONSTRUCTED tag type for tagged choice", ""},
        {"simple type", "30 80 82 01 0C 00 00", "Error converting enumeration value", ""},
        {"service", "30 80 90 02 00 01 00 00", "Error reading value for simple type", ""},
        {"event", "30 80 A4 80 02 01 05 02 09 01 02 03 04 05 06 07 08 09 00 00 00 00",
         "Error reading value for simple type", "Error in decoding array element"},
        {"service", "30 03 80 02 61 62", "Expected length is not equal to consumed length", ""},
    };
    for (const Row& row : rows) {
        DecodeOutcome outcome;
        const std::string what = row.d_what;
        const std::string bytes = bytesFromHex(row.d_hex);
        // decodeInto needs the record type at compile time, so d_what picks the branch. A label
        // with no branch of its own is decoded as a Service.
        if (what == "definition") {
            sd::ServiceDefinition value;
            outcome = decodeInto(&value, bytes);
        }
        else if (what == "constant") {
            sd::Constant value;
            outcome = decodeInto(&value, bytes);
        }
        else if (what == "simple type") {
            sd::SimpleType value;
            outcome = decodeInto(&value, bytes);
        }
        else if (what == "event") {
            sd::Event value;
            outcome = decodeInto(&value, bytes);
            // The slot for an array element is added before its content is read: the first id, 5,
            // is complete, and the second leaves a slot behind although reading it failed.
            EXPECT_EQ(2u, value.eventId().size()) << "the failed element stays";
            EXPECT_EQ(5, value.eventId()[0]);
        }
        else {
            sd::Service value;
            outcome = decodeInto(&value, bytes);
        }
        EXPECT_NE(0, outcome.d_rc) << row.d_hex;
        const std::size_t at = outcome.d_messages.find(row.d_text);
        EXPECT_NE(std::string::npos, at) << row.d_hex << "\n" << outcome.d_messages;
        if (*row.d_after && at != std::string::npos) {
            // Searching from the position of the first text checks the order as well: the error of
            // the inner value is logged before that of the array around it.
            EXPECT_NE(std::string::npos, outcome.d_messages.find(row.d_after, at))
                << outcome.d_messages;
        }
    }
}

TEST(ServiceDefinitionBerDecoderTest, UnknownMembersAndLimits)
{
    // [30] inside a Service: skipped and counted, or refused without skip.
    const std::string unknown = bytesFromHex("30 80 80 01 73 9E 01 00 81 01 76 00 00");
    sd::Service service;
    DecodeOutcome outcome = decodeInto(&service, unknown);
    EXPECT_EQ(0, outcome.d_rc) << outcome.d_messages;
    EXPECT_EQ(1, outcome.d_skipped);
    // The version comes after the skipped element, so reading it shows that the skip consumed
    // exactly that element's three octets.
    EXPECT_EQ("v", service.version().value());

    foundation::BerDecoderOptions strict;
    strict.setSkipUnknownElements(false);
    outcome = decodeInto(&service, unknown, &strict);
    EXPECT_NE(0, outcome.d_rc);
    EXPECT_EQ(0, outcome.d_skipped);
    EXPECT_NE(std::string::npos, outcome.d_messages.find("Unknown element (skipping is disabled)"));

    // Three event ids against a limit of two.
    foundation::BerDecoderOptions small;
    small.setMaxSequenceSize(2);
    sd::Event event;
    outcome = decodeInto(
        &event, bytesFromHex("30 80 A4 80 02 01 01 02 01 02 02 01 03 00 00 00 00"), &small);
    EXPECT_NE(0, outcome.d_rc);
    EXPECT_NE(std::string::npos, outcome.d_messages.find("Array size exceeds the limit"));
    // The limit is checked before a slot is added, so the third id leaves no trace, unlike an
    // element whose content fails to decode.
    EXPECT_EQ(2u, event.eventId().size());

    // The Int64 alternative of a constant sits four levels deep.
    const std::string constant = bytesFromHex("30 80 A3 80 A0 80 87 01 05 00 00 00 00 00 00");
    foundation::BerDecoderOptions shallow;
    // The levels are 30, A3, A0 and 87, so a limit of 3 stops at the alternative and a limit of 4
    // lets it through.
    shallow.setMaxDepth(3);
    sd::Constant value;
    outcome = decodeInto(&value, constant, &shallow);
    EXPECT_NE(0, outcome.d_rc);
    EXPECT_NE(std::string::npos, outcome.d_messages.find("Max depth exceeded"));
    shallow.setMaxDepth(4);
    outcome = decodeInto(&value, constant, &shallow);
    EXPECT_EQ(0, outcome.d_rc) << outcome.d_messages;
    EXPECT_EQ(5, value.value().int64());
}

// ---- the realistic definition ----

class RealisticDefinition : public testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so a missing document is reported
    // once and not as a string of later mismatches.
    void SetUp() override
    {
        d_golden = readFile(std::string(QV_API_SERVICE_DEFINITIONS) + "/zelqor_mktdata.xml");
        ASSERT_FALSE(d_golden.empty());
    }

    static std::string serialize(const sd::ServiceDefinition& definition)
    {
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(1u, definition.service().size());
        return samples::documentOf(definition);
    }

    std::string d_golden;
};

TEST_F(RealisticDefinition, ReadsFromXmlAndRoundTripsThroughBer)
{
    // Options and reader are declared ahead of the decoder that is given their addresses, so they
    // outlive it.
    const foundation::DecoderOptions options;
    foundation::MiniReader reader;
    foundation::Decoder decoder(&options, &reader);
    sd::ServiceDefinition fromXml;
    ASSERT_EQ(0, decoder.decode(d_golden.data(), d_golden.size(), &fromXml))
        << decoder.loggedMessages();
    // An element the records do not know would be skipped without an error, so the count has to be
    // checked separately.
    EXPECT_EQ(0, decoder.skippedElementCount());
    EXPECT_EQ(d_golden, serialize(fromXml));

    // The same records as the code-built sample.
    sd::ServiceDefinition built;
    built.name() = samples::k_MARKET_DATA_DEFINITION_NAME;
    built.version() = samples::k_MARKET_DATA_DEFINITION_VERSION;
    samples::buildMarketData(&built.service().emplace_back(), &built.schema());
    EXPECT_TRUE(built == fromXml);

    const std::string ber = berOf(fromXml);
    sd::ServiceDefinition fromBer;
    const DecodeOutcome outcome = decodeInto(&fromBer, ber);
    ASSERT_EQ(0, outcome.d_rc) << outcome.d_messages;
    EXPECT_EQ(0, outcome.d_skipped);
    EXPECT_TRUE(fromBer == fromXml);
    EXPECT_EQ(d_golden, serialize(fromBer));
}

// The simulator's own writer, in the three length styles, for the same
// document; hexadecimal on one line.
std::string simulatorBer(const std::string& style)
{
    // Cuts the script's path back to its directory, from which Python imports the psim package.
    // The path must contain a slash, since erase throws when rfind finds none.
    std::string directory = QV_PLATFORMSIM_SCRIPT;
    directory.erase(directory.rfind('/'));
    std::string output;
    // dont_write_bytecode is set before the import, so that the run leaves no cache files beside
    // the simulator's sources.
    const bool ok = testing_support::runPython(
        "import sys\nsys.dont_write_bytecode = True\nsys.path.insert(0, '" + directory +
            "')\nfrom psim import servicedefs\n"
            "definition = servicedefs.Definition('" QV_API_SERVICE_DEFINITIONS
            "/zelqor_mktdata.xml')\nprint(definition.ber('" +
            style + "').hex())\n",
        &output);
    EXPECT_TRUE(ok) << output;
    // print ends its output with a newline, which is not part of the hexadecimal text.
    while (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    return bytesFromHex(output);
}

TEST_F(RealisticDefinition, SimulatorWriterAgreesInEveryLengthStyle)
{
    const foundation::DecoderOptions options;
    foundation::MiniReader reader;
    foundation::Decoder decoder(&options, &reader);
    sd::ServiceDefinition fromXml;
    ASSERT_EQ(0, decoder.decode(d_golden.data(), d_golden.size(), &fromXml));

    const std::string indefinite = simulatorBer("indefinite");
    const std::string ours = berOf(fromXml);
    // Only the indefinite style can be compared octet for octet, as that is the form our encoder
    // writes. Comparing as hexadecimal keeps a mismatch readable.
    EXPECT_EQ(testing_support::toHex(ours), testing_support::toHex(indefinite));

    // openssl reads the whole encoding, down to the last end-of-contents.
    const std::string path = ::testing::TempDir() + "servicedefinition.ber";
    {
        // The inner block closes the stream, so the octets are on disk before openssl opens the
        // file.
        std::ofstream out(path, std::ios::binary);
        out << ours;
    }
    int status = -1;
    const std::string parsed = testing_support::runCommand(
        "openssl asn1parse -inform DER -i -in " + path + " 2>&1", &status);
    EXPECT_EQ(0, status) << parsed;
    // The outer sequence ends in 00 00, so its end-of-contents starts two octets before the end,
    // at depth 1. An encoding of 32 octets would need a line with 30:d=1. Finding it shows that
    // the parser did not stop early.
    EXPECT_NE(std::string::npos, parsed.find(std::to_string(ours.size() - 2) + ":d=1  hl=2 l=   0 prim:  EOC"))
        << parsed.substr(parsed.size() > 300 ? parsed.size() - 300 : 0);
    for (const char* style : {"indefinite", "definite", "mixed"}) {
        // The indefinite octets are reused to save a Python run. Wrapping the literal in
        // std::string compares the characters and not the pointers.
        const std::string bytes = style == std::string("indefinite") ? indefinite
                                                                      : simulatorBer(style);
        ASSERT_FALSE(bytes.empty()) << style;
        sd::ServiceDefinition fromBer;
        const DecodeOutcome outcome = decodeInto(&fromBer, bytes);
        EXPECT_EQ(0, outcome.d_rc) << style << "\n" << outcome.d_messages;
        EXPECT_TRUE(fromBer == fromXml) << style;
        EXPECT_EQ(d_golden, serialize(fromBer)) << style;
    }
}

}  // namespace
}  // namespace qvlink::servicedefinitionberTest
