/*
 * Writes BER identifiers, lengths and primitive contents to a stream buffer and reads primitive
 * contents back. The value writers put the length and then the contents; the readers are given the
 * content length and report the octets taken through `consumed`. Dates and times are either ISO
 * 8601 text or a binary count of days or milliseconds. The readers tell these forms, and the
 * presence of a zone offset, apart by length alone, so the widths chosen by the writers and the
 * limits tested by the readers must change together. A failure returns -1 and does not take back
 * octets already written or read.
 */
#include "foundation/codec/ber/berutil.h"

#include <atomic>
#include <bit>
#include <cstring>

#include "foundation/codec/ber/berconstants.h"
#include "foundation/system/lowlevellog.h"
#include "foundation/time/iso8601.h"
#include "foundation/time/serialdate.h"
#include "foundation/time/serialdateformula.h"

namespace qvlink::foundation {

namespace {

// Day 0 of the binary date and datetime forms: writers subtract this serial and readers add it
// back, so another value would change the meaning of data already encoded.
constexpr int k_EPOCH_SERIAL = SerialDateFormula::serialFromDate(2020, 1, 1);
constexpr std::int64_t k_MS_PER_DAY = 86400000;
// In minutes: 23 x 60 + 59, either side of zero.
constexpr int k_MAX_OFFSET = 1439;
// The longest date or time text written; longer texts are read up to this
// many octets.
constexpr int k_MAX_TEXT_WRITTEN = 38;
// Also the size of the buffer in `getText`, whose length check keeps the read inside it.
constexpr int k_MAX_TEXT_READ = 256;

// `sputc` returns the octet 0xFF as 255, not as a negative char, so a written 0xFF is not mistaken
// for `eof()`.
int putOctet(std::streambuf* streamBuf, int octet)
{
    return std::streambuf::traits_type::eq_int_type(
               streamBuf->sputc(static_cast<char>(octet)), std::streambuf::traits_type::eof())
               ? -1
               : 0;
}

int putBytes(std::streambuf* streamBuf, const char* data, int length)
{
    // Nothing to write counts as success and leaves `data` untouched, so an empty string may come
    // with a null pointer.
    if (length <= 0) {
        return 0;
    }
    return streamBuf->sputn(data, length) == length ? 0 : -1;
}

// The fewest octets holding `value` in two's complement.
int signedOctetCount(std::int64_t value)
{
    // Complementing a negative value turns its sign bits into leading zeros, so one formula serves
    // both signs: the significant bits plus a sign bit, rounded up to octets. 127 has 57 leading
    // zeros and gives 15 / 8 = 1; 128 has 56 and gives 2; -128 becomes 127 and stays at 1. Zero
    // gives 8 / 8 = 1, so the count is at least 1.
    const std::uint64_t bits =
        static_cast<std::uint64_t>(value < 0 ? ~value : value);
    return (72 - std::countl_zero(bits)) / 8;
}

// `count` big-endian octets of `value` (two's complement, sign-filled).
int putOctetsOf(std::streambuf* streamBuf, std::int64_t value, int count)
{
    char bytes[9];
    const std::uint64_t bits = static_cast<std::uint64_t>(value);
    for (int i = 0; i < count; ++i) {
        const int shift = 8 * (count - 1 - i);
        // Shifting a 64-bit value by 64 is undefined, so an octet above the value's own eight
        // takes the sign instead. With `count` 2, the value -300 gives FE D4.
        bytes[i] = static_cast<char>(shift >= 64 ? (value < 0 ? 0xFF : 0x00)
                                                 : static_cast<int>((bits >> shift) & 0xFF));
    }
    return putBytes(streamBuf, bytes, count);
}

// C++ division rounds towards zero, this one towards minus infinity, so that moments before the
// epoch fall into the earlier day or millisecond: -1 by 1000 gives -1, where plain division gives
// 0. `b` must not be 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        --q;
    }
    return q;
}

bool offsetInRange(std::int64_t offset)
{
    return offset >= -k_MAX_OFFSET && offset <= k_MAX_OFFSET;
}

// Takes 64 bits so that `makeDate` can check a decoded sum before narrowing it to `int`.
bool serialInRange(std::int64_t serial)
{
    return serial >= 1 && serial <= SerialDate::k_MAX_SERIAL;
}

