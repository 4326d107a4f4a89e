// The value setters and getters of `FieldImpl` with their conversions.
//
// A setter converts the given value to the storage kind of the target
// element's data type (the element itself, or the named sub-element's
// definition) and stores it with `storeValue`; a refused conversion stores
// nothing and creates no sub-element. A getter reads the stored value and
// converts it to the kind asked for. Texts of converted values live in the
// calling thread's scratch buffer (`ValueConversionUtil::scratchBuffer`),
// except the stored texts of STRING elements and the names of enumeration
// constants, which are returned where they are.

#include <cstring>
#include <string>
#include <type_traits>
#include <variant>

#include "foundation/logging/log.h"
#include "src/common/datetimeutil.h"
#include "src/common/errorutil.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/valueconversionutil.h"
#include "src/schema/constantimpl.h"
#include "src/schema/constantlistimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"

namespace qvlink {
namespace {

// A text to store: the given text itself, or one written into a
// `ConvertedValue`'s own buffer.
struct TextToStore {
    // Not owned. It points at the caller's text, a string literal or the `text` buffer of a
    // `ConvertedValue`, so it must be stored before any of these goes away.
    const char* data;
    // The length counts, not a terminator: a single char converted for a STRING element is one
    // byte with nothing after it.
    std::size_t length;
};

// A value in the storage kind of a data type: bool for BOOL, char for CHAR,
// the number types, the constant of an ENUMERATION, a text for STRING, a
// date-time for DATE, TIME and DATETIME.
using StorableValue = std::variant<bool, char, std::int32_t, std::int64_t, float, double,
                                   const ConstantImpl*, TextToStore, HighPrecisionDatetime>;

// The result of a conversion with the room its text may need; it is
// neither copied nor moved, so the text stays where it points.
struct ConvertedValue {
    // `value` starts as the first alternative, a false bool, and `text` stays uninitialised, so
    // neither means anything until a conversion has returned 0.
    ConvertedValue() = default;
    // A copy's `TextToStore` would still point into the buffer of the object it was copied from,
    // which is why copying is ruled out.
    ConvertedValue(const ConvertedValue&) = delete;
    ConvertedValue& operator=(const ConvertedValue&) = delete;

    StorableValue value;
    // Room for one formatted number or date-time, or a single character. Texts given by the caller
    // are not copied here; `value` then points at the original.
    char text[ValueConversionUtil::k_SCRATCH_BUFFER_SIZE];

