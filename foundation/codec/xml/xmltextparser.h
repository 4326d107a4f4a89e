#ifndef FOUNDATION_CODEC_XML_XMLTEXTPARSER_H
#define FOUNDATION_CODEC_XML_XMLTEXTPARSER_H

// `XmlTextParser` turns the text of an XML attribute or element back into
// a simple value, in the form the formatting mode selects:
//
//   bool         "1", "0", "true", "false" (letters in either case)
//   char         DEFAULT, DEC: a number from -128 to 127; TEXT: one byte
//   integers     DEFAULT, DEC: decimal within the type's range; up to 32
//                bits as the C library's conversion reads it (leading white
//                space and a sign allowed), 64 bits as an optional "-" and
//                digits only
//   double       DEFAULT: any numeric form and "+INF", "-INF", "INF",
//                "NaN"; DEC: only the characters "+-.0123456789"; an
//                overflow is refused, an underflow accepted
//   float        as a double, then narrowed
//   string       DEFAULT, TEXT: the text; HEX; BASE64
//   byte vector  DEFAULT, BASE64: base64; HEX; TEXT: the bytes of the
//                text; with LIST a list of bytes
//   enumeration  DEFAULT, TEXT: the enumerator's name; DEC: its number
//   dates/times  DEFAULT: ISO 8601
//   decimal      the decimal layer's number text (not empty); a NaN only
//                where the text spells "nan" or "snan"
//   array        LIST only: items separated by white space
//
// `parse` returns 0, or -1 and leaves the result unchanged.
//
// The streaming parsers (`Base64Parser`, `HexParser`, `XmlListParser`) take
// the text in any number of chunks between `beginParse` and `endParse`;
// white space (bytes 9 to 13 and 32) separates list items and is ignored
// in base64 and hexadecimal text. After a failure the target keeps what
// was appended before it.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/codec/codeccategory.h"
#include "foundation/codec/formattingmode.h"
#include "foundation/decimal/decimalvaluetext.h"
#include "foundation/memory/allocator.h"
#include "foundation/system/textutil.h"
#include "foundation/time/date.h"
#include "foundation/time/datetime.h"
#include "foundation/time/datetimetz.h"
#include "foundation/time/timeofday.h"

namespace qvlink::foundation {

namespace xml_detail {

// True for byte vectors (std::vector<char, A>).
template <class T>
constexpr bool isBytes()
{
    if constexpr (SimpleTypeTraits<T>::k_IS_SIMPLE) {
        return SimpleTypeTraits<T>::k_KIND == SimpleKind::e_BYTES;
    }
    else {
        return false;
    }
}

}  // namespace xml_detail

struct XmlTextParser {
    template <class T>
    static int parse(T* result, const char* text, std::size_t length, int formattingMode);

    // The pieces behind `parse`; each returns 0 or -1 and changes the
    // result only on success.
    static int parseBool(bool* result, const char* text, std::size_t length);

    // The C library's base-10 conversion of the whole text (leading white
    // space and one sign allowed), within [minimum, maximum].
    static int parseCInteger(std::int64_t* result, const char* text, std::size_t length,
                             std::int64_t minimum, std::int64_t maximum);

    // An optional "-" and at least one digit, nothing else; refused when
    // the value does not fit.
    static int parseInt64(std::int64_t* result, const char* text, std::size_t length);
    static int parseUint64(std::uint64_t* result, const char* text, std::size_t length);

    // `form` is DEFAULT or DEC.
    static int parseDouble(double* result, const char* text, std::size_t length, int form);

    static int parseDateTime(Date* result, const char* text, std::size_t length);
    static int parseDateTime(DateTz* result, const char* text, std::size_t length);
    static int parseDateTime(Time* result, const char* text, std::size_t length);
    static int parseDateTime(TimeTz* result, const char* text, std::size_t length);
    static int parseDateTime(Datetime* result, const char* text, std::size_t length);
    static int parseDateTime(DatetimeTz* result, const char* text, std::size_t length);

  private:
    template <class T>
    static int parseSimple(T* result, const char* text, std::size_t length, int formattingMode);

