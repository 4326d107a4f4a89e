/*
 * Turns strings, doubles, integers and date/time values into XML character data on an output
 * stream. The `print` entry points strip the LIST flag and choose a printer by form; strings go on
 * to escaping, hex or base64, doubles to a general or a fixed-point format, and dates to the ISO
 * 8601 generator. Numbers and dates are first built in a local buffer, while text is written
 * straight from the caller's bytes in runs. No state is kept between calls: the stream's fail
 * state is the only error report, so output written before a refusal stays in the stream.
 */
#include "foundation/codec/xml/xmltextprinter.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "foundation/system/textutil.h"
#include "foundation/time/iso8601.h"

namespace qvlink::foundation {

namespace {

// The length of the well-formed UTF-8 sequence (RFC 3629) that starts at
// `text[0]`, with `available` bytes left; 0 when it is malformed or cut
// short.
std::size_t utf8SequenceLength(const unsigned char* text, std::size_t available)
{
    const unsigned char first = text[0];
    // Tests the index before it reads the byte, so a sequence cut off by the end of the text fails
    // without a read beyond it. The narrower bounds passed below apply to the second byte only.
    auto continuation = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
        return i < available && text[i] >= low && text[i] <= high;
    };
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
    if (first >= 0xC2 && first <= 0xDF) {
        return continuation(1) ? 2 : 0;
    }
    // A second byte below 0xA0 would encode a code point under U+0800, which belongs in two bytes.
    if (first == 0xE0) {
        return continuation(1, 0xA0, 0xBF) && continuation(2) ? 3 : 0;
    }
    if ((first >= 0xE1 && first <= 0xEC) || first == 0xEE || first == 0xEF) {
        return continuation(1) && continuation(2) ? 3 : 0;
    }
    // The upper bound 0x9F keeps out the surrogates U+D800 to U+DFFF.
    if (first == 0xED) {
        return continuation(1, 0x80, 0x9F) && continuation(2) ? 3 : 0;
    }
    // A second byte below 0x90 would be an overlong form of a code point under U+10000.
    if (first == 0xF0) {
        return continuation(1, 0x90, 0xBF) && continuation(2) && continuation(3) ? 4 : 0;
    }
    if (first >= 0xF1 && first <= 0xF3) {
        return continuation(1) && continuation(2) && continuation(3) ? 4 : 0;
    }
    // The upper bound 0x8F ends the range at U+10FFFF.
    if (first == 0xF4) {
        return continuation(1, 0x80, 0x8F) && continuation(2) && continuation(3) ? 4 : 0;
    }
    return 0;
}

// A null result means the byte needs no entity and can stay in the current run.
const char* entityOf(unsigned char byte)
{
    switch (byte) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '\'':
        return "&apos;";
    case '"':
        return "&quot;";
    default:
        return nullptr;
    }
}

// Counts tab, line feed and carriage return as controls too; `printText` exempts those three
// itself.
bool isControl(unsigned char byte)
{
    return byte < 0x20 || byte == 0x7F;
}

// Skips empty runs, which arise when two entities are adjacent or the text is empty.
void writeText(std::ostream& stream, const char* begin, const char* end)
{
    if (end > begin) {
        stream.write(begin, end - begin);
    }
}

// Null options mean six fraction digits and a numeric UTC offset. A precision outside 0 to 6 is
// clamped, so 9 becomes 6 and -1 becomes 0.
Iso8601Options isoOptions(const EncoderOptions* options)
{
    Iso8601Options result;
    int precision = options ? options->datetimeFractionalSecondPrecision() : 6;
    precision = precision < 0 ? 0 : (precision > 6 ? 6 : precision);
    result.setFractionalSecondPrecision(precision);
    result.setUtcAsZ(options && options->useZAbbreviationForUtc());
    return result;
}