    // Accepts any text that outlives this object's use, not just `text`: the BOOL conversion
    // passes literals and the text conversion the caller's own pointer.
    void setText(const char* data, std::size_t length) { value = TextToStore{data, length}; }
};

// What a conversion needs of the element that will hold the value.
struct ConversionTarget {
    // Its data type picks the row of the conversion table, and its constant list serves the
    // ENUMERATION row.
    const SchemaTypeDefImpl* type;
    const char* elementName;      // the definition's name
    // Kept apart from `elementName` because a named sub-element setter reports the name it was
    // asked for, while a value setter passes the same name for both.
    const char* enumerationName;  // named by "Enumeration type could not be found"
};

const char* typeNameOf(const SchemaTypeDefImpl* type)
{
    return type->name().string();
}

// The word of "Cannot convert to <word> type." for a data type with a
// value conversion table row; null for the others.
const char* conversionWord(int datatype)
{
    // Null also serves as a test: `setValueFromConstant` uses it to tell types that take values of
    // some kind from types that take none.
    switch (datatype) {
      case DataType::BOOL: return "Bool";
      case DataType::CHAR: return "Char";
      case DataType::INT32: return "Int32";
      case DataType::INT64: return "Int64";
      case DataType::FLOAT32: return "Float32";
      case DataType::FLOAT64: return "Float64";
      case DataType::STRING: return "String";
      case DataType::DATE: return "DATE";
      case DataType::TIME: return "TIME";
      case DataType::DATETIME: return "DATETIME";
      case DataType::ENUMERATION: return "ENUM";
      default: return nullptr;
    }
}

// The data type must have a word in `conversionWord`, since a null one would reach `%s`.
// `convertValue` keeps to this by sending types without a row to `cannotSetValue` before it gets
// here.
int cannotConvert(int datatype)
{
    return ErrorUtil::setErrorFormat(QVLINK_ERROR_INVALID_CONVERSION, "Cannot convert to %s type.",
                                     conversionWord(datatype));
}

// The refusal for types that take no value at all, such as SEQUENCE or BYTEARRAY, whatever the
// kind of the given value.
int cannotSetValue(const ConversionTarget& target)
{
    return ErrorUtil::setErrorFormat(QVLINK_ERROR_INVALID_CONVERSION,
                                     "Attempt to set value of element '%s'(type: '%s').",
                                     target.elementName, typeNameOf(target.type));
}

int noEnumeration(const char* name)
{
    return ErrorUtil::setErrorFormat(QVLINK_ERROR_INVALID_CONVERSION,
                                     "Enumeration type could not be found for %s", name);
}

int invalidDatetime()
{
    return ErrorUtil::setError(QVLINK_ERROR_INVALID_CONVERSION, "Invalid datetime value.");
}

// `value` as the number type NUMBER: a float becomes an integer only
// within the getters' bounds (truncated toward zero), in the setters too.
template <class NUMBER, class STORED>
bool numberFromStored(NUMBER* result, STORED value)
{
    // A plain cast of a floating-point value outside the integer's range is undefined behaviour in
    // C++, so this pair of types goes through the checked truncation, and false tells the caller
    // to refuse. For example 2.9 gives 2, and 1e20 fits neither integer type. Other pairs use the
    // cast below, so callers must rule out integer narrowing themselves, as `readNumber` does for
    // INT64.
    if constexpr (std::is_integral_v<NUMBER> && std::is_floating_point_v<STORED>) {
        return ValueConversionUtil::truncateFloat(result, value);
    }
    *result = NUMBER(value);
    return true;
}

// A char's own signed value, whatever the signedness of char.
int signedChar(char value)
{
    // Plain char is unsigned on some platforms. The byte 0xFF gives -1 here everywhere, where a
    // direct conversion could give 255.
    return static_cast<signed char>(value);
}

// `given` converted to the storage kind of `target`'s data type (the
// setter conversion table).
template <class KIND>
int convertValue(ConvertedValue* out, const ConversionTarget& target, const KIND& given)
{
    // KIND is matched exactly, so each instantiation keeps just the branches for its own kind. A
    // pair of kind and data type without a branch falls to the `break` of its case and ends in
    // `cannotConvert`. A new kind needs a flag here and a place in the assertion, or it will not
    // compile.
    constexpr bool isBool = std::is_same_v<KIND, bool>;
    constexpr bool isChar = std::is_same_v<KIND, char>;
    constexpr bool isInt32 = std::is_same_v<KIND, std::int32_t>;
    constexpr bool isInt64 = std::is_same_v<KIND, std::int64_t>;
    constexpr bool isFloat32 = std::is_same_v<KIND, float>;
    constexpr bool isFloat64 = std::is_same_v<KIND, double>;
    constexpr bool isText = std::is_same_v<KIND, const char*>;
    constexpr bool isDatetime = std::is_same_v<KIND, HighPrecisionDatetime>;
    constexpr bool isName = std::is_same_v<KIND, Name>;
    static_assert(isBool || isChar || isInt32 || isInt64 || isFloat32 || isFloat64 || isText ||
                  isDatetime || isName);

    // The outer choice is made at run time by the target's data type, the inner one at compile
    // time by the kind of the given value.
    const int datatype = target.type->datatype();
    switch (datatype) {
      case DataType::BOOL:
        if constexpr (isBool) {
            out->value = given;
            return 0;
        } else if constexpr (isChar) {
            bool value = false;
            // `out->value` is filled even when the conversion fails; the callers look at it only
            // after a result of 0.
            const int rc = ValueConversionUtil::charToBool(&value, given);
            out->value = value;
            return rc;
        } else if constexpr (isText) {
            bool value = false;
            const int rc = ValueConversionUtil::parseBool(&value, given);
            out->value = value;
            return rc;
        }
        break;
      case DataType::CHAR:
        if constexpr (isChar) {
            out->value = given;
            return 0;
        } else if constexpr (isText) {
            // Just the first character is taken and the rest is ignored without an error: "abc"
            // stores 'a'.
            out->value = given[0];  // the terminator of an empty text
            return 0;
        }
        break;
      case DataType::INT32:
        if constexpr (isChar) {
            // A char counts as its numeric code, not as a digit: '7' stores 55. A text "7" goes
            // through `toInt32` instead.
            out->value = std::int32_t(signedChar(given));
            return 0;
        } else if constexpr (isInt32) {
            out->value = given;
            return 0;
        } else if constexpr (isInt64) {
            // The lower bound is written as a subtraction because 2147483648 does not fit a 32-bit
            // int literal. Both ends are allowed: 2147483647 is stored, 2147483648 is refused with
            // a text that shows the number and with an error code other than that of
            // `cannotConvert`.
            if (given < -2147483647 - 1 || given > 2147483647) {
                return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG,
                                                 "Fail converting to INT32: %lld",
                                                 static_cast<long long>(given));
            }
            out->value = std::int32_t(given);
            return 0;
        } else if constexpr (isFloat32 || isFloat64) {
            std::int32_t value;
            // A value out of range leaves the switch and gets the same "Cannot convert to Int32
            // type." as a kind that is never accepted.
            if (!numberFromStored(&value, given)) {
                break;
            }
            out->value = value;
            return 0;
        } else if constexpr (isText) {
            std::int32_t value = 0;
            const int rc = ValueConversionUtil::toInt32(&value, given);
            out->value = value;
            return rc;
        }
        break;
      case DataType::INT64:
        if constexpr (isChar) {
            // Goes through the signed value as for INT32, so a byte of 0x80 or more is stored as a
            // negative number.
            out->value = std::int64_t(signedChar(given));
            return 0;
        } else if constexpr (isInt32 || isInt64) {
            out->value = std::int64_t(given);
            return 0;
        } else if constexpr (isFloat32 || isFloat64) {
            std::int64_t value;
            if (!numberFromStored(&value, given)) {
                break;
            }
            out->value = value;
            return 0;
        } else if constexpr (isText) {
            std::int64_t value = 0;
            const int rc = ValueConversionUtil::toInt64(&value, given);
            out->value = value;
            return rc;
        }
        break;
      case DataType::FLOAT32:
        if constexpr (isChar) {
            out->value = float(signedChar(given));
            // INT64 and double values have no branch for FLOAT32 and are refused even when the
            // number would fit. INT32 values are accepted although float is exact only up to 2^24:
            // 16777217 is stored as 16777216.
            return 0;
        } else if constexpr (isInt32 || isFloat32) {
            out->value = float(given);
            return 0;
        } else if constexpr (isText) {
            float value = 0;
            const int rc = ValueConversionUtil::toFloat32(&value, given);
            out->value = value;
            return rc;
        }
        break;
      case DataType::FLOAT64:
        if constexpr (isChar) {
            out->value = double(signedChar(given));
            // Accepts every number kind, INT64 included, which is rounded to the nearest double
            // once it passes 2^53 in size.
            return 0;
        } else if constexpr (isInt32 || isInt64 || isFloat32 || isFloat64) {
            out->value = double(given);
            return 0;
        } else if constexpr (isText) {
            double value = 0;
            const int rc = ValueConversionUtil::toFloat64(&value, given);
            out->value = value;
            return rc;
        }
        break;
      case DataType::STRING:
        if constexpr (isChar) {
            // No terminator is written, as the length of 1 travels with the pointer.
            out->text[0] = given;
            out->setText(out->text, 1);
            return 0;
        } else if constexpr (isBool) {
            // The literals live as long as the program, so the buffer is not needed; 4 and 5 are
            // their lengths.
            out->setText(given ? "true" : "false", given ? 4 : 5);
            return 0;
        } else if constexpr (isInt32) {
            // The formatter writes into the buffer and returns the number of characters, which
            // becomes the length of the text.
            out->setText(out->text,
                         ValueConversionUtil::formatInt32(out->text, sizeof out->text, given));
            return 0;
        } else if constexpr (isInt64) {
            out->setText(out->text,
                         ValueConversionUtil::formatInt64(out->text, sizeof out->text, given));
            return 0;
        } else if constexpr (isFloat32 || isFloat64) {
            // Both floating-point kinds share the double formatter; a float is widened first.
            out->setText(out->text, ValueConversionUtil::formatFloat64(
                                        out->text, sizeof out->text, double(given)));
            return 0;
        } else if constexpr (isText) {
            // No copy is made: the caller's text must stay unchanged until `storeConverted` has
            // run. The text must not be null, here as in the other text branches that read it
            // directly.
            out->setText(given, std::strlen(given));
            return 0;
        } else if constexpr (isDatetime) {
            // The whole buffer may be used, because the result is stored by length.
            // `getValueAsString` has to hold back one byte for its terminator.
            char* end = DatetimeUtil::format(given, out->text, out->text + sizeof out->text);
            out->setText(out->text, std::size_t(end - out->text));
            return 0;
        }
        break;
      case DataType::DATE:
      case DataType::TIME:
        // DATE and TIME share one body and differ in the parser for texts and in the parts kept
        // from a date-time.
        if constexpr (isText) {
            HighPrecisionDatetime value;
            const int rc = datatype == DataType::DATE ? DatetimeUtil::parseDate(given, &value)
                                                      : DatetimeUtil::parseTime(given, &value);
            if (rc != 0) {
                return invalidDatetime();
            }
            out->value = value;
            return 0;
        } else if constexpr (isDatetime) {
            // Works on a copy, so the caller's value keeps all its parts. Given a date, a time and
            // an offset, a DATE element keeps date and offset, a TIME element time and offset.
            // Only the bits in `parts` are cleared; the fields themselves are left as they were.
            HighPrecisionDatetime value = given;
            value.datetime.parts &= datatype == DataType::DATE
                                        ? std::uint8_t(DatetimeParts::k_DATE |
                                                       DatetimeParts::k_OFFSET)
                                        : std::uint8_t(DatetimeParts::k_TIME |
                                                       DatetimeParts::k_OFFSET);
            // Tested after the mask, so the check judges the value in the form in which it would
            // be stored.
            if (!DatetimeUtil::isValid(value)) {
                return invalidDatetime();
            }
            out->value = value;
            return 0;
        }
        break;
      case DataType::DATETIME:
        if constexpr (isText) {
            HighPrecisionDatetime value;
            DatetimeUtil::parse(given, given + std::strlen(given), &value);
            out->value = value;
            return 0;
        } else if constexpr (isDatetime) {
            out->value = given;
            return 0;
        }
        break;
      case DataType::ENUMERATION: {
        // The list is looked for before the kind is considered, so an enumeration type without one
        // gives this error even for a kind that would be refused anyway, such as bool.
        const ConstantListImpl* list = target.type->enumeration();
        if (!list) {
            return noEnumeration(target.enumerationName);
        }
        // An int32 is looked up by integer, a text by string and a `Name` by name. Other kinds,
        // INT64 among them, are refused rather than narrowed.
        if constexpr (isInt32 || isText || isName) {
            const ConstantImpl* constant = nullptr;
            int rc;
            if constexpr (isInt32) {
                rc = ValueConversionUtil::enumerationConstantFromInt(&constant, given, *list);
            } else if constexpr (isText) {
                rc = ValueConversionUtil::enumerationConstantFromString(&constant, given, *list);
            } else {
                rc = ValueConversionUtil::enumerationConstantFromName(&constant, given, *list);
            }
            out->value = constant;
            return rc;
        }
        break;
      }
      default:
        // BYTE, BYTEARRAY, DECIMAL, SEQUENCE, CHOICE, CORRELATION_ID and
        // unknown codes take no value.
        return cannotSetValue(target);
    }
    return cannotConvert(datatype);
}

// Stores a converted value with the `storeValue` member of its kind.
int storeConverted(FieldImpl* element, const StorableValue& value, std::uint32_t index)
{
    // The visitor passes the held value with its exact type, which picks the `storeValue`
    // overload. The deleted template there turns a kind without an overload into a compile error
    // instead of a silent conversion. A text may lie in a buffer that dies with the caller's
    // `ConvertedValue`, so the element has to keep its own copy.
    return std::visit(
        [element, index](const auto& held) {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<T, TextToStore>) {
                return element->storeValue(held.data, held.length, index);
            } else {
                return element->storeValue(held, index);
            }
        },
        value);
}

