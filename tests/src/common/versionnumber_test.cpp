#include "src/common/versionnumber.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace qvlink::versionNumberTest {
namespace {

TEST(VersionNumberTest, ParsesDottedText)
{
    struct Row {
        const char* d_text;
        int d_result;
        const char* d_version;  // after the parse, from 9.9.9.9
    };
    const Row rows[] = {
        {"1.0.5.17", 0, "1.0.5.17"},
        {"3.1", 0, "3.1.0.0"},
        {"7", 0, "7.0.0.0"},
        {" 2. 3", 0, "2.3.0.0"},            // leading blanks of a part
        {"1.2.3.4.5", 0, "1.2.3.4"},        // parts after the fourth ignored
        {"256.257.-1.4", 0, "0.1.255.4"},   // low eight bits of each part
        {"3.1.x", -5, "9.9.9.9"},
        {"x", -3, "9.9.9.9"},
        {"1.2.3.four", -6, "9.9.9.9"},
        {"", -2, "9.9.9.9"},
    };
    for (const Row& row : rows) {
        VersionNumber version(9, 9, 9, 9);
        EXPECT_EQ(row.d_result, parseVersionNumber(&version, row.d_text)) << row.d_text;
        EXPECT_EQ(row.d_version, version.toString()) << row.d_text;
    }

    VersionNumber version;
    EXPECT_EQ(-1, parseVersionNumber(&version, nullptr));
    EXPECT_EQ(-1, parseVersionNumber(nullptr, "1.2"));
}

TEST(VersionNumberTest, ComparesAsOneUnsignedBigEndianNumber)
{
    EXPECT_EQ(0u, VersionNumber().value());
    EXPECT_EQ(0x0100'0511u, VersionNumber(1, 0, 5, 17).value());

    // The high byte decides, and a high byte of 128 or more is still the
    // larger number (no signed comparison).
    EXPECT_LT(VersionNumber(127, 255, 255, 255), VersionNumber(128, 0, 0, 0));
    EXPECT_LT(VersionNumber(1, 0, 5, 17), VersionNumber(1, 0, 6, 0));
    EXPECT_GT(VersionNumber(2, 0, 0, 0), VersionNumber(1, 255, 255, 255));
    EXPECT_EQ(VersionNumber(3, 1, 0, 0), VersionNumber(3, 1, 0, 0));
    EXPECT_NE(VersionNumber(3, 1, 0, 0), VersionNumber(3, 1, 0, 1));
}

TEST(VersionNumberTest, PrintsDecimalParts)
{
    std::ostringstream text;
    text << VersionNumber(255, 0, 10, 1) << "|" << VersionNumber();
    EXPECT_EQ("255.0.10.1|0.0.0.0", text.str());
}

}  // namespace
}  // namespace qvlink::versionNumberTest