// Digits after the seconds in the text form: six without options, otherwise the option held within
// 0 to 6, so that -2 gives 0 and 9 gives 6.
int fractionPrecision(const BerEncoderOptions* options)
{
    if (!options) {
        return 6;
    }
    const int precision = options->datetimeFractionalSecondPrecision();
    return precision < 0 ? 0 : (precision > 6 ? 6 : precision);
}

// Sets the precision and nothing else. `putPlainText` cuts six characters of zone off the
// generated text, so an option that changes the zone designator cannot be added here alone.
Iso8601Options textOptions(const BerEncoderOptions* options)
{
    Iso8601Options result;
    result.setFractionalSecondPrecision(fractionPrecision(options));
    return result;
}

// Null options select the text form.
bool binaryForm(const BerEncoderOptions* options)
{
    return options && options->encodeDateAndTimeTypesAsBinary();
}

// Writes the first `length` characters of a generated text.
int putText(std::streambuf* streamBuf, const char* text, int length)
{
    // A generated length that is not positive or exceeds the buffer's text fails here, before the
    // length octet is written.
    if (length <= 0 || length > k_MAX_TEXT_WRITTEN) {
        return -1;
    }
    return BerUtil::putStringValue(streamBuf, text, length);
}

// The text of a value without zone: that of the value with offset 0, less
// its zone designator "+00:00".
template <class TzType, class Plain>
int putPlainText(std::streambuf* streamBuf, const Plain& value, const BerEncoderOptions* options)
{
    char buffer[k_MAX_TEXT_WRITTEN + 1];
    const int length =
        Iso8601Generator::generate(buffer, sizeof buffer, TzType(value, 0), textOptions(options));
    // The zone can be cut off only if its six characters are there. The date 2020-01-01 is
    // generated as "2020-01-01+00:00", 16 characters, of which the first 10 are written.
    if (length < 6 || length > k_MAX_TEXT_WRITTEN) {
        return -1;
    }
    return putText(streamBuf, buffer, length - 6);
}

template <class TzType>
int putZonedText(std::streambuf* streamBuf, const TzType& value, const BerEncoderOptions* options)
{
    char buffer[k_MAX_TEXT_WRITTEN + 1];
    const int length = Iso8601Generator::generate(buffer, sizeof buffer, value,
                                                  textOptions(options));
    return putText(streamBuf, buffer, length);
}

// Reads a text content and parses it with the ISO 8601 parser.
template <class T>
int getText(std::streambuf* streamBuf, T* value, int length, int* consumed)
{
    if (length <= 0 || length > k_MAX_TEXT_READ) {
        return -1;
    }
    char buffer[k_MAX_TEXT_READ];
    const std::streamsize got = streamBuf->sgetn(buffer, length);
    // Counted before the check below, so that a stream that ends early still reports the octets it
    // gave.
    BerUtil::addConsumed(consumed, got > 0 ? got : 0);
    if (got != length) {
        return -1;
    }
    return Iso8601Parser::parse(value, buffer, length) == 0 ? 0 : -1;
}

// Binary forms: an optional 2-octet offset, then a value of at least
// `minimumWidth` octets.
int putBinary(std::streambuf* streamBuf, bool withOffset, int offset, std::int64_t value,
              int minimumWidth)
{
    // The minimum width keeps the length of a zoned value above that of the forms without an
    // offset, which is how a reader knows that an offset is there. Padding repeats the sign, so
    // the value is unchanged.
    int width = signedOctetCount(value);
    if (width < minimumWidth) {
        width = minimumWidth;
    }
    const int length = width + (withOffset ? 2 : 0);
    if (BerUtil::putLength(streamBuf, length) != 0) {
        return -1;
    }
    if (withOffset && putOctetsOf(streamBuf, offset, 2) != 0) {
        return -1;
    }
    return putOctetsOf(streamBuf, value, width);
}

std::int64_t daysOf(const Date& date)
{
    return static_cast<std::int64_t>(date.serialDate()) - k_EPOCH_SERIAL;
}

// Milliseconds since 2020-01-01T00:00:00.000; 24:00:00 counts as the start
// of its day and microseconds are dropped.
std::int64_t millisecondsOf(const Datetime& value)
{
    // The microsecond total is taken from the start of serial day 1, hence the `- 1`. Flooring
    // puts a moment one microsecond before the epoch at -1, in 2019, instead of at 0.
    const std::int64_t epoch =
        static_cast<std::int64_t>(k_EPOCH_SERIAL - 1) * Time::k_MICROSECONDS_PER_DAY;
    return floorDiv(value.totalMicroseconds() - epoch, 1000);
}