// The refusal of a second value for a sub-element that the message
// formatters set once.
int reportAlreadySet(const char* subElementName, const char* elementName)
{
    QV_LOG_SET_CATEGORY("qvlink.FieldImpl.makeAndSetValueImpl");
    // The same text goes to the log and into the error. The error code equals the one for an
    // unknown sub-element name in `setElementValue`, so just the text tells the two apart.
    const std::string text = std::string("Subfield named ") + subElementName +
                             " already set in current element " + elementName;
    QV_LOG_ERROR << text;
    return ErrorUtil::setError(QVLINK_ERROR_ITEM_NOT_FOUND, text.c_str());
}

// Used when `scratchBuffer` returns null, which affects only values that must be formatted; BOOL,
// STRING and ENUMERATION texts need no buffer.
int outOfMemory()
{
    return ErrorUtil::setError(QVLINK_ERROR_INTERNAL_ERROR,
                               "Failed to allocate the value conversion buffer");
}

}  // namespace

// ----- reading stored values -------------------------------------------------

template <class TYPE>
const TYPE& FieldImpl::storedValue(std::uint32_t index) const
{
    // Picks the union member from TYPE and the array flag and checks nothing. The caller must have
    // matched TYPE to the data type and passed `checkIndex`, because reading another member of the
    // union is undefined. The reference points into the element, so a change to the element may
    // invalidate it.
    const bool array = isArray();
    if constexpr (std::is_same_v<TYPE, std::uint8_t>) {
        // One byte serves BOOL, CHAR and BYTE alike; the getters give it its meaning from the data
        // type.
        return array ? d_storage.d_byteArray[index] : d_storage.d_byte;
    } else if constexpr (std::is_same_v<TYPE, std::int32_t>) {
        return array ? d_storage.d_int32Array[index] : d_storage.d_int32;
    } else if constexpr (std::is_same_v<TYPE, std::int64_t>) {
        return array ? d_storage.d_int64Array[index] : d_storage.d_int64;
    } else if constexpr (std::is_same_v<TYPE, float>) {
        return array ? d_storage.d_float32Array[index] : d_storage.d_float32;
    } else if constexpr (std::is_same_v<TYPE, double>) {
        return array ? d_storage.d_float64Array[index] : d_storage.d_float64;
    } else if constexpr (std::is_same_v<TYPE, const ConstantImpl*>) {
        return array ? d_storage.d_constantArray[index] : d_storage.d_constant;
    } else if constexpr (std::is_same_v<TYPE, HighPrecisionDatetime>) {
        return array ? d_storage.d_datetimeArray[index] : d_storage.d_datetime;
    } else {
        // Stops other types at compile time. Byte sequences have no branch, as no getter here
        // reads them.
        static_assert(std::is_same_v<TYPE, String>);
        return array ? d_storage.d_stringArray[index] : d_storage.d_string;
    }
}

