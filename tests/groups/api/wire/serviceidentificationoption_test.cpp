// The service identification option: its exact bytes, their agreement with
// Python's two's-complement integers and pyasn1's reading, openssl's view of
// the structure, and the record's print.

#include "groups/api/wire/serviceidentificationoption.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/countingallocator.h"
#include "testing/judge.h"

namespace {

using qvlink::api::ServiceIdentificationOption;

// Builds options from one or two integers, encodes them, and holds the result against a fixed
// table of bytes, a Python model with pyasn1, and openssl's own listing. Most tests pass an option
// from makeOption through encoded and, where bytes are compared as text, on through hexOf. The
// Python and openssl tests run outside programs, so they fail on a machine that lacks them. The
// last two tests leave the encoding aside and check printing, copying, resetting and attribute
// lookup.
ServiceIdentificationOption makeOption(int catalogId)
{
    ServiceIdentificationOption option;
    option.catalogId() = catalogId;
    return option;
}

// Builds on the one-argument form, which leaves permissionId null. A null permissionId adds no 81
// element to the encoding, while a value of 0 would still add one.
ServiceIdentificationOption makeOption(int catalogId, int permissionId)
{
    ServiceIdentificationOption option = makeOption(catalogId);
    option.permissionId().makeValue(permissionId);
    return option;
}

std::string hexOf(const std::vector<char>& bytes)
{
    std::string text;
    char digits[4];
    for (const char c : bytes) {
        // Only the first byte goes without a leading blank. Each round writes at most three
        // characters and the terminator, which just fills digits. The cast through unsigned char
        // keeps FF from being sign-extended to FFFFFFFF where char is signed.
        std::snprintf(digits, sizeof digits, "%s%02X", text.empty() ? "" : " ",
                      unsigned(static_cast<unsigned char>(c)));
        text += digits;
    }
    return text;
}

std::vector<char> encoded(const ServiceIdentificationOption& option)
{
    std::vector<char> bytes;
    // An ASSERT macro returns without a value and cannot stand in a function that returns one, so
    // a failed encoding is recorded and the caller still gets whatever bytes there are.
    EXPECT_EQ(0, qvlink::api::encodeServiceIdentificationOption(&bytes, option));
    return bytes;
}

TEST(ServiceIdentificationOptionTest, EncodesTheBytesOfTheTable)
{
    struct Case {
        ServiceIdentificationOption d_option;
        const char* d_hex;
    };
    // 1234 is 0x04D2, so its row reads 30 80 (sequence, indefinite length), 80 02 04 D2, then 00
    // 00 to end the contents: 8 bytes and no padding. With permission 7 the element 81 01 07 makes
    // 11 bytes, and one zero fills the last word. 128 takes two content bytes, 00 80, because 80
    // alone would mean -128.
    const Case cases[] = {
        {makeOption(1234), "30 80 80 02 04 D2 00 00"},
        {makeOption(0), "30 80 80 01 00 00 00 00"},
        {makeOption(-1), "30 80 80 01 FF 00 00 00"},
        {makeOption(1234, 7), "30 80 80 02 04 D2 81 01 07 00 00 00"},
        {makeOption(128), "30 80 80 02 00 80 00 00"},
        {makeOption(-129), "30 80 80 02 FF 7F 00 00"},
        {makeOption(2147483647), "30 80 80 04 7F FF FF FF 00 00 00 00"},
        {makeOption(-2147483647 - 1, -2147483647 - 1),
         "30 80 80 04 80 00 00 00 81 04 80 00 00 00 00 00"},
    };
    for (const Case& c : cases) {
        const std::vector<char> bytes = encoded(c.d_option);
        EXPECT_EQ(c.d_hex, hexOf(bytes)) << c.d_option;
        EXPECT_EQ(0u, bytes.size() % 4) << c.d_option;
    }
}

TEST(ServiceIdentificationOptionTest, ReplacesWhatTheVectorHeld)
{
    // Forty old bytes are more than the eight of the encoding, so appended output and a leftover
    // tail would both show in the text.
    std::vector<char> bytes(40, 'x');
    ASSERT_EQ(0, qvlink::api::encodeServiceIdentificationOption(&bytes, makeOption(1234)));
    EXPECT_EQ("30 80 80 02 04 D2 00 00", hexOf(bytes));
}

TEST(ServiceIdentificationOptionTest, TakesNothingFromTheScratchAllocator)
{
    testing_support::CountingAllocator scratch;
    std::vector<char> bytes;
    ASSERT_EQ(0, qvlink::api::encodeServiceIdentificationOption(&bytes, makeOption(1234, 7), &scratch));
    // The count is of blocks ever taken, not of those still held, so even a block that was given
    // back at once would fail this.
    EXPECT_EQ(0u, scratch.allocations());
}

// The integer contents agree with Python's shortest two's-complement bytes,
// and pyasn1 reads the value back (the padding is what follows the element
// and is zero); the word count is always whole.
TEST(ServiceIdentificationOptionTest, AgreesWithPythonAndPyasn1)
{
    // The values sit on both sides of each point where the shortest form grows by a byte: 127 and
    // 128, -128 and -129, 32767 and 32768, and so on. The last is written as a subtraction because
    // 2147483648 does not fit an int.
    const int catalogIds[] = {0,      1,       -1,      127,     128,       -128,
                              -129,   255,     256,     32767,   32768,     -32768,
                              -32769, 8388607, 8388608, -8388608, -8388609, 2147483647,
                              -2147483647 - 1};
    std::ostringstream script;
    // shortest() tries growing sizes until to_bytes no longer overflows: 128 fails with one byte
    // and gives 00 80 with two. The padding is (4 - n % 4) % 4, so 7 bytes get one zero, and the
    // outer remainder keeps 8 bytes from getting four.
    script << "from pyasn1.type import univ, namedtype, tag\n"
              "from pyasn1.codec.ber import decoder\n"
              "class Option(univ.Sequence):\n"
              "    componentType = namedtype.NamedTypes(\n"
              "        namedtype.NamedType('catalogId', univ.Integer().subtype(\n"
              "            implicitTag=tag.Tag(tag.tagClassContext, tag.tagFormatSimple, 0))),\n"
              "        namedtype.OptionalNamedType('permissionId', univ.Integer().subtype(\n"
              "            implicitTag=tag.Tag(tag.tagClassContext, tag.tagFormatSimple, 1))))\n"
              "def shortest(n):\n"
              "    size = 1\n"
              "    while True:\n"
              "        try:\n"
              "            return n.to_bytes(size, 'big', signed=True)\n"
              "        except OverflowError:\n"
              "            size += 1\n"
              "def check(hexText, catalog, permission):\n"
              "    data = bytes.fromhex(hexText)\n"
              "    value, rest = decoder.decode(data, asn1Spec=Option())\n"
              "    body = b'\\x80' + bytes([len(shortest(catalog))]) + shortest(catalog)\n"
              "    if permission is not None:\n"
              "        body += b'\\x81' + bytes([len(shortest(permission))]) + "
              "shortest(permission)\n"
              "    expected = b'\\x30\\x80' + body + b'\\x00\\x00'\n"
              "    expected += bytes((4 - len(expected) % 4) % 4)\n"
              "    got_permission = int(value['permissionId']) if value['permissionId']"
              ".isValue else None\n"
              "    ok = (data == expected and int(value['catalogId']) == catalog and\n"
              "          got_permission == permission and rest == bytes(len(rest)) and\n"
              "          len(data) % 4 == 0)\n"
              "    print('ok' if ok else 'MISMATCH %s %s %s' % (hexText, catalog, permission))\n";
    int count = 0;
    for (const int id : catalogIds) {
        script << "check('" << hexOf(encoded(makeOption(id))) << "'.replace(' ', ''), " << id
               << ", None)\n";
        // The permission has the opposite sign of the catalog id, or is 0 for small ids. Dividing
        // before negating keeps it in range: the smallest int gives 715827882, whereas negating it
        // directly would overflow.
        script << "check('" << hexOf(encoded(makeOption(id, -(id / 3)))) << "'.replace(' ', ''), "
               << id << ", " << -(id / 3) << ")\n";
        count += 2;
    }
    std::string output;
    ASSERT_TRUE(testing_support::runPython(script.str(), &output)) << output;
    std::string expected;
    for (int i = 0; i < count; ++i) {
        expected += "ok\n";
    }
    // The 19 ids give 38 lines. Comparing the whole output catches a script that stops early, and
    // a MISMATCH line shows the bytes and values concerned.
    EXPECT_EQ(expected, output);
}

// openssl reads the encoding (without the padding, which is no element) as
// a SEQUENCE of indefinite length holding the context-tagged integers.
TEST(ServiceIdentificationOptionTest, OpensslReadsTheStructure)
{
    const std::vector<char> bytes = encoded(makeOption(1234, 7));
    // The write below takes 11 bytes from this vector, so a shorter one must end the test here.
    ASSERT_EQ(12u, bytes.size());
    // mkstemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/qv_svcident_XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    {
        // The inner block destroys the stream, which flushes and closes the file before openssl
        // opens it.
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), 11);  // the one zero byte of padding left out
    }
    int status = -1;
    const std::string output = testing_support::runCommand(
        std::string("openssl asn1parse -inform DER -i -dump -in ") + path + " 2>&1", &status);
    ::unlink(path);
    // Checked only after the file is unlinked, as a failed ASSERT returns at once and would leave
    // it behind.
    ASSERT_EQ(0, status) << output;
    // The offsets follow from the bytes: a header of 2, then 2 + 2 bytes for the first integer up
    // to 6, then 2 + 1 for the second up to 9, where the end-of-contents mark stands.
    EXPECT_THAT(output, testing::HasSubstr("0:d=0  hl=2 l=inf  cons: SEQUENCE"));
    EXPECT_THAT(output, testing::HasSubstr("2:d=1  hl=2 l=   2 prim:  cont [ 0 ]"));
    EXPECT_THAT(output, testing::HasSubstr("6:d=1  hl=2 l=   1 prim:  cont [ 1 ]"));
    EXPECT_THAT(output, testing::HasSubstr("9:d=1  hl=2 l=   0 prim:  EOC"));
}

