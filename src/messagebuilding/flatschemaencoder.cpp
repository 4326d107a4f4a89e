/*
 * Turns the direct children of a message's root into tick records inside one event. encodeElement
 * builds the event and its option words, encodeFields walks the children, and encodeField picks a
 * writer by data type from one of two tables. A writer first deals with an element that has no
 * value, then fetches the value and appends it through the small write helpers. Enumerations take
 * a longer way: their constant is looked up by name and written by encodeConstant. Date-times from
 * both ways meet in encodeDatetime, which chooses the record's form from the parts that are set.
 */
#include "src/messagebuilding/flatschemaencoder.h"

#include <cstring>
#include <sstream>
#include <string>

#include "foundation/logging/log.h"
#include "foundation/time/datetime.h"
#include "groups/api/ticks/eventbuilders.h"
#include "groups/api/ticks/eventheader.h"
#include "groups/api/ticks/subscriptiondatamsgformatter.h"
#include "groups/api/ticks/tickbytes.h"
#include "src/common/datetimeutil.h"
#include "src/elements/ielement.h"
#include "src/schema/constantimpl.h"
#include "src/schema/constantlistimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"

namespace qvlink {

namespace flat_encoder_detail {

using api::SubscriptionDataMsgBuilder;
using Writer = void (*)(SubscriptionDataMsgBuilder&, const IElement&);

using api::tick_bytes::put32;
using api::tick_bytes::put64;

// Signed integers, float bits, dates, times and positions of string constants all pass through
// here as unsigned words, so the type code alone tells a reader how to take the four bytes.
void writeInt32(SubscriptionDataMsgBuilder& builder, int fieldId, int typeCode, std::uint32_t value)
{
    unsigned char data[4];
    put32(data, value);
    builder.appendItem(fieldId, typeCode, data, 4, false);
}

void writeInt64(SubscriptionDataMsgBuilder& builder, int fieldId, int typeCode, std::uint64_t value)
{
    unsigned char data[8];
    put64(data, value);
    builder.appendItem(fieldId, typeCode, data, 8, false);
}

// A single byte goes through the padded append, as text does, while four-byte and eight-byte
// values use the plain one. The length passed is the value's own, 1, without any padding.
void writeByte(SubscriptionDataMsgBuilder& builder, int fieldId, int typeCode, unsigned char value)
{
    builder.appendPaddedItem(fieldId, typeCode, &value, 1, false);
}

// The record keeps the field's id and type code but has no data, and its null flag is set. A
// reader can thus tell a field without a value from a field that was left out.
void writeNull(SubscriptionDataMsgBuilder& builder, int fieldId, int typeCode)
{
    builder.appendItem(fieldId, typeCode, nullptr, 0, true);
}

// Packs the date as decimal digits: 2024-03-15 becomes 20240315, so later dates give greater
// numbers. Parts and offset are not looked at; the caller has to know that the date is meaningful.
std::uint32_t dateNumber(const qvlink_Datetime& value)
{
    return std::uint32_t(value.year) * 10000 + std::uint32_t(value.month) * 100 + value.day;
}

// 13:45:30 gives 13 * 3600 + 45 * 60 + 30 = 49530. Milliseconds and offset are left out, so a TIME
// record holds the local time to the whole second, and utcMicroseconds has to add the fraction
// itself.
std::uint32_t secondsOfDay(const qvlink_Datetime& value)
{
    return std::uint32_t(value.hours) * 3600 + std::uint32_t(value.minutes) * 60 + value.seconds;
}

// The instant `micros` microseconds from 1970-01-01T00:00:00 in the
// foundation's print form.
std::string instantText(std::int64_t micros)
{
    constexpr std::int64_t k_MICROS_PER_DAY = 86400000000LL;
    std::int64_t days = micros / k_MICROS_PER_DAY;
    std::int64_t rest = micros % k_MICROS_PER_DAY;
    // Division truncates toward zero, so an instant before 1970 leaves a negative rest. Going one
    // day back makes it a time of day again: -1 gives day 0 and rest -1, then day -1 and rest
    // 86399999999, which is 1969-12-31 at 23:59:59.999999.
    if (rest < 0) {
        rest += k_MICROS_PER_DAY;
        --days;
    }
    int year = 0;
    int month = 0;
    int day = 0;
    DatetimeUtil::civilFromDays(days, &year, &month, &day);
    foundation::Datetime printed;
    std::ostringstream text;
    // The year is tested first, so that years outside 1 to 9999 go to the fallback text without
    // reaching setIfValid. The rest is cut into units, each modulo the next larger one; the hours
    // need no modulo because the rest is less than a day.
    if (year >= 1 && year <= 9999 &&
        printed.setIfValid(year, month, day,
                           static_cast<int>(rest / 3600000000), static_cast<int>(rest / 60000000 % 60),
                           static_cast<int>(rest / 1000000 % 60), static_cast<int>(rest / 1000 % 1000),
                           static_cast<int>(rest % 1000)) == 0) {
        text << printed;
    }
    else {
        text << "(out of range)";
    }
    return text.str();
}

int fieldIdOf(const IElement& element)
{
    return element.definition()->id();
}

// The type logged is the element's own, so a refused enumeration shows as ENUMERATION and not as
// the data type of its constants, which is what led to the refusal.
void logUnsupported(const IElement& element, bool isEnum)
{
    QV_LOG_SET_CATEGORY("qvlink.FlatSchemaEncoder");
    QV_LOG_ERROR << "Unsupported data type: " << dataTypeToString(element.datatype())
                 << " ; field name: " << element.definition()->name().string()
                 << " ; isEnumField: " << (isEnum ? "1" : "0");
}

// Has the signature of a real writer, so encodeField can call any table entry without a test. It
// appends nothing: the event lacks this field, and encoding goes on with the next one.
void unsupportedPlain(SubscriptionDataMsgBuilder&, const IElement& element)
{
    logUnsupported(element, false);
}

void unsupportedEnum(SubscriptionDataMsgBuilder&, const IElement& element)
{
    logUnsupported(element, true);
}

// Returns true when it wrote the null record, which tells the calling writer to stop. The plain
// writers test it on the left of the &&, so value 0 is not requested from an element that has
// none. The type code is a template argument because a null record is still tagged with a type.
template <int TYPE_CODE>
bool writtenNull(SubscriptionDataMsgBuilder& builder, const IElement& element)
{
    if (element.numValues() == 0) {
        writeNull(builder, fieldIdOf(element), TYPE_CODE);
        return true;
    }
    return false;
}

// The plain writers share this pattern: a null record for an element without values, else value 0
// fetched and written, else, when the getter returns non-zero, no record at all.
void plainBool(SubscriptionDataMsgBuilder& builder, const IElement& element)
{
    bool value = false;
    if (!writtenNull<FlatSchemaEncoder::e_BOOLEAN>(builder, element) &&
        element.getValueAsBool(&value, 0) == 0) {
        writeByte(builder, fieldIdOf(element), FlatSchemaEncoder::e_BOOLEAN, value ? 1 : 0);
    }
}

void plainChar(SubscriptionDataMsgBuilder& builder, const IElement& element)
{
    char value = 0;
    if (!writtenNull<FlatSchemaEncoder::e_CHAR>(builder, element) &&
        element.getValueAsChar(&value, 0) == 0) {
        writeByte(builder, fieldIdOf(element), FlatSchemaEncoder::e_CHAR,
                  static_cast<unsigned char>(value));
    }
}

void plainInt32(SubscriptionDataMsgBuilder& builder, const IElement& element)
{
    std::int32_t value = 0;
    if (!writtenNull<FlatSchemaEncoder::e_LONG>(builder, element) &&
        element.getValueAsInt32(&value, 0) == 0) {
        writeInt32(builder, fieldIdOf(element), FlatSchemaEncoder::e_LONG,
                   static_cast<std::uint32_t>(value));
    }
}

void plainInt64(SubscriptionDataMsgBuilder& builder, const IElement& element)
{
    std::int64_t value = 0;
    if (!writtenNull<FlatSchemaEncoder::e_LONG64>(builder, element) &&
        element.getValueAsInt64(&value, 0) == 0) {
        writeInt64(builder, fieldIdOf(element), FlatSchemaEncoder::e_LONG64,
                   static_cast<std::uint64_t>(value));
    }
}

void plainFloat32(SubscriptionDataMsgBuilder& builder, const IElement& element)
{
    float value = 0;
    if (!writtenNull<FlatSchemaEncoder::e_IEEE_FLOAT>(builder, element) &&
        element.getValueAsFloat32(&value, 0) == 0) {
        // The bits are copied with memcpy because a numeric cast would convert the value (1.5
        // would become 1), and reading the float through an integer pointer would break the
        // language's aliasing rules.
        std::uint32_t bits;
        std::memcpy(&bits, &value, 4);
        writeInt32(builder, fieldIdOf(element), FlatSchemaEncoder::e_IEEE_FLOAT, bits);
    }
}

void plainFloat64(SubscriptionDataMsgBuilder& builder, const IElement& element)
{
    double value = 0;
    if (!writtenNull<FlatSchemaEncoder::e_IEEE_DOUBLE>(builder, element) &&
        element.getValueAsFloat64(&value, 0) == 0) {
        std::uint64_t bits;
        std::memcpy(&bits, &value, 8);
        writeInt64(builder, fieldIdOf(element), FlatSchemaEncoder::e_IEEE_DOUBLE, bits);
    }
}

void plainString(SubscriptionDataMsgBuilder& builder, const IElement& element)
{
    // An empty string still writes one byte, its terminating zero, and so stays distinct from the
    // null record of an element without a value.
    const char* text = nullptr;
    std::size_t length = 0;
    if (!writtenNull<FlatSchemaEncoder::e_STRING>(builder, element) &&
        element.getValueAsString(&text, &length, 0) == 0) {
        // The text and its terminating zero.
        builder.appendPaddedItem(fieldIdOf(element), FlatSchemaEncoder::e_STRING, text,
                                 static_cast<int>(length + 1), false);
    }
}

// Takes the date fields as they stand, with no look at the parts and no shift by the offset;
// plainTime treats the time fields the same way. Of the plain writers, plainDatetime alone chooses
// by parts and converts to UTC.
void plainDate(SubscriptionDataMsgBuilder& builder, const IElement& element)
{
    HighPrecisionDatetime value{};
    if (!writtenNull<FlatSchemaEncoder::e_DATE>(builder, element) &&
        element.getValueAsDatetime(&value, 0) == 0) {
        writeInt32(builder, fieldIdOf(element), FlatSchemaEncoder::e_DATE,
                   dateNumber(value.datetime));
    }
}

void plainTime(SubscriptionDataMsgBuilder& builder, const IElement& element)
{
    HighPrecisionDatetime value{};
    if (!writtenNull<FlatSchemaEncoder::e_TIME>(builder, element) &&
        element.getValueAsDatetime(&value, 0) == 0) {
        writeInt32(builder, fieldIdOf(element), FlatSchemaEncoder::e_TIME,
                   secondsOfDay(value.datetime));
    }
}

void plainDatetime(SubscriptionDataMsgBuilder& builder, const IElement& element)
{
    HighPrecisionDatetime value{};
    if (!writtenNull<FlatSchemaEncoder::e_DATETIME_TZ>(builder, element) &&
        element.getValueAsDatetime(&value, 0) == 0) {
        FlatSchemaEncoderUtil::encodeDatetime(builder, value, fieldIdOf(element));
    }
}

// The enumeration constant an element holds, or null.
const ConstantImpl* constantOf(const IElement& element)
{
    Name name;
    if (element.getValueAsName(&name, 0) != 0) {
        return nullptr;
    }
    // A definition without a type and a type without an enumeration both end in null, the same
    // result as a name the list does not hold, so the caller needs a single test.
    const SchemaTypeDefImpl* type = element.definition()->typeDefinition();
    const ConstantListImpl* list = type ? type->enumeration() : nullptr;
    return list ? list->findConstant(name) : nullptr;
}

// NULL_TYPE_CODE tags the null record only, since without a value there is no constant to take a
// type from. For a value, encodeConstant derives the type code from the constant that was found.
template <int NULL_TYPE_CODE>
void enumWriter(SubscriptionDataMsgBuilder& builder, const IElement& element)
{
    if (writtenNull<NULL_TYPE_CODE>(builder, element)) {
        return;
    }
    // A constant not found by name cannot be written; the field is left out.
    if (const ConstantImpl* constant = constantOf(element)) {
        FlatSchemaEncoderUtil::encodeConstant(builder, *constant, fieldIdOf(element));
    }
}

// One slot for each data type number from 0 to 17. A table with more entries than this does not
// compile, but one with fewer does, and its last slots are then null pointers that encodeField
// would call. A new data type therefore means changing this count, both tables and the names and
// bounds in dataTypeToString.
constexpr int k_NUM_WRITERS = 18;

// An entry's position is the data type number, so the order of these lines matters. Slot 0 belongs
// to no type and doubles as encodeField's fallback for numbers out of range.
constexpr Writer k_PLAIN_WRITERS[k_NUM_WRITERS] = {
    unsupportedPlain,                                // 0
    plainBool,                                       // BOOL
    plainChar,                                       // CHAR
    unsupportedPlain,                                // BYTE
    plainInt32,                                      // INT32
    plainInt64,                                      // INT64
    plainFloat32,                                    // FLOAT32
    plainFloat64,                                    // FLOAT64
    plainString,                                     // STRING
    unsupportedPlain,                                // BYTEARRAY
    plainDate,                                       // DATE
    plainTime,                                       // TIME
    unsupportedPlain,                                // DECIMAL
    plainDatetime,                                   // DATETIME
    unsupportedPlain,                                // ENUMERATION
    unsupportedPlain,                                // SEQUENCE
    unsupportedPlain,                                // CHOICE
    unsupportedPlain,                                // CORRELATION_ID
};

// Has the same positions as the plain table, but is indexed by the data type of the enumeration's
// constants. An enumeration whose constant list is missing ends in slot 0 and is logged as an
// enumeration.
constexpr Writer k_ENUM_WRITERS[k_NUM_WRITERS] = {
    unsupportedEnum,                                 // 0
    enumWriter<FlatSchemaEncoder::e_BOOLEAN>,        // BOOL
    enumWriter<FlatSchemaEncoder::e_CHAR>,           // CHAR
    unsupportedEnum,                                 // BYTE
    enumWriter<FlatSchemaEncoder::e_LONG>,           // INT32
    enumWriter<FlatSchemaEncoder::e_LONG64>,         // INT64
    enumWriter<FlatSchemaEncoder::e_IEEE_FLOAT>,     // FLOAT32
    enumWriter<FlatSchemaEncoder::e_IEEE_DOUBLE>,    // FLOAT64
    enumWriter<FlatSchemaEncoder::e_STRING>,         // STRING: the position
    unsupportedEnum,                                 // BYTEARRAY
    enumWriter<FlatSchemaEncoder::e_DATE>,           // DATE
    enumWriter<FlatSchemaEncoder::e_TIME>,           // TIME
    unsupportedEnum,                                 // DECIMAL
    enumWriter<FlatSchemaEncoder::e_DATETIME_TZ>,    // DATETIME
    unsupportedEnum,                                 // ENUMERATION
    unsupportedEnum,                                 // SEQUENCE
    unsupportedEnum,                                 // CHOICE
    unsupportedEnum,                                 // CORRELATION_ID
};

// For a flag that has no word in this extension, wordOf gives null and nothing is written, so
// callers can name a flag without first testing whether the event was built with it.
void writeWord(const api::EventExtension& extension, int flag, std::uint32_t value)
{
    if (unsigned char* word = extension.wordOf(flag)) {
        put32(word, value);
    }
}

}  // namespace flat_encoder_detail

const char* dataTypeToString(int datatype)
{
    static const char* const k_NAMES[] = {
        nullptr,
        "qvlink::DataType::BOOL",
        "qvlink::DataType::CHAR",
        "qvlink::DataType::BYTE",
        "qvlink::DataType::INT32",
        "qvlink::DataType::INT64",
        "qvlink::DataType::FLOAT32",
        "qvlink::DataType::FLOAT64",
        "qvlink::DataType::STRING",
        "qvlink::DataType::BYTEARRAY",
        "qvlink::DataType::DATE",
        "qvlink::DataType::TIME",
        "qvlink::DataType::DECIMAL",
        "qvlink::DataType::DATETIME",
        "qvlink::DataType::ENUMERATION",
        "qvlink::DataType::SEQUENCE",
        "qvlink::DataType::CHOICE",
        "qvlink::DataType::CORRELATION_ID",
    };
    // Slot 0 is a null pointer and must not reach a log stream, so the range starts at 1. The
    // bounds are plain numbers that have to move with the table; -1, 0 and 18 all give the unknown
    // text.
    if (datatype < 1 || datatype > 17) {
        return "(* UNKNOWN *)";
    }
    return k_NAMES[datatype];
}

void FlatSchemaEncoder::encodeElement(api::SubscriptionDataMsgFormatter& formatter,
                                      const IElement& root, std::uint64_t identifier,
                                      std::int32_t eventId, std::int32_t sequenceNumber,
                                      bool fullOptions, std::int32_t options,
                                      foundation::Allocator* allocator)
{
    // The sequence number bit is set whatever the caller passed, because its word is filled below.
    // The flags have to be complete before the builder is made, since its constructor takes them.
    int flags = options | api::EventHeader::e_SEQNO;
    if (fullOptions) {
        flags |= api::EventHeader::e_PUBLISHER_ID | api::EventHeader::e_DATA_SOURCE_ID |
                 api::EventHeader::e_GROUP_ID;
    }
    // The identifier is passed as its high and low halves: 0x0000000100000002 goes in as 1 and 2.
    api::SubscriptionDataMsgBuilder builder(static_cast<std::uint32_t>(identifier >> 32),
                                            static_cast<std::uint32_t>(identifier), 0,
                                            static_cast<std::uint32_t>(eventId), flags, allocator);
    const api::EventExtension extension = builder.extension();
    flat_encoder_detail::writeWord(extension, api::EventHeader::e_SEQNO,
                                   static_cast<std::uint32_t>(sequenceNumber));
    // The third word of the full options, e_DATA_SOURCE_ID, is set to zero by encodeFields, which
    // is why that method takes fullOptions as well.
    if (fullOptions) {
        flat_encoder_detail::writeWord(extension, api::EventHeader::e_PUBLISHER_ID, 0);
        flat_encoder_detail::writeWord(extension, api::EventHeader::e_GROUP_ID, 0);
    }
    encodeFields(builder, root, fullOptions);
    // Comes last, when the fields' records are in the event. The builder is local, so the header
    // passed here is good only until this method returns.
    formatter.appendEvent(builder.header(), false, true);
}

void FlatSchemaEncoder::encodeFields(api::SubscriptionDataMsgBuilder& builder,
                                     const IElement& root, bool fullOptions)
{
    if (fullOptions) {
        flat_encoder_detail::writeWord(builder.extension(), api::EventHeader::e_DATA_SOURCE_ID, 0);
    }
    // Only direct children are visited. A nested sequence or choice lands on an unsupported
    // writer, which logs it and does not descend into it. A child that cannot be fetched is passed
    // over without a log, and the ones after it are still written.
    for (std::uint32_t i = 0; i < root.numElements(); ++i) {
        const IElement* element = nullptr;
        if (root.getElementAt(&element, i) != 0 || element == nullptr) {
            continue;
        }
        encodeField(builder, *element);
    }
}

void FlatSchemaEncoder::encodeField(api::SubscriptionDataMsgBuilder& builder,
                                    const IElement& element)
{
    using namespace flat_encoder_detail;
    int datatype = element.datatype();
    const Writer* table = k_PLAIN_WRITERS;
    // An enumeration is encoded by what its constants hold: one with INT32 constants uses
    // enumWriter<e_LONG>. Without a constant list the type becomes -1, which fails the range test
    // below and selects slot 0 of the enumeration table.
    if (datatype == DataType::ENUMERATION) {
        const SchemaTypeDefImpl* type = element.definition()->typeDefinition();
        const ConstantListImpl* list = type ? type->enumeration() : nullptr;
        datatype = list ? list->datatype() : -1;
        table = k_ENUM_WRITERS;
    }
    const Writer writer =
        datatype < 0 || datatype >= k_NUM_WRITERS ? table[0] : table[datatype];
    writer(builder, element);
}

void FlatSchemaEncoderUtil::encodeDatetime(api::SubscriptionDataMsgBuilder& builder,
                                           const HighPrecisionDatetime& value, int fieldId)
{
    using namespace flat_encoder_detail;
    const qvlink_Datetime& d = value.datetime;
    const bool hasDate = (d.parts & DatetimeParts::k_DATE) != 0;
    const bool hasTime = (d.parts & DatetimeParts::k_TIME) != 0;
    // A value with one kind of part is written in that part's form, and a value with neither
    // appends nothing. Only a value with both names an instant, so the conversion to UTC has to
    // wait until after this test.
    if (!hasDate || !hasTime) {
        if (hasDate) {
            writeInt32(builder, fieldId, FlatSchemaEncoder::e_DATE, dateNumber(d));
        }
        else if (hasTime) {
            writeInt32(builder, fieldId, FlatSchemaEncoder::e_TIME, secondsOfDay(d));
        }
        return;
    }
    const std::int64_t micros = utcMicroseconds(value);
    if (micros < 0) {
        QV_LOG_SET_CATEGORY("qvlink.FlatSchemaEncoderUtil");
        QV_LOG_WARN << "Service does not suport setting field to value " << instantText(micros)
                    << ". Will publish garbage value.";
    }
    // Seconds and microseconds of the same sign; seconds truncated toward zero.
    const std::int64_t seconds = micros / 1000000;
    std::int64_t millis = (micros % 1000000) / 1000;
    if (millis < 0) {
        millis += 1000;
    }
    // Milliseconds and offset are stored high byte first. With 1234567 microseconds and an offset
    // of -300 minutes, the seconds are 1, the milliseconds 234 as bytes 00 EA, and the offset is
    // FE D4, the two's complement form of -300.
    unsigned char data[8];
    put32(data, static_cast<std::uint32_t>(seconds));
    data[4] = static_cast<unsigned char>(millis >> 8);
    data[5] = static_cast<unsigned char>(millis);
    data[6] = static_cast<unsigned char>(static_cast<std::uint16_t>(d.offset) >> 8);
    data[7] = static_cast<unsigned char>(static_cast<std::uint16_t>(d.offset));
    builder.appendItem(fieldId, FlatSchemaEncoder::e_DATETIME_TZ, data, 8, false);
}

std::int64_t FlatSchemaEncoderUtil::utcMicroseconds(const HighPrecisionDatetime& value)
{
    using namespace flat_encoder_detail;
    constexpr std::int64_t k_MICROS_PER_DAY = 86400000000LL;
    const qvlink_Datetime& d = value.datetime;
    // Sums the local time in microseconds from the days, the second of the day, the milliseconds
    // and the picoseconds. Dividing the picoseconds by 1000000 cuts off whatever is smaller than a
    // microsecond.
    const std::int64_t micros =
        DatetimeUtil::daysFromCivil(d.year, d.month, d.day) * k_MICROS_PER_DAY +
        (std::int64_t(secondsOfDay(d)) * 1000 + d.milliseconds) * 1000 +
        value.picoseconds / 1000000;
    // Local time runs ahead of UTC by the offset, so the offset is subtracted: 1970-01-02 00:00 at
    // +60 gives 86400000000 - 3600000000 = 82800000000, which is 23:00 on the day before. The
    // offset is widened first because 60 * 60000000 already overflows a signed 32-bit integer.
    return micros - std::int64_t(d.offset) * 60000000;
}

void FlatSchemaEncoderUtil::encodeConstant(api::SubscriptionDataMsgBuilder& builder,
                                           const ConstantImpl& constant, int fieldId)
{
    using namespace flat_encoder_detail;
    // Goes by the constant's own data type, not by that of the list it came from. Except for
    // STRING, the records have the form the plain writers give a value of the same type.
    switch (constant.datatype()) {
      case DataType::BOOL:
        writeByte(builder, fieldId, FlatSchemaEncoder::e_BOOLEAN, constant.boolValue() ? 1 : 0);
        return;
      case DataType::CHAR:
        writeByte(builder, fieldId, FlatSchemaEncoder::e_CHAR,
                  static_cast<unsigned char>(constant.charValue()));
        return;
      case DataType::INT32:
        writeInt32(builder, fieldId, FlatSchemaEncoder::e_LONG,
                   static_cast<std::uint32_t>(constant.int32Value()));
        return;
      case DataType::INT64:
        writeInt64(builder, fieldId, FlatSchemaEncoder::e_LONG64,
                   static_cast<std::uint64_t>(constant.int64Value()));
        return;
      case DataType::FLOAT32: {
        const float value = constant.float32Value();
        std::uint32_t bits;
        std::memcpy(&bits, &value, 4);
        writeInt32(builder, fieldId, FlatSchemaEncoder::e_IEEE_FLOAT, bits);
        return;
      }
      case DataType::FLOAT64: {
        const double value = constant.float64Value();
        std::uint64_t bits;
        std::memcpy(&bits, &value, 8);
        writeInt64(builder, fieldId, FlatSchemaEncoder::e_IEEE_DOUBLE, bits);
        return;
      }
      // Only the constant's position is sent, so a reader needs the same constant list, in the
      // same order, to get back to the name.
      case DataType::STRING:
        writeInt32(builder, fieldId, FlatSchemaEncoder::e_LONG,
                   static_cast<std::uint32_t>(constant.index()));
        return;
      case DataType::DATE:
        writeInt32(builder, fieldId, FlatSchemaEncoder::e_DATE,
                   dateNumber(constant.datetimeValue().datetime));
        return;
      case DataType::TIME:
        writeInt32(builder, fieldId, FlatSchemaEncoder::e_TIME,
                   secondsOfDay(constant.datetimeValue().datetime));
        return;
      // Goes by the parts that are set, so a DATETIME constant with only a date becomes a DATE
      // record. The DATE and TIME cases above write their own form whatever the parts say.
      case DataType::DATETIME:
        encodeDatetime(builder, constant.datetimeValue(), fieldId);
        return;
      default: {
        QV_LOG_SET_CATEGORY("qvlink.FlatSchemaEncoderUtil");
        QV_LOG_ERROR << "Unsupported data type: " << dataTypeToString(constant.datatype())
                     << " ; field name: " << constant.name().string();
        return;
      }
    }
}

}  // namespace qvlink
