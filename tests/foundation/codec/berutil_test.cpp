// The BER utilities: identifier, length and end-of-contents octets, and the
// contents of integers, booleans, characters, reals, strings and the date
// and time types, checked against the octets of the Parts' examples and
// against python3-pyasn1.

#include <gtest/gtest.h>

#include <cstring>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/ber/berconstants.h"
#include "foundation/codec/ber/berutil.h"
#include "foundation/system/lowlevellog.h"
#include "testing/countingallocator.h"
#include "testing/judge.h"
#include "tests/foundation/codec/codec_testtypes.h"
#include "tests/foundation/codec/codec_testutil.h"

namespace {

using namespace qvlink::foundation;
using codec_test::hexOf;
using codec_test::String;
using testing_support::bytesFromHex;

// Runs a writer on a growing buffer and returns the octets (or "FAIL").
template <class Write>
std::string written(Write write)
{
    // The writers signal success with 0. "FAIL" contains letters that are not hex digits, so a
    // refused write can't be mistaken for octets, and a table row can expect a failure by naming
    // it.
    MemOutStreamBuf buffer;
    if (write(&buffer) != 0) {
        return "FAIL";
    }
    // The length is passed explicitly because encoded octets are often zero; building the string
    // from the pointer alone would stop at the first 00.
    return hexOf(std::string(buffer.data(), buffer.length()));
}

// Runs a reader over the octets; the result is 0 only when the reader
// succeeded and consumed exactly all octets.
template <class Read>
int readAll(const std::string& hex, Read read)
{
    // The octets get a named local so that their storage lasts until the read below has finished.
    const std::string bytes = bytesFromHex(hex);
    FixedMemInStreamBuf buffer(bytes.data(), bytes.size());
    int consumed = 0;
    if (read(&buffer, &consumed) != 0) {
        return -1;
    }
    // A reader that succeeds but reports the wrong count gives -2 and not 0. Tests that expect a
    // failure with EXPECT_NE(0, ...) therefore accept either a refusal or a miscount; they don't
    // tell the two apart.
    return consumed == static_cast<int>(bytes.size()) ? 0 : -2;
}

// Each row is used in both directions: the writer must give exactly the expected octets, and the
// reader must recover class, type and number from them.
TEST(BerUtilTest, IdentifierOctets)
{
    // Class and type fill the top three bits of the first octet. Numbers up to 30 sit in its low
    // five bits; from 31 on those bits are all ones and the number follows in groups of seven
    // bits, each octet but the last carrying 0x80. For 200 = 1 * 128 + 72 that gives 9F, then 81,
    // then 48. The rows 30 and 31 stand on either side of this switch, 127 and 128 on either side
    // of the second group.
    const struct {
        int tagClass;
        int tagType;
        int number;
        const char* expected;
    } table[] = {
        {BerConstants::CONTEXT, BerConstants::CONSTRUCTED, 5, "A5"},
        {BerConstants::CONTEXT, BerConstants::PRIMITIVE, 31, "9F 1F"},
        {BerConstants::CONTEXT, BerConstants::PRIMITIVE, 200, "9F 81 48"},
        {BerConstants::UNIVERSAL, BerConstants::CONSTRUCTED, 16, "30"},
        {BerConstants::UNIVERSAL, BerConstants::PRIMITIVE, 30, "1E"},
        {BerConstants::APPLICATION, BerConstants::PRIMITIVE, 0, "40"},
        {BerConstants::PRIVATE, BerConstants::CONSTRUCTED, 127, "FF 7F"},
        {BerConstants::PRIVATE, BerConstants::PRIMITIVE, 128, "DF 81 00"},
        {BerConstants::CONTEXT, BerConstants::PRIMITIVE, 0x7FFFFFFF, "9F 87 FF FF FF 7F"},
    };
    for (const auto& row : table) {
        EXPECT_EQ(row.expected, written([&](std::streambuf* b) {
                      return BerUtil::putIdentifierOctets(b, row.tagClass, row.tagType,
                                                          row.number);
                  }))
            << row.number;
        // The number starts at -1, which no row holds, so a reader that returned 0 without storing
        // it would be noticed.
        int tagClass = -1, tagType = -1, number = -1;
        EXPECT_EQ(0, readAll(row.expected, [&](std::streambuf* b, int* consumed) {
                      return BerUtil::getIdentifierOctets(b, &tagClass, &tagType, &number,
                                                          consumed);
                  }));
        EXPECT_EQ(row.tagClass, tagClass);
        EXPECT_EQ(row.tagType, tagType);
        EXPECT_EQ(row.number, number);
    }
    // A negative tag number has no encoding, so the writer must refuse it rather than emit its bit
    // pattern.
    EXPECT_EQ("FAIL", written([](std::streambuf* b) {
                  return BerUtil::putIdentifierOctets(b, BerConstants::CONTEXT, 0, -1);
              }));
    // A fifth continuation octet that still carries bit 0x80, a number past
    // 31 bits, and the end of input all fail.
    for (const char* bad : {"9F 81 81 81 81 81 01", "9F 8F FF FF FF 7F", "9F 81", ""}) {
        // In 9F 8F FF FF FF 7F the groups give 4 + 28 one bits, that is 4294967295, which no
        // longer fits a positive int. In 9F 81 the last octet announces another one that never
        // comes.
        int tagClass = 0, tagType = 0, number = 0;
        EXPECT_NE(0, readAll(bad, [&](std::streambuf* b, int* consumed) {
                      return BerUtil::getIdentifierOctets(b, &tagClass, &tagType, &number,
                                                          consumed);
                  }))
            << bad;
    }
}

// Lengths are checked in both directions, followed by the two markers that have no numeric length:
// the indefinite length octet and the end-of-contents pair.
TEST(BerUtilTest, LengthOctets)
{
    // Up to 127 the length is its own single octet. Above that the first octet is 0x80 plus the
    // number of octets that follow, most significant first: 70000 is 0x011170, so 83 and then 01
    // 11 70.
    const struct {
        int length;
        const char* expected;
    } table[] = {
        {0, "00"},         {127, "7F"},          {128, "81 80"},
        {255, "81 FF"},    {256, "82 01 00"},    {70000, "83 01 11 70"},
        {0x7FFFFFFF, "84 7F FF FF FF"},
    };
    for (const auto& row : table) {
        EXPECT_EQ(row.expected,
                  written([&](std::streambuf* b) { return BerUtil::putLength(b, row.length); }));
        // The start value is -7 and not -1 because -1 is what getLength stores for the indefinite
        // form.
        int length = -7;
        EXPECT_EQ(0, readAll(row.expected, [&](std::streambuf* b, int* consumed) {
                      return BerUtil::getLength(b, &length, consumed);
                  }));
        EXPECT_EQ(row.length, length);
    }
    // The writer does not take -1 as a request for the indefinite form, although the reader
    // reports that form as -1. Code that copies a length from reader to writer has to treat this
    // case separately and call putIndefiniteLengthOctet.
    EXPECT_EQ("FAIL", written([](std::streambuf* b) { return BerUtil::putLength(b, -1); }));
    EXPECT_EQ("80", written([](std::streambuf* b) { return BerUtil::putIndefiniteLengthOctet(b); }));
    EXPECT_EQ("00 00", written([](std::streambuf* b) { return BerUtil::putEndOfContentOctets(b); }));

    int length = 0;
    EXPECT_EQ(0, readAll("80", [&](std::streambuf* b, int* c) {
                  return BerUtil::getLength(b, &length, c);
              }));
    // The reader succeeds on 80 and leaves -1, so callers must test for a negative length before
    // they use it as a size.
    EXPECT_EQ(-1, length);
    // More than 4 length octets, a length beyond 31 bits, a short input.
    for (const char* bad : {"85 00 00 00 00 01", "84 80 00 00 00", "FF", "82 01", ""}) {
        // The first input would encode just 1 and is refused for its five length octets alone. 84
        // 80 00 00 00 is 2^31, one more than an int holds. FF announces 127 length octets, and 82
        // 01 lacks its second one.
        EXPECT_NE(0, readAll(bad, [&](std::streambuf* b, int* c) {
                      return BerUtil::getLength(b, &length, c);
                  }))
            << bad;
    }
    EXPECT_EQ(0, readAll("00 00", [](std::streambuf* b, int* c) {
                  return BerUtil::getEndOfContentOctets(b, c);
              }));
    // Both octets have to be zero; a correct first octet is not enough, and below a lone 00 is
    // refused as a truncated pair.
    EXPECT_NE(0, readAll("00 01", [](std::streambuf* b, int* c) {
                  return BerUtil::getEndOfContentOctets(b, c);
              }));
    EXPECT_NE(0, readAll("00", [](std::streambuf* b, int* c) {
                  return BerUtil::getEndOfContentOctets(b, c);
              }));
}

TEST(BerUtilTest, IntegerOctets)
{
    // The writer puts a length octet and then the shortest two's complement contents, without a
    // tag. 128 needs a leading 00 because 80 alone would read as -128, and -129 needs FF 7F
    // because 7F alone would read as 127. The rows sit on both sides of such borders.
    const struct {
        long long value;
        const char* expected;
    } table[] = {
        {0, "01 00"},           {1, "01 01"},          {127, "01 7F"},
        {128, "02 00 80"},      {-128, "01 80"},        {-129, "02 FF 7F"},
        {-1, "01 FF"},          {255, "02 00 FF"},      {256, "02 01 00"},
        {32767, "02 7F FF"},    {-32768, "02 80 00"},   {65536, "03 01 00 00"},
        {2147483647, "04 7F FF FF FF"},
        {-2147483648LL, "04 80 00 00 00"},
        {std::numeric_limits<long long>::max(), "08 7F FF FF FF FF FF FF FF"},
        {std::numeric_limits<long long>::min(), "08 80 00 00 00 00 00 00 00"},
    };
    for (const auto& row : table) {
        EXPECT_EQ(row.expected, written([&](std::streambuf* b) {
                      return BerUtil::putIntegerValue(b, row.value);
                  }))
            << row.value;
        // Values that fit an int go through that overload as well, which must produce the same
        // octets as the long long one.
        if (row.value >= std::numeric_limits<int>::min() &&
            row.value <= std::numeric_limits<int>::max()) {
            EXPECT_EQ(row.expected, written([&](std::streambuf* b) {
                          return BerUtil::putIntegerValue(b, static_cast<int>(row.value));
                      }));
        }
        // Reading back: the contents after the length octet.
        const std::string contents = std::string(row.expected).substr(3);
        long long value = 1;
        // The readers take the contents length as an argument and don't expect it in the stream.
        // So the first octet of the expected text, two digits and a space, is cut off and the rest
        // is counted.
        const int length = static_cast<int>(bytesFromHex(contents).size());
        EXPECT_EQ(0, readAll(contents, [&](std::streambuf* b, int* c) {
                      return BerUtil::getIntegerValue(b, &value, length, c);
                  }));
        EXPECT_EQ(row.value, value);
    }

    // Unsigned 16-bit values: 1 octet up to 0x7F, 2 up to 0x7FFF, 3 with the
    // top bit set.
    const struct {
        unsigned short value;
        const char* expected;
    } unsignedTable[] = {
        {0, "01 00"}, {0x7F, "01 7F"}, {0x80, "02 00 80"}, {0x7FFF, "02 7F FF"},
        {0x8000, "03 00 80 00"}, {0xFFFF, "03 00 FF FF"},
    };
    for (const auto& row : unsignedTable) {
        EXPECT_EQ(row.expected, written([&](std::streambuf* b) {
                      return BerUtil::putIntegerValue(b, row.value);
                  }));
        // For 0x8000 and 0xFFFF the contents have three octets, one more than the type itself
        // holds. The reader has to accept them because the additional leading octet is only the 00
        // that keeps the value positive.
        unsigned short value = 1;
        const std::string contents = std::string(row.expected).substr(3);
        const int length = static_cast<int>(bytesFromHex(contents).size());
        EXPECT_EQ(0, readAll(contents, [&](std::streambuf* b, int* c) {
                      return BerUtil::getIntegerValue(b, &value, length, c);
                  }));
        EXPECT_EQ(row.value, value);
    }

    // A 64-bit unsigned value with its top bit set takes 9 octets and reads
    // back.
    const unsigned long long top = 0x8000000000000001ULL;
    EXPECT_EQ("09 00 80 00 00 00 00 00 00 01",
              written([&](std::streambuf* b) { return BerUtil::putIntegerValue(b, top); }));
    unsigned long long topBack = 0;
    // Nine octets are accepted for a 64-bit unsigned target since the first is 00.
    // IntegerReadingLimits shows that the same length with a leading 01 is refused.
    EXPECT_EQ(0, readAll("00 80 00 00 00 00 00 00 01", [&](std::streambuf* b, int* c) {
                  return BerUtil::getIntegerValue(b, &topBack, 9, c);
              }));
    EXPECT_EQ(top, topBack);
}

// The readers' limits are set by the announced length and the target type, not just by the value:
// some refused inputs here encode the small number 1.
TEST(BerUtilTest, IntegerReadingLimits)
{
    // The value starts at 7 so that the read of zero octets must really store 0 to satisfy the
    // check after it.
    int value = 7;
    // A 32-bit int accepts 0 to 4 octets.
    EXPECT_EQ(0, readAll("", [&](std::streambuf* b, int* c) {
                  return BerUtil::getIntegerValue(b, &value, 0, c);
              }));
    EXPECT_EQ(0, value);
    EXPECT_NE(0, readAll("00 00 00 00 01", [&](std::streambuf* b, int* c) {
                  return BerUtil::getIntegerValue(b, &value, 5, c);
              }));
    long long wide = 0;
    // A signed 64-bit target refuses nine octets even with a leading 00. Only the unsigned type
    // may use the additional octet, because a signed value never needs it.
    EXPECT_NE(0, readAll("00 00 00 00 00 00 00 00 01", [&](std::streambuf* b, int* c) {
                  return BerUtil::getIntegerValue(b, &wide, 9, c);
              }));
    unsigned long long unsignedWide = 0;
    // Here the first octet is 01, which would set bit 64, beyond the unsigned type. Ignoring it
    // would silently yield 1.
    EXPECT_NE(0, readAll("01 00 00 00 00 00 00 00 01", [&](std::streambuf* b, int* c) {
                  return BerUtil::getIntegerValue(b, &unsignedWide, 9, c);
              }));
    // Three octets are announced and two are present, so the reader must report the early end and
    // not return a partial value.
    EXPECT_NE(0, readAll("00 00", [&](std::streambuf* b, int* c) {
                  return BerUtil::getIntegerValue(b, &value, 3, c);
              }));
    // A negative length is refused. This matters because getLength yields -1 for the indefinite
    // form, and that value might be passed straight on.
    EXPECT_NE(0, readAll("", [&](std::streambuf* b, int* c) {
                  return BerUtil::getIntegerValue(b, &value, -1, c);
              }));

    // A char: one octet, or two whose first is 0.
    char c = 0;
    EXPECT_EQ(0, readAll("41", [&](std::streambuf* b, int* n) {
                  return BerUtil::getCharValue(b, &c, 1, n);
              }));
    EXPECT_EQ('A', c);
    EXPECT_EQ(0, readAll("00 E9", [&](std::streambuf* b, int* n) {
                  return BerUtil::getCharValue(b, &c, 2, n);
              }));
    EXPECT_EQ(static_cast<char>(0xE9), c);
    // With two octets the first must be 00; 01 E9 would be 489, which no char can hold. No octets
    // at all are refused too, unlike for integers, where they mean 0.
    EXPECT_NE(0, readAll("01 E9", [&](std::streambuf* b, int* n) {
                  return BerUtil::getCharValue(b, &c, 2, n);
              }));
    EXPECT_NE(0, readAll("", [&](std::streambuf* b, int* n) {
                  return BerUtil::getCharValue(b, &c, 0, n);
              }));
    // The writer emits the char as one raw octet, without the leading 00 that the integer rule
    // would require for 0xE9. The reader accepts both forms, so a round trip works.
    EXPECT_EQ("01 E9", written([](std::streambuf* b) {
                  return BerUtil::putCharValue(b, static_cast<char>(0xE9));
              }));

    // Writing true gives 01, but the reader also takes FF as true. The contents must be exactly
    // one octet: 00 01 is refused even though an integer reader would accept it.
    bool flag = false;
    EXPECT_EQ("01 01", written([](std::streambuf* b) { return BerUtil::putBooleanValue(b, true); }));
    EXPECT_EQ("01 00", written([](std::streambuf* b) { return BerUtil::putBooleanValue(b, false); }));
    EXPECT_EQ(0, readAll("FF", [&](std::streambuf* b, int* n) {
                  return BerUtil::getBooleanValue(b, &flag, 1, n);
              }));
    EXPECT_TRUE(flag);
    EXPECT_NE(0, readAll("00 01", [&](std::streambuf* b, int* n) {
                  return BerUtil::getBooleanValue(b, &flag, 2, n);
              }));
}

TEST(BerUtilTest, RealOctets)
{
    // In the first content octet 0x80 marks the binary form, 0x40 the minus sign, and the low two
    // bits the exponent's size (0 for one octet, 1 for two). A two's complement exponent and an
    // unsigned odd significand follow. 1024 is 1 * 2^10, hence 80 0A 01. 2^200 needs the exponent
    // 00 C8, since C8 alone would be negative. Both zeros are written with no contents, so the
    // sign of -0.0 is lost.
    const struct {
        double value;
        const char* expected;
    } table[] = {
        {1.0, "03 80 00 01"},
        {0.5, "03 80 FF 01"},
        {0.0, "00"},
        {-0.0, "00"},
        {-1.0, "03 C0 00 01"},
        {3.0, "03 80 00 03"},
        {1024.0, "03 80 0A 01"},
        {std::numeric_limits<double>::infinity(), "01 40"},
        {-std::numeric_limits<double>::infinity(), "01 41"},
        {std::numeric_limits<double>::quiet_NaN(), "01 42"},
        {std::ldexp(1.0, -1074), "04 81 FB CE 01"},
        {std::ldexp(1.0, 200), "04 81 00 C8 01"},
    };
    for (const auto& row : table) {
        EXPECT_EQ(row.expected,
                  written([&](std::streambuf* b) { return BerUtil::putDoubleValue(b, row.value); }))
            << row.value;
    }
    // 1.5 is 3 * 2^-1: exponent FF, significand 03. A float uses the same layout as a double.
    EXPECT_EQ("03 80 FF 03", written([](std::streambuf* b) {
                  return BerUtil::putFloatValue(b, 1.5f);
              }));
}

// The first part sends doubles through writer and reader, including the largest, the smallest
// normal and the smallest subnormal value. The second part feeds the reader encodings that the
// writer doesn't produce.
TEST(BerUtilTest, RealsReadBack)
{
    const double values[] = {
        1.0, -2.5, 0.1, 1e300, -1e-300, 123456789.125,
        std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
        std::numeric_limits<double>::denorm_min(), std::ldexp(3.0, -1060), -0.0, 0.0,
        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
    };
    for (double value : values) {
        MemOutStreamBuf out;
        ASSERT_EQ(0, BerUtil::putDoubleValue(&out, value));
        const std::string bytes(out.data(), out.length());
        // The first octet is the length, which the reader takes as an argument, so the input
        // starts one octet later. One length octet is enough: a double needs at most 1 + 2 + 7 =
        // 10 content octets.
        FixedMemInStreamBuf in(bytes.data() + 1, bytes.size() - 1);
        int consumed = 0;
        double back = 42;
        ASSERT_EQ(0, BerUtil::getDoubleValue(&in, &back, static_cast<unsigned char>(bytes[0]),
                                             &consumed))
            << value;
        // The bit patterns are compared because == treats -0.0 and 0.0 as equal and would not show
        // which one came back. The expected value for either zero is +0.0, since the encoding
        // keeps no sign for zero.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(value == 0 ? 0.0 : value),
                  std::bit_cast<std::uint64_t>(back))
            << value;
        EXPECT_EQ(static_cast<int>(bytes.size()) - 1, consumed);
    }