std::int64_t millisecondsOf(const Time& value)
{
    return value.microsecondsOfDay() / 1000;
}

int makeDate(Date* result, std::int64_t days)
{
    const std::int64_t serial = days + k_EPOCH_SERIAL;
    if (!serialInRange(serial)) {
        return -1;
    }
    *result = Date::fromSerialDate(static_cast<int>(serial));
    return 0;
}

// Takes 0 to 86400000 with both ends included; the full day becomes 24:00:00, which a default
// `Time` stands for.
int makeTime(Time* result, std::int64_t milliseconds)
{
    if (milliseconds < 0 || milliseconds > k_MS_PER_DAY) {
        return -1;
    }
    if (milliseconds == k_MS_PER_DAY) {
        *result = Time();  // 24:00:00.000
        return 0;
    }
    Time time;
    const int ms = static_cast<int>(milliseconds);
    // 45296789 gives 12:34:56.789: 12 whole hours, then the minutes and seconds modulo 60 and the
    // milliseconds modulo 1000.
    time.setTime(ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
    *result = time;
    return 0;
}

int makeDatetime(Datetime* result, std::int64_t milliseconds)
{
    // With the floor, the remainder lies within 0 to 86399999 for negative counts too, so the
    // 24:00:00 case of `makeTime` does not arise here. A count of -1 gives day -1 and remainder
    // 86399999, that is 2019-12-31T23:59:59.999.
    const std::int64_t days = floorDiv(milliseconds, k_MS_PER_DAY);
    Date date;
    Time time;
    if (makeDate(&date, days) != 0 || makeTime(&time, milliseconds - days * k_MS_PER_DAY) != 0) {
        return -1;
    }
    *result = Datetime(date, time);
    return 0;
}

// Reads `count` octets of a binary value; at most 8.
int getBinary(std::streambuf* streamBuf, std::int64_t* value, int count, int* consumed)
{
    // Eight octets fill the 64-bit result. A zero length is refused too, so empty contents are not
    // read as day or millisecond 0.
    if (count <= 0 || count > 8) {
        return -1;
    }
    return BerUtil::getSignedOctets(streamBuf, value, count, consumed);
}

// The zone offset that leads a binary zoned value of `*length` octets when
// the value has at least `withOffset` octets (else 0): reads and checks it
// and takes its two octets off `*length`.
int getLeadingOffset(std::streambuf* streamBuf, std::int64_t* offset, int* length,
                     int withOffset, int* consumed)
{
    *offset = 0;
    // `withOffset` is the shortest zoned form that the matching writer produces: 4 octets for
    // dates, 5 for times and 7 for datetimes. A shorter value has no offset, and `*length` stays
    // as it is.
    if (*length < withOffset) {
        return 0;
    }
    if (getBinary(streamBuf, offset, 2, consumed) != 0 || !offsetInRange(*offset)) {
        return -1;
    }
    *length -= 2;
    return 0;
}

}  // namespace

// ---- identifier, length and end-of-contents octets ----

int BerUtil::putIdentifierOctets(std::streambuf* streamBuf, int tagClass, int tagType,
                                 int tagNumber)
{
    if (tagNumber < 0) {
        return -1;
    }
    // The low five bits of the first octet hold numbers up to 30; the value 31 (0x1F) there
    // announces that the number follows in octets of its own.
    if (tagNumber <= 30) {
        return putOctet(streamBuf, tagClass | tagType | tagNumber);
    }
    char bytes[6];
    int count = 0;
    bytes[count++] = static_cast<char>(tagClass | tagType | 0x1F);
    // Seven bits go into each following octet, the highest group first, with the top bit set on
    // all but the last. The number 200 splits into 1 and 72 and is written 81 48. Five groups
    // cover the 31 bits of a non-negative `int`, which with the first octet fills `bytes`.
    int groups = 1;
    while (groups < 5 && (static_cast<std::uint32_t>(tagNumber) >> (7 * groups)) != 0) {
        ++groups;
    }
    for (int i = groups - 1; i >= 0; --i) {
        int group = (static_cast<std::uint32_t>(tagNumber) >> (7 * i)) & 0x7F;
        if (i != 0) {
            group |= 0x80;
        }
        bytes[count++] = static_cast<char>(group);
    }
    return putBytes(streamBuf, bytes, count);
}