// Arrays and scalars fail in different ways. An empty array refuses index 0 as out of range, while
// a scalar takes index 0 only and must also hold a value. Once this returns 0, `storedValue` and
// `childAt` may be used with the index.
int FieldImpl::checkIndex(std::uint32_t index) const
{
    const std::uint32_t count = numValues();
    if (isArray()) {
        if (index >= count) {
            return ErrorUtil::setErrorFormat(
                QVLINK_ERROR_INDEX_OUT_OF_RANGE,
                "Attempt to access out of range index '%d' on array element '%s' which has %d "
                "value(s).",
                int(index), nameText(), int(count));
        }
        return 0;
    }
    // Comes before the test for a value, so a wrong index on a null scalar is reported as a wrong
    // index.
    if (index != 0) {
        return nonZeroIndex(index);
    }
    if (count == 0) {
        return emptyScalar();
    }
    return 0;
}

// ----- getters -----------------------------------------------------------------

int FieldImpl::getValueAsBool(bool* result, std::uint32_t index) const
{
    // The type is tested before the index, so a mismatch is reported even for an element without
    // values, and `storedValue` is reached only with the right storage kind.
    const int type = datatype();
    if (type != DataType::BOOL && type != DataType::CHAR) {
        return typeMismatch("bool");
    }
    if (const int rc = checkIndex(index)) {
        return rc;
    }
    const std::uint8_t stored = storedValue<std::uint8_t>(index);
    if (type == DataType::BOOL) {
        *result = stored != 0;
        return 0;
    }
    // A character that does not stand for a truth value is reported as a type mismatch, although
    // CHAR as a type is allowed.
    return ValueConversionUtil::readCharAsBool(result, char(stored)) ? 0 : typeMismatch("bool");
}