// A value without zone: the text of the value with offset 0 (always in the
// "+00:00" form), less that designator.
template <class TzType, class Plain>
std::ostream& printPlain(std::ostream& stream, const Plain& value, const EncoderOptions* options)
{
    Iso8601Options iso = isoOptions(options);
    // The designator must be exactly six characters for the cut below; with "Z" the cut would
    // remove digits of the value.
    iso.setUtcAsZ(false);
    char buffer[Iso8601Generator::k_DATETIMETZ_MAX_LENGTH + 1];
    const int length = Iso8601Generator::generate(buffer, sizeof buffer, TzType(value, 0), iso);
    // Guards both ends: a shorter result would make the write count negative, and a longer one
    // would read past the buffer. A time such as "10:15:30.000000+00:00" has length 21, and 15
    // characters of it are written.
    if (length < 6 || length >= static_cast<int>(sizeof buffer)) {
        return XmlTextPrinter::refuse(stream);
    }
    return stream.write(buffer, length - 6);
}

template <class TzType>
std::ostream& printZoned(std::ostream& stream, const TzType& value, const EncoderOptions* options)
{
    char buffer[Iso8601Generator::k_DATETIMETZ_MAX_LENGTH + 1];
    const int length = Iso8601Generator::generate(buffer, sizeof buffer, value, isoOptions(options));
    if (length <= 0 || length >= static_cast<int>(sizeof buffer)) {
        return XmlTextPrinter::refuse(stream);
    }
    return stream.write(buffer, length);
}

// The exact fixed-point form of a double has at most 1074 fraction digits;
// every later digit is 0.
constexpr int k_MAX_FORMATTED_FRACTION = 1100;
// Room for the 309 integer digits of the largest double, a sign, the point and the longest
// formatted fraction, with 8 characters to spare.
constexpr int k_FIXED_BUFFER = 309 + 2 + k_MAX_FORMATTED_FRACTION + 8;

// The value in fixed point with `precision` fraction digits (at most
// k_MAX_FORMATTED_FRACTION of them formatted), cut to at most `keep(I)`
// fraction digits where I is the count returned by `integerDigits`.
template <class KeepFunction>
std::ostream& printFixed(std::ostream& stream, double value, int precision, KeepFunction keep)
{
    char buffer[k_FIXED_BUFFER];
    const int formatted = std::min(precision, k_MAX_FORMATTED_FRACTION);
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, formatted);
    if (result.ec != std::errc()) {
        return XmlTextPrinter::refuse(stream);
    }
    const char* point =
        static_cast<const char*>(std::memchr(buffer, '.', static_cast<std::size_t>(result.ptr - buffer)));
    // A precision of 0 would produce no point; `printDecimalDouble` passes at least 1.
    if (!point) {
        return XmlTextPrinter::refuse(stream);
    }
    const int charsBeforePoint = static_cast<int>(point - buffer);
    // The sign is not a digit: "-12.5" has three characters before the point but two integer
    // digits. Looking at the buffer as well catches -0.0, which is not less than 0.
    const int kept = keep(charsBeforePoint - (value < 0 || buffer[0] == '-' ? 1 : 0));
    const int written = std::min(kept, formatted);
    // Digits past `written` are dropped, not rounded; rounding took place earlier, at `formatted`
    // digits.
    stream.write(buffer, charsBeforePoint + 1 + written);
    // Supplies the zeros past the formatted fraction, and stops once the stream fails because
    // `kept` may be very large.
    for (int i = written; i < kept && stream; ++i) {
        stream.put('0');
    }
    return stream;
}

}  // namespace

std::ostream& XmlTextPrinter::printText(std::ostream& stream, const char* text, int length,
                                        const EncoderOptions* options)
{
    // Null counts as empty text for length 0 and for any negative length, including -1; only a
    // positive length is refused.
    if (!text) {
        return length <= 0 ? stream : refuse(stream);
    }
    if (length == -1) {
        return printText(stream, text, std::strlen(text), options);
    }
    if (length < 0) {
        return refuse(stream);
    }
    // The cast selects the `std::size_t` overload; with an int this function would call itself
    // endlessly.
    return printText(stream, text, static_cast<std::size_t>(length), options);
}

