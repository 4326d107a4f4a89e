// Request identifiers: the text of given bytes, fresh random version-4
// GUIDs (judged by Python's uuid module), and comparison by bytes.

#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "src/common/requestguid.h"
#include "testing/judge.h"

namespace qvlink {
namespace {

TEST(RequestGuidTest, TextOfGivenBytes)
{
    // Counting bytes make a swapped group visible: bytes 4 and 5 must print as 0405, not 0504. The
    // last two are large to show that the hex digits are lower case.
    const unsigned char bytes[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                     0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0xfe, 0xff};
    const RequestGuid guid(bytes);
    EXPECT_EQ("00010203-0405-0607-0809-0a0b0c0dfeff", guid.text());
    EXPECT_EQ(0, std::memcmp(bytes, guid.bytes(), 16));
    std::ostringstream stream;
    stream << guid;
    EXPECT_EQ("00010203-0405-0607-0809-0a0b0c0dfeff", stream.str());
}

TEST(RequestGuidTest, FreshGuidsAreRandomVersionFour)
{
    // A set drops repeats, so 20 entries at the end mean 20 different identifiers.
    std::set<std::string> texts;
    // The checks of all the identifiers are gathered into one script, so Python starts once
    // instead of 20 times.
    std::string script = "import uuid\n";
    for (int i = 0; i < 20; ++i) {
        const RequestGuid guid;
        texts.insert(std::string(guid.text()));
        // Python prints its UUID in canonical form; equality with our text therefore also checks
        // dashes, case and length.
        script += "u = uuid.UUID('" + std::string(guid.text()) + "')\n"
                  "assert u.version == 4 and u.variant == uuid.RFC_4122, u\n"
                  "assert str(u) == '" + std::string(guid.text()) + "'\n";
        EXPECT_EQ(guid, RequestGuid(guid.bytes()));
    }
    EXPECT_EQ(20u, texts.size());
    script += "print('ok')\n";
    std::string output;
    EXPECT_TRUE(testing_support::runPython(script, &output)) << output;
    // The word is printed after the last assertion, so it appears only if none of them failed.
    EXPECT_EQ("ok\n", output);
}

TEST(RequestGuidTest, ComparedByBytes)
{
    unsigned char bytes[16] = {};
    const RequestGuid zero(bytes);
    // Changes the array that the first identifier was built from. The two can differ only because
    // an identifier keeps its own copy of the bytes.
    bytes[15] = 1;
    const RequestGuid one(bytes);
    EXPECT_NE(zero, one);
    EXPECT_EQ(one, RequestGuid(bytes));
    const RequestGuid copy = one;
    EXPECT_EQ(one, copy);
    EXPECT_EQ(one.text(), copy.text());
}

}  // namespace
}  // namespace qvlink