int FieldImpl::getValueAsChar(char* result, std::uint32_t index) const
{
    const int type = datatype();
    if (type != DataType::BOOL && type != DataType::CHAR && type != DataType::BYTE) {
        return typeMismatch("Char");
    }
    if (const int rc = checkIndex(index)) {
        return rc;
    }
    // The stored byte of a BOOL is 0 or 1, so it is turned into a letter; CHAR and BYTE values are
    // returned unchanged.
    const std::uint8_t stored = storedValue<std::uint8_t>(index);
    *result = type == DataType::BOOL ? (stored ? 'T' : 'F') : char(stored);
    return 0;
}

namespace {

// The number getters: CHAR, BYTE, INT32 and FLOAT32 values convert to every
// number type, INT64 values only to the 64-bit ones, FLOAT64 values to all
// but float.
template <class NUMBER>
int readNumber(const FieldImpl& element, NUMBER* result, std::uint32_t index, const char* kind)
{
    // Works in two passes over the data type: the first refuses pairs that are never allowed, then
    // the index is checked, and only then is the value read in its own storage kind.
    const int type = element.datatype();
    switch (type) {
      case DataType::CHAR:
      case DataType::BYTE:
      case DataType::INT32:
      case DataType::FLOAT32:
        break;
      case DataType::INT64:
        // Size 8 stands for int64 and double, so INT64 values are refused for int32 and float
        // whatever their size: even a stored 5 is a mismatch.
        if (sizeof(NUMBER) != 8) {
            return element.typeMismatch(kind);
        }
        break;
      case DataType::FLOAT64:
        // Float is the single number type refused here. An int32 is allowed, because
        // `numberFromStored` checks its range.
        if (std::is_same_v<NUMBER, float>) {
            return element.typeMismatch(kind);
        }
        break;
      default:
        return element.typeMismatch(kind);
    }
    if (const int rc = element.checkIndex(index)) {
        return rc;
    }
    // Becomes false only when a stored floating-point value does not fit the integer asked for.
    bool converted;
    switch (type) {
      case DataType::INT32:
        converted = numberFromStored(result, element.storedValue<std::int32_t>(index));
        break;
      case DataType::INT64:
        converted = numberFromStored(result, element.storedValue<std::int64_t>(index));
        break;
      case DataType::FLOAT32:
        converted = numberFromStored(result, element.storedValue<float>(index));
        break;
      case DataType::FLOAT64:
        converted = numberFromStored(result, element.storedValue<double>(index));
        break;
      default:  // CHAR and BYTE, through the signed value
        // BYTE values are read as signed too: a stored 200 comes back as -56.
        converted =
            numberFromStored(result, signedChar(char(element.storedValue<std::uint8_t>(index))));
        break;
    }
    // A number out of range gives the same error as a wrong type, so the caller cannot tell them
    // apart by the code.
    return converted ? 0 : element.typeMismatch(kind);
}

}  // namespace