    // Runs a streaming parser over the whole text into a new value on the
    // result's allocator, which the result takes on success.
    template <class T, class PARSER>
    static int parseWhole(T* result, PARSER parser, const char* text, std::size_t length);
};

// Base64 text (standard alphabet, "=" padding) into a string or a byte
// vector.
template <class TARGET>
class Base64Parser {
  public:
    // Empties the target.
    int beginParse(TARGET* target)
    {
        d_target_p = target;
        d_target_p->clear();
        d_bits = 0;
        d_bitCount = 0;
        d_groupCount = 0;
        d_padding = 0;
        return 0;
    }

    int pushCharacters(const char* begin, const char* end)
    {
        for (const char* p = begin; p != end; ++p) {
            if (pushCharacter(*p) != 0) {
                return -1;
            }
        }
        return 0;
    }

    // Fails unless the text ended on a group boundary or with complete
    // padding.
    int endParse() const { return (d_padding == 2 || (d_padding == 0 && d_groupCount == 0)) ? 0 : -1; }

  private:
    static int sextet(char c)
    {
        if (c >= 'A' && c <= 'Z') {
            return c - 'A';
        }
        if (c >= 'a' && c <= 'z') {
            return c - 'a' + 26;
        }
        if (c >= '0' && c <= '9') {
            return c - '0' + 52;
        }
        return c == '+' ? 62 : (c == '/' ? 63 : -1);
    }

    int pushCharacter(char c)
    {
        if (isWhitespace(c)) {
            return 0;
        }
        if (d_padding == 2) {
            return -1;
        }
        if (d_padding == 1) {
            if (c != '=') {
                return -1;
            }
            d_padding = 2;
            return 0;
        }
        if (c == '=') {
            // Two characters of a group leave four bits, three leave two;
            // both must be zero.
            if ((d_groupCount != 2 && d_groupCount != 3) ||
                (d_bits & ((1u << d_bitCount) - 1)) != 0) {
                return -1;
            }
            d_padding = d_groupCount == 2 ? 1 : 2;
            return 0;
        }
        const int value = sextet(c);
        if (value < 0) {
            return -1;
        }
        d_bits = (d_bits << 6) | static_cast<unsigned>(value);
        d_bitCount += 6;
        d_groupCount = (d_groupCount + 1) % 4;
        if (d_bitCount >= 8) {
            d_bitCount -= 8;
            d_target_p->push_back(static_cast<char>((d_bits >> d_bitCount) & 0xFF));
            d_bits &= (1u << d_bitCount) - 1;
        }
        return 0;
    }

    TARGET* d_target_p = nullptr;
    unsigned d_bits = 0;
    int d_bitCount = 0;
    int d_groupCount = 0;
    int d_padding = 0;  // 1: one "=" seen, a second is needed; 2: complete
};

// Hexadecimal pairs, high nibble first, into a string or a byte vector.
template <class TARGET>
class HexParser {
  public:
    // Empties the target.
    int beginParse(TARGET* target)
    {
        d_target_p = target;
        d_target_p->clear();
        d_high = -1;
        return 0;
    }

    int pushCharacters(const char* begin, const char* end)
    {
        for (const char* p = begin; p != end; ++p) {
            if (isWhitespace(*p)) {
                continue;
            }
            const int value = digitValue(*p, 16);
            if (value < 0) {
                return -1;
            }
            if (d_high < 0) {
                d_high = value;
            }
            else {
                d_target_p->push_back(static_cast<char>(d_high * 16 + value));
                d_high = -1;
            }
        }
        return 0;
    }

    // Fails after an odd number of digits.
    int endParse() const { return d_high < 0 ? 0 : -1; }

  private:
    TARGET* d_target_p = nullptr;
    int d_high = -1;
};

// White-space separated items, each parsed with `XmlTextParser::parse` in
// the item mode and appended to a vector.
template <class VECTOR>
class XmlListParser {
  public:
    using Item = typename VECTOR::value_type;

    // `itemMode` is the mode each item is parsed with (the list's mode
    // without LIST); the token buffer uses `allocator`. Under the
    // service-definition rules (`definitionRules`) the target is emptied
    // when the list begins, and an item that fails stays pending, so the
    // list's end tries it again.
    explicit XmlListParser(int itemMode, Allocator* allocator = nullptr,
                           bool definitionRules = false)
    : d_itemMode(itemMode & ~FormattingMode::LIST)
    , d_token(AllocatorDefaults::choose(allocator))
    , d_definitionRules(definitionRules)
    {
    }

