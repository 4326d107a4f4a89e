#ifndef FOUNDATION_CODEC_XML_XMLTEXTPRINTER_H
#define FOUNDATION_CODEC_XML_XMLTEXTPRINTER_H

// `XmlTextPrinter` writes one simple value as XML text, in the form its
// formatting mode selects:
//
//   bool         DEFAULT, TEXT: "true"/"false"; DEC: "1"/"0"
//   char         DEFAULT, DEC: the code as a signed number; TEXT: the
//                character itself, escaped
//   integers     DEFAULT, DEC: decimal
//   double       DEFAULT: "%.16g" ("+INF", "-INF", "NaN" for the special
//                values); DEC: fixed point, cut to the digit limits of the
//                options (no special values)
//   string       DEFAULT, TEXT: escaped text; HEX: upper-case pairs;
//                BASE64: standard base64 without line breaks
//   enumeration  DEFAULT, TEXT: the enumerator's name; DEC: its number
//   dates/times  DEFAULT: ISO 8601 with the options' fraction digits
//   array        LIST only: the items separated by one blank
//
// Floats, byte vectors and decimals have no XML text form here. A mode not
// listed for a type, a form of 5 to 7, and the LIST flag on a single value
// are refused. A refusal, or text that cannot be written (a malformed UTF-8
// sequence, a control character without AllowControlCharacters), sets the
// stream's fail state after everything before the offending byte has been
// written; callers test the stream afterwards.

#include <cstddef>
#include <cstdint>
#include <ios>
#include <ostream>
#include <string_view>
#include <type_traits>

#include "foundation/codec/codeccategory.h"
#include "foundation/codec/formattingmode.h"
#include "foundation/codec/xml/xmlencoderoptions.h"
#include "foundation/time/date.h"
#include "foundation/time/datetime.h"
#include "foundation/time/datetimetz.h"
#include "foundation/time/timeofday.h"

namespace qvlink::foundation {

struct XmlTextPrinter {
    // Escaped text: "&", "<", ">", "'" and the double quote as entities;
    // tab, line feed, carriage return, 0x20..0x7E and well-formed UTF-8
    // sequences as they are; other control bytes only when `options` allow
    // control characters. A `length` of -1 means the text ends at its NUL;
    // with an explicit length a NUL is a control byte.
    static std::ostream& printText(std::ostream& stream, const char* text, int length,
                                   const EncoderOptions* options = nullptr);
    static std::ostream& printText(std::ostream& stream, const char* text, std::size_t length,
                                   const EncoderOptions* options);

    // Writes `value` in the form `formattingMode` selects (see above).
    template <class T>
    static std::ostream& print(std::ostream& stream, const T& value, int formattingMode,
                               const EncoderOptions* options = nullptr);

    // A text given as a view, in the string forms: DEFAULT and TEXT
    // escaped, HEX, BASE64.
    static std::ostream& print(std::ostream& stream, std::string_view value, int formattingMode,
                               const EncoderOptions* options = nullptr);

    // The pieces behind `print`.
    static std::ostream& printDefaultDouble(std::ostream& stream, double value);
    static std::ostream& printDecimalDouble(std::ostream& stream, double value,
                                            const EncoderOptions* options);
    static std::ostream& printBase64(std::ostream& stream, const char* data, std::size_t length);
    static std::ostream& printHex(std::ostream& stream, const char* data, std::size_t length);
    static std::ostream& printDateTime(std::ostream& stream, const Date& value,
                                       const EncoderOptions* options);
    static std::ostream& printDateTime(std::ostream& stream, const DateTz& value,
                                       const EncoderOptions* options);
    static std::ostream& printDateTime(std::ostream& stream, const Time& value,
                                       const EncoderOptions* options);
    static std::ostream& printDateTime(std::ostream& stream, const TimeTz& value,
                                       const EncoderOptions* options);
    static std::ostream& printDateTime(std::ostream& stream, const Datetime& value,
                                       const EncoderOptions* options);
    static std::ostream& printDateTime(std::ostream& stream, const DatetimeTz& value,
                                       const EncoderOptions* options);
    static std::ostream& printSigned(std::ostream& stream, std::int64_t value);
    static std::ostream& printUnsigned(std::ostream& stream, std::uint64_t value);

    // Sets the fail state (the bad state as well on a stream without a
    // buffer).
    static std::ostream& refuse(std::ostream& stream)
    {
        stream.setstate(std::ios_base::failbit);
        return stream;
    }

