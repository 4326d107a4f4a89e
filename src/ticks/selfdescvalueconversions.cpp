// The reading of one tick field record as each target kind of
// `SelfDescValueElementImpl::readValue`: the record is decoded by its tick
// type into a wire value (or found to hold none, which is logged), and the
// wire value is converted to the target or refused.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/logging/log.h"
#include "foundation/logging/logmessage.h"
#include "groups/api/ticks/fieldrecord.h"
#include "groups/api/wire/hptime.h"
#include "include/qvlink/qvlink.h"
#include "src/common/datetimeutil.h"
#include "src/common/errorutil.h"
#include "src/elements/valueconversionutil.h"
#include "src/schema/constantimpl.h"
#include "src/schema/constantlistimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/ticks/selfdescvalueelementimpl.h"
#include "src/ticks/tickwirevalues.h"

namespace qvlink {

namespace selfDescValueConversions {

using tickWireValues::DatetimeTzWire;
using tickWireValues::dateOf;
using tickWireValues::HpTimeWire;
using tickWireValues::timeOf;


// A decoded wire value. `e_INT32` holds SHORT, USHORT and LONG values,
// `e_INT64` ULONG, LONG64 and ULONG64 values (the latter below 2^63).
struct WireValue {
    enum Kind { e_CHAR, e_INT32, e_INT64, e_FLOAT32, e_FLOAT64, e_TEXT, e_BOOLEAN, e_DATETIME };

