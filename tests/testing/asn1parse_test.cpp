// The reader of `openssl asn1parse -i` output: its element lines, the
// lines it passes over, and the elements of a small indefinite-length
// value read back through openssl.

#include "testing/asn1parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using testing_support::Asn1Element;
using testing_support::Asn1ParseLine;

TEST(Asn1ParseTest, ElementLinesAndOthers)
{
    // The length is kept as text because an indefinite length reads "inf". For a line that is no
    // element, the remaining fields are mere fillers.
    struct Row {
        const char* text;
        bool element;
        std::uint64_t offset;
        int depth;
        std::uint64_t headerLength;
        const char* length;
        bool primitive;
        const char* tag;
    };
    const Row rows[] = {
        {"    0:d=0  hl=2 l=inf  cons: SEQUENCE          ", true, 0, 0, 2, "inf", false, "SEQUENCE"},
        {"    2:d=1  hl=2 l=   2 prim:  cont [ 0 ]        ", true, 2, 1, 2, "2", true, "cont [ 0 ]"},
        {"    6:d=1  hl=2 l=   2 prim:  UTF8STRING        :hi", true, 6, 1, 2, "2", true, "UTF8STRING"},
        {"   12:d=2  hl=4 l= 300 prim:   INTEGER           :05", true, 12, 2, 4, "300", true, "INTEGER"},
        {"   15:d=1  hl=2 l=   0 prim:  EOC               ", true, 15, 1, 2, "0", true, "EOC"},
        {"Error in encoding", false, 0, 0, 0, "", false, ""},
        {"", false, 0, 0, 0, "", false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        Asn1ParseLine line;
        ASSERT_EQ(row.element, testing_support::parseAsn1ParseLine(row.text, &line));
        // The reader's output is compared only for element lines; for the others the return value
        // alone is checked.
        if (row.element) {
            EXPECT_EQ(row.offset, line.offset);
            EXPECT_EQ(row.depth, line.depth);
            EXPECT_EQ(row.headerLength, line.headerLength);
            EXPECT_EQ(row.length, line.length);
            EXPECT_EQ(row.primitive, line.primitive);
            EXPECT_EQ(row.tag, line.tag);
        }
    }
}

// SEQUENCE (indefinite) { [0] "ab", UTF8STRING "hi", [1] { INTEGER 5 } }
TEST(Asn1ParseTest, ElementsOfAnIndefiniteValue)
{
    // The explicit length of 17 keeps the two closing zero bytes, at which a plain C string would
    // stop. The literal is split after \x02 because "ab" would otherwise be read as more hex
    // digits of that escape.
    const std::string der("\x30\x80\x80\x02" "ab" "\x0C\x02" "hi" "\xA1\x03\x02\x01\x05\x00\x00", 17);
    // Each entry holds depth, tag and content. Constructed elements have empty content, their
    // children following one level deeper, and the end-of-contents marker isn't listed.
    const std::vector<Asn1Element> expected = {
        {0, "SEQUENCE", ""},
        {1, "cont [ 0 ]", "ab"},
        {1, "UTF8STRING", "hi"},
        {1, "cont [ 1 ]", ""},
        {2, "INTEGER", std::string(1, '\x05')},
    };
    EXPECT_EQ(expected, testing_support::asn1Elements(der));

    // Cut short, the value is refused after its first header.
    int status = 0;
    // Four bytes leave the SEQUENCE header and the header of [0], whose two promised content bytes
    // are gone.
    const std::string output = testing_support::opensslAsn1Parse(der.substr(0, 4), &status);
    EXPECT_NE(0, status) << output;
    EXPECT_EQ(1u, testing_support::asn1ParseLines(output, false).size()) << output;
}

}  // namespace