// The pointer's type selects NUMBER in `readNumber`, and the word passed along appears only in the
// error text. The other three number getters work the same way.
int FieldImpl::getValueAsInt32(std::int32_t* result, std::uint32_t index) const
{
    return readNumber(*this, result, index, "Int32");
}

int FieldImpl::getValueAsInt64(std::int64_t* result, std::uint32_t index) const
{
    return readNumber(*this, result, index, "Int64");
}

int FieldImpl::getValueAsFloat32(float* result, std::uint32_t index) const
{
    return readNumber(*this, result, index, "Float32");
}

int FieldImpl::getValueAsFloat64(double* result, std::uint32_t index) const
{
    return readNumber(*this, result, index, "Float64");
}

// Hands out a copy with the parts it was stored with; nothing is added for a DATE or TIME value,
// so the caller has to look at `parts`.
int FieldImpl::getValueAsDatetime(HighPrecisionDatetime* result, std::uint32_t index) const
{
    const int type = datatype();
    if (type != DataType::DATE && type != DataType::TIME && type != DataType::DATETIME) {
        return typeMismatch("Datetime");
    }
    if (const int rc = checkIndex(index)) {
        return rc;
    }
    *result = storedValue<HighPrecisionDatetime>(index);
    return 0;
}

int FieldImpl::getValueAsString(const char** result, std::size_t* length,
                                std::uint32_t index) const
{
    // Here the index is checked before the type, unlike in the other getters: a null scalar of an
    // unsupported type reports the missing value, not the mismatch.
    if (const int rc = checkIndex(index)) {
        return rc;
    }
    const int type = datatype();
    switch (type) {
      case DataType::BOOL: {
        const bool value = storedValue<std::uint8_t>(index) != 0;
        *result = value ? "true" : "false";
        *length = value ? 4 : 5;
        return 0;
      }
      case DataType::STRING: {
        // Must stay a reference: a local copy would leave the returned pointer dangling. The
        // pointer is good only as long as the element is not changed.
        const String& text = storedValue<String>(index);
        *result = text.c_str();
        *length = text.size();
        return 0;
      }
      case DataType::ENUMERATION: {
        // A value that resizing left without a constant reads as an empty
        // text.
        const ConstantImpl* constant = storedValue<const ConstantImpl*>(index);
        const Name name = constant ? constant->name() : Name();
        *result = name.string();
        *length = name.length();
        return 0;
      }
      case DataType::CHAR:
      case DataType::BYTE:
      case DataType::INT32:
      case DataType::INT64:
      case DataType::FLOAT32:
      case DataType::FLOAT64:
      case DataType::DATE:
      case DataType::TIME:
      case DataType::DATETIME:
        break;
      default:
        // BYTEARRAY included: bytes have no text form.
        return typeMismatch("String");
    }

    // The buffer belongs to the thread, so the next value formatted on it may overwrite this text.
    // A caller that needs two such texts at once must copy the first.
    char* buffer = ValueConversionUtil::scratchBuffer();
    if (!buffer) {
        return outOfMemory();
    }
    const std::size_t size = ValueConversionUtil::k_SCRATCH_BUFFER_SIZE;
    std::size_t written = 0;
    switch (type) {
      case DataType::INT32:
        written = ValueConversionUtil::formatInt32(buffer, size, storedValue<std::int32_t>(index));
        break;
      case DataType::INT64:
        written = ValueConversionUtil::formatInt64(buffer, size, storedValue<std::int64_t>(index));
        break;
      case DataType::FLOAT32:
        written = ValueConversionUtil::formatFloat32(buffer, size, storedValue<float>(index));
        break;
      case DataType::FLOAT64:
        written = ValueConversionUtil::formatFloat64(buffer, size, storedValue<double>(index));
        break;
      case DataType::DATE:
      case DataType::TIME:
      case DataType::DATETIME: {
        // One byte is held back, so `written` is at most `size - 1` and the terminator below still
        // falls inside the buffer.
        char* end = DatetimeUtil::format(storedValue<HighPrecisionDatetime>(index), buffer,
                                         buffer + size - 1);
        written = std::size_t(end - buffer);
        buffer[written] = '\0';
        break;
      }
      default:  // CHAR and BYTE: the one character
        // The character may itself be zero. The length is 1 even then, so callers should go by the
        // length and not by the terminator.
        buffer[0] = char(storedValue<std::uint8_t>(index));
        buffer[1] = '\0';
        written = 1;
        break;
    }
    *result = buffer;
    *length = written;
    return 0;
}