    double value = 0;
    // The first octet also carries the base (90 for 8, A0 for 16) and a scale factor in bits 0x0C.
    // 84 00 01 is therefore 1 * 2^1 * 2^0 = 2, and C0 FE 03 is -3 * 2^-2 = -0.75. With both low
    // bits set, as in 83, the next octet gives the exponent's length. Exponents of up to eight
    // octets are read, so the extreme rows check that scaling them can't wrap round: the huge one
    // must fail, and the tiny one becomes zero.
    const struct {
        const char* contents;
        double expected;  // NaN: must fail
    } reads[] = {
        {"40", std::numeric_limits<double>::infinity()},
        {"41", -std::numeric_limits<double>::infinity()},
        {"80 00 04", 4.0},                // an even significand is accepted
        {"82 00 00 01 01", 2.0},          // a 3-octet exponent
        {"83 08 00 00 00 00 00 00 00 02 01", 4.0},  // the exponent length in its own octet
        {"80 00 00 00 01", 1.0},          // leading zero octets of the significand
        {"A0 01 01", 16.0},               // base 16
        {"90 01 01", 8.0},                // base 8
        {"84 00 01", 2.0},                // scale factor 1
        {"C0 FE 03", -0.75},
        {"03 31 2E", std::nan("")},       // the decimal encoding
        {"43", std::nan("")},             // a special value this system does not know
        {"80 00 00", std::nan("")},       // a zero significand
        {"80 00", std::nan("")},          // no significand
        {"B0 00 01", std::nan("")},       // the reserved base
        {"80 7F 01", std::ldexp(1.0, 127)},
        {"81 04 00 01", std::nan("")},    // 2^1024 is beyond a double
        {"83 08 7F FF FF FF FF FF FF FF 01", std::nan("")},  // overflow-safe
        {"83 08 80 00 00 00 00 00 00 00 01", 0.0},           // far below: zero
        {"83 09 00 00 00 00 00 00 00 00 00 01", std::nan("")},  // 9 exponent octets
        {"40 00", std::nan("")},
    };
    for (const auto& row : reads) {
        const int length = static_cast<int>(bytesFromHex(row.contents).size());
        const int rc = readAll(row.contents, [&](std::streambuf* b, int* c) {
            return BerUtil::getDoubleValue(b, &value, length, c);
        });
        // The failure mark has to be tested with isnan because NaN is unequal to itself. For the
        // same reason the contents 42, which really do read as NaN, can't be a row here and get
        // their own check after the loop.
        if (std::isnan(row.expected)) {
            EXPECT_NE(0, rc) << row.contents;
        }
        else {
            EXPECT_EQ(0, rc) << row.contents;
            EXPECT_EQ(row.expected, value) << row.contents;
        }
    }
    // NaN reads as exponent all ones, significand 1.
    EXPECT_EQ(0, readAll("42", [&](std::streambuf* b, int* c) {
                  return BerUtil::getDoubleValue(b, &value, 1, c);
              }));
    std::uint64_t nanBits = 0;
    // The bits are copied out for the comparison, since comparing the doubles would fail even for
    // the right NaN.
    std::memcpy(&nanBits, &value, sizeof nanBits);
    EXPECT_EQ(0x7FF0000000000001ULL, nanBits);