int BerUtil::putLength(std::streambuf* streamBuf, int length)
{
    if (length < 0) {
        return -1;
    }
    if (length <= 127) {
        return putOctet(streamBuf, length);
    }
    // The long form: 0x80 plus the number of length octets, then the length itself with the high
    // octet first. 300 becomes 82 01 2C.
    const std::uint32_t value = static_cast<std::uint32_t>(length);
    int count = 1;
    while (count < 4 && (value >> (8 * count)) != 0) {
        ++count;
    }
    char bytes[5];
    bytes[0] = static_cast<char>(0x80 | count);
    for (int i = 0; i < count; ++i) {
        bytes[1 + i] = static_cast<char>((value >> (8 * (count - 1 - i))) & 0xFF);
    }
    return putBytes(streamBuf, bytes, count + 1);
}

// Opens contents whose size is not known yet; the caller must close them with
// `putEndOfContentOctets`.
int BerUtil::putIndefiniteLengthOctet(std::streambuf* streamBuf)
{
    return putOctet(streamBuf, 0x80);
}

// Closes the innermost element of indefinite length, so nested elements need one pair of zeros
// each.
int BerUtil::putEndOfContentOctets(std::streambuf* streamBuf)
{
    static const char k_EOC[2] = {0, 0};
    return putBytes(streamBuf, k_EOC, 2);
}

// ---- integers, booleans, characters ----

int BerUtil::putSigned64(std::streambuf* streamBuf, std::int64_t value)
{
    const int count = signedOctetCount(value);
    if (putLength(streamBuf, count) != 0) {
        return -1;
    }
    return putOctetsOf(streamBuf, value, count);
}

int BerUtil::putUnsigned64(std::streambuf* streamBuf, std::uint64_t value)
{
    // With the top bit set, eight octets would read back as a negative number. 2^63 is written as
    // length 9, then 00 80 and seven zero octets.
    if (value >> 63) {
        // Nine octets: a leading zero, then the eight octets of the value.
        if (putLength(streamBuf, 9) != 0 || putOctet(streamBuf, 0) != 0) {
            return -1;
        }
        return putOctetsOf(streamBuf, static_cast<std::int64_t>(value), 8);
    }
    return putSigned64(streamBuf, static_cast<std::int64_t>(value));
}

int BerUtil::putBooleanValue(std::streambuf* streamBuf, bool value)
{
    if (putLength(streamBuf, 1) != 0) {
        return -1;
    }
    return putOctet(streamBuf, value ? 1 : 0);
}

int BerUtil::getBooleanValue(std::streambuf* streamBuf, bool* value, int length, int* consumed)
{
    int octet = 0;
    // A wrong length fails before anything is read. Any non-zero octet reads as true, although the
    // writer puts 1.
    if (length != 1 || getOctets(streamBuf, &octet, 1, consumed) != 0) {
        return -1;
    }
    *value = octet != 0;
    return 0;
}

int BerUtil::putCharValue(std::streambuf* streamBuf, char value)
{
    if (putLength(streamBuf, 1) != 0) {
        return -1;
    }
    return putOctet(streamBuf, static_cast<unsigned char>(value));
}

int BerUtil::getCharValue(std::streambuf* streamBuf, char* value, int length, int* consumed)
{
    int octets[2];
    if (length == 1) {
        if (getOctets(streamBuf, octets, 1, consumed) != 0) {
            return -1;
        }
        *value = static_cast<char>(octets[0]);
        return 0;
    }
    // A character above 127 that was written as a signed integer needs a leading zero octet: 00 C8
    // is read as 200. Another first octet means a value that does not fit a character.
    if (length == 2) {
        if (getOctets(streamBuf, octets, 2, consumed) != 0 || octets[0] != 0) {
            return -1;
        }
        *value = static_cast<char>(octets[1]);
        return 0;
    }
    return -1;
}

// ---- reals ----

