/*
 * Builds a message of simple values directly as an event, one record per set, and turns to an
 * element tree only when a slot of d_written is already taken. A typed set passes through set,
 * which checks the input and picks the state, and then write, which converts by table and appends.
 * The move to the tree is one-way: once d_fallback is filled, later values go there and d_event
 * receives no more fields. encodeInto publishes whichever of the two is current, so the header
 * setters keep both up to date.
 */
#include "src/messagebuilding/publishmessageinfoflat.h"

#include <cinttypes>
#include <cmath>
#include <utility>

#include "foundation/logging/log.h"
#include "groups/api/ticks/eventheader.h"
#include "groups/api/ticks/subscriptiondatamsgformatter.h"
#include "groups/api/ticks/tickbytes.h"
#include "src/common/errorutil.h"
#include "src/elements/fieldimpl.h"
#include "src/messagebuilding/flatschemaencoder.h"
#include "src/messagebuilding/topicimpl.h"
#include "src/schema/constantlistimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/ticks/subscriptioneventparser.h"

namespace qvlink {

namespace flat_builder_detail {

// A null word is skipped, so callers can pass the result of wordOf without testing it.
void writeWord(unsigned char* word, std::uint32_t value)
{
    if (word != nullptr) {
        api::tick_bytes::put32(word, value);
    }
}

// Columns of the conversion table, by the field's data type; -1 for a type
// without a flat form.
int columnOf(int datatype)
{
    // The numbers index both k_TABLE and k_REFUSALS, and write also compares them directly: 2 to 5
    // for the numeric types, 7 for DATE, 9 for DATETIME, 10 for ENUMERATION. A type that is moved
    // or added here has to change in all those places together.
    switch (datatype) {
      case DataType::BOOL: return 0;
      case DataType::CHAR: return 1;
      case DataType::INT32: return 2;
      case DataType::INT64: return 3;
      case DataType::FLOAT32: return 4;
      case DataType::FLOAT64: return 5;
      case DataType::STRING: return 6;
      case DataType::DATE: return 7;
      case DataType::TIME: return 8;
      case DataType::DATETIME: return 9;
      case DataType::ENUMERATION: return 10;
      default: return -1;
    }
}

// In the order of columnOf, one text for each column of the table.
const char* const k_REFUSALS[11] = {
    "Cannot convert to Bool type.",    "Cannot convert to Char type.",
    "Cannot convert to Int32 type.",   "Cannot convert to Int64 type.",
    "Cannot convert to Float32 type.", "Cannot convert to Float64 type.",
    "Cannot convert to String type.",  "Cannot convert to DATE type.",
    "Cannot convert to TIME type.",    "Cannot convert to DATETIME type.",
    "Cannot convert to ENUM type.",
};

// By given kind (rows in the order of `Given`) and column: 'r' refused,
// 'c' converted as a field element converts, 'x' converted here.
const char* const k_TABLE[9] = {
    // BOOL CHAR INT32 INT64 FLOAT32 FLOAT64 STRING DATE TIME DATETIME ENUM
    "xcccccc" "rrrr",  // Char
    "rrcccccrrrc",     // Int32
    "rrxcrccrrrr",     // Int64
    "rrccccc" "rrrr",  // Float32
    "rrccrcc" "rrrr",  // Float64
    "ccccccccccc",     // String
    "rrrrrrcxxxr",     // Datetime
    "rrrrrrrrrrc",     // FromName
    "crrrrrc" "rrrr",  // Bool
};

// The last instant whose seconds fit in 32 unsigned bits.
constexpr std::int64_t k_LAST_MICROSECOND = 4294967296LL * 1000000 - 1;

// Tests for some bit of each mask, not for all of them. A value with only a date or only a time
// names no instant, so the range check in set passes it by.
bool hasDateAndTime(const HighPrecisionDatetime& value)
{
    return (value.datetime.parts & DatetimeParts::k_DATE) != 0 &&
           (value.datetime.parts & DatetimeParts::k_TIME) != 0;
}

}  // namespace flat_builder_detail

// The 64-bit stream id is split into its high and low halves: 0x0000000100000002 becomes 1 and 2.
// The code reads d_topic, which the base has already initialised, because the topic parameter has
// been moved from by then. Without a topic both halves are 0, and encodeInto later refuses.
// d_event is declared before d_allocator_p, so it is given the raw allocator argument and not the
// member.
PublishMessageInfoFlat::PublishMessageInfoFlat(int eventId, const SchemaFieldDefImpl* definition,
                                               SequenceNumber sequenceNumber,
                                               std::shared_ptr<TopicImpl> topic,
                                               int resetDataSource, int extendedHeaderTemplate,
                                               foundation::Allocator* allocator)
: PublishMessageInfoBase(eventId, sequenceNumber, std::move(topic), resetDataSource,
                         extendedHeaderTemplate)
, d_definition_p(definition)
, d_event(static_cast<std::uint32_t>((d_topic ? d_topic->streamId() : 0) >> 32),
          static_cast<std::uint32_t>(d_topic ? d_topic->streamId() : 0), 0,
          static_cast<std::uint32_t>(eventId), extendedHeaderTemplate, allocator)
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
{
    // A sequence number that was not given leaves its header word as the event builder made it.
    if (d_sequenceNumber) {
        flat_builder_detail::writeWord(d_event.extension().wordOf(api::EventHeader::e_SEQNO),
                                       static_cast<std::uint32_t>(*d_sequenceNumber));
    }
    // The value of d_resetDataSource is only tested against zero; what goes into the word is 0.
    if (d_resetDataSource) {
        flat_builder_detail::writeWord(
            d_event.extension().wordOf(api::EventHeader::e_DATA_SOURCE_ID), 0);
    }
}

PublishMessageInfoFlat::~PublishMessageInfoFlat() = default;

// element() must run while d_fallback is still empty, because only then does it decode the event.
// The assignment makes the change of state permanent. The value that caused the collision is not
// in the tree yet: the caller has to apply it after this returns.
void PublishMessageInfoFlat::collide(Name name)
{
    QV_LOG_SET_CATEGORY("qvlink.PublishMessageInfoFlat");
    QV_LOG_TRACE << "Detected collision for field " << name.string()
                 << " count = " << d_written.count() << " size = " << k_NUM_BITS;
    d_fallback = element();
}

// A definition without a type fails in the same way as an unknown name. On failure *field is null
// and the error names both the missing name and the message element.
int PublishMessageInfoFlat::findField(const SchemaFieldDefImpl** field, Name name) const
{
    const SchemaTypeDefImpl* type = d_definition_p->typeDefinition();
    *field = type ? type->findElementDefinition(name) : nullptr;
    if (*field == nullptr) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ITEM_NOT_FOUND,
                                         "Name '%s' not a sub-element of element '%s'.",
                                         name.string(), d_definition_p->name().string());
    }
    return 0;
}