    // Otherwise the target is not emptied: items are appended.
    int beginParse(VECTOR* target)
    {
        d_target_p = target;
        d_token.clear();
        if (d_definitionRules) {
            target->clear();
        }
        return 0;
    }

    // An item may continue across calls (text on both sides of a comment).
    int pushCharacters(const char* begin, const char* end)
    {
        for (const char* p = begin; p != end; ++p) {
            if (!isWhitespace(*p)) {
                d_token.push_back(*p);
            }
            else if (!d_token.empty() && appendToken() != 0) {
                return -1;
            }
        }
        return 0;
    }

    int endParse()
    {
        if (d_token.empty() || appendToken() == 0) {
            d_target_p = nullptr;
            return 0;
        }
        return -1;
    }

  private:
    int appendToken()
    {
        int rc = 0;
        if constexpr (std::is_same_v<Item, bool>) {
            bool item = false;
            rc = XmlTextParser::parse(&item, d_token.data(), d_token.size(), d_itemMode);
            if (rc == 0) {
                d_target_p->push_back(item);
            }
        }
        else if constexpr (codec_detail::IsVector<VECTOR>::value &&
                           !std::is_same_v<Item, char>) {
            Item& item = CodecValueUtil::appendDefault(d_target_p);
            rc = XmlTextParser::parse(&item, d_token.data(), d_token.size(), d_itemMode);
            if (rc != 0) {
                d_target_p->pop_back();
            }
        }
        else {
            Item item{};
            rc = XmlTextParser::parse(&item, d_token.data(), d_token.size(), d_itemMode);
            if (rc == 0) {
                d_target_p->push_back(item);
            }
        }
        if (rc != 0) {
            if (!d_definitionRules) {
                d_token.clear();
            }
            return -1;
        }
        d_token.clear();
        return 0;
    }

