#ifndef FOUNDATION_CODEC_JSON_JSONPARSERUTIL_H
#define FOUNDATION_CODEC_JSON_JSONPARSERUTIL_H

// `JsonParserUtil::getValue` turns the text of a JSON token (as
// `JsonTokenizer::value` gives it) into a value:
//
//   bool         exactly "true" or "false"
//   string       a quoted text; the escapes \" \\ \/ \b \f \n \r \t and
//                \uXXXX (or \UXXXX), a surrogate pair giving one code
//                point, written as UTF-8
//   uint64       digits, an optional fraction and exponent, whose value is
//                a whole number within 64 bits
//   double       a number without a leading point or plus sign, within the
//                range of doubles; quoted, only the spellings of infinity
//                and NaN
//   decimal      the decimal layer's number text, quoted or not
//   byte vector  a string holding base64 text
//
// Each returns 0, or non-zero with the result unchanged or partly written.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/codec/xml/xmltextparser.h"
#include "foundation/decimal/decimalvalue.h"

namespace qvlink::foundation {

struct JsonParserUtil {
    static int getValue(bool* result, std::string_view text);
    static int getValue(std::uint64_t* result, std::string_view text);
    static int getValue(double* result, std::string_view text);
    static int getValue(Decimal_Type64* result, std::string_view text);

    template <class A>
    static int getValue(std::basic_string<char, std::char_traits<char>, A>* result,
                        std::string_view text)
    {
        result->clear();
        return appendString(result, text);
    }

    template <class A>
    static int getValue(std::vector<char, A>* result, std::string_view text)
    {
        std::string content;
        if (appendString(&content, text) != 0) {
            return -1;
        }
        Base64Parser<std::vector<char, A>> parser;
        if (parser.beginParse(result) != 0 ||
            parser.pushCharacters(content.data(), content.data() + content.size()) != 0) {
            return -1;
        }
        return parser.endParse();
    }

  private:
    // The content of a quoted text with its escapes resolved, appended
    // through `push` (one call per run of bytes).
    template <class PUSH>
    static int decodeString(std::string_view text, PUSH&& push);

    template <class STRING>
    static int appendString(STRING* result, std::string_view text)
    {
        return decodeString(text, [result](const char* bytes, std::size_t count) {
            result->append(bytes, count);
        });
    }

    // The UTF-8 form of a code point into `bytes` (4 at most); 0 when the
    // code point has none.
    static std::size_t toUtf8(std::uint32_t codePoint, char* bytes);

    // Four hexadecimal digits at text[position]; -1 when malformed.
    static long hex4(std::string_view text, std::size_t position);
};

template <class PUSH>
int JsonParserUtil::decodeString(std::string_view text, PUSH&& push)
{
    if (text.empty() || text[0] != '"') {
        return -1;
    }
    std::size_t i = 1;
    std::size_t runStart = i;
    for (;;) {
        if (i >= text.size()) {
            return -1;  // no closing quote
        }
        const char c = text[i];
        if (c == '"') {
            push(text.data() + runStart, i - runStart);
            return 0;
        }
        if (c != '\\') {
            ++i;
            continue;
        }
        push(text.data() + runStart, i - runStart);
        if (i + 1 >= text.size()) {
            return -1;
        }
        const char e = text[i + 1];
        char single = 0;
        switch (e) {
        case '"': single = '"'; break;
        case '\\': single = '\\'; break;
        case '/': single = '/'; break;
        case 'b': single = '\b'; break;
        case 'f': single = '\f'; break;
        case 'n': single = '\n'; break;
        case 'r': single = '\r'; break;
        case 't': single = '\t'; break;
        case 'u':
        case 'U': {
            const long high = hex4(text, i + 2);
            if (high < 0) {
                return -1;
            }
            std::uint32_t codePoint = static_cast<std::uint32_t>(high);
            i += 6;
            if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
                if (i + 1 >= text.size() || text[i] != '\\' ||
                    (text[i + 1] != 'u' && text[i + 1] != 'U')) {
                    return -1;
                }
                const long low = hex4(text, i + 2);
                if (low < 0xDC00 || low > 0xDFFF) {
                    return -1;
                }
                codePoint = 0x10000 + ((codePoint - 0xD800) << 10) +
                            (static_cast<std::uint32_t>(low) - 0xDC00);
                i += 6;
            }
            char bytes[8];
            const std::size_t count = toUtf8(codePoint, bytes);
            if (count == 0) {
                return -1;
            }
            push(bytes, count);
            runStart = i;
            continue;
        }
        default:
            return -1;
        }
        push(&single, 1);
        i += 2;
        runStart = i;
    }
}

}  // namespace qvlink::foundation

#endif