std::ostream& XmlTextPrinter::printText(std::ostream& stream, const char* text,
                                        std::size_t length, const EncoderOptions* options)
{
    const bool allowControl = options && options->allowControlCharacters();
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    // Bytes from `runStart` up to `i` are checked but not yet written. For "a<b" the run "a" is
    // flushed, "&lt;" follows, and `runStart` moves to 2, so that "b" goes out after the loop.
    std::size_t runStart = 0;
    std::size_t i = 0;
    while (i < length) {
        const unsigned char byte = bytes[i];
        if (byte < 0x80) {
            if (const char* entity = entityOf(byte)) {
                writeText(stream, text + runStart, text + i);
                stream << entity;
                runStart = ++i;
                continue;
            }
            if (isControl(byte) && byte != '\t' && byte != '\n' && byte != '\r' &&
                !allowControl) {
                // The run has to be flushed before the fail state is set, since a failed stream
                // accepts no more output.
                writeText(stream, text + runStart, text + i);
                return refuse(stream);
            }
            ++i;
            continue;
        }
        const std::size_t sequence = utf8SequenceLength(bytes + i, length - i);
        if (sequence == 0) {
            writeText(stream, text + runStart, text + i);
            return refuse(stream);
        }
        // Steps over the whole sequence, so its continuation bytes are never taken for first
        // bytes.
        i += sequence;
    }
    writeText(stream, text + runStart, text + length);
    return stream;
}

std::ostream& XmlTextPrinter::print(std::ostream& stream, std::string_view value,
                                    int formattingMode, const EncoderOptions* options)
{
    if (formattingMode & FormattingMode::LIST) {
        return refuse(stream);
    }
    return printString(stream, value, FormattingMode::form(formattingMode), options);
}

std::ostream& XmlTextPrinter::printString(std::ostream& stream, std::string_view value, int form,
                                          const EncoderOptions* options)
{
    // Only the text forms escape and validate. HEX and BASE64 accept arbitrary bytes, because
    // their output alphabets contain nothing that needs an entity.
    switch (form) {
    case FormattingMode::DEFAULT:
    case FormattingMode::TEXT:
        return printText(stream, value.data(), value.size(), options);
    case FormattingMode::HEX:
        return printHex(stream, value.data(), value.size());
    case FormattingMode::BASE64:
        return printBase64(stream, value.data(), value.size());
    default:
        return refuse(stream);
    }
}

std::ostream& XmlTextPrinter::printDefaultDouble(std::ostream& stream, double value)
{
    // Special values are sorted out first because `std::to_chars` would spell them "inf" and
    // "nan".
    const int kind = classifyDouble(value);
    if (kind & e_DOUBLE_NAN) {
        return stream << "NaN";
    }
    if (kind & e_DOUBLE_INFINITE) {
        return stream << ((kind & e_DOUBLE_NEGATIVE) ? "-INF" : "+INF");
    }
    char buffer[64];
    // Sixteen significant digits without trailing zeros, independent of the stream's locale: 0.1
    // gives "0.1" and 1e20 gives "1e+20".
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 16);
    if (result.ec != std::errc()) {
        return refuse(stream);
    }
    return stream.write(buffer, result.ptr - buffer);
}

std::ostream& XmlTextPrinter::printDecimalDouble(std::ostream& stream, double value,
                                                 const EncoderOptions* options)
{
    const int kind = classifyDouble(value);
    if (kind & (e_DOUBLE_NAN | e_DOUBLE_INFINITE)) {
        return refuse(stream);
    }
    if (!options || (options->maxDecimalTotalDigits().isNull() &&
                     options->maxDecimalFractionDigits().isNull())) {
        // With no limits set, up to three integer digits keep 15 fraction digits, six keep 12, and
        // 17 or more keep one.
        return printFixed(stream, value, 15, [](int integerDigits) {
            return std::min(15, std::max(1, 18 - integerDigits));
        });
    }
    long long total =
        options->maxDecimalTotalDigits().isNull() ? 16 : options->maxDecimalTotalDigits().value();
    long long fraction = options->maxDecimalFractionDigits().isNull()
                             ? 15
                             : options->maxDecimalFractionDigits().value();
    // The order matters: `total` is raised to at least 2 first, so that `total - 1` still leaves
    // one fraction digit. The integer part is never shortened: a total of 2 writes 12345.67 as
    // "12345.7".
    total = std::max(total, 2LL);
    fraction = std::max(fraction, 1LL);
    fraction = std::min(fraction, total - 1);
    const int precision = static_cast<int>(fraction);
    // With a total of 5 and no fraction limit, `fraction` is 4: 123.456789 is formatted as
    // "123.4568", then cut to 5 - 3 = 2 digits, giving "123.45".
    return printFixed(stream, value, precision, [&](int integerDigits) {
        return static_cast<int>(
            std::min<long long>(fraction, std::max<long long>(1, total - integerDigits)));
    });
}