int BerUtil::putDoubleValue(std::streambuf* streamBuf, double value)
{
    // The double is taken apart into sign, exponent and fraction bits, then written as an integer
    // significand times a power of two.
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    const int sign = static_cast<int>(bits >> 63);
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    const std::uint64_t fraction = bits & 0xFFFFFFFFFFFFFULL;
    // Zero has empty contents, just the length octet 0, which `getDoubleValue` reads back as 0.0.
    if (biased == 0 && fraction == 0) {
        return putLength(streamBuf, 0);
    }
    // An exponent field of all ones marks the infinities and NaN. They take one octet, so the
    // payload bits of a NaN are not kept.
    if (biased == 0x7FF) {
        if (putLength(streamBuf, 1) != 0) {
            return -1;
        }
        return putOctet(streamBuf, fraction != 0 ? 0x42 : (sign ? 0x41 : 0x40));
    }
    // The lowest fraction bit of a subnormal is worth 2^-1074. A normal number gains the hidden
    // bit 52, and its exponent is less the bias 1023 and the 52 fraction places, 1075 together.
    std::uint64_t significand = fraction;
    int exponent = -1074;
    if (biased != 0) {
        significand |= 1ULL << 52;
        exponent = biased - 1075;
    }
    // Dropping the trailing zero bits gives an odd significand and the shortest contents; zero has
    // returned above, so a set bit exists. 1.0 starts as 2^52 with exponent -52, ends as 1 with
    // exponent 0 and is written 03 80 00 01.
    const int trailing = std::countr_zero(significand);
    significand >>= trailing;
    exponent += trailing;

    // The exponent lies within -1074 to 1023 here, so two octets are enough.
    const int exponentOctets = (exponent >= -128 && exponent <= 127) ? 1 : 2;
    // The significand is a magnitude, its sign being a bit of the first octet, so 255 takes one
    // octet where a signed integer would take two.
    int significandOctets = 1;
    while (significandOctets < 8 && (significand >> (8 * significandOctets)) != 0) {
        ++significandOctets;
    }
    // The first octet combines 0x80 for the binary encoding, 0x40 for a negative number and the
    // exponent's length less one; its zero bits mean base 2 and scale factor 0.
    if (putLength(streamBuf, 1 + exponentOctets + significandOctets) != 0 ||
        putOctet(streamBuf, 0x80 | (sign << 6) | (exponentOctets == 2 ? 1 : 0)) != 0 ||
        putOctetsOf(streamBuf, exponent, exponentOctets) != 0) {
        return -1;
    }
    return putOctetsOf(streamBuf, static_cast<std::int64_t>(significand), significandOctets);
}