// The name, the value, the field and the date-time range are checked before the state is looked
// at, so both states refuse the same input with the same error.
int PublishMessageInfoFlat::set(Name name, Given given, const Value& value)
{
    if (name.isNull()) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Null name");
    }
    if ((given == e_STRING && value.d_string == nullptr) ||
        (given == e_FROM_NAME && value.d_name.isNull())) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Null value");
    }
    const SchemaFieldDefImpl* field = nullptr;
    if (int rc = findField(&field, name)) {
        return rc;
    }
    // Refused in both states: readers take the seconds unsigned.
    if (field->typeDefinition()->datatype() == DataType::DATETIME &&
        (given == e_DATETIME || given == e_STRING)) {
        HighPrecisionDatetime datetime = value.d_datetime;
        if (given == e_STRING) {
            // The text as the field would read it.
            FieldImpl scratch(field, false, d_allocator_p);
            // A failure here is not returned. The blank date-time replaces whatever was read, and
            // the conversion further down deals with the text itself.
            if (scratch.setValueString(value.d_string, 0) != 0 ||
                scratch.getValueAsDatetime(&datetime, 0) != 0) {
                datetime = HighPrecisionDatetime{};
            }
        }
        if (flat_builder_detail::hasDateAndTime(datetime)) {
            const std::int64_t micros = FlatSchemaEncoderUtil::utcMicroseconds(datetime);
            // Both ends are inclusive: 0 passes, and so does 4294967295.999999 seconds after 1970,
            // while one microsecond more is refused.
            if (micros < 0 || micros > flat_builder_detail::k_LAST_MICROSECOND) {
                return ErrorUtil::setError(QVLINK_ERROR_INVALID_CONVERSION,
                                           "Invalid datetime value.");
            }
        }
    }
    if (!d_fallback) {
        // The mask keeps the low 12 bits, which works only while k_NUM_BITS is a power of two. Ids
        // 4 and 4100 both give slot 4, so a taken bit does not prove that this same field was set
        // before.
        const std::size_t bit = static_cast<std::size_t>(field->id()) & (k_NUM_BITS - 1);
        if (!d_written.test(bit)) {
            // The bit is set only after a successful write. A refused value leaves the slot free,
            // and the next set of the field still goes to the event.
            const int rc = write(*field, given, value);
            if (rc == 0) {
                d_written.set(bit);
            }
            return rc;
        }
        collide(name);
    }
    // Reached with a tree made by an earlier call or by the collide just above; from here on
    // d_written is no longer consulted.
    FieldImpl& root = *d_fallback;
    switch (given) {
      case e_CHAR: return root.setElementChar(name, value.d_char, true);
      case e_INT32: return root.setElementInt32(name, value.d_int32, true);
      case e_INT64: return root.setElementInt64(name, value.d_int64, true);
      case e_FLOAT32: return root.setElementFloat32(name, value.d_float32, true);
      case e_FLOAT64: return root.setElementFloat64(name, value.d_float64, true);
      case e_STRING: return root.setElementString(name, value.d_string, true);
      case e_DATETIME: return root.setElementDatetime(name, value.d_datetime, true);
      case e_FROM_NAME: return root.setElementFromName(name, value.d_name, true);
      case e_BOOL: return root.setElementBool(name, value.d_bool, true);
    }
    return 0;
}