    float narrow = 0;
    EXPECT_EQ(0, readAll("80 00 01", [&](std::streambuf* b, int* c) {
                  return BerUtil::getFloatValue(b, &narrow, 3, c);
              }));
    EXPECT_EQ(1.0f, narrow);
    // 2^200 is beyond a float, and the float reader succeeds with infinity. The double reader
    // behaves differently at its own limit: above, 2^1024 is a failure.
    EXPECT_EQ(0, readAll("81 00 C8 01", [&](std::streambuf* b, int* c) {
                  return BerUtil::getFloatValue(b, &narrow, 4, c);
              }));
    EXPECT_EQ(std::numeric_limits<float>::infinity(), narrow);
}

// The octets pyasn1 produces for integers, booleans, reals and UTF-8
// strings: the BER utilities write the same lengths and contents.
TEST(BerUtilTest, MatchesPyasn1)
{
    // pyasn1 0.4 writes negative powers of two with a superfluous 0xFF
    // octet (X.690 8.3.2 forbids it); those values are checked by decoding
    // the utilities' octets with pyasn1 instead.
    const long long integers[] = {0, 1, -1, 127, 128, -129, 255, 256, 65535, -65535,
                                  2147483647LL, -2147483647LL, 9223372036854775807LL,
                                  -9223372036854775807LL};
    // The last value is written as a subtraction because 9223372036854775808 without its sign
    // doesn't fit a long long, so the minimum can't be written as a plain literal.
    const long long decodedIntegers[] = {-128, -65536, -2147483648LL,
                                         -9223372036854775807LL - 1};
    // (mantissa, exponent) pairs with odd mantissas, as the system writes.
    const struct {
        // 0x1FFFFFFFFFFFFF is the largest 53-bit significand, and with exponent 971 it gives the
        // largest finite double. The exponents -128, 127 and 128 surround the step from one
        // exponent octet to two. 129 has its top bit set in one octet and must still be written
        // without a leading 00, as the significand is unsigned.
        long long mantissa;
        int exponent;
    } reals[] = {{1, 0}, {1, -1}, {3, -1}, {-5, 300}, {0x1FFFFFFFFFFFFFLL, -1074}, {1, -1074},
                 {129, 4}, {-1, 0}, {0x1FFFFFFFFFFFFFLL, 971}, {7, -128}, {9, 127}, {1, 128}};
    // The texts cover the empty string and two- and three-octet characters. The space after the
    // last escape also ends it; digits directly behind \xAC would be read as part of the escape.
    const char* strings[] = {"", "ab", "h\xC3\xA9llo", "\xE2\x82\xAC 100"};

    std::string script =
        "from pyasn1.codec.ber import encoder\n"
        "from pyasn1.type import univ, char\n"
        "def out(b):\n"
        "    print(b.hex())\n";
    // One script collects all requests so that Python starts only once. It prints one line per
    // value, and the checks below depend on the order: integers, booleans, reals, decoded
    // integers, strings. A new group must be added at the same place in both halves.
    for (long long v : integers) {
        script += "out(encoder.encode(univ.Integer(" + std::to_string(v) + ")))\n";
    }
    for (bool v : {true, false}) {
        script += std::string("out(encoder.encode(univ.Boolean(") + (v ? "True" : "False") +
                  ")))\n";
    }
    for (const auto& r : reals) {
        script += "out(encoder.encode(univ.Real((" + std::to_string(r.mantissa) + ", 2, " +
                  std::to_string(r.exponent) + "))))\n";
    }
    script += "from pyasn1.codec.ber import decoder\n";
    for (long long v : decodedIntegers) {
        MemOutStreamBuf buffer;
        ASSERT_EQ(0, BerUtil::putIntegerValue(&buffer, v));
        // putIntegerValue writes no tag, so the INTEGER tag 02 is put in front to make a whole
        // element. decode returns the value together with the remaining octets, and [0] picks the
        // value.
        script += "print(int(decoder.decode(bytes.fromhex('02" +
                  testing_support::toHex(std::string(buffer.data(), buffer.length())) +
                  "'))[0]))\n";
    }
    for (const char* s : strings) {
        // The text travels as hex, so quotes and non-ASCII characters need no escaping in the
        // script.
        script += "out(encoder.encode(char.UTF8String(bytes.fromhex('" +
                  testing_support::toHex(s) + "').decode('utf-8'))))\n";
    }
    std::string output;
    // The test stops if Python fails, because no lines would be there to compare. The output is
    // shown as the reason.
    ASSERT_TRUE(testing_support::runPython(script, &output)) << output;
    std::istringstream lines(output);
    std::string line;
    // Each call uses up one output line, so it must be called exactly once per encoded value. The
    // two characters dropped are one tag octet in hex, which suffices because all types used here
    // have one-octet tags.
    auto next = [&]() {
        std::getline(lines, line);
        // pyasn1 gives the whole element: drop the tag octet.
        return line.substr(2);
    };
    // The result is unspaced hex, to match Python's hex(), unlike the spaced form that written()
    // returns. The lambda returns a string, which rules out ASSERT_EQ; that macro works only in
    // functions returning void.
    auto mine = [](auto write) {
        MemOutStreamBuf buffer;
        EXPECT_EQ(0, write(&buffer));
        return testing_support::toHex(std::string(buffer.data(), buffer.length()));
    };
    for (long long v : integers) {
        EXPECT_EQ(next(), mine([&](std::streambuf* b) { return BerUtil::putIntegerValue(b, v); }))
            << v;
    }
    for (bool v : {true, false}) {
        EXPECT_EQ(next(), mine([&](std::streambuf* b) { return BerUtil::putBooleanValue(b, v); }));
    }
    for (const auto& r : reals) {
        // The product is exact, since each mantissa fits in 53 bits and none of the pairs falls
        // below the smallest subnormal. The writer therefore sees the same mantissa and exponent
        // as pyasn1.
        const double value = std::ldexp(static_cast<double>(r.mantissa), r.exponent);
        EXPECT_EQ(next(), mine([&](std::streambuf* b) { return BerUtil::putDoubleValue(b, value); }))
            << r.mantissa << "*2^" << r.exponent;
    }
    for (long long v : decodedIntegers) {
        // These lines are decimal numbers, not elements, so the line is read directly; next()
        // would cut off the first two characters.
        std::getline(lines, line);
        EXPECT_EQ(std::to_string(v), line);
    }
    for (const char* s : strings) {
        EXPECT_EQ(next(), mine([&](std::streambuf* b) {
                      return BerUtil::putStringValue(b, s, static_cast<int>(strlen(s)));
                  }))
            << s;
    }
}