// Accepts more than `putDoubleValue` writes: bases 8 and 16, scale factors, longer exponents and
// significands that are even or have leading zeros. The result is normalised at the end.
int BerUtil::getDoubleValue(std::streambuf* streamBuf, double* value, int length, int* consumed)
{
    if (length < 0) {
        return -1;
    }
    if (length == 0) {
        *value = 0.0;
        return 0;
    }
    int first = 0;
    if (getOctets(streamBuf, &first, 1, consumed) != 0) {
        return -1;
    }
    if (first == 0x40 || first == 0x41 || first == 0x42) {
        if (length != 1) {
            return -1;
        }
        if (first == 0x42) {
            // Copied as bits: on a 32-bit x87 path a value move would set the
            // quiet bit.
            const std::uint64_t bits = 0x7FF0000000000001ULL;
            std::memcpy(value, &bits, sizeof bits);
        }
        else {
            *value = first == 0x40 ? std::numeric_limits<double>::infinity()
                                   : -std::numeric_limits<double>::infinity();
        }
        return 0;
    }
    if ((first & 0x80) == 0) {
        return -1;  // the decimal encoding (or another special value)
    }
    // Base: bits 0x30 (2, 8 or 16; the fourth value is reserved); scale
    // factor: bits 0x0C; exponent format: bits 0x03.
    const int baseBits = (first >> 4) & 3;
    if (baseBits == 3) {
        return -1;
    }
    const int scale = (first >> 2) & 3;
    int remaining = length - 1;
    // Formats 0 to 2 mean one to three exponent octets; format 3 gives the length in an octet of
    // its own, which counts against `remaining`.
    int exponentLength = (first & 3) + 1;
    if ((first & 3) == 3) {
        int octet = 0;
        if (remaining < 1 || getOctets(streamBuf, &octet, 1, consumed) != 0) {
            return -1;
        }
        --remaining;
        exponentLength = octet;
        // Eight octets are the most that the 64-bit `exponent` can hold.
        if (exponentLength < 1 || exponentLength > 8) {
            return -1;
        }
    }
    // At least one octet must be left for the significand.
    if (remaining - exponentLength < 1) {
        return -1;
    }
    std::int64_t exponent = 0;
    if (getSignedOctets(streamBuf, &exponent, exponentLength, consumed) != 0) {
        return -1;
    }
    remaining -= exponentLength;
    std::uint64_t significand = 0;
    while (remaining > 0) {
        int octet = 0;
        // Tested before the shift, which would otherwise push set bits out of the 64. Leading zero
        // octets do not count towards this limit of eight.
        if (getOctets(streamBuf, &octet, 1, consumed) != 0 || (significand >> 56) != 0) {
            return -1;
        }
        significand = (significand << 8) | static_cast<std::uint64_t>(octet);
        --remaining;
    }
    // Zero is accepted as empty contents only. The steps below also need a set bit, since 64
    // leading zeros would make the normalising shift undefined.
    if (significand == 0) {
        return -1;
    }

    // The binary exponent: exponent x log2(base) + scale factor, with the
    // exponent held far from overflow first (anything this large is out of
    // a double's range either way).
    constexpr std::int64_t k_CLAMP = 100000;
    if (exponent > k_CLAMP) {
        exponent = k_CLAMP;
    }
    else if (exponent < -k_CLAMP) {
        exponent = -k_CLAMP;
    }
    // One step of exponent is three binary places in base 8 and four in base 16. Exponent 2 in
    // base 16 with scale factor 1 gives 2 x 4 + 1 = 9.
    const std::int64_t binaryExponent = exponent * (baseBits == 0 ? 1 : (baseBits == 1 ? 3 : 4)) +
                                        scale;
    // The top set bit is number 63 - `zeros`; adding the bias 1023 gives the constant 1086.
    // Significand 3 with exponent -1 has 62 leading zeros, so `biased` is -1 + 1086 - 62 = 1023,
    // the exponent field of 1.5.
    const int zeros = std::countl_zero(significand);
    const std::int64_t biased = binaryExponent + 1086 - zeros;
    const std::uint64_t sign = (first & 0x40) ? 1ULL << 63 : 0;
    if (biased >= 0x7FF) {
        return -1;  // beyond a double's range
    }
    std::uint64_t bits = 0;
    if (biased > 0) {
        // Move the top bit to bit 63, drop it (the hidden bit), keep 52.
        const std::uint64_t normalised = significand << zeros;
        // Bits of the significand beyond the 52 kept are cut off, not rounded.
        bits = (static_cast<std::uint64_t>(biased) << 52) | ((normalised << 1) >> 12);
    }
    else {
        // Subnormal: significand x 2^binaryExponent = fraction x 2^-1074.
        const std::int64_t shift = binaryExponent + 1074;
        // A right shift drops the bits below 2^-1074. From 64 places on the shift itself would be
        // undefined and nothing would remain, so `bits` stays 0 and the result is a zero with the
        // sign read.
        if (shift >= 0) {
            bits = significand << shift;  // below 2^52 here
        }
        else if (shift > -64) {
            bits = significand >> -shift;
        }
    }
    *value = std::bit_cast<double>(sign | bits);
    return 0;
}

int BerUtil::putFloatValue(std::streambuf* streamBuf, float value)
{
    // Widening is exact and adds only zero bits at the low end, which `putDoubleValue` strips, so
    // a float costs no extra octets.
    return putDoubleValue(streamBuf, static_cast<double>(value));
}

int BerUtil::getFloatValue(std::streambuf* streamBuf, float* value, int length, int* consumed)
{
    double wide = 0.0;
    if (getDoubleValue(streamBuf, &wide, length, consumed) != 0) {
        return -1;
    }
    // Converting a double outside the float's range is undefined in C++, so such values become
    // infinities first. A NaN fails both comparisons and takes the plain conversion.
    if (wide > std::numeric_limits<float>::max()) {
        *value = std::numeric_limits<float>::infinity();
    }
    else if (wide < -std::numeric_limits<float>::max()) {
        *value = -std::numeric_limits<float>::infinity();
    }
    else {
        *value = static_cast<float>(wide);
    }
    return 0;
}

// ---- strings ----

int BerUtil::putStringValue(std::streambuf* streamBuf, const char* data, int length)
{
    // A negative length is refused here before any octet is written; an empty string leaves the
    // single length octet 0.
    if (putLength(streamBuf, length) != 0) {
        return -1;
    }
    return putBytes(streamBuf, data, length);
}

void BerUtil::warnEmptyStringKeepsDefault()
{
    static std::atomic<bool> warned{false};
    // The threshold is tested first, so a call made while it is at or below `e_ERROR` does not set
    // the flag and a later call can still log. The atomic exchange lets one thread through, which
    // keeps the warning to one per process.
    if (LowLevelLog::threshold() <= LowLevelLog::e_ERROR || warned.exchange(true)) {
        return;
    }
    QV_LLOG_WARN("%s",
                 "[ORVEL_INTERNAL] The current process will decode an empty string as the "
                 "default value for an element in the type currently being decoded.  This "
                 "behavior is erroneous and will eventually be deprecated.  The owners of the "
                 "current process should be contacted to audit it for dependence on this "
                 "behavior.");
}