    VECTOR* d_target_p = nullptr;
    int d_itemMode;
    std::basic_string<char, std::char_traits<char>, StlAllocator<char>> d_token;
    bool d_definitionRules;
};

// ---- templates ----

// Some instantiations take only a branch that reads neither the text nor
// the result, hence `[[maybe_unused]]`.
template <class T>
int XmlTextParser::parse([[maybe_unused]] T* result,
                         [[maybe_unused]] const char* text,
                         [[maybe_unused]] std::size_t length,
                         int formattingMode)
{
    constexpr CodecCategory category = codecCategoryOf<T>();
    [[maybe_unused]] const int form = FormattingMode::form(formattingMode);
    const bool isList = (formattingMode & FormattingMode::LIST) != 0;
    if constexpr (category == CodecCategory::e_ARRAY || xml_detail::isBytes<T>()) {
        if (isList) {
            return parseWhole(result, XmlListParser<T>(formattingMode), text, length);
        }
        if constexpr (category == CodecCategory::e_ARRAY) {
            return -1;
        }
        else {
            return parseSimple(result, text, length, formattingMode);
        }
    }
    else {
        if (isList) {
            return -1;
        }
        if constexpr (category == CodecCategory::e_ENUMERATION) {
            if (form == FormattingMode::DEFAULT || form == FormattingMode::TEXT) {
                if (length > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
                    return -1;
                }
                return EnumerationTraits<T>::fromString(result, text, static_cast<int>(length)) ==
                               0
                           ? 0
                           : -1;
            }
            if (form == FormattingMode::DEC) {
                std::int64_t number = 0;
                if (parseCInteger(&number, text, length, std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max()) != 0) {
                    return -1;
                }
                return EnumerationTraits<T>::fromInt(result, static_cast<int>(number)) == 0 ? 0
                                                                                           : -1;
            }
            return -1;
        }
        else if constexpr (category == CodecCategory::e_CUSTOMIZED) {
            using Base = typename T::BaseType;
            Base base(result->toBaseValue());
            if (parse(&base, text, length, formattingMode) != 0) {
                return -1;
            }
            return result->fromBaseValue(base) == 0 ? 0 : -1;
        }
        else if constexpr (category == CodecCategory::e_SIMPLE) {
            return parseSimple(result, text, length, formattingMode);
        }
        else {
            // Sequences, choices and nullable values have no text form.
            return -1;
        }
    }
}

template <class T, class PARSER>
int XmlTextParser::parseWhole(T* result, PARSER parser, const char* text, std::size_t length)
{
    T decoded(result->get_allocator());
    if (parser.beginParse(&decoded) != 0 || parser.pushCharacters(text, text + length) != 0 ||
        parser.endParse() != 0) {
        return -1;
    }
    *result = decoded;
    return 0;
}

template <class T>
int XmlTextParser::parseSimple([[maybe_unused]] T* result,
                               [[maybe_unused]] const char* text,
                               [[maybe_unused]] std::size_t length,
                               int formattingMode)
{
    constexpr SimpleKind kind = SimpleTypeTraits<T>::k_KIND;
    [[maybe_unused]] const int form = FormattingMode::form(formattingMode);
    if constexpr (kind == SimpleKind::e_BOOL) {
        if (form != FormattingMode::DEFAULT && form != FormattingMode::DEC &&
            form != FormattingMode::TEXT) {
            return -1;
        }
        return parseBool(result, text, length);
    }
    else if constexpr (kind == SimpleKind::e_CHAR) {
        if (form == FormattingMode::TEXT) {
            if (length != 1) {
                return -1;
            }
            *result = text[0];
            return 0;
        }
        if (form != FormattingMode::DEFAULT && form != FormattingMode::DEC) {
            return -1;
        }
        std::int64_t value = 0;
        if (parseCInteger(&value, text, length, -128, 127) != 0) {
            return -1;
        }
        *result = static_cast<char>(value);
        return 0;
    }
    else if constexpr (kind == SimpleKind::e_INTEGER) {
        if (form != FormattingMode::DEFAULT && form != FormattingMode::DEC) {
            return -1;
        }
        if constexpr (sizeof(T) == 8 && std::is_signed_v<T>) {
            std::int64_t value = 0;
            if (parseInt64(&value, text, length) != 0) {
                return -1;
            }
            *result = static_cast<T>(value);
        }
        else if constexpr (sizeof(T) == 8) {
            std::uint64_t value = 0;
            if (parseUint64(&value, text, length) != 0) {
                return -1;
            }
            *result = static_cast<T>(value);
        }
        else {
            std::int64_t value = 0;
            if (parseCInteger(&value, text, length,
                              static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                              static_cast<std::int64_t>(std::numeric_limits<T>::max())) != 0) {
                return -1;
            }
            *result = static_cast<T>(value);
        }
        return 0;
    }
    else if constexpr (kind == SimpleKind::e_DOUBLE || kind == SimpleKind::e_FLOAT) {
        if (form != FormattingMode::DEFAULT && form != FormattingMode::DEC) {
            return -1;
        }
        double value = 0;
        if (parseDouble(&value, text, length, form) != 0) {
            return -1;
        }
        *result = static_cast<T>(value);
        return 0;
    }
    else if constexpr (kind == SimpleKind::e_STRING || kind == SimpleKind::e_BYTES) {
        switch (form) {
        case FormattingMode::DEFAULT:
            if constexpr (kind == SimpleKind::e_STRING) {
                result->assign(text, length);
                return 0;
            }
            [[fallthrough]];
        case FormattingMode::BASE64:
            return parseWhole(result, Base64Parser<T>(), text, length);
        case FormattingMode::HEX:
            return parseWhole(result, HexParser<T>(), text, length);
        case FormattingMode::TEXT:
            result->assign(text, text + length);
            return 0;
        default:
            return -1;
        }
    }
    else if constexpr (kind == SimpleKind::e_DATE || kind == SimpleKind::e_DATETZ ||
                       kind == SimpleKind::e_TIME || kind == SimpleKind::e_TIMETZ ||
                       kind == SimpleKind::e_DATETIME || kind == SimpleKind::e_DATETIMETZ) {
        if (form != FormattingMode::DEFAULT) {
            return -1;
        }
        return parseDateTime(result, text, length);
    }
    else if constexpr (std::is_same_v<T, Decimal_Type64>) {
        // The decimal layer's number text in every mode; a NaN only where
        // the text spells one.
        if (length == 0) {
            return -1;
        }
        return parseDecimal64Text(result, std::string_view(text, length));
    }
    else {
        // Another type presenting itself as a decimal has no text form.
        return -1;
    }
}

}  // namespace qvlink::foundation

#endif