// Binary dates count days from 2020-01-01, times count milliseconds from midnight, and datetimes
// count milliseconds from the start of 2020-01-01. All are written as integers, with an optional
// two-octet offset in minutes in front.
TEST(BerUtilTest, BinaryDatesAndTimes)
{
    BerEncoderOptions binary;
    binary.setEncodeDateAndTimeTypesAsBinary(true);
    // The writers run while the table is being built, so each row already holds its result and the
    // loop below only compares.
    const struct {
        std::string actual;
        const char* expected;
    } table[] = {
        {written([&](auto* b) { return BerUtil::putDateValue(b, Date(2020, 1, 1), &binary); }),
         "01 00"},
        {written([&](auto* b) { return BerUtil::putDateValue(b, Date(2019, 12, 31), &binary); }),
         "01 FF"},
        {written([&](auto* b) { return BerUtil::putDateValue(b, Date(2020, 5, 1), &binary); }),
         "01 79"},  // day 121
        {written([&](auto* b) { return BerUtil::putDateValue(b, Date(1, 1, 1), &binary); }),
         "03 F4 BF 6E"},  // -737426 days (the calendar switches in 1752)
        {written([&](auto* b) {
             // An offset of 0 is left out, and the result equals that of a plain date.
             return BerUtil::putDateTzValue(b, DateTz(Date(2020, 1, 1), 0), &binary);
         }),
         "01 00"},
        {written([&](auto* b) {
             // With an offset the count is padded to a fixed width: 00 3C is 60 minutes and 00 00
             // is day 0. The day is the local one; midnight at +01:00 on this date is still
             // 2019-12-31 in UTC, yet the count stays 0.
             return BerUtil::putDateTzValue(b, DateTz(Date(2020, 1, 1), 60), &binary);
         }),
         "04 00 3C 00 00"},
        {written([&](auto* b) {
             // Both parts are signed: FF A6 is -90 minutes and FF FF is -1 day.
             return BerUtil::putDateTzValue(b, DateTz(Date(2019, 12, 31), -90), &binary);
         }),
         "04 FF A6 FF FF"},
        {written([&](auto* b) { return BerUtil::putTimeValue(b, Time(0, 0, 0), &binary); }),
         "01 00"},
        {written([&](auto* b) { return BerUtil::putTimeValue(b, Time(0, 0, 1, 5), &binary); }),
         "02 03 ED"},
        {written([&](auto* b) { return BerUtil::putTimeValue(b, Time(), &binary); }),
         "04 05 26 5C 00"},
        {written([&](auto* b) {
             // Behind an offset, a time takes three octets even for 1 millisecond, which gives
             // five in all.
             return BerUtil::putTimeTzValue(b, TimeTz(Time(0, 0, 0, 1), 60), &binary);
         }),
         "05 00 3C 00 00 01"},
        {written([&](auto* b) {
             // 23 hours are 82800000 milliseconds, or 04 EF 6D 80. Four octets without an offset
             // stay distinct from the five of the form above.
             return BerUtil::putTimeTzValue(b, TimeTz(Time(23, 0, 0), 0), &binary);
         }),
         "04 04 EF 6D 80"},
        {written([&](auto* b) {
             return BerUtil::putDatetimeValue(b, Datetime(2020, 1, 1, 0, 0, 0, 1), &binary);
         }),
         "01 01"},
        {written([&](auto* b) {
             // The instant is one microsecond before the epoch, and the result is -1 millisecond.
             // Microseconds are cut off; rounding would have given 0.
             return BerUtil::putDatetimeValue(b, Datetime(2019, 12, 31, 23, 59, 59, 999, 999),
                                              &binary);
         }),
         "01 FF"},
        {written([&](auto* b) {
             // The count itself starts with E5 and needs a leading 00, which makes seven octets.
             // Two zero octets, the same as a zero offset, are put in front to make nine, because
             // getDatetimeTzValue takes seven octets as an offset plus a five-octet count.
             return BerUtil::putDatetimeValue(b, Datetime(9999, 12, 31, 0, 0, 0), &binary);
         }),
         "09 00 00 00 E5 08 6E 92 98 00"},  // 2914634 days: 7 octets of milliseconds
        {written([&](auto* b) {
             // Two octets of offset and five of milliseconds make the seven-octet form.
             return BerUtil::putDatetimeTzValue(b, DatetimeTz(Datetime(2020, 1, 1), 60),
                                                &binary);
         }),
         "07 00 3C 00 00 00 00 00"},
        {written([&](auto* b) {
             return BerUtil::putDatetimeTzValue(b, DatetimeTz(Datetime(2020, 1, 1), 0),
                                                &binary);
         }),
         "01 00"},
    };
    for (std::size_t i = 0; i < sizeof table / sizeof table[0]; ++i) {
        EXPECT_EQ(table[i].expected, table[i].actual) << i;
    }

    // Offsets beyond a day, and 24:00 with an offset, have no form.
    const BerEncoderOptions* const optionSets[] = {&binary, nullptr};
    for (const BerEncoderOptions* options : optionSets) {
        // 1440 minutes are exactly 24 hours and already too much; the round trips below use 1439
        // in both directions. The null options show that the text form refuses the same values as
        // the binary one.
        EXPECT_EQ("FAIL", written([&](auto* b) {
                      return BerUtil::putDateTzValue(b, DateTz(Date(2020, 1, 1), 1440), options);
                  }));
        EXPECT_EQ("FAIL", written([&](auto* b) {
                      return BerUtil::putDateTzValue(b, DateTz(Date(2020, 1, 1), -1440), options);
                  }));
        EXPECT_EQ("FAIL", written([&](auto* b) {
                      return BerUtil::putDatetimeTzValue(b, DatetimeTz(Datetime(), 60), options);
                  }));
        EXPECT_EQ("FAIL", written([&](auto* b) {
                      return BerUtil::putDatetimeTzValue(
                          b, DatetimeTz(Datetime(2020, 1, 1), 1440), options);
                  }));
    }
}