    // Tells which of the members below holds the value; the others mean nothing. `decode` sets it
    // only on success, so a value from a failed decode must not be read.
    Kind d_kind = e_CHAR;
    char d_char = 0;
    std::int64_t d_integer = 0;
    float d_float32 = 0;
    double d_float64 = 0;
    // Points into the record's own bytes and owns nothing, so the record must outlive this value.
    // No NUL is promised after the last byte.
    std::string_view d_text;
    bool d_bool = false;
    HighPrecisionDatetime d_datetime{};
};

// The big-endian number of the record's first sizeof(T) data bytes; none
// (logged) when the data is shorter; longer data is logged and still read.
template <class T>
std::optional<T> readTickNumber(api::FieldRecord record)
{
    QV_LOG_SET_CATEGORY("SelfDescValueElementImpl");
    const auto complain = [record](int severity, const char* lead) {
        // The severity is tested first, so the message is put together only when it will be
        // logged.
        if (foundation::Log::prepareStatement(&qvLogHolder_, qvLogCategoryName_, severity)) {
            foundation::LogMessage message;
            tickWireValues::describeLength(message, lead, record);
            QV_LOG_STREAM(severity) << message;
        }
    };
    // Short data runs the first callback and gives no number; surplus data runs the second and the
    // leading bytes still count. A LONG with 3 data bytes warns and fails, while one with 6 is
    // noted and read from its first 4.
    return tickWireValues::readNumber<T>(
        record, [&] { complain(foundation::Severity::e_WARN, "Not enough data for field"); },
        [&] { complain(foundation::Severity::e_INFO, "Too much data for field"); });
}

int decodeDatetimeTz(api::FieldRecord record, WireValue* out)
{
    QV_LOG_SET_CATEGORY("SelfDescValueElementImpl");
    const std::uint32_t length = record.dataLength();
    // Checked before the wire object is built on the data, so the object has all its bytes.
    // Surplus bytes pass without a log line.
    if (length < DatetimeTzWire::k_LENGTH) {
        QV_LOG_WARN << "Invalid data length for DATETIME_TZ: " << length;
        return 1;
    }
    const DatetimeTzWire wire(record.data());
    // Offset and milliseconds are both checked before `value()` is taken, so `out` is left
    // untouched by a record that fails either check.
    if (!wire.offsetIsValid()) {
        QV_LOG_WARN << "Invalid time offset wire value: " << wire.d_offset;
        return 1;
    }
    if (!wire.millisecondsAreValid()) {
        QV_LOG_WARN << "Invalid millisecond wire value: " << wire.d_milliseconds;
        return 1;
    }
    out->d_kind = WireValue::e_DATETIME;
    out->d_datetime = wire.value();
    return 0;
}

int decodeHpTime(api::FieldRecord record, WireValue* out)
{
    QV_LOG_SET_CATEGORY("SelfDescValueElementImpl");
    HpTimeWire wire{0};
    // The length and the number are judged apart, so each failure has its own warning, and `out`
    // is written only after both have passed.
    if (!api::readHpTime(&wire.d_picoseconds, record.data(), int(record.dataLength()))) {
        QV_LOG_WARN << "Invalid data length for HP_TIME: " << record.dataLength();
        return 1;
    }
    if (!wire.isValid()) {
        QV_LOG_WARN << "Invalid hp time wire value: " << wire.d_picoseconds << wire.clockText();
        return 1;
    }
    out->d_kind = WireValue::e_DATETIME;
    out->d_datetime = wire.value();
    return 0;
}

// Step 1: the wire value of `record`; non-zero (logged) when it holds none.
int decode(api::FieldRecord record, WireValue* out)
{
    QV_LOG_SET_CATEGORY("SelfDescValueElementImpl");
    using Type = api::TickFieldType;
    const std::uint32_t length = record.dataLength();
    const int type = record.typeCode();
    // The common end of the integer cases. It returns 0, so a case can store its number and report
    // success in one expression.
    const auto integer = [out](WireValue::Kind kind, std::int64_t value) {
        out->d_kind = kind;
        out->d_integer = value;
        return 0;
    };
    switch (type) {
      case Type::CHAR:
      case Type::UCHAR:
        // There is no character to take from an empty record. This case fails without a log line
        // of its own.
        if (length == 0) {
            return 1;
        }
        out->d_kind = WireValue::e_CHAR;
        out->d_char = char(record.data()[0]);
        return 0;
      case Type::SHORT: {
        const auto v = readTickNumber<std::int16_t>(record);
        return v ? integer(WireValue::e_INT32, *v) : 1;
      }
      case Type::USHORT: {
        const auto v = readTickNumber<std::uint16_t>(record);
        // The largest USHORT, 65535, fits a signed 32-bit integer, so the value can share the kind
        // of SHORT and LONG.
        return v ? integer(WireValue::e_INT32, *v) : 1;
      }
      case Type::LONG: {
        const auto v = readTickNumber<std::int32_t>(record);
        return v ? integer(WireValue::e_INT32, *v) : 1;
      }
      case Type::ULONG: {
        const auto v = readTickNumber<std::uint32_t>(record);
        // A ULONG reaches 4294967295, beyond the signed 32-bit range. Under the 64-bit kind it
        // meets the range check when the target is a 32-bit integer.
        return v ? integer(WireValue::e_INT64, *v) : 1;
      }
      case Type::LONG64: {
        const auto v = readTickNumber<std::int64_t>(record);
        return v ? integer(WireValue::e_INT64, *v) : 1;
      }
      case Type::ULONG64: {
        const auto v = readTickNumber<std::uint64_t>(record);
        if (!v) {
            return 1;
        }
        // `d_integer` is signed: 9223372036854775807 is accepted, and 9223372036854775808 is
        // refused because the cast below could not keep it positive.
        if (*v > std::uint64_t(INT64_MAX)) {
            QV_LOG_WARN << "Integer beyond representable range: " << std::to_string(*v);
            return 1;
        }
        return integer(WireValue::e_INT64, std::int64_t(*v));
      }
      case Type::IEEE_FLOAT: {
        const auto v = readTickNumber<float>(record);
        if (!v) {
            return 1;
        }
        out->d_kind = WireValue::e_FLOAT32;
        out->d_float32 = *v;
        return 0;
      }
      case Type::IEEE_DOUBLE: {
        const auto v = readTickNumber<double>(record);
        if (!v) {
            return 1;
        }
        out->d_kind = WireValue::e_FLOAT64;
        out->d_float64 = *v;
        return 0;
      }
      case Type::DATE: {
        const auto v = readTickNumber<std::int32_t>(record);
        if (!v) {
            return 1;
        }
        // `dateOf` gets the address of the member in `out`, so the kind is set only after it has
        // succeeded.
        if (!dateOf(*v, &out->d_datetime)) {
            QV_LOG_WARN << "Invalid date wire value: " << *v;
            return 1;
        }
        out->d_kind = WireValue::e_DATETIME;
        return 0;
      }
      case Type::TIME: {
        const auto v = readTickNumber<std::int32_t>(record);
        if (!v) {
            return 1;
        }
        // The cast turns a negative number into a very large one, so a single comparison refuses
        // both ends: -1 becomes 4294967295. The largest number accepted, 86399, is the last second
        // of a day, 23:59:59.
        if (std::uint32_t(*v) > 86399) {
            QV_LOG_WARN << "Invalid time wire value: " << *v;
            return 1;
        }
        out->d_kind = WireValue::e_DATETIME;
        out->d_datetime = timeOf(std::uint32_t(*v));
        return 0;
      }
      case Type::DATETIME: {
        const auto v = readTickNumber<std::int32_t>(record);
        if (!v) {
            return 1;
        }
        // One number stands for either a time or a date. From 0 to 86399 it is a second of the
        // day, so 3600 means 01:00:00; from 86400 up it is tried as a date. A negative number
        // looks large after the cast, so it also goes to `dateOf`, which receives it with its
        // sign.
        if (std::uint32_t(*v) < 86400) {
            out->d_datetime = timeOf(std::uint32_t(*v));
        }
        else if (!dateOf(*v, &out->d_datetime)) {
            QV_LOG_WARN << "Invalid dateortime wire value: " << *v;
            return 1;
        }
        out->d_kind = WireValue::e_DATETIME;
        return 0;
      }
      case Type::STRING: {
        const char* data = reinterpret_cast<const char*>(record.data());
        std::size_t size = 0;
        // The text ends at the first NUL or at the end of the data, whichever comes first: the
        // bytes A, B, NUL, C give a size of 2. The length is tested first so that no byte beyond
        // the data is read.
        while (size < length && data[size] != '\0') {
            ++size;
        }
        out->d_kind = WireValue::e_TEXT;
        // The view refers to the record's bytes without copying them. When there are none it
        // refers to a literal, so the record's data pointer is not used.
        out->d_text = std::string_view(length ? data : "", size);
        return 0;
      }
      case Type::COMPLEXTTYPE:
        QV_LOG_INFO << "Complex field value ignored.";
        return 1;
      case Type::BOOLEAN:
        if (length == 0) {
            QV_LOG_WARN << "No data provided for BOOLEAN.";
            return 1;
        }
        out->d_kind = WireValue::e_BOOLEAN;
        // Any non-zero first byte means true; the bytes after it are not looked at.
        out->d_bool = record.data()[0] != 0;
        return 0;
      case Type::DATETIME_TZ: return decodeDatetimeTz(record, out);
      case Type::HP_TIME: return decodeHpTime(record, out);
      default:
        QV_LOG_DEBUG << "Invalid datatype: " << type;
        return 1;
    }
}

int refused(const char* target)
{
    char text[64];
    // `snprintf` cuts the text at the buffer size. The longest target name passed here,
    // "DATETIME", makes 32 characters and a NUL, well within 64.
    std::snprintf(text, sizeof text, "Cannot convert to %s type.", target);
    return ErrorUtil::setError(QVLINK_ERROR_INVALID_CONVERSION, text);
}

// The text of a STRING wire value, NUL-terminated for the text parsers.
std::string terminated(std::string_view text)
{
    // The copy is a temporary in the calls below. It lives until the full expression ends, so its
    // `c_str()` stays valid while the parser runs.
    return std::string(text);
}

// Numbers and dates are refused, not compared with zero. For a character or a text, the parser's
// own return code is passed on.
int convert(const WireValue& wire, bool* result)
{
    switch (wire.d_kind) {
      case WireValue::e_CHAR: return ValueConversionUtil::charToBool(result, wire.d_char);
      case WireValue::e_TEXT:
        return ValueConversionUtil::parseBool(result, terminated(wire.d_text).c_str());
      case WireValue::e_BOOLEAN: *result = wire.d_bool; return 0;
      default: return refused("Bool");
    }
}

int convert(const WireValue& wire, char* result)
{
    switch (wire.d_kind) {
      case WireValue::e_CHAR: *result = wire.d_char; return 0;
      // Only the first byte of a text is used: "AB" gives "A". An empty text gives NUL and still
      // counts as a success.
      case WireValue::e_TEXT: *result = wire.d_text.empty() ? '\0' : wire.d_text[0]; return 0;
      default: return refused("Char");
    }
}

int convert(const WireValue& wire, std::int32_t* result)
{
    switch (wire.d_kind) {
      // Whether plain `char` is signed depends on the platform. Going through `signed char` makes
      // the byte 0xFF give -1 everywhere.
      case WireValue::e_CHAR: *result = static_cast<signed char>(wire.d_char); return 0;
      // Nothing is lost by narrowing, since `decode` puts only SHORT, USHORT and LONG numbers
      // under this kind.
      case WireValue::e_INT32: *result = std::int32_t(wire.d_integer); return 0;
      case WireValue::e_INT64:
        // The kind is convertible but this number may not be, hence an error code different from
        // that of `refused`. A ULONG of 3000000000 fails here with the number in the message,
        // while 2147483647 passes. `result` is not written on failure.
        if (wire.d_integer < INT32_MIN || wire.d_integer > INT32_MAX) {
            const std::string text =
                "Fail converting to INT32: " + std::to_string(wire.d_integer);
            return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, text.c_str());
        }
        *result = std::int32_t(wire.d_integer);
        return 0;
      case WireValue::e_FLOAT32:
        // A false return means that the number has no int32 form; it is reported with the same
        // error as a kind that cannot be converted.
        return ValueConversionUtil::truncateFloat(result, wire.d_float32) ? 0 : refused("Int32");
      case WireValue::e_FLOAT64:
        return ValueConversionUtil::truncateFloat(result, wire.d_float64) ? 0 : refused("Int32");
      case WireValue::e_TEXT:
        return ValueConversionUtil::toInt32(result, terminated(wire.d_text).c_str());
      default: return refused("Int32");
    }
}

int convert(const WireValue& wire, std::int64_t* result)
{
    switch (wire.d_kind) {
      case WireValue::e_CHAR: *result = static_cast<signed char>(wire.d_char); return 0;
      case WireValue::e_INT32:
      // `decode` has already widened both integer kinds to 64 bits, so no range check is needed.
      case WireValue::e_INT64: *result = wire.d_integer; return 0;
      case WireValue::e_FLOAT32:
        return ValueConversionUtil::truncateFloat(result, wire.d_float32) ? 0 : refused("Int64");
      case WireValue::e_FLOAT64:
        return ValueConversionUtil::truncateFloat(result, wire.d_float64) ? 0 : refused("Int64");
      case WireValue::e_TEXT:
        return ValueConversionUtil::toInt64(result, terminated(wire.d_text).c_str());
      default: return refused("Int64");
    }
}

// A 64-bit integer or a double is refused, not narrowed. A 32-bit integer is accepted although a
// float has 24 significant bits, so 16777217 comes out as 16777216.
int convert(const WireValue& wire, float* result)
{
    switch (wire.d_kind) {
      case WireValue::e_CHAR: *result = float(static_cast<signed char>(wire.d_char)); return 0;
      case WireValue::e_INT32: *result = float(wire.d_integer); return 0;
      case WireValue::e_FLOAT32: *result = wire.d_float32; return 0;
      case WireValue::e_TEXT:
        return ValueConversionUtil::toFloat32(result, terminated(wire.d_text).c_str());
      default: return refused("Float32");
    }
}

int convert(const WireValue& wire, double* result)
{
    switch (wire.d_kind) {
      case WireValue::e_CHAR: *result = double(static_cast<signed char>(wire.d_char)); return 0;
      case WireValue::e_INT32:
      // A double is exact for integers up to 2 to the power 53; larger ones are rounded to a
      // neighbouring value and not refused.
      case WireValue::e_INT64: *result = double(wire.d_integer); return 0;
      case WireValue::e_FLOAT32: *result = double(wire.d_float32); return 0;
      case WireValue::e_FLOAT64: *result = wire.d_float64; return 0;
      case WireValue::e_TEXT:
        return ValueConversionUtil::toFloat64(result, terminated(wire.d_text).c_str());
      default: return refused("Float64");
    }
}

int convert(const WireValue& wire, HighPrecisionDatetime* result)
{
    switch (wire.d_kind) {
      case WireValue::e_DATETIME: *result = wire.d_datetime; return 0;
      case WireValue::e_TEXT: {
        const std::string text = terminated(wire.d_text);
        HighPrecisionDatetime value;
        DatetimeUtil::parse(text.data(), text.data() + text.size(), &value);
        *result = value;
        return 0;
      }
      default: return refused("DATETIME");
    }
}

// Each wire kind has a text form, so nothing is refused here. Characters, texts and booleans are
// assigned directly and return; the other kinds are formatted into the stack buffer and meet at
// the last assignment.
int convert(const WireValue& wire, std::string* result)
{
    char buffer[ValueConversionUtil::k_SCRATCH_BUFFER_SIZE];
    std::size_t written = 0;
    switch (wire.d_kind) {
      case WireValue::e_CHAR: result->assign(1, wire.d_char); return 0;
      case WireValue::e_INT32:
        written = ValueConversionUtil::formatInt32(buffer, sizeof buffer,
                                                   std::int32_t(wire.d_integer));
        break;
      case WireValue::e_INT64:
        written = ValueConversionUtil::formatInt64(buffer, sizeof buffer, wire.d_integer);
        break;
      case WireValue::e_FLOAT32:
        written = ValueConversionUtil::formatFloat32(buffer, sizeof buffer, wire.d_float32);
        break;
      case WireValue::e_FLOAT64:
        written = ValueConversionUtil::formatFloat64(buffer, sizeof buffer, wire.d_float64);
        break;
      case WireValue::e_TEXT: result->assign(wire.d_text); return 0;
      case WireValue::e_BOOLEAN: result->assign(wire.d_bool ? "true" : "false"); return 0;
      case WireValue::e_DATETIME: {
        char* end = DatetimeUtil::format(wire.d_datetime, buffer, buffer + sizeof buffer);
        // `format` returns the end of what it wrote, so the distance from the start of the buffer
        // is the length.
        written = std::size_t(end - buffer);
        break;
      }
    }
    // Assigned by length, so the formatted text needs no NUL after it.
    result->assign(buffer, written);
    return 0;
}

// Step 3: the constant of the element's enumeration that the value selects.
int convert(const WireValue& wire, const ConstantImpl** result,
            const SelfDescValueElementImpl& element)
{
    // A missing type definition or enumeration leaves `list` null, which ends in the same error as
    // a value that matches no constant.
    const SchemaTypeDefImpl* type = element.definition()->typeDefinition();
    const ConstantListImpl* list = type ? type->enumeration() : nullptr;
    const ConstantImpl* found = nullptr;
    if (list) {
        switch (wire.d_kind) {
          case WireValue::e_CHAR: found = list->findConstantForTickValue(wire.d_char); break;
          case WireValue::e_INT32:
            // `d_integer` has 64 bits; the cast hands the search a 32-bit argument, so the
            // overload follows the wire kind and not the member's type.
            found = list->findConstantForTickValue(std::int32_t(wire.d_integer));
            break;
          case WireValue::e_INT64: found = list->findConstantForTickValue(wire.d_integer); break;
          case WireValue::e_FLOAT32: found = list->findConstantForTickValue(wire.d_float32); break;
          case WireValue::e_FLOAT64: found = list->findConstantForTickValue(wire.d_float64); break;
          case WireValue::e_BOOLEAN: found = list->findConstantForTickValue(wire.d_bool); break;
          case WireValue::e_DATETIME:
            // A date or time is never a position in a list of texts.
            if (list->datatype() != DataType::STRING) {
                found = list->findConstantForTickValue(wire.d_datetime);
            }
            break;
          case WireValue::e_TEXT: break;  // a text never selects a constant
        }
    }
    if (!found) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Enumeration type could not be found.");
    }
    *result = found;
    return 0;
}

}  // namespace selfDescValueConversions

