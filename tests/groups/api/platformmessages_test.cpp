// Six realistic platform messages written apart from the C++ encoders
// (testing/platformmessages.py: definite BER by `openssl asn1parse
// -genconf`, the same rewritten to indefinite lengths, XML by ElementTree
// proven by `xmllint --schema`) decode through the payload decoder to one
// value whatever their form.

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/buffers/memstreambuf.h"
#include "groups/api/messages/protocol.h"
#include "groups/api/wire/messageutil.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"

namespace qvlink::platformmessagesTest {
namespace {

namespace protocol = qvlink::api::protocol;
using ::testing::HasSubstr;

// The one-line print of the payload decoded as a T, or "failed".
template <class T>
std::string decodedPrint(const std::string& payload, int encoding)
{
    // The printed form is the common ground for comparison: three encodings that decode to the
    // same T give the same text.
    T value;
    foundation::FixedMemInStreamBuf in(payload.data(), payload.size());
    // A refused payload gives a word instead of failing here. If all three forms were refused the
    // prints would still be equal, and it is the check for known texts in the test that catches
    // it.
    if (api::MessageUtil::decodePayload(&value, encoding, &in) != 0) {
        return "failed";
    }
    // A payload that decodes but sets nothing is told apart in the same way, since "default" holds
    // none of the expected texts.
    if (value == T()) {
        return "default";
    }
    std::ostringstream print;
    // The negative last argument asks for the form on one line, which expected texts such as
    // "permittedFieldIds = [ 10 20 300 ]" depend on.
    value.print(print, 0, -1);
    return print.str();
}

using Printer = std::string (*)(const std::string&, int);

// Picks the instantiation for the type name in the first field of a script line. An unknown name
// gives null, so the result must be checked before it is called; a new message type needs a branch
// here.
Printer printerOf(const std::string& type)
{
    if (type == "OpenRequest") {
        return decodedPrint<protocol::OpenRequest>;
    }
    if (type == "OpenResponse") {
        return decodedPrint<protocol::OpenResponse>;
    }
    if (type == "ResolutionResponse") {
        return decodedPrint<protocol::ResolutionResponse>;
    }
    if (type == "SubServiceCodeStatus") {
        return decodedPrint<protocol::SubServiceCodeStatus>;
    }
    if (type == "RouteRequest") {
        return decodedPrint<protocol::RouteRequest>;
    }
    if (type == "Close") {
        return decodedPrint<protocol::Close>;
    }
    return nullptr;
}

TEST(PlatformMessagesTest, DefiniteIndefiniteAndXmlDecodeAlike)
{
    std::string output;
    // The script runs as if started from the command line, so sys.argv has to be set before
    // run_path. Its SystemExit is caught to hand its exit code on, and whatever it wrote is shown
    // when the run fails.
    ASSERT_TRUE(testing_support::runPython(
        "import runpy, sys\n"
        "sys.argv = ['platformmessages.py', '" QV_API_SCHEMA_DIR "/protocol.xsd']\n"
        "try:\n"
        "    runpy.run_path('" QV_PLATFORM_MESSAGES "', run_name='__main__')\n"
        "except SystemExit as end:\n"
        "    sys.exit(end.code)\n",
        &output))
        << output;
    const auto lines = testing_support::splitLines(output);
    // Lines are matched with the expected texts by position, so this count also keeps the index
    // into them within range.
    ASSERT_EQ(6u, lines.size());
    // A few values each print must show.
    const std::vector<std::vector<std::string>> shown = {
        {"sequenceNumber = 45", "udpPortEnd = 5010", "VOD LN Equity"},
        {"streamId = 1099511627776", "streamHandle = -12", "code = -3", "NOT_FOUND"},
        {"permittedFieldIds = [ 10 20 300 ]", "entitlementsList = [ 100 200 ]",
         "unknown topic"},
        {"end = 18446744073709551615", "priority = 9223372036854775808", "serviceCode = 43"},
        {"routerId = \"router-7\"", "udpPortStart = 7000"},
        {"streamHandleList = [ 7 -8 1099511627776 ]"},
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::vector<std::string>& fields = lines[i];
        // The fields are the type name, then the definite BER, the indefinite BER and the XML. All
        // three payloads are in hex, the XML too, so that blanks in the document cannot split its
        // field.
        ASSERT_EQ(4u, fields.size());
        SCOPED_TRACE(fields[0]);
        const Printer printer = printerOf(fields[0]);
        ASSERT_NE(nullptr, printer);
        const std::string definite =
            printer(testing_support::bytesFromHex(fields[1]), api::MessageUtil::e_BER);
        const std::string indefinite =
            printer(testing_support::bytesFromHex(fields[2]), api::MessageUtil::e_BER);
        const std::string xml =
            printer(testing_support::bytesFromHex(fields[3]), api::MessageUtil::e_XML);
        EXPECT_EQ(definite, indefinite);
        EXPECT_EQ(definite, xml);
        // Equal prints could share one mistake, so known values are looked for as well. Some need
        // the full width: 18446744073709551615 is the largest unsigned 64-bit number, and
        // 9223372036854775808 is one more than the largest signed one.
        for (const std::string& text : shown[i]) {
            EXPECT_THAT(definite, HasSubstr(text));
        }
    }
}

}  // namespace
}  // namespace qvlink::platformmessagesTest