TEST(BerUtilTest, DatesAndTimesAsText)
{
    // Without options the writers give six fraction digits; with these default options they give
    // three. The extra digits are cut off, so 789123 microseconds appear as .789.
    BerEncoderOptions three;  // precision 3 by default
    const DatetimeTz stamp(Datetime(2020, 1, 1, 12, 34, 56, 789, 123), 0);
    const struct {
        std::string actual;
        const char* text;
    } table[] = {
        {written([&](auto* b) { return BerUtil::putDateValue(b, Date(2020, 1, 1)); }),
         "2020-01-01"},
        {written([&](auto* b) { return BerUtil::putDateTzValue(b, DateTz(Date(2020, 1, 1), 60)); }),
         "2020-01-01+01:00"},
        {written([&](auto* b) { return BerUtil::putTimeValue(b, Time(1, 2, 3, 4, 5)); }),
         "01:02:03.004005"},
        {written([&](auto* b) { return BerUtil::putTimeValue(b, Time(1, 2, 3, 4, 5), &three); }),
         "01:02:03.004"},
        {written([&](auto* b) { return BerUtil::putTimeTzValue(b, TimeTz(Time(1, 2, 3), -30)); }),
         "01:02:03.000000-00:30"},
        {written([&](auto* b) {
             return BerUtil::putDatetimeValue(b, stamp.localDatetime());
         }),
         "2020-01-01T12:34:56.789123"},
        {written([&](auto* b) { return BerUtil::putDatetimeTzValue(b, stamp, &three); }),
         "2020-01-01T12:34:56.789+00:00"},
    };
    for (const auto& row : table) {
        // All the texts are shorter than 128 characters, so their length is a single octet, which
        // is put in front of the text before both are turned into hex.
        std::string expected = hexOf(std::string(1, static_cast<char>(strlen(row.text))) + row.text);
        EXPECT_EQ(expected, row.actual) << row.text;
    }
}