// ---- dates and times: writing ----

int BerUtil::putDateValue(std::streambuf* streamBuf, const Date& value,
                          const BerEncoderOptions* options)
{
    if (!binaryForm(options)) {
        return putPlainText<DateTz>(streamBuf, value, options);
    }
    // `makeDate` applies the same range, so a date written here is also accepted on reading.
    if (!serialInRange(value.serialDate())) {
        return -1;
    }
    return putBinary(streamBuf, false, 0, daysOf(value), 1);
}

int BerUtil::putDateTzValue(std::streambuf* streamBuf, const DateTz& value,
                            const BerEncoderOptions* options)
{
    // An offset beyond a day, or a bad date, has no form in either encoding.
    if (!offsetInRange(value.offset()) || !serialInRange(value.localDate().serialDate())) {
        return -1;
    }
    if (!binaryForm(options)) {
        return putZonedText(streamBuf, value, options);
    }
    // Without an offset the contents stay below the four octets at which `getDateTzValue` expects
    // one, and it then takes the offset as 0.
    if (value.offset() == 0) {
        return putDateValue(streamBuf, value.localDate(), options);
    }
    return putBinary(streamBuf, true, value.offset(), daysOf(value.localDate()), 2);
}

int BerUtil::putTimeValue(std::streambuf* streamBuf, const Time& value,
                          const BerEncoderOptions* options)
{
    if (!binaryForm(options)) {
        return putPlainText<TimeTz>(streamBuf, value, options);
    }
    return putBinary(streamBuf, false, 0, millisecondsOf(value), 1);
}

int BerUtil::putTimeTzValue(std::streambuf* streamBuf, const TimeTz& value,
                            const BerEncoderOptions* options)
{
    if (!TimeTz::isValid(value.localTime(), value.offset())) {
        return -1;
    }
    if (!binaryForm(options)) {
        return putZonedText(streamBuf, value, options);
    }
    if (value.offset() == 0) {
        return putTimeValue(streamBuf, value.localTime(), options);
    }
    // At least three octets of time make five in all, one more than the four that the largest
    // time, 86400000, needs without an offset.
    return putBinary(streamBuf, true, value.offset(), millisecondsOf(value.localTime()), 3);
}

int BerUtil::putDatetimeValue(std::streambuf* streamBuf, const Datetime& value,
                              const BerEncoderOptions* options)
{
    if (!binaryForm(options)) {
        return putPlainText<DatetimeTz>(streamBuf, value, options);
    }
    const std::int64_t milliseconds = millisecondsOf(value);
    // Six octets reach about 4459 years either side of 2020 (2^47 milliseconds); later datetimes
    // need the seventh.
    if (signedOctetCount(milliseconds) <= 6) {
        return putBinary(streamBuf, false, 0, milliseconds, 1);
    }
    // Seven octets of milliseconds are preceded by a zero offset, so that
    // the length (9) tells this form apart.
    return putBinary(streamBuf, true, 0, milliseconds, 7);
}

int BerUtil::putDatetimeTzValue(std::streambuf* streamBuf, const DatetimeTz& value,
                                const BerEncoderOptions* options)
{
    const Datetime& local = value.localDatetime();
    // 24:00:00 can be written with offset 0 but not with another offset.
    if (!offsetInRange(value.offset()) || !serialInRange(local.date().serialDate()) ||
        (value.offset() != 0 && local.time().isHour24())) {
        return -1;
    }
    if (!binaryForm(options)) {
        return putZonedText(streamBuf, value, options);
    }
    if (value.offset() == 0) {
        return putDatetimeValue(streamBuf, local, options);
    }
    // Five octets or more make a total of 7 to 9, above the six that the short form without an
    // offset may take.
    return putBinary(streamBuf, true, value.offset(), millisecondsOf(local), 5);
}

// ---- dates and times: reading ----

int BerUtil::getDateValue(std::streambuf* streamBuf, Date* value, int length, int* consumed)
{
    // The binary form has up to three octets and a written date text ten characters, so the length
    // decides. Zero or negative lengths go on to `getBinary`, which refuses them.
    if (length > 3) {
        return getText(streamBuf, value, length, consumed);
    }
    std::int64_t days = 0;
    if (getBinary(streamBuf, &days, length, consumed) != 0) {
        return -1;
    }
    return makeDate(value, days);
}