// Serves items of complex arrays only; a single sequence or choice is refused with the word
// "Array". The result is set to null first, so it is null after every failure. The item remains
// owned by this element.
int FieldImpl::getValueAsElement(IElement** result, std::uint32_t index) const
{
    *result = nullptr;
    const int type = datatype();
    if (type != DataType::SEQUENCE && type != DataType::CHOICE) {
        return typeMismatch("Element");
    }
    if (!isArray()) {
        return typeMismatch("Array");
    }
    if (const int rc = checkIndex(index)) {
        return rc;
    }
    *result = childAt(index);
    return 0;
}

// Means three different things: the name of an enumeration's constant, the name of an item in an
// array of choices, or the name of the alternative held by a single choice.
int FieldImpl::getValueAsName(Name* result, std::uint32_t index) const
{
    const int type = datatype();
    if (type != DataType::ENUMERATION && type != DataType::CHOICE) {
        return typeMismatch("Name");
    }
    if (const int rc = checkIndex(index)) {
        return rc;
    }
    if (type == DataType::ENUMERATION) {
        const ConstantImpl* constant = storedValue<const ConstantImpl*>(index);
        *result = constant ? constant->name() : Name();
    } else if (isArray()) {
        // An item of an array of choices answers with its own name.
        *result = childAt(index)->definition()->name();
    } else {
        // A single choice answers with the name of its present alternative.
        IElement* alternative = nullptr;
        // A failure of `getChoice` is passed on before `alternative` is used, since the pointer is
        // still null at that point.
        if (const int rc = getChoice(&alternative)) {
            return rc;
        }
        *result = alternative->definition()->name();
    }
    return 0;
}

// ----- setters -------------------------------------------------------------------

namespace {

// Converts `value` for `element` and stores it at `index`.
template <class KIND>
int convertAndStore(FieldImpl* element, const SchemaTypeDefImpl* type, const char* name,
                    const KIND& value, std::uint32_t index)
{
    // Has to live until `storeConverted` returns, because the converted text may lie inside it.
    ConvertedValue converted;
    if (const int rc = convertValue(&converted, ConversionTarget{type, name, name}, value)) {
        return rc;
    }
    // The index is first looked at here, so a refused conversion is reported ahead of a bad index.
    // `k_APPEND` passes through unchanged and adds a value to an array.
    return storeConverted(element, converted.value, index);
}

}  // namespace

// A bool is accepted by BOOL and STRING elements; number and CHAR elements refuse it.
int FieldImpl::setValueBool(bool value, std::uint32_t index)
{
    return convertAndStore(this, typeDefinition(), nameText(), value, index);
}

// Accepted by BOOL, CHAR, STRING and the four number types, where it counts as its signed code.
int FieldImpl::setValueChar(char value, std::uint32_t index)
{
    return convertAndStore(this, typeDefinition(), nameText(), value, index);
}

// Besides numbers and STRING, this kind also sets an ENUMERATION, by looking the integer up in the
// type's constants.
int FieldImpl::setValueInt32(std::int32_t value, std::uint32_t index)
{
    return convertAndStore(this, typeDefinition(), nameText(), value, index);
}

// INT32 elements take it within their range and FLOAT32 elements never do; FLOAT64 and STRING
// elements accept it.
int FieldImpl::setValueInt64(std::int64_t value, std::uint32_t index)
{
    return convertAndStore(this, typeDefinition(), nameText(), value, index);
}

// Integer elements get the truncated number, or refuse it when it is out of range.
int FieldImpl::setValueFloat32(float value, std::uint32_t index)
{
    return convertAndStore(this, typeDefinition(), nameText(), value, index);
}

int FieldImpl::setValueFloat64(double value, std::uint32_t index)
{
    return convertAndStore(this, typeDefinition(), nameText(), value, index);
}

// The one kind with a branch for each data type that has a word in `conversionWord`. The text must
// not be null.
int FieldImpl::setValueString(const char* value, std::uint32_t index)
{
    return convertAndStore(this, typeDefinition(), nameText(), value, index);
}

// Accepted by DATE, TIME, DATETIME and STRING elements, the last getting the formatted text.
int FieldImpl::setValueDatetime(const HighPrecisionDatetime& value, std::uint32_t index)
{
    return convertAndStore(this, typeDefinition(), nameText(), value, index);
}

// Works for ENUMERATION elements only. A STRING element refuses a `Name`; its text has to go
// through `setValueString`.
int FieldImpl::setValueFromName(Name value, std::uint32_t index)
{
    return convertAndStore(this, typeDefinition(), nameText(), value, index);
}