std::ostream& XmlTextPrinter::printBase64(std::ostream& stream, const char* data,
                                          std::size_t length)
{
    static const char k_ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    char out[256];
    std::size_t used = 0;
    for (std::size_t i = 0; i < length; i += 3) {
        const std::size_t left = length - i;
        // Packs up to three bytes into 24 bits, with missing bytes as zero. The single byte 0x41
        // becomes 0x410000 and prints as "QQ==".
        const unsigned value = (unsigned(bytes[i]) << 16) |
                               (left > 1 ? unsigned(bytes[i + 1]) << 8 : 0u) |
                               (left > 2 ? unsigned(bytes[i + 2]) : 0u);
        out[used++] = k_ALPHABET[(value >> 18) & 63];
        out[used++] = k_ALPHABET[(value >> 12) & 63];
        out[used++] = left > 1 ? k_ALPHABET[(value >> 6) & 63] : '=';
        out[used++] = left > 2 ? k_ALPHABET[value & 63] : '=';
        // Flushes when another group of four would not fit; 256 is a multiple of four, so that
        // happens after 64 groups.
        if (used + 4 > sizeof out) {
            stream.write(out, static_cast<std::streamsize>(used));
            used = 0;
        }
    }
    return stream.write(out, static_cast<std::streamsize>(used));
}

std::ostream& XmlTextPrinter::printHex(std::ostream& stream, const char* data, std::size_t length)
{
    static const char k_DIGITS[] = "0123456789ABCDEF";
    char out[256];
    std::size_t used = 0;
    for (std::size_t i = 0; i < length; ++i) {
        // Made unsigned first, because a negative char would yield a negative table index after
        // the shift.
        const unsigned char byte = static_cast<unsigned char>(data[i]);
        out[used++] = k_DIGITS[byte >> 4];
        out[used++] = k_DIGITS[byte & 15];
        if (used + 2 > sizeof out) {
            stream.write(out, static_cast<std::streamsize>(used));
            used = 0;
        }
    }
    return stream.write(out, static_cast<std::streamsize>(used));
}

// Zoneless values go through `printPlain` with their zoned counterpart as template argument; zoned
// values go to `printZoned` and keep their offset.
std::ostream& XmlTextPrinter::printDateTime(std::ostream& stream, const Date& value,
                                            const EncoderOptions* options)
{
    return printPlain<DateTz>(stream, value, options);
}

std::ostream& XmlTextPrinter::printDateTime(std::ostream& stream, const DateTz& value,
                                            const EncoderOptions* options)
{
    return printZoned(stream, value, options);
}

std::ostream& XmlTextPrinter::printDateTime(std::ostream& stream, const Time& value,
                                            const EncoderOptions* options)
{
    return printPlain<TimeTz>(stream, value, options);
}

std::ostream& XmlTextPrinter::printDateTime(std::ostream& stream, const TimeTz& value,
                                            const EncoderOptions* options)
{
    return printZoned(stream, value, options);
}

std::ostream& XmlTextPrinter::printDateTime(std::ostream& stream, const Datetime& value,
                                            const EncoderOptions* options)
{
    return printPlain<DatetimeTz>(stream, value, options);
}

std::ostream& XmlTextPrinter::printDateTime(std::ostream& stream, const DatetimeTz& value,
                                            const EncoderOptions* options)
{
    return printZoned(stream, value, options);
}

std::ostream& XmlTextPrinter::printSigned(std::ostream& stream, std::int64_t value)
{
    // The longest value, the minimum of `std::int64_t`, takes 20 characters, so the conversion
    // cannot fail and its error code is not tested.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return stream.write(buffer, result.ptr - buffer);
}

std::ostream& XmlTextPrinter::printUnsigned(std::ostream& stream, std::uint64_t value)
{
    // The maximum of `std::uint64_t` also has 20 digits and fits.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return stream.write(buffer, result.ptr - buffer);
}

}  // namespace qvlink::foundation