// Nothing in the stream says which form was used; the readers decide by the length they are given.
// A date of 10 octets is text, while 1, 3 or 4 octets in the cases below are binary counts, with
// or without an offset.
TEST(BerUtilTest, DateAndTimeReadersTellTextFromBinary)
{
    Date date;
    EXPECT_EQ(0, readAll(hexOf("2021-03-04"), [&](auto* b, int* c) {
                  return BerUtil::getDateValue(b, &date, 10, c);
              }));
    EXPECT_EQ(Date(2021, 3, 4), date);
    EXPECT_EQ(0, readAll("00 01 00", [&](auto* b, int* c) {
                  return BerUtil::getDateValue(b, &date, 3, c);
              }));
    EXPECT_EQ(Date(2020, 9, 13), date);  // 256 days after 2020-01-01
    // Empty contents are refused for a date, although the integer reader takes them as 0, which
    // would have meant 2020-01-01.
    EXPECT_NE(0, readAll("", [&](auto* b, int* c) { return BerUtil::getDateValue(b, &date, 0, c); }));
    EXPECT_NE(0, readAll("80 00 00", [&](auto* b, int* c) {
                  return BerUtil::getDateValue(b, &date, 3, c);
              }));  // before 0001-01-01

    DateTz dateTz;
    EXPECT_EQ(0, readAll("00 3C 00 00", [&](auto* b, int* c) {
                  return BerUtil::getDateTzValue(b, &dateTz, 4, c);
              }));
    EXPECT_EQ(DateTz(Date(2020, 1, 1), 60), dateTz);
    // A single octet leaves no room for an offset, so it is a plain day count with offset 0.
    EXPECT_EQ(0, readAll("FF", [&](auto* b, int* c) {
                  return BerUtil::getDateTzValue(b, &dateTz, 1, c);
              }));
    EXPECT_EQ(DateTz(Date(2019, 12, 31), 0), dateTz);
    EXPECT_NE(0, readAll("05 A0 00 00", [&](auto* b, int* c) {
                  return BerUtil::getDateTzValue(b, &dateTz, 4, c);
              }));  // offset 1440
    EXPECT_EQ(0, readAll(hexOf("2020-01-01-01:00"), [&](auto* b, int* c) {
                  return BerUtil::getDateTzValue(b, &dateTz, 16, c);
              }));
    EXPECT_EQ(DateTz(Date(2020, 1, 1), -60), dateTz);

    Time time;
    EXPECT_EQ(0, readAll("05 26 5C 00", [&](auto* b, int* c) {
                  return BerUtil::getTimeValue(b, &time, 4, c);
              }));
    EXPECT_EQ(Time(), time);  // exactly 24:00:00.000
    // 05 26 5C 01 is 86400001 milliseconds, one past the 24:00 that was just accepted.
    EXPECT_NE(0, readAll("05 26 5C 01", [&](auto* b, int* c) {
                  return BerUtil::getTimeValue(b, &time, 4, c);
              }));
    // Negative counts are valid for dates and datetimes, which may lie before the epoch, but a
    // time of day has none.
    EXPECT_NE(0, readAll("FF", [&](auto* b, int* c) { return BerUtil::getTimeValue(b, &time, 1, c); }));
    // The fraction is read as a decimal part, so .5 means 500 milliseconds and not 5.
    EXPECT_EQ(0, readAll(hexOf("10:11:12.5"), [&](auto* b, int* c) {
                  return BerUtil::getTimeValue(b, &time, 10, c);
              }));
    EXPECT_EQ(Time(10, 11, 12, 500), time);

    TimeTz timeTz;
    EXPECT_NE(0, readAll("00 3C 05 26 5C 00", [&](auto* b, int* c) {
                  return BerUtil::getTimeTzValue(b, &timeTz, 6, c);
              }));  // 24:00 with an offset
    // FF C4 is -60 minutes, and the three octets after it are 1 millisecond.
    EXPECT_EQ(0, readAll("FF C4 00 00 01", [&](auto* b, int* c) {
                  return BerUtil::getTimeTzValue(b, &timeTz, 5, c);
              }));
    EXPECT_EQ(TimeTz(Time(0, 0, 0, 1), -60), timeTz);

    Datetime datetime;
    EXPECT_NE(0, readAll("00 00 00 00 E5 08 6E 92 98 00", [&](auto* b, int* c) {
                  return BerUtil::getDatetimeValue(b, &datetime, 10, c);
              }));  // 10 octets are text, and these are no text
    EXPECT_EQ(0, readAll("00 00 00 E5 08 6E 92 98 00", [&](auto* b, int* c) {
                  return BerUtil::getDatetimeValue(b, &datetime, 9, c);
              }));
    EXPECT_EQ(Datetime(9999, 12, 31), datetime);
    EXPECT_EQ(0, readAll("FF FF FF FF FF FF FF", [&](auto* b, int* c) {
                  return BerUtil::getDatetimeValue(b, &datetime, 7, c);
              }));  // 7 octets: milliseconds only (-1)
    EXPECT_EQ(Datetime(2019, 12, 31, 23, 59, 59, 999), datetime);
    EXPECT_NE(0, readAll("12 34 FF FF FF FF FF", [&](auto* b, int* c) {
                  return BerUtil::getDatetimeValue(b, &datetime, 7, c);
              }));  // past 9999-12-31
    // The refused read just before must leave its target alone, so the value from the previous
    // successful read is still there.
    EXPECT_EQ(Datetime(2019, 12, 31, 23, 59, 59, 999), datetime);

    DatetimeTz datetimeTz;
    // Seven octets mean something else here than for getDatetimeValue above: two of offset, then
    // five of milliseconds. The target type decides, so the two readers can't be exchanged.
    EXPECT_EQ(0, readAll("00 3C 00 00 00 00 00", [&](auto* b, int* c) {
                  return BerUtil::getDatetimeTzValue(b, &datetimeTz, 7, c);
              }));
    EXPECT_EQ(DatetimeTz(Datetime(2020, 1, 1), 60), datetimeTz);
    EXPECT_NE(0, readAll("05 A0 00 00 00 00 00", [&](auto* b, int* c) {
                  return BerUtil::getDatetimeTzValue(b, &datetimeTz, 7, c);
              }));
}