TEST(ServiceIdentificationOptionTest, PrintsItsMembers)
{
    std::ostringstream absent;
    // Four blanks per level give the form with one member to a line and a final newline. The -1
    // further down puts everything on one line without a newline.
    makeOption(1234).print(absent, 0, 4);
    EXPECT_EQ("[\n    catalogId = 1234\n    permissionId = NULL\n]\n", absent.str());

    std::ostringstream oneLine;
    makeOption(-5, 7).print(oneLine, 0, -1);
    EXPECT_EQ("[ catalogId = -5 permissionId = 7 ]", oneLine.str());
}

TEST(ServiceIdentificationOptionTest, CopiesResetsAndDescribesItsMembers)
{
    testing_support::CountingAllocator allocator;
    const ServiceIdentificationOption original = makeOption(12, 34);
    // The allocator is declared before the copy, so it outlives the record that uses it.
    ServiceIdentificationOption copy(original, &allocator);
    EXPECT_EQ(original, copy);
    copy.reset();
    EXPECT_EQ(0, copy.catalogId());
    EXPECT_TRUE(copy.permissionId().isNull());

    const qvlink::api::AttributeInfo* catalog = ServiceIdentificationOption::lookupAttributeInfo(0);
    ASSERT_NE(nullptr, catalog);
    EXPECT_STREQ("catalogId", catalog->d_name_p);
    // The length is passed apart from the text, and 12 is the number of characters in
    // permissionId.
    const qvlink::api::AttributeInfo* permission =
        ServiceIdentificationOption::lookupAttributeInfo("permissionId", 12);
    ASSERT_NE(nullptr, permission);
    EXPECT_EQ(1, permission->d_id);
    // The ids are 0 and 1, so 2 is the first without an attribute.
    EXPECT_EQ(nullptr, ServiceIdentificationOption::lookupAttributeInfo(2));
    EXPECT_STREQ("ServiceIdentificationOption", ServiceIdentificationOption::TYPE_NAME);
}

}  // namespace