// Each refusal returns before anything is appended, so the event never holds a half-written field.
// The checks run in order: a type without a column, an enumeration without its constants, then the
// table.
int PublishMessageInfoFlat::write(const SchemaFieldDefImpl& field, Given given,
                                  const Value& value)
{
    using namespace flat_builder_detail;
    const SchemaTypeDefImpl* type = field.typeDefinition();
    const int column = columnOf(type->datatype());
    if (column < 0) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_INVALID_CONVERSION,
                                         "Attempt to set value of element '%s'(type: '%s').",
                                         field.name().string(), type->name().string());
    }
    // Tested before the table, so this message wins even where the table would refuse: a bool
    // given to such a field reports the missing enumeration and not "Cannot convert to ENUM type."
    if (type->datatype() == DataType::ENUMERATION && type->enumeration() == nullptr) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_INVALID_CONVERSION,
                                         "Enumeration type could not be found for %s",
                                         field.name().string());
    }
    // The row is the given kind and the column the field's type. An int64 for an INT32 field is
    // row 2, column 2, which is 'x'; a float64 for the same field is row 4, column 2, which is
    // 'c'.
    const char how = k_TABLE[given][column];
    if (how == 'r') {
        return ErrorUtil::setError(QVLINK_ERROR_INVALID_CONVERSION, k_REFUSALS[column]);
    }
    const int id = field.id();
    // The 'x' cells are char on BOOL, int64 on INT32, and date-time on DATE, TIME and DATETIME.
    // The two tests below pick out the first two, and whatever is left is taken as a date-time, so
    // a new 'x' cell needs its own branch ahead of that code.
    if (how == 'x') {
        if (given == e_CHAR) {  // on BOOL
            bool flag;
            // Only these eight letters are accepted; a digit such as '1' is refused.
            switch (value.d_char) {
              case 'T': case 't': case 'Y': case 'y': flag = true; break;
              case 'F': case 'f': case 'N': case 'n': flag = false; break;
              default:
                return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG,
                                                 "Cannot convert to Bool type. Invalid character: %c",
                                                 value.d_char);
            }
            const unsigned char byte = flag ? 1 : 0;
            d_event.appendPaddedItem(id, FlatSchemaEncoder::e_BOOLEAN, &byte, 1, false);
            return 0;
        }
        if (given == e_INT64) {  // on INT32
            // The range is checked before the cast, which would otherwise change the number:
            // 2147483647 passes and 2147483648 is refused.
            if (value.d_int64 < INT32_MIN || value.d_int64 > INT32_MAX) {
                return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG,
                                                 "Fail converting to INT32: %" PRId64,
                                                 value.d_int64);
            }
            // The nested call looks up row 1, column 2, which is 'c', so it goes through the
            // scratch element and does not come back here.
            return write(field, e_INT32, {.d_int32 = static_cast<std::int32_t>(value.d_int64)});
        }
        // A date-time on DATE (its date parts and offset), TIME (its offset
        // and time parts) or DATETIME (whole).
        HighPrecisionDatetime datetime = value.d_datetime;
        if (column == 9) {
            FlatSchemaEncoderUtil::encodeDatetime(d_event, datetime, id);
            return 0;
        }
        const std::uint8_t wanted = column == 7 ? DatetimeParts::k_DATE : DatetimeParts::k_TIME;
        // Bit 0x08, the offset, is in both masks, so it survives on either type. Parts of 0xFF
        // become 0x0F for DATE and 0xF8 for TIME.
        datetime.datetime.parts &= column == 7 ? 0x0F : 0xF8;
        // An offset alone is not enough. Parts of 0x07 given to a TIME field are masked to 0 and
        // refused, because nothing of the wanted half is left.
        if ((datetime.datetime.parts & wanted) == 0 || !DatetimeUtil::isValid(datetime)) {
            return ErrorUtil::setError(QVLINK_ERROR_INVALID_CONVERSION, "Invalid datetime value.");
        }
        FlatSchemaEncoderUtil::encodeDatetime(d_event, datetime, id);
        return 0;
    }
    // Converted as the field element converts, then written from it.
    FieldImpl scratch(&field, false, d_allocator_p);
    int rc = 0;
    switch (given) {
      case e_CHAR: rc = scratch.setValueChar(value.d_char, 0); break;
      case e_INT32: rc = scratch.setValueInt32(value.d_int32, 0); break;
      case e_INT64: rc = scratch.setValueInt64(value.d_int64, 0); break;
      case e_FLOAT32: rc = scratch.setValueFloat32(value.d_float32, 0); break;
      case e_FLOAT64: rc = scratch.setValueFloat64(value.d_float64, 0); break;
      case e_STRING: rc = scratch.setValueString(value.d_string, 0); break;
      case e_DATETIME: rc = scratch.setValueDatetime(value.d_datetime, 0); break;
      case e_FROM_NAME: rc = scratch.setValueFromName(value.d_name, 0); break;
      case e_BOOL: rc = scratch.setValueBool(value.d_bool, 0); break;
    }
    // Three cases replace the element's error with a message of their own, and the rest return its
    // code unchanged. A text refused for an INT64 field is in column 3 and so takes name 1,
    // "INT64". e_FROM_NAME gets this far only for enumeration fields, since its other cells are
    // 'r'.
    if (rc != 0) {
        static const char* const k_NUMBER_NAMES[4] = {"INT32", "INT64", "FLOAT32", "FLOAT64"};
        if (given == e_STRING && column >= 2 && column <= 5) {
            return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG, "Fail converting to %s: %s",
                                             k_NUMBER_NAMES[column - 2], value.d_string);
        }
        if (given == e_INT32 && column == 10) {
            return ErrorUtil::setErrorFormat(QVLINK_ERROR_INVALID_CONVERSION,
                                             "Fail converting %d to Enumeration.", value.d_int32);
        }
        if (given == e_FROM_NAME) {
            return ErrorUtil::setErrorFormat(QVLINK_ERROR_INVALID_CONVERSION,
                                             "Enumeration type could not be found for %s",
                                             value.d_name.string());
        }
        return rc;
    }
    // The record is made from the converted element, so its type follows the field and not the
    // kind of value that was given.
    FlatSchemaEncoder::encodeField(d_event, scratch);
    return 0;
}