// Each date, time and offset passes through the text and the binary form, and the value read back
// must equal the original including its offset.
TEST(BerUtilTest, DateAndTimeRoundTrips)
{
    // 1752-09-02 and 1752-09-14 are the days on either side of the calendar switch, where a day
    // count that assumes the modern rules throughout would go wrong. The first and last dates are
    // the ends of the range.
    const Date dates[] = {Date(1, 1, 1), Date(1752, 9, 2), Date(1752, 9, 14), Date(2020, 2, 29),
                          Date(9999, 12, 31)};
    // The times have whole milliseconds because both forms drop anything finer with these options.
    // 24:00 is absent since it can't be combined with an offset.
    const Time times[] = {Time(0, 0, 0), Time(12, 30, 45, 678), Time(23, 59, 59, 999)};
    const int offsets[] = {0, 1, -1, 1439, -1439, 330};
    for (bool binaryForm : {false, true}) {
        BerEncoderOptions options;
        options.setEncodeDateAndTimeTypesAsBinary(binaryForm);
        for (const Date& date : dates) {
            for (int offset : offsets) {
                const DateTz value(date, offset);
                MemOutStreamBuf out;
                ASSERT_EQ(0, BerUtil::putDateTzValue(&out, value, &options));
                DateTz back;
                // The first octet is the length, passed separately to the reader. The longest text
                // used in this test has 29 characters, so one octet holds the length and its char
                // value can't be negative.
                FixedMemInStreamBuf in(out.data() + 1, out.length() - 1);
                int consumed = 0;
                ASSERT_EQ(0, BerUtil::getDateTzValue(&in, &back, out.data()[0], &consumed));
                EXPECT_EQ(value, back);
            }
            for (const Time& time : times) {
                for (int offset : offsets) {
                    const DatetimeTz value(Datetime(date, time), offset);
                    MemOutStreamBuf out;
                    ASSERT_EQ(0, BerUtil::putDatetimeTzValue(&out, value, &options));
                    DatetimeTz back;
                    FixedMemInStreamBuf in(out.data() + 1, out.length() - 1);
                    int consumed = 0;
                    ASSERT_EQ(0,
                              BerUtil::getDatetimeTzValue(&in, &back, out.data()[0], &consumed))
                        << binaryForm;
                    EXPECT_EQ(value, back) << binaryForm << " " << value;
                    EXPECT_EQ(static_cast<int>(out.length()) - 1, consumed);

                    const TimeTz timeTz(time, offset);
                    MemOutStreamBuf timeOut;
                    ASSERT_EQ(0, BerUtil::putTimeTzValue(&timeOut, timeTz, &options));
                    TimeTz timeBack;
                    FixedMemInStreamBuf timeIn(timeOut.data() + 1, timeOut.length() - 1);
                    ASSERT_EQ(0, BerUtil::getTimeTzValue(&timeIn, &timeBack, timeOut.data()[0],
                                                         &consumed));
                    EXPECT_EQ(timeTz, timeBack);
                }
            }
        }
    }
}

