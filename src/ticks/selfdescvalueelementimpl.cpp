/*
 * Serves the value requests of a scalar element that sits over one undecoded record and a schema
 * definition. A getter first refuses schema types it cannot convert, then checks the index and the
 * nulls that show without decoding, then reads the record through `readScalar` and converts the
 * result. That order decides which error a caller sees when several apply. Numbers share one
 * template, `readNumber`, and dates and times pass through `project`. Texts other than those of
 * booleans end in `publishText`, the one place that fills the cache shared by readers under the
 * element's mutex.
 */
#include "src/ticks/selfdescvalueelementimpl.h"

#include <mutex>
#include <ostream>
#include <string>
#include <type_traits>

#include "foundation/system/printer.h"
#include "groups/api/ticks/fieldrecord.h"
#include "include/qvlink/qvlink.h"
#include "src/common/errorutil.h"
#include "src/elements/valueconversionutil.h"
#include "src/schema/constantimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"

namespace qvlink {

namespace selfDescValueElement {

// These masks are compared with `==` after the `&`, so a value counts as a date or a time only
// when all bits of the mask are set.
constexpr std::uint8_t k_DATE_PARTS = DatetimeParts::k_DATE;
constexpr std::uint8_t k_HMS_PARTS =
    DatetimeParts::k_HOURS | DatetimeParts::k_MINUTES | DatetimeParts::k_SECONDS;
constexpr std::int64_t k_PICOSECONDS_PER_MILLISECOND = 1000000000LL;

// The value read, reduced to what the schema type `datatype` holds.
HighPrecisionDatetime project(const HighPrecisionDatetime& value, int datatype)
{
    // A DATETIME element passes the value through with whatever parts it has; only DATE and TIME
    // are cut down.
    if (datatype == DataType::DATETIME) {
        return value;
    }
    // Starting from the empty value means that a record lacking a required part yields an empty
    // datetime, not an error: hours and minutes without seconds give a TIME element nothing.
    HighPrecisionDatetime result = DatetimeUtil::emptyValue();
    const std::uint8_t parts = value.datetime.parts;
    const bool hasOffset = (parts & DatetimeParts::k_OFFSET) != 0;
    if (datatype == DataType::DATE) {
        if ((parts & k_DATE_PARTS) == k_DATE_PARTS) {
            result.datetime.year = value.datetime.year;
            result.datetime.month = value.datetime.month;
            result.datetime.day = value.datetime.day;
            result.datetime.parts = k_DATE_PARTS;
            // The offset is copied only together with a complete date, so it never stands alone in
            // the result; the TIME branch below keeps the same rule.
            if (hasOffset) {
                result.datetime.offset = value.datetime.offset;
                result.datetime.parts |= DatetimeParts::k_OFFSET;
            }
        }
        return result;
    }
    // Reached for TIME, as the callers pass no type other than DATE, TIME and DATETIME.
    if ((parts & k_HMS_PARTS) == k_HMS_PARTS) {
        result.datetime.hours = value.datetime.hours;
        result.datetime.minutes = value.datetime.minutes;
        result.datetime.seconds = value.datetime.seconds;
        result.datetime.parts = k_HMS_PARTS;
        if (parts & DatetimeParts::k_FRACTION) {
            // Both fields are joined into one picosecond count and split again, so that whole
            // milliseconds held in `picoseconds` carry over. With 1 millisecond and 1500000000
            // picoseconds the count is 2500000000, which gives 2 milliseconds and 500000000
            // picoseconds.
            const std::int64_t count =
                std::int64_t(value.datetime.milliseconds) * k_PICOSECONDS_PER_MILLISECOND +
                value.picoseconds;
            result.datetime.milliseconds = std::uint16_t(count / k_PICOSECONDS_PER_MILLISECOND);
            result.picoseconds = std::uint32_t(count % k_PICOSECONDS_PER_MILLISECOND);
            result.datetime.parts |= DatetimeParts::k_FRACTION;
        }
        if (hasOffset) {
            result.datetime.offset = value.datetime.offset;
            result.datetime.parts |= DatetimeParts::k_OFFSET;
        }
    }
    return result;
}

// Whether plain `char` is signed depends on the platform; the cast makes byte 0xFF count as -1
// everywhere.
int signedChar(char value) { return static_cast<signed char>(value); }

}  // namespace selfDescValueElement

using namespace selfDescValueElement;

// Only stores the pointers. Nothing is decoded here, so an unreadable record shows up at the first
// request and not at construction.
SelfDescValueElementImpl::SelfDescValueElementImpl(const unsigned char* record,
                                                   const SchemaFieldDefImpl* definition)
: SchemaBoundElement(definition)
, d_record_p(record)
{
}

// The mutex cannot be copied, and the text is left out with it: both start fresh, and the copy
// produces its own text from the shared record when asked.
SelfDescValueElementImpl::SelfDescValueElementImpl(const SelfDescValueElementImpl& other)
: SchemaBoundElement(other)
, d_record_p(other.d_record_p)
{
}

SelfDescValueElementImpl& SelfDescValueElementImpl::operator=(
    const SelfDescValueElementImpl& other)
{
    // Self-assignment must keep the text, since callers may still hold pointers into it. Assigning
    // from another element ends the validity of text pointers handed out before.
    if (this != &other) {
        d_record_p = other.d_record_p;
        d_definition_p = other.d_definition_p;
        // The lock covers the text alone; the two pointers above are written without it, so no
        // other thread may be reading the element during an assignment.
        std::lock_guard<std::mutex> guard(d_textLock);
        d_text.clear();
    }
    return *this;
}

SelfDescValueElementImpl::~SelfDescValueElementImpl() = default;

void SelfDescValueElementImpl::reset(const unsigned char* record,
                                     const SchemaFieldDefImpl* definition)
{
    // Neither the cached text nor the lock is touched here. A text produced before this call would
    // go on being handed out for the new record, hence the rule to bind before the first read.
    d_record_p = record;
    d_definition_p = definition;
}

std::string SelfDescValueElementImpl::cachedText() const
{
    // The string is copied while the lock is held, so the caller's copy does not depend on later
    // changes to the cache.
    std::lock_guard<std::mutex> guard(d_textLock);
    return d_text;
}

IElement* SelfDescValueElementImpl::findElement(Name) const { return nullptr; }

// The lookups refuse whatever `reportError` says.
int SelfDescValueElementImpl::lookupElement(IElement**, Name name, bool) const
{
    return nameOnNonComplex(name.string());
}

int SelfDescValueElementImpl::lookupElement(IElement**, const char* name, bool) const
{
    // A null name is reported as an empty one, because it must not reach the error text as a null
    // pointer.
    return nameOnNonComplex(name ? name : "");
}

int SelfDescValueElementImpl::getElementAt(IElement**, std::uint32_t) const
{
    return subElementOnNonComplex();
}

int SelfDescValueElementImpl::getElementAt(const IElement**, std::uint32_t) const
{
    return subElementOnNonComplex();
}

bool SelfDescValueElementImpl::isNullWithoutReading() const
{
    // The null bit is tested first, as it settles the answer for every schema type.
    if (api::FieldRecord(d_record_p).isNullValue()) {
        return true;
    }
    const int type = datatype();
    // The range test relies on the numeric order of the `DataType` values: everything from BOOL to
    // ENUMERATION counts as a scalar except the two types named. A type added inside that range is
    // treated as readable and needs a case in the switches below.
    return type < DataType::BOOL || type > DataType::ENUMERATION || type == DataType::BYTEARRAY ||
           type == DataType::DECIMAL;
}

// Finds the answer by really decoding the record into a throwaway value of the schema type's kind.
// It therefore costs a full read, and an unreadable record logs again on each call, including
// calls made through `numValues`.
bool SelfDescValueElementImpl::isNull() const
{
    if (isNullWithoutReading()) {
        return true;
    }
    int rc = 0;
    switch (datatype()) {
      case DataType::BOOL: {
        bool v;
        rc = readValue(&v);
        break;
      }
      case DataType::CHAR:
      case DataType::BYTE: {
        char v;
        rc = readValue(&v);
        break;
      }
      case DataType::INT32: {
        std::int32_t v;
        rc = readValue(&v);
        break;
      }
      case DataType::INT64: {
        std::int64_t v;
        rc = readValue(&v);
        break;
      }
      case DataType::FLOAT32: {
        float v;
        rc = readValue(&v);
        break;
      }
      case DataType::FLOAT64: {
        double v;
        rc = readValue(&v);
        break;
      }
      case DataType::STRING: {
        std::string v;
        rc = readValue(&v);
        break;
      }
      case DataType::ENUMERATION: {
        const ConstantImpl* v;
        rc = readValue(&v);
        break;
      }
      // Whatever passed `isNullWithoutReading` and has no case above is read as a datetime.
      default: {  // DATE, TIME, DATETIME
        HighPrecisionDatetime v;
        rc = readValue(&v);
        break;
      }
    }
    // Any failure code counts as null; which one it was is dropped.
    return rc != 0;
}

int SelfDescValueElementImpl::checkScalarIndex(std::uint32_t index) const
{
    // The index is judged before the null state, so index 1 on a null element reports the index
    // and not the empty scalar.
    if (index != 0) {
        return nonZeroIndex(index);
    }
    // A record that cannot be read as the schema type is null too; the
    // request finds that out by its own read (`readScalar`), so that the
    // record is decoded once.
    if (isNullWithoutReading()) {
        return emptyScalar();
    }
    return 0;
}

// The target type must fit the schema type, since it selects the kind of read. Whatever code
// `readValue` returned is replaced by that of `emptyScalar`, so callers see one code for a null
// bit and for an unreadable record.
template <class TARGET>
int SelfDescValueElementImpl::readScalar(TARGET* result) const
{
    // A failed read has logged its lines; the element is then null, and the
    // request reports the empty scalar as `isNull` would have.
    return readValue(result) == 0 ? 0 : emptyScalar();
}

int SelfDescValueElementImpl::getValueAsBool(bool* result, std::uint32_t index) const
{
    const int type = datatype();
    // The schema type is tested before the null state, so a null INT32 element asked for a bool
    // reports the mismatch.
    if (type != DataType::BOOL && type != DataType::CHAR) {
        return typeMismatch("Bool");
    }
    if (const int rc = checkScalarIndex(index)) {
        return rc;
    }
    if (type == DataType::BOOL) {
        return readScalar(result);
    }
    char value;
    if (const int rc = readScalar(&value)) {
        return rc;
    }
    // For CHAR the outcome also depends on the value: a character that `readCharAsBool` refuses is
    // reported as a mismatch although the type was accepted.
    return ValueConversionUtil::readCharAsBool(result, value) ? 0 : typeMismatch("Bool");
}

int SelfDescValueElementImpl::getValueAsChar(char* result, std::uint32_t index) const
{
    const int type = datatype();
    if (type != DataType::BOOL && type != DataType::CHAR && type != DataType::BYTE) {
        return typeMismatch("Char");
    }
    if (const int rc = checkScalarIndex(index)) {
        return rc;
    }
    // A bool has to be read as a bool and then turned into a letter; CHAR and BYTE are read
    // straight into the caller's variable.
    if (type == DataType::BOOL) {
        bool value;
        if (const int rc = readScalar(&value)) {
            return rc;
        }
        *result = value ? 'T' : 'F';
        return 0;
    }
    return readScalar(result);
}

namespace selfDescValueElement {

// The number requests: which schema types each accepts, the read of the
// type's kind and the conversion into NUMBER.
template <class NUMBER>
bool acceptsNumber(int type)
{
    switch (type) {
      case DataType::CHAR:
      case DataType::BYTE:
      case DataType::INT32:
      case DataType::FLOAT32: return true;
      case DataType::INT64:
        // INT64 is refused by type and not by value: asking for Int32 fails even when the record
        // holds 5. Int64 and Float64 are accepted, though a double cannot hold every integer
        // beyond 2^53 exactly.
        return (sizeof(NUMBER) == 8 && std::is_integral_v<NUMBER>) ||
               std::is_same_v<NUMBER, double>;
      // FLOAT64 is not narrowed to Float32, yet it may go to the integer targets, where
      // `truncateFloat` decides whether the value can be taken.
      case DataType::FLOAT64: return !std::is_same_v<NUMBER, float>;
      default: return false;
    }
}

// Returns false only when a floating value is refused for an integer target. The plain cast
// handles the other pairs, and `acceptsNumber` has already kept out INT64 to a 32-bit target.
template <class NUMBER, class FROM>
bool numberFrom(FROM value, NUMBER* result)
{
    if constexpr (std::is_floating_point_v<FROM> && std::is_integral_v<NUMBER>) {
        return ValueConversionUtil::truncateFloat(result, value);
    }
    *result = NUMBER(value);
    return true;
}

// Shared body of the four number getters. `mismatch` is passed as a member pointer because this is
// a free function; the getter, being a member, forms the pointer. `word` names the asked type in
// the error text.
template <class NUMBER>
int readNumber(const SelfDescValueElementImpl& element, NUMBER* result, std::uint32_t index,
               const char* word, int (SelfDescValueElementImpl::*mismatch)(const char*) const)
{
    const int type = element.datatype();
    if (!acceptsNumber<NUMBER>(type)) {
        return (element.*mismatch)(word);
    }
    if (const int rc = element.checkScalarIndex(index)) {
        return rc;
    }
    bool converted = false;
    // The local variable in each case has the type that matches the schema type, not the asked
    // type, because it selects how the record is read.
    switch (type) {
      case DataType::INT32: {
        std::int32_t value;
        if (const int rc = element.readScalar(&value)) {
            return rc;
        }
        converted = numberFrom(value, result);
        break;
      }
      case DataType::INT64: {
        std::int64_t value;
        if (const int rc = element.readScalar(&value)) {
            return rc;
        }
        converted = numberFrom(value, result);
        break;
      }
      case DataType::FLOAT32: {
        float value;
        if (const int rc = element.readScalar(&value)) {
            return rc;
        }
        converted = numberFrom(value, result);
        break;
      }
      case DataType::FLOAT64: {
        double value;
        if (const int rc = element.readScalar(&value)) {
            return rc;
        }
        converted = numberFrom(value, result);
        break;
      }
      default: {  // CHAR and BYTE, through the signed value
        char value;
        if (const int rc = element.readScalar(&value)) {
            return rc;
        }
        // Going through `signedChar` makes byte 0xFF give -1 for every number type asked for,
        // floating ones included.
        converted = numberFrom(signedChar(value), result);
        break;
      }
    }
    // A refused conversion ends in the same error as a refused type, so the caller cannot tell the
    // two apart by the code.
    return converted ? 0 : (element.*mismatch)(word);
}

}  // namespace selfDescValueElement

int SelfDescValueElementImpl::getValueAsInt32(std::int32_t* result, std::uint32_t index) const
{
    return readNumber(*this, result, index, "Int32", &SelfDescValueElementImpl::typeMismatch);
}

int SelfDescValueElementImpl::getValueAsInt64(std::int64_t* result, std::uint32_t index) const
{
    return readNumber(*this, result, index, "Int64", &SelfDescValueElementImpl::typeMismatch);
}

int SelfDescValueElementImpl::getValueAsFloat32(float* result, std::uint32_t index) const
{
    return readNumber(*this, result, index, "Float32", &SelfDescValueElementImpl::typeMismatch);
}

int SelfDescValueElementImpl::getValueAsFloat64(double* result, std::uint32_t index) const
{
    return readNumber(*this, result, index, "Float64", &SelfDescValueElementImpl::typeMismatch);
}

int SelfDescValueElementImpl::getValueAsDatetime(HighPrecisionDatetime* result,
                                                 std::uint32_t index) const
{
    const int type = datatype();
    if (type != DataType::DATE && type != DataType::TIME && type != DataType::DATETIME) {
        return typeMismatch("Datetime");
    }
    if (const int rc = checkScalarIndex(index)) {
        return rc;
    }
    // Read into a local first, so `*result` stays unchanged when the read fails.
    HighPrecisionDatetime value;
    if (const int rc = readScalar(&value)) {
        return rc;
    }
    *result = project(value, type);
    return 0;
}

// The first non-empty text stays in place because callers hold raw pointers into it; replacing it
// would leave them dangling. When two threads produce a text at once, the later one gets the
// earlier one's characters, so pointer and length are both taken from `d_text` and not from
// `text`.
void SelfDescValueElementImpl::publishText(const std::string& text, const char** result,
                                           std::size_t* length) const
{
    std::lock_guard<std::mutex> guard(d_textLock);
    if (d_text.empty()) {
        d_text = text;
    }
    *result = d_text.c_str();
    *length = d_text.size();
}

// The record is read again even when a text is cached, so a failed read is still reported. The new
// text is then used only if the cache is empty.
int SelfDescValueElementImpl::getValueAsString(const char** result, std::size_t* length,
                                               std::uint32_t index) const
{
    const int type = datatype();
    // BYTEARRAY included: bytes have no text form.
    if (type < DataType::BOOL || type > DataType::ENUMERATION || type == DataType::BYTEARRAY ||
        type == DataType::DECIMAL) {
        return typeMismatch("String");
    }
    if (const int rc = checkScalarIndex(index)) {
        return rc;
    }
    std::string text;
    switch (type) {
      // The literals live as long as the program, so a bool needs neither the cache nor the lock;
      // 4 and 5 are their lengths without the terminator.
      case DataType::BOOL: {
        bool value;
        if (const int rc = readScalar(&value)) {
            return rc;
        }
        *result = value ? "true" : "false";
        *length = value ? 4 : 5;
        return 0;
      }
      case DataType::CHAR:
      case DataType::BYTE: {
        char value;
        if (const int rc = readScalar(&value)) {
            return rc;
        }
        // Built with a count of one, so a zero byte still gives a text of length 1. Callers need
        // `length`, as the characters alone would look empty.
        text.assign(1, value);
        break;
      }
      case DataType::INT32: {
        std::int32_t value;
        if (const int rc = readScalar(&value)) {
            return rc;
        }
        text = std::to_string(value);
        break;
      }
      case DataType::INT64: {
        std::int64_t value;
        if (const int rc = readScalar(&value)) {
            return rc;
        }
        text = std::to_string(value);
        break;
      }
      case DataType::FLOAT32: {
        float value;
        if (const int rc = readScalar(&value)) {
            return rc;
        }
        char buffer[ValueConversionUtil::k_SCRATCH_BUFFER_SIZE];
        // The formatter's return value marks how much of the buffer is text, so the string does
        // not depend on a terminator.
        text.assign(buffer, ValueConversionUtil::formatFloat32(buffer, sizeof buffer, value));
        break;
      }
      case DataType::FLOAT64: {
        double value;
        if (const int rc = readScalar(&value)) {
            return rc;
        }
        char buffer[ValueConversionUtil::k_SCRATCH_BUFFER_SIZE];
        text.assign(buffer, ValueConversionUtil::formatFloat64(buffer, sizeof buffer, value));
        break;
      }
      case DataType::STRING: {
        if (const int rc = readScalar(&text)) {
            return rc;
        }
        break;
      }
      case DataType::ENUMERATION: {
        const ConstantImpl* constant;
        if (const int rc = readScalar(&constant)) {
            return rc;
        }
        // The text is the name of the constant that the value selects, not the raw value in the
        // record.
        text = constant->name().string();
        break;
      }
      default: {  // DATE, TIME, DATETIME
        HighPrecisionDatetime value;
        if (const int rc = readScalar(&value)) {
            return rc;
        }
        char buffer[64];
        // Projected before formatting, so a DATE element prints no time of day even when the
        // record carries one. The returned end pointer bounds the text.
        char* end = DatetimeUtil::format(project(value, type), buffer, buffer + sizeof buffer);
        text.assign(buffer, end);
        break;
      }
    }
    publishText(text, result, length);
    return 0;
}

int SelfDescValueElementImpl::getValueAsElement(IElement**, std::uint32_t) const
{
    return typeMismatch("Element");
}

int SelfDescValueElementImpl::getValueAsName(Name* result, std::uint32_t index) const
{
    // Only enumerations have a name to give; a STRING element is refused even if its text equals a
    // constant's name.
    if (datatype() != DataType::ENUMERATION) {
        return typeMismatch("Name");
    }
    if (const int rc = checkScalarIndex(index)) {
        return rc;
    }
    const ConstantImpl* constant;
    if (const int rc = readScalar(&constant)) {
        return rc;
    }
    *result = constant->name();
    return 0;
}

std::ostream& SelfDescValueElementImpl::print(std::ostream& stream, int level,
                                              int spacesPerLevel) const
{
    // A zero or negative level leaves the first line without indentation.
    if (level > 0) {
        foundation::PrintUtil::indent(stream, level, spacesPerLevel);
    }
    stream << nameText() << " = ";
    // A null element prints its name and the equals sign with nothing after them. For the others
    // this check decodes the record once before `printValue` produces the value.
    if (!isNull()) {
        printValue(stream, 0, TextEnd::e_WHOLE_LENGTH);
    }
    // A negative `spacesPerLevel` asks for single-line output, so the line end is left out.
    if (spacesPerLevel >= 0) {
        stream << std::endl;
    }
    return stream;
}

}  // namespace qvlink