// A null takes a slot just as a value does. Unlike set, it does not replace what is there: in the
// tree, a name that already has an element is refused. Ids 5 and 4101 share a slot but are
// different fields, so a null for the second one moves the message to the tree and then succeeds.
// The move remains even when the null is refused.
int PublishMessageInfoFlat::setValueNull(Name name)
{
    if (name.isNull()) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Null name");
    }
    const SchemaFieldDefImpl* field = nullptr;
    if (int rc = findField(&field, name)) {
        return rc;
    }
    if (!d_fallback) {
        const std::size_t bit = static_cast<std::size_t>(field->id()) & (k_NUM_BITS - 1);
        if (!d_written.test(bit)) {
            // A null record carries the field's data type code.
            d_event.appendItem(field->id(), field->typeDefinition()->datatype(), nullptr, 0, true);
            d_written.set(bit);
            return 0;
        }
        collide(name);
    }
    FieldImpl* child = nullptr;
    bool existed = false;
    // Makes the element if it is missing; existed tells a real repeat from two ids that merely
    // share a slot.
    if (int rc = d_fallback->getOrMakeElement(&child, &existed, name)) {
        return rc;
    }
    if (existed) {
        QV_LOG_SET_CATEGORY("qvlink.PublishMessageInfoFlat");
        QV_LOG_ERROR << "Name " << name.string() << " already set in current element.";
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG,
                                         "Name %s already set in current element.", name.string());
    }
    child->clearScalarValue();
    return 0;
}