  private:
    // A text in the string form `form` (DEFAULT, TEXT, HEX or BASE64).
    static std::ostream& printString(std::ostream& stream, std::string_view value, int form,
                                     const EncoderOptions* options);

    template <class T>
    static std::ostream& printSimple(std::ostream& stream, const T& value, int form,
                                     const EncoderOptions* options);
};

// ---- templates ----

template <class T>
std::ostream& XmlTextPrinter::print(std::ostream& stream, const T& value, int formattingMode,
                                    const EncoderOptions* options)
{
    constexpr CodecCategory category = codecCategoryOf<T>();
    const int form = FormattingMode::form(formattingMode);
    if constexpr (category == CodecCategory::e_ARRAY) {
        if (!(formattingMode & FormattingMode::LIST)) {
            return refuse(stream);
        }
        const int itemMode = formattingMode & ~FormattingMode::LIST;
        bool first = true;
        for (const auto& element : value) {
            if (!first) {
                stream.put(' ');
            }
            first = false;
            // Through a copy for vector<bool>, whose elements are no objects.
            const typename T::value_type& item = element;
            print(stream, item, itemMode, options);
            if (!stream) {
                break;
            }
        }
        return stream;
    }
    else {
        if (formattingMode & FormattingMode::LIST) {
            return refuse(stream);
        }
        if constexpr (category == CodecCategory::e_ENUMERATION) {
            if (form == FormattingMode::DEFAULT || form == FormattingMode::TEXT) {
                const char* name = EnumerationTraits<T>::toString(value);
                if (!name) {
                    return refuse(stream);
                }
                return printText(stream, name, -1, options);
            }
            if (form == FormattingMode::DEC) {
                return printSigned(stream, EnumerationTraits<T>::toInt(value));
            }
            return refuse(stream);
        }
        else if constexpr (category == CodecCategory::e_CUSTOMIZED) {
            return print(stream, value.toBaseValue(), formattingMode, options);
        }
        else if constexpr (category == CodecCategory::e_SIMPLE) {
            return printSimple(stream, value, form, options);
        }
        else {
            // Sequences, choices and nullable values have no text form.
            (void)value;
            (void)form;
            return refuse(stream);
        }
    }
}

template <class T>
std::ostream& XmlTextPrinter::printSimple(std::ostream& stream, const T& value, int form,
                                          const EncoderOptions* options)
{
    constexpr SimpleKind kind = SimpleTypeTraits<T>::k_KIND;
    if constexpr (kind == SimpleKind::e_BOOL) {
        if (form == FormattingMode::DEFAULT || form == FormattingMode::TEXT) {
            return stream << (value ? "true" : "false");
        }
        if (form == FormattingMode::DEC) {
            return stream << (value ? "1" : "0");
        }
        return refuse(stream);
    }
    else if constexpr (kind == SimpleKind::e_CHAR) {
        if (form == FormattingMode::DEFAULT || form == FormattingMode::DEC) {
            return printSigned(stream, static_cast<signed char>(value));
        }
        if (form == FormattingMode::TEXT) {
            return printText(stream, &value, std::size_t(1), options);
        }
        return refuse(stream);
    }
    else if constexpr (kind == SimpleKind::e_INTEGER) {
        if (form == FormattingMode::DEFAULT || form == FormattingMode::DEC) {
            if constexpr (std::is_signed_v<T>) {
                return printSigned(stream, static_cast<std::int64_t>(value));
            }
            else {
                return printUnsigned(stream, static_cast<std::uint64_t>(value));
            }
        }
        return refuse(stream);
    }
    else if constexpr (kind == SimpleKind::e_DOUBLE) {
        if (form == FormattingMode::DEFAULT) {
            return printDefaultDouble(stream, value);
        }
        if (form == FormattingMode::DEC) {
            return printDecimalDouble(stream, value, options);
        }
        return refuse(stream);
    }
    else if constexpr (kind == SimpleKind::e_STRING) {
        return printString(stream, std::string_view(value.data(), value.size()), form, options);
    }
    else if constexpr (kind == SimpleKind::e_DATE || kind == SimpleKind::e_DATETZ ||
                       kind == SimpleKind::e_TIME || kind == SimpleKind::e_TIMETZ ||
                       kind == SimpleKind::e_DATETIME || kind == SimpleKind::e_DATETIMETZ) {
        if (form != FormattingMode::DEFAULT) {
            return refuse(stream);
        }
        return printDateTime(stream, value, options);
    }
    else {
        // Floats, byte vectors and decimals have no printer.
        (void)value;
        (void)form;
        (void)options;
        return refuse(stream);
    }
}

}  // namespace qvlink::foundation

#endif
