/*
 * Checks the conversion between raw bytes and hexadecimal text in both directions. Two tables give
 * the reader accepted and refused inputs, the refused ones with the message its exception must
 * contain. The writer is compared with fixed text, then its output for all 256 byte values goes
 * back through the reader.
 */
#include "testing/hexbytes.h"

#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using testing_support::bytesFromHex;

TEST(BytesFromHex, DigitsOfEitherCaseAndBlanksBetweenThem)
{
    const struct {
        const char* d_hex;
        std::string d_bytes;
    } k_CASES[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"00", std::string(1, '\0')},
        {"01E604bd", "\x01\xE6\x04\xBD"},
        {"01 e6\t04\nBD\r\n", "\x01\xE6\x04\xBD"},
        {" f f ", "\xFF"},  // a blank may even split a pair
        {"7f80FF", "\x7F\x80\xFF"},
    };
    for (const auto& c : k_CASES) {
        EXPECT_EQ(c.d_bytes, bytesFromHex(c.d_hex)) << '"' << c.d_hex << '"';
    }
}

TEST(BytesFromHex, RefusesAnOddDigitCountOrANonHexCharacter)
{
    // Positions count from 0 and include blanks, so the x in "00 11 x2" is at 6. A 0x prefix gets
    // no special treatment.
    const struct {
        const char* d_hex;
        const char* d_message;
    } k_CASES[] = {
        {"0", "an odd number of hexadecimal digits"},
        {"01 02 0", "an odd number of hexadecimal digits"},
        {"0g", "'g' at position 1 is not a hexadecimal digit"},
        {"00 11 x2", "'x' at position 6 is not a hexadecimal digit"},
        {"0x01", "'x' at position 1 is not a hexadecimal digit"},
        {"01,02", "',' at position 2 is not a hexadecimal digit"},
        {"01-", "'-' at position 2 is not a hexadecimal digit"},
    };
    for (const auto& c : k_CASES) {
        try {
            bytesFromHex(c.d_hex);
            // Reached only when nothing was thrown; the failure is recorded and the remaining rows
            // still run.
            ADD_FAILURE() << "accepted \"" << c.d_hex << '"';
        }
        catch (const std::invalid_argument& error) {
            EXPECT_THAT(error.what(), testing::HasSubstr(c.d_message)) << c.d_hex;
        }
    }
}

// Lower-case pairs without separators; every byte value survives the way
// back.
TEST(HexFromBytes, WritesLowerCasePairsThatReadBack)
{
    EXPECT_EQ("", testing_support::hexFromBytes(""));
    // The length is passed because the first byte is zero and would end a C string at once.
    EXPECT_EQ("00ff7f80", testing_support::hexFromBytes(std::string("\x00\xff\x7f\x80", 4)));
    std::string every;
    for (int value = 0; value < 256; ++value) {
        every += static_cast<char>(value);
    }
    EXPECT_EQ(every, bytesFromHex(testing_support::hexFromBytes(every)));
}

}  // namespace