// The number is kept twice: in the member for encoding the tree, and in the header word for
// publishing the event as it stands. The call therefore works before and after a collision. A
// negative number is stored as its unsigned 32-bit pattern, -1 as 0xFFFFFFFF.
void PublishMessageInfoFlat::setSequenceNumber(int sequenceNumber)
{
    d_sequenceNumber = sequenceNumber;
    flat_builder_detail::writeWord(d_event.extension().wordOf(api::EventHeader::e_SEQNO),
                                   static_cast<std::uint32_t>(sequenceNumber));
}

// Updates the member and the event together, for the same reason as setSequenceNumber.
void PublishMessageInfoFlat::setEventId(int eventId)
{
    d_eventId = eventId;
    d_event.setEventId(static_cast<std::uint32_t>(eventId));
}

// Before a collision the event is already complete and is appended as it is. With a tree, the
// header values are taken from the members again: an unset sequence number is sent as 0, and a
// non-zero d_resetDataSource counts as true.
int PublishMessageInfoFlat::encodeInto(api::SubscriptionDataMsgFormatter& formatter)
{
    if (!d_topic) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE,
                                   "No topic or root element to encode");
    }
    if (d_fallback) {
        FlatSchemaEncoder::encodeElement(formatter, *d_fallback, d_topic->streamId(), d_eventId,
                                         d_sequenceNumber.value_or(0), d_resetDataSource != 0,
                                         d_template, d_allocator_p);
        return 0;
    }
    formatter.appendEvent(d_event.header(), false, true);
    return 0;
}

// Before a collision each call decodes a new tree, so changes made to the result do not reach the
// message. After one, the caller shares the live tree that later sets fill and encodeInto
// publishes. A new tree takes its memory from d_allocator_p, which must outlive it.
std::shared_ptr<FieldImpl> PublishMessageInfoFlat::element()
{
    if (d_fallback) {
        return d_fallback;
    }
    auto root = std::allocate_shared<FieldImpl>(foundation::StlAllocator<FieldImpl>(d_allocator_p),
                                                d_definition_p, false, d_allocator_p);
    SubscriptionEventParser::parseTickFields(root.get(), d_event.header());
    return root;
}

}  // namespace qvlink