template <class TARGET>
int SelfDescValueElementImpl::readValue(TARGET* result) const
{
    using namespace selfDescValueConversions;
    WireValue wire;
    // A record without a usable value is not a conversion error: `emptyScalar` decides the result
    // and `convert` is not reached. `wire` may point into the record, so it is used up within this
    // call.
    if (decode(api::FieldRecord(d_record_p), &wire) != 0) {
        return emptyScalar();
    }
    // The choice is made at compile time because the constant overload alone needs the element, to
    // find its enumeration. The branch not taken is discarded, so its call need not match an
    // overload.
    if constexpr (std::is_same_v<TARGET, const ConstantImpl*>) {
        return convert(wire, result, *this);
    }
    else {
        return convert(wire, result);
    }
}

// The template body is in this source only, so other sources can link just to the target types
// instantiated here. A new target needs its own `convert` overload and a line in this list.
template int SelfDescValueElementImpl::readValue(bool*) const;
template int SelfDescValueElementImpl::readValue(char*) const;
template int SelfDescValueElementImpl::readValue(std::int32_t*) const;
template int SelfDescValueElementImpl::readValue(std::int64_t*) const;
template int SelfDescValueElementImpl::readValue(float*) const;
template int SelfDescValueElementImpl::readValue(double*) const;
template int SelfDescValueElementImpl::readValue(HighPrecisionDatetime*) const;
template int SelfDescValueElementImpl::readValue(std::string*) const;
template int SelfDescValueElementImpl::readValue(const ConstantImpl**) const;

}  // namespace qvlink