int BerUtil::getDateTzValue(std::streambuf* streamBuf, DateTz* value, int length, int* consumed)
{
    // Lengths 4 and 5 are an offset and two or three octets of days; 1 to 3 are days alone.
    if (length > 5) {
        return getText(streamBuf, value, length, consumed);
    }
    std::int64_t offset = 0;
    if (getLeadingOffset(streamBuf, &offset, &length, 4, consumed) != 0) {
        return -1;
    }
    std::int64_t days = 0;
    Date date;
    if (getBinary(streamBuf, &days, length, consumed) != 0 || makeDate(&date, days) != 0) {
        return -1;
    }
    *value = DateTz(date, static_cast<int>(offset));
    return 0;
}

int BerUtil::getTimeValue(std::streambuf* streamBuf, Time* value, int length, int* consumed)
{
    // A binary time fits four octets, while the shortest written text, such as 12:34:56, has eight
    // characters.
    if (length > 4) {
        return getText(streamBuf, value, length, consumed);
    }
    std::int64_t milliseconds = 0;
    if (getBinary(streamBuf, &milliseconds, length, consumed) != 0) {
        return -1;
    }
    return makeTime(value, milliseconds);
}

int BerUtil::getTimeTzValue(std::streambuf* streamBuf, TimeTz* value, int length, int* consumed)
{
    if (length > 6) {
        return getText(streamBuf, value, length, consumed);
    }
    std::int64_t offset = 0;
    if (getLeadingOffset(streamBuf, &offset, &length, 5, consumed) != 0) {
        return -1;
    }
    std::int64_t milliseconds = 0;
    Time time;
    // `makeTime` also yields 24:00:00, so the time and offset are checked together before the
    // value is built.
    if (getBinary(streamBuf, &milliseconds, length, consumed) != 0 ||
        makeTime(&time, milliseconds) != 0 ||
        !TimeTz::isValid(time, static_cast<int>(offset))) {
        return -1;
    }
    *value = TimeTz(time, static_cast<int>(offset));
    return 0;
}

int BerUtil::getDatetimeValue(std::streambuf* streamBuf, Datetime* value, int length,
                              int* consumed)
{
    if (length > 9) {
        return getText(streamBuf, value, length, consumed);
    }
    // Lengths 8 and 9 start with an offset. `Datetime` has no place for one, so its two octets are
    // read past and the remaining six or seven are the milliseconds.
    if (length > 7) {
        std::int64_t ignoredOffset = 0;
        if (getBinary(streamBuf, &ignoredOffset, 2, consumed) != 0) {
            return -1;
        }
        length -= 2;
    }
    std::int64_t milliseconds = 0;
    if (getBinary(streamBuf, &milliseconds, length, consumed) != 0) {
        return -1;
    }
    return makeDatetime(value, milliseconds);
}

int BerUtil::getDatetimeTzValue(std::streambuf* streamBuf, DatetimeTz* value, int length,
                                int* consumed)
{
    if (length > 9) {
        return getText(streamBuf, value, length, consumed);
    }
    std::int64_t offset = 0;
    // Lengths 7 to 9 carry an offset before five to seven octets of milliseconds. The nine-octet
    // form that `putDatetimeValue` writes has offset 0 and passes through the same path.
    if (getLeadingOffset(streamBuf, &offset, &length, 7, consumed) != 0) {
        return -1;
    }
    std::int64_t milliseconds = 0;
    Datetime local;
    if (getBinary(streamBuf, &milliseconds, length, consumed) != 0 ||
        makeDatetime(&local, milliseconds) != 0) {
        return -1;
    }
    *value = DatetimeTz(local, static_cast<int>(offset));
    return 0;
}

// ---- pieces ----

int BerUtil::skipOctets(std::streambuf* streamBuf, int length, int* consumed)
{
    char scratch[1024];
    int left = length;
    // Reading in pieces bounds the memory used: 2500 octets are taken as 1024, 1024 and 452. A
    // length of zero or less reads nothing and succeeds; a short piece fails after its octets have
    // been counted.
    while (left > 0) {
        const int piece = left < 1024 ? left : 1024;
        const std::streamsize got = streamBuf->sgetn(scratch, piece);
        addConsumed(consumed, got > 0 ? got : 0);
        if (got != piece) {
            return -1;
        }
        left -= piece;
    }
    return 0;
}

}  // namespace qvlink::foundation