TEST(BerUtilTest, StringsReadInPiecesAndEmptyStrings)
{
    String text("before");
    BerDecoderOptions options;  // DefaultEmptyStrings on
    // With the default options, reading zero octets succeeds but keeps the current content. A
    // caller that reuses a String must not take success to mean that it now holds what was
    // encoded.
    EXPECT_EQ(0, readAll("", [&](auto* b, int* c) {
                  return BerUtil::getStringValue(b, &text, 0, &options, c);
              }));
    EXPECT_EQ("before", text);
    options.setDefaultEmptyStrings(false);
    EXPECT_EQ(0, readAll("", [&](auto* b, int* c) {
                  return BerUtil::getStringValue(b, &text, 0, &options, c);
              }));
    EXPECT_EQ("", text);
    EXPECT_EQ(0, readAll("61 62 63", [&](auto* b, int* c) {
                  return BerUtil::getStringValue(b, &text, 3, &options, c);
              }));
    EXPECT_EQ("abc", text);

    // An announced length far beyond the input fails at the end of input
    // without reserving the announced size.
    testing_support::CountingAllocator counting;
    // The allocator records the size of each request, so the test can see what the reader reserved
    // even though the read fails.
    String big(&counting);
    EXPECT_NE(0, readAll("61 62 63", [&](auto* b, int* c) {
                  return BerUtil::getStringValue(b, &big, 0x7FFFFFFF, &options, c);
              }));
    for (std::uint64_t size : counting.requests()) {
        // The bound is far below the announced 2147483647 but leaves room for reading in moderate
        // pieces. Reserving the announced size up front would exceed it.
        EXPECT_LT(size, 20000u);
    }

    // A long string arrives whole across pieces.
    const std::string longText(10000, 'q');
    // This input is read without readAll, so the test compares the consumed count itself. 10000
    // octets are enough to exercise growth over several steps.
    FixedMemInStreamBuf in(longText.data(), longText.size());
    int consumed = 0;
    EXPECT_EQ(0, BerUtil::getStringValue(&in, &text, 10000, &options, &consumed));
    EXPECT_EQ(longText, std::string(text.data(), text.size()));
    EXPECT_EQ(10000, consumed);
}

// The warning about an empty string keeping a non-empty default goes to the
// low-level log once per process; a fresh child process counts it.
int g_warnings = 0;
// The handler is a plain function with no context argument, so it can pass on what it sees only
// through globals.
std::string g_warningText;
void countingHandler(int severity, const char*, int, const char* message)
{
    // Other severities are ignored, so unrelated log messages don't disturb the count.
    if (severity == LowLevelLog::e_WARN) {
        ++g_warnings;
        g_warningText = message;
    }
}

TEST(BerUtilTest, EmptyStringWarningOncePerProcess)
{
    // "threadsafe" runs the check in a freshly started copy of this program,
    // where no earlier test can have logged the warning.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child process and only its exit code comes back; the counters in this
    // process stay unchanged. All conditions are therefore combined into that code: no warning for
    // the empty target, exactly one for three reads, the right text, and the default kept.
    EXPECT_EXIT(
        {
            LowLevelLog::setHandler(countingHandler);
            BerDecoderOptions options;
            String empty;
            String text;
            int consumed = 0;
            FixedMemInStreamBuf in(nullptr, 0);
            // An empty current value logs nothing.
            BerUtil::getStringValue(&in, &empty, 0, &options, &consumed);
            const int before = g_warnings;
            for (int i = 0; i < 3; ++i) {
                // The target must be non-empty for the warning to apply, so it is set afresh
                // before each read and doesn't depend on what the previous one left.
                text = "default";
                // With length 0 there is nothing to take from the stream, so the same empty input
                // serves all the reads.
                BerUtil::getStringValue(&in, &text, 0, &options, &consumed);
            }
            const bool textOk =
                g_warningText ==
                "[ORVEL_INTERNAL] The current process will decode an empty string as the "
                "default value for an element in the type currently being decoded.  This "
                "behavior is erroneous and will eventually be deprecated.  The owners of the "
                "current process should be contacted to audit it for dependence on this "
                "behavior.";
            std::exit(before == 0 && g_warnings == 1 && textOk && text == "default" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