// The constant is stored directly, without conversion. Only the presence of a constant list is
// tested, not membership, so the caller must pass a constant of this element's own type.
int FieldImpl::setValueFromConstant(const ConstantImpl* constant, std::uint32_t index)
{
    const SchemaTypeDefImpl* type = typeDefinition();
    const int datatype = type->datatype();
    if (datatype == DataType::ENUMERATION) {
        if (!type->enumeration()) {
            return noEnumeration(nameText());
        }
        return storeValue(constant, index);
    }
    // Chooses between the two refusals just as `convertValue` does: types with a conversion row
    // get "Cannot convert", the others "Attempt to set value".
    if (conversionWord(datatype)) {
        return cannotConvert(datatype);
    }
    return cannotSetValue(ConversionTarget{type, nameText(), nameText()});
}

// Expects a value already converted for the definition in `entry`. `setElementValue` passes the
// whole variant, so one instantiation serves all the kinds.
template <class VALUE>
int FieldImpl::makeAndSetValueImpl(const SchemaTypeDefImpl::IndexEntry& entry,
                                   const VALUE& value, bool overwrite)
{
    FieldImpl* child = nullptr;
    bool existed = false;
    const Name name = entry.definition->name();
    // For a choice that already holds an alternative this returns that one, whatever its name, and
    // `existed` is then true.
    if (const int rc = getOrMakeElement(&child, &existed, name)) {
        return rc;
    }
    // The existence of the child decides, not whether it has a value. In a choice, any alternative
    // present blocks the call, and the error names that alternative rather than the one asked for:
    // with "a" held, setting "b" reports "a" as already set.
    if (existed && !overwrite) {
        return reportAlreadySet(child->nameText(), nameText());
    }
    if (child->definition() != entry.definition) {
        // A choice holding another alternative: the value was converted for
        // the requested one, so that one is selected before it is stored.
        if (const int rc = setChoice(&child, name)) {
            return rc;
        }
    }
    return storeConverted(child, value, 0);
}

// Runs in a fixed order: find the definition, convert the value for it, then create the child and
// store. Each step before the creation can fail without changing the tree.
template <class KIND>
int FieldImpl::setElementValue(Name name, const KIND& value, bool overwrite)
{
    if (isArray()) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ACCESS,
                                         "Attempt to access sub-element('%s') on array element "
                                         "'%s'",
                                         name.string(), nameText());
    }
    // Looks only at the schema, so it finds the definition whether or not the child exists yet.
    const SchemaTypeDefImpl::IndexEntry* entry = findEntry(name);
    if (!entry) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ITEM_NOT_FOUND,
                                         "Attempt to access unknown sub-element '%s' on element "
                                         "'%s'",
                                         name.string(), nameText());
    }
    // Converted first: a refused value creates no sub-element.
    const SchemaFieldDefImpl* definition = entry->definition;
    ConvertedValue converted;
    // Built from the sub-element's definition, not from this element, so the conversion follows
    // the child's data type and the errors name the child.
    const ConversionTarget target{definition->typeDefinition(), definition->name().string(),
                                  name.string()};
    if (const int rc = convertValue(&converted, target, value)) {
        return rc;
    }
    return makeAndSetValueImpl(*entry, converted.value, overwrite);
}

// Calls for different kinds differ only in the type deduced for KIND; the rules for creating and
// overwriting are the same for all of them.
int FieldImpl::setElementBool(Name name, bool value, bool overwrite)
{
    return setElementValue(name, value, overwrite);
}

int FieldImpl::setElementChar(Name name, char value, bool overwrite)
{
    return setElementValue(name, value, overwrite);
}

// For an ENUMERATION sub-element the integer has to match a constant; otherwise the call fails
// before the sub-element is created.
int FieldImpl::setElementInt32(Name name, std::int32_t value, bool overwrite)
{
    return setElementValue(name, value, overwrite);
}

int FieldImpl::setElementInt64(Name name, std::int64_t value, bool overwrite)
{
    return setElementValue(name, value, overwrite);
}

int FieldImpl::setElementFloat32(Name name, float value, bool overwrite)
{
    return setElementValue(name, value, overwrite);
}

// A FLOAT32 sub-element refuses a double, so callers holding a double for one must narrow it and
// use `setElementFloat32`.
int FieldImpl::setElementFloat64(Name name, double value, bool overwrite)
{
    return setElementValue(name, value, overwrite);
}

// The text is read during the call and need not outlive it.
int FieldImpl::setElementString(Name name, const char* value, bool overwrite)
{
    return setElementValue(name, value, overwrite);
}

int FieldImpl::setElementDatetime(Name name, const HighPrecisionDatetime& value, bool overwrite)
{
    return setElementValue(name, value, overwrite);
}

// `name` selects the sub-element and `value` the constant, so this succeeds only for a sub-element
// of an enumeration type.
int FieldImpl::setElementFromName(Name name, Name value, bool overwrite)
{
    return setElementValue(name, value, overwrite);
}

}  // namespace qvlink
