/*
 * Decodes one wire tick event into the elements of a message. `parseEvent` chooses the path by the
 * event's format code, and the tick fields of each path go through `parseField`, which obtains the
 * child element for a field id. `setTickValue` then reads the bytes by wire type and passes the
 * result to a `setFieldValue` overload, which stores it directly or maps it to an enumeration
 * constant. Problems are logged and the rest of the event is still processed, so the caller gets
 * no failure result and a message may be only partly filled.
 */
#include "src/ticks/subscriptioneventparser.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/logging/log.h"
#include "foundation/logging/logmessage.h"
#include "foundation/logging/severity.h"
#include "groups/api/wire/hptime.h"
#include "include/qvlink/qvlink.h"
#include "src/common/errorutil.h"
#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/ber/berdecoder.h"
#include "foundation/system/byteorder.h"
#include "src/elements/elementberutil.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/schema/constantlistimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/ticks/throttlestrategypertick.h"
#include "src/ticks/tickwirevalues.h"

namespace qvlink {

namespace {

using foundation::LogAttribute;
using foundation::loadBigEndian;
using foundation::Severity;

// Marks hours, minutes and seconds as present, and no date or fraction.
constexpr int k_PARTS_HMS = QVLINK_DATETIME_HOURS_PART | QVLINK_DATETIME_MINUTES_PART |
                            QVLINK_DATETIME_SECONDS_PART;

// The "ParentField" and "FieldName" attributes of a value of `child`.
void addNames(foundation::LogMessage& message, const FieldImpl* root, const FieldImpl* child)
{
    message << LogAttribute("ParentField", root->definition()->name().string())
            << LogAttribute("FieldName", child->definition()->name().string());
}

HighPrecisionDatetime emptyDatetime()
{
    return DatetimeUtil::emptyValue();
}

// Declared ahead because `parseField` calls it before its definition further down.
void setTickValue(FieldImpl* root, FieldImpl* child, api::FieldRecord field);

}  // namespace

// The two callbacks only log, one for too few bytes and one for too many. What `readNumber`
// returns is passed on unchanged, and callers store a value only if the optional holds one.
template <class T>
std::optional<T> SubscriptionEventParser::readValue(api::FieldRecord field)
{
    QV_LOG_SET_CATEGORY("SubscriptionEventParser");
    return tickWireValues::readNumber<T>(
        field,
        [field] {
            QV_TICK_LOG(Severity::e_WARN, tickWireValues::describeLength(
                                              qvMessage_, "Not enough data for field", field));
        },
        [field] {
            QV_TICK_LOG(Severity::e_INFO, tickWireValues::describeLength(
                                              qvMessage_, "Too much data for field", field));
        });
}

// The template's body is in this source file, so other sources can link only to the types
// instantiated here. A new type needs its own line.
template std::optional<std::int16_t> SubscriptionEventParser::readValue(api::FieldRecord);
template std::optional<std::uint16_t> SubscriptionEventParser::readValue(api::FieldRecord);
template std::optional<std::int32_t> SubscriptionEventParser::readValue(api::FieldRecord);
template std::optional<std::uint32_t> SubscriptionEventParser::readValue(api::FieldRecord);
template std::optional<float> SubscriptionEventParser::readValue(api::FieldRecord);
template std::optional<double> SubscriptionEventParser::readValue(api::FieldRecord);
template std::optional<std::int64_t> SubscriptionEventParser::readValue(api::FieldRecord);
template std::optional<std::uint64_t> SubscriptionEventParser::readValue(api::FieldRecord);

namespace {

// The enumeration path of every setter: the constant `value` selects, or
// the failure.
int setFromConstant(FieldImpl* element, const ConstantImpl::Value& value)
{
    QV_LOG_SET_CATEGORY("SetFieldValue");
    const ConstantListImpl* list = element->definition()->typeDefinition()->enumeration();
    // A type without an enumeration gives a null list and ends in the same error as a value that
    // matches no constant.
    const ConstantImpl* constant = list ? list->findConstantForTickValue(value) : nullptr;
    if (constant) {
        return element->setValueFromConstant(constant, 0);
    }
    QV_TICK_LOG(Severity::e_ERROR, qvMessage_ << "Enumeration type could not be found.");
    return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Enumeration type could not be found.");
}

bool isEnumeration(const FieldImpl* element)
{
    return element->datatype() == DataType::ENUMERATION;
}

}  // namespace

// The argument type selects both the element's setter and the type of value used to search the
// enumeration, so callers convert the wire value to the intended type first.
int SubscriptionEventParser::setFieldValue(FieldImpl* element, char value)
{
    return isEnumeration(element) ? setFromConstant(element, value)
                                  : element->setValueChar(value, 0);
}

int SubscriptionEventParser::setFieldValue(FieldImpl* element, std::int32_t value)
{
    return isEnumeration(element) ? setFromConstant(element, value)
                                  : element->setValueInt32(value, 0);
}

int SubscriptionEventParser::setFieldValue(FieldImpl* element, float value)
{
    return isEnumeration(element) ? setFromConstant(element, value)
                                  : element->setValueFloat32(value, 0);
}

int SubscriptionEventParser::setFieldValue(FieldImpl* element, double value)
{
    return isEnumeration(element) ? setFromConstant(element, value)
                                  : element->setValueFloat64(value, 0);
}

int SubscriptionEventParser::setFieldValue(FieldImpl* element, std::string_view value)
{
    // The text ends at the first NUL.
    const std::string text(value.substr(0, value.find('\0')));
    // A view need not end in NUL, so the owned copy is what makes `c_str()` usable. For the bytes
    // `AB\0\0` the text is `AB`; with no NUL, `find` gives `npos` and the whole view is kept.
    return isEnumeration(element) ? setFromConstant(element, text)
                                  : element->setValueString(text.c_str(), 0);
}

int SubscriptionEventParser::setFieldValue(FieldImpl* element, const HighPrecisionDatetime& value)
{
    return isEnumeration(element) ? setFromConstant(element, value)
                                  : element->setValueDatetime(value, 0);
}

int SubscriptionEventParser::setFieldValue(FieldImpl* element, std::int64_t value)
{
    return isEnumeration(element) ? setFromConstant(element, value)
                                  : element->setValueInt64(value, 0);
}

// A bare `const char*` argument would choose this overload, because pointer to bool is a standard
// conversion and outranks the one to `std::string_view`. Text must therefore be passed as a view.
int SubscriptionEventParser::setFieldValue(FieldImpl* element, bool value)
{
    return isEnumeration(element) ? setFromConstant(element, value)
                                  : element->setValueBool(value, 0);
}

namespace {

// The classic tick of a CLASSIC or CLASSIC_HYBRID event: its value, size and
// time into the children with ids f x 65536, + 1 and + 2, f being the
// event id. Every step runs whatever the previous one did.
void parseClassic(FieldImpl* root, api::EventHeader header)
{
    QV_LOG_SET_CATEGORY("SubscriptionEventParser");
    // An event too short for its classic part has no classic tick.
    if (header.eventLength() < std::uint32_t(header.fixedHeaderSize()) + 8) {
        return;
    }
    // The length test above covers the eight bytes read here: four for the value and four for the
    // size, both big-endian. The time is taken from the header instead.
    const unsigned char* part = header.data() + header.fixedHeaderSize();
    // Reinterprets the bits and does not convert the number: 0x3F800000 becomes 1.0.
    const float value = std::bit_cast<float>(loadBigEndian<std::uint32_t>(part));
    const std::int32_t size = std::int32_t(loadBigEndian<std::uint32_t>(part + 4));
    const std::uint32_t seconds = header.eventTime();
    // Starts from the empty value, then marks and fills only the time of day.
    HighPrecisionDatetime time = emptyDatetime();
    time.datetime.parts = k_PARTS_HMS;
    // The remainder drops whole days: 90061 seconds give 25 hours, stored as 1, and the time is
    // 01:01:01.
    time.datetime.hours = std::uint8_t((seconds / 3600) % 24);
    time.datetime.minutes = std::uint8_t((seconds / 60) % 60);
    time.datetime.seconds = std::uint8_t(seconds % 60);

    // Computed in 64 bits because the product can exceed an int. Event id 3 gives the children
    // 196608, 196609 and 196610, while 40000 would give 2621440000.
    const std::int64_t base = std::int64_t(header.eventId()) * 65536;
    // The child of id base + offset, or null (ids beyond an int have none).
    const auto child = [root, base](int offset) -> FieldImpl* {
        const std::int64_t id = base + offset;
        FieldImpl* result = nullptr;
        // The range is tested before the id is narrowed to int; otherwise a large id could wrap
        // and select another child.
        if (id > INT32_MAX || root->makeElementById(&result, int(id)) != 0) {
            return nullptr;
        }
        return result;
    };
    // A missing child and a refused value are logged separately, and neither stops the size and
    // time steps below.
    if (FieldImpl* element = child(0)) {
        if (SubscriptionEventParser::setFieldValue(element, value) != 0) {
            QV_TICK_LOG(Severity::e_ERROR, qvMessage_ << "Failed to map clasic tick value.");
        }
    }
    else {
        QV_TICK_LOG(Severity::e_ERROR, qvMessage_ << "Failed to map value field");
    }
    if (FieldImpl* element = child(1)) {
        if (SubscriptionEventParser::setFieldValue(element, size) != 0) {
            QV_TICK_LOG(Severity::e_ERROR, qvMessage_ << "Failed to map clasic tick value.");
        }
    }
    else {
        QV_TICK_LOG(Severity::e_ERROR, qvMessage_ << "Failed to map size field");
    }
    if (FieldImpl* element = child(2)) {
        if (SubscriptionEventParser::setFieldValue(element, time) != 0) {
            QV_TICK_LOG(Severity::e_ERROR, qvMessage_ << "Failed to map clasic tick value.");
        }
    }
    else {
        QV_TICK_LOG(Severity::e_ERROR, qvMessage_ << "Failed to map time field");
    }
}

// Makes the `size` bytes at `data` the message's private data: sharing the
// buffer of `payload` that holds them all, else as a copy of the message's
// own.
void keepPrivateData(MessageImpl* message, const unsigned char* data, std::size_t size,
                     const foundation::Blob* payload)
{
    // Without a payload there is no buffer to share, so the bytes are copied.
    if (payload) {
        for (int i = 0; i < payload->numBuffers(); ++i) {
            const foundation::BlobBuffer& buffer = payload->buffer(i);
            const unsigned char* begin = reinterpret_cast<const unsigned char*>(buffer.data());
            // `std::less_equal` gives a total order even for pointers into different arrays, where
            // the built-in comparison is unspecified.
            const std::less_equal<const unsigned char*> atMost;
            // The range must lie wholly inside one buffer, and its end may equal the buffer's end.
            // In a buffer of 100 bytes, 40 bytes from offset 60 fit and 41 do not. A negative
            // buffer size counts as 0.
            if (begin && atMost(begin, data) &&
                atMost(data + size, begin + std::max(buffer.size(), 0))) {
                // The pointer shares ownership of the buffer while pointing at `data`, so the
                // bytes stay valid as long as the message holds it.
                message->setPrivateData(
                    data, size, std::shared_ptr<const void>(buffer.buffer(), data));
                return;
            }
        }
    }
    // Also reached when the bytes span two buffers, since no single buffer then holds them all.
    auto copy = std::make_shared<std::vector<unsigned char>>(data, data + size);
    // Taken before `copy` is moved from, because a moved-from pointer is empty. Moving it does not
    // relocate the bytes, so `copied` stays valid.
    const unsigned char* copied = copy->data();
    message->setPrivateData(copied, size, std::move(copy));
}

// The schema-based part of a DICTIONARY_BASED event, then the tick fields
// after it.
void parseSchemaBased(MessageImpl* message, FieldImpl* root, api::EventHeader header,
                      const foundation::Blob* payload)
{
    QV_LOG_SET_CATEGORY("SubscriptionEventParser");
    api::SchemaEventReader reader(header);
    // An empty body is logged, but the tick fields after it are still read.
    if (reader.bodyLength() >= 1) {
        const int encoding = reader.encoding();
        if (encoding == 2) {
            foundation::FixedMemInStreamBuf body(reinterpret_cast<const char*>(reader.bodyStart()),
                                                 reader.bodyLength());
            foundation::BerDecoder decoder;
            // Decodes straight into the message's root element. A non-zero result is logged with
            // the decoder's own messages and does not end the event.
            const int rc = decoder.decode(&body, root);
            if (rc != 0) {
                QV_TICK_LOG(Severity::e_ERROR,
                            qvMessage_ << "Decoding failed for schema based tick"
                                       << LogAttribute("Ret", rc)
                                       << LogAttribute("Reason", decoder.loggedMessages()));
            }
        }
        else if (encoding == 5) {
            // This body is not decoded here; its bytes are attached to the message as they are.
            keepPrivateData(message, reader.bodyStart(), reader.bodyLength(), payload);
        }
        else {
            QV_TICK_LOG(Severity::e_ERROR, qvMessage_ << "Received unsupported encoding type "
                                                      << "for SCHEMA_BASED subscription event."
                                                      << LogAttribute("EncodingType", encoding));
        }
    }
    else {
        QV_TICK_LOG(Severity::e_ERROR,
                    qvMessage_ << "The event received is not schema based. "
                               << "Go ahead and process self describing event field part.");
    }
    // Runs whatever happened to the body, including a failed decoding or an unsupported encoding.
    while (reader.next()) {
        SubscriptionEventParser::parseField(root, reader.current());
    }
}

}  // namespace

void SubscriptionEventParser::parseEvent(MessageImpl* message, api::EventHeader header,
                                         const foundation::Blob* payload)
{
    FieldImpl* root = message->fieldImpl().get();
    // Without a root element there is nowhere to put values, so the event is left unread.
    if (root == nullptr) {
        return;
    }
    using Format = api::EventFormat;
    // A format not listed here is ignored without a log entry.
    switch (header.formatCode()) {
      case Format::SELF_DESCRIBING: parseTickFields(root, header); return;
      case Format::CLASSIC: parseClassic(root, header); return;
      case Format::CLASSIC_HYBRID:
        // The classic part goes first, so tick fields addressed to the same children are applied
        // after it.
        parseClassic(root, header);
        parseTickFields(root, header);
        return;
      case Format::SCHEMA_BASED: parseSchemaBased(message, root, header, payload); return;
      default: return;
    }
}

void SubscriptionEventParser::parseTickFields(FieldImpl* root, api::EventHeader header)
{
    api::EventFieldIterator fields(header);
    while (fields.next()) {
        parseField(root, fields.current());
    }
}

void SubscriptionEventParser::parseField(FieldImpl* root, api::FieldRecord field)
{
    QV_LOG_SET_CATEGORY("SubscriptionEventParser");
    FieldImpl* child = nullptr;
    // Both the return code and the pointer are tested because `child` is dereferenced below. A
    // field whose child cannot be made is skipped, and the caller goes on to the next one.
    if (root->makeElementById(&child, field.fieldId()) != 0 || child == nullptr) {
        QV_TICK_LOG(Severity::e_DEBUG, qvMessage_ << "Failed to create subfield with id"
                                                  << std::to_string(field.fieldId()));
        return;
    }
    // Handled before any decoding by type, so a null field clears its element instead of reaching
    // the length checks below.
    if (field.isNullValue()) {
        child->clearScalarValue();
        return;
    }
    setTickValue(root, child, field);
}

namespace {

using Parser = SubscriptionEventParser;

void setDatetimeTz(FieldImpl* root, FieldImpl* child, api::FieldRecord field)
{
    QV_LOG_SET_CATEGORY("SubscriptionEventParser");
    const std::uint32_t length = field.dataLength();
    // Must come first, because the wire object below is built from a bare pointer and gets no
    // length. Longer data passes without a log entry.
    if (length < tickWireValues::DatetimeTzWire::k_LENGTH) {
        // The last macro argument holds two statements: the text is streamed first, then
        // `addNames` appends its attributes to the same `qvMessage_`.
        QV_TICK_LOG(Severity::e_WARN, qvMessage_ << "Invalid data length for DATETIME_TZ: "
                                                 << std::to_string(length);
                    addNames(qvMessage_, root, child));
        return;
    }
    const tickWireValues::DatetimeTzWire wire(field.data());
    // Offset and milliseconds are both checked before `value()` is called, and the first bad one
    // ends the field with the element not set.
    if (!wire.offsetIsValid()) {
        QV_TICK_LOG(Severity::e_WARN, qvMessage_ << "Invalid time offset wire value: "
                                                 << std::to_string(wire.d_offset);
                    addNames(qvMessage_, root, child));
        return;
    }
    if (!wire.millisecondsAreValid()) {
        QV_TICK_LOG(Severity::e_WARN, qvMessage_ << "Invalid millisecond wire value: "
                                                 << std::to_string(wire.d_milliseconds);
                    addNames(qvMessage_, root, child));
        return;
    }
    Parser::setFieldValue(child, wire.value());
}

void setHpTime(FieldImpl* root, FieldImpl* child, api::FieldRecord field)
{
    QV_LOG_SET_CATEGORY("SubscriptionEventParser");
    tickWireValues::HpTimeWire wire{0};
    // The reader gets the length and reports by its result whether it could read the value. On
    // failure `wire` is not used further.
    if (!api::readHpTime(&wire.d_picoseconds, field.data(), int(field.dataLength()))) {
        QV_TICK_LOG(Severity::e_WARN, qvMessage_ << "Invalid data length for HP_TIME: "
                                                 << std::to_string(field.dataLength());
                    addNames(qvMessage_, root, child));
        return;
    }
    // Data of a readable length can still hold a value out of range, so this is a second check
    // with its own log text.
    if (!wire.isValid()) {
        QV_TICK_LOG(Severity::e_WARN, qvMessage_ << "Invalid hp time wire value: "
                                                 << std::to_string(wire.d_picoseconds)
                                                 << wire.clockText();
                    addNames(qvMessage_, root, child));
        return;
    }
    Parser::setFieldValue(child, wire.value());
}

// A DATE value; `fromDatetime` tells a DATETIME field, whose invalid date
// is its own log statement.
void setDate(FieldImpl* root, FieldImpl* child, std::int32_t wire, bool fromDatetime)
{
    QV_LOG_SET_CATEGORY("SubscriptionEventParser");
    HighPrecisionDatetime value;
    // `value` is used only when `dateOf` accepts the number; otherwise the element is not set and
    // the number is logged.
    if (tickWireValues::dateOf(wire, &value)) {
        Parser::setFieldValue(child, value);
        return;
    }
    if (fromDatetime) {
        QV_TICK_LOG(Severity::e_WARN, qvMessage_ << "Invalid dateortime wire value: "
                                                 << std::to_string(wire);
                    addNames(qvMessage_, root, child));
    }
    else {
        QV_TICK_LOG(Severity::e_WARN, qvMessage_ << "Invalid date wire value: "
                                                 << std::to_string(wire);
                    addNames(qvMessage_, root, child));
    }
}

void setTime(FieldImpl* root, FieldImpl* child, std::int32_t wire)
{
    QV_LOG_SET_CATEGORY("SubscriptionEventParser");
    // 86399 is the last second of a day, 24 x 3600 - 1. The cast turns negative numbers into large
    // ones, -1 into 4294967295, so one comparison rejects both ends.
    if (std::uint32_t(wire) > 86399) {
        QV_TICK_LOG(Severity::e_WARN, qvMessage_ << "Invalid time wire value: "
                                                 << std::to_string(wire);
                    addNames(qvMessage_, root, child));
        return;
    }
    Parser::setFieldValue(child, tickWireValues::timeOf(std::uint32_t(wire)));
}

// Expects a field that is not null and a child already made by `parseField`. The results of
// `setFieldValue` are not examined here; a failed enumeration lookup has already been logged by
// `setFromConstant`.
void setTickValue(FieldImpl* root, FieldImpl* child, api::FieldRecord field)
{
    QV_LOG_SET_CATEGORY("SubscriptionEventParser");
    using Type = api::TickFieldType;
    const std::uint32_t length = field.dataLength();
    switch (field.typeCode()) {
      case Type::CHAR:
      case Type::UCHAR:
        // The first byte alone is used. With no data the element is not set and nothing is logged.
        if (length > 0) {
            Parser::setFieldValue(child, char(field.data()[0]));
        }
        return;
      case Type::SHORT:
        if (auto v = Parser::readValue<std::int16_t>(field)) {
            Parser::setFieldValue(child, std::int32_t(*v));
        }
        return;
      case Type::USHORT:
        if (auto v = Parser::readValue<std::uint16_t>(field)) {
            // Every 16-bit unsigned value, up to 65535, fits the signed 32-bit overload.
            Parser::setFieldValue(child, std::int32_t(*v));
        }
        return;
      case Type::LONG:
        if (auto v = Parser::readValue<std::int32_t>(field)) {
            Parser::setFieldValue(child, *v);
        }
        return;
      case Type::ULONG:
        if (auto v = Parser::readValue<std::uint32_t>(field)) {
            // Widened to 64 bits because values up to 4294967295 do not fit a signed 32-bit
            // integer.
            Parser::setFieldValue(child, std::int64_t(*v));
        }
        return;
      case Type::IEEE_FLOAT:
        if (auto v = Parser::readValue<float>(field)) {
            Parser::setFieldValue(child, *v);
        }
        return;
      case Type::IEEE_DOUBLE:
        if (auto v = Parser::readValue<double>(field)) {
            Parser::setFieldValue(child, *v);
        }
        return;
      case Type::LONG64:
        if (auto v = Parser::readValue<std::int64_t>(field)) {
            Parser::setFieldValue(child, *v);
        }
        return;
      case Type::ULONG64:
        if (auto v = Parser::readValue<std::uint64_t>(field)) {
            // There is no wider signed overload to move to, so a value above 9223372036854775807
            // is logged and dropped; the cast below would make it negative.
            if (*v > std::uint64_t(INT64_MAX)) {
                QV_TICK_LOG(Severity::e_WARN, qvMessage_ << "Integer beyond representable range: "
                                                         << std::to_string(*v);
                            addNames(qvMessage_, root, child));
                return;
            }
            Parser::setFieldValue(child, std::int64_t(*v));
        }
        return;
      case Type::DATE:
        if (auto v = Parser::readValue<std::int32_t>(field)) {
            setDate(root, child, *v, false);
        }
        return;
      case Type::TIME:
        if (auto v = Parser::readValue<std::int32_t>(field)) {
            setTime(root, child, *v);
        }
        return;
      case Type::DATETIME:
        if (auto v = Parser::readValue<std::int32_t>(field)) {
            // One number carries either a time or a date: 0 to 86399 is a time of day, anything
            // else, negative numbers included, is tried as a date. 34200 goes to `setTime`, 86400
            // to `setDate`. The range test in `setTime` therefore cannot fail on this path.
            if (std::uint32_t(*v) > 86399) {
                setDate(root, child, *v, true);
            }
            else {
                setTime(root, child, *v);
            }
        }
        return;
      case Type::STRING:
        // The view is limited by the field's length, so the wire text needs no closing NUL. A
        // length of 0 sets an empty text.
        Parser::setFieldValue(
            child, std::string_view(reinterpret_cast<const char*>(field.data()), length));
        return;
      case Type::COMPLEXTTYPE:
        // The child element already exists at this point; it is just given no value.
        QV_TICK_LOG(Severity::e_INFO, qvMessage_ << "Complex field value ignored.";
                    addNames(qvMessage_, root, child));
        return;
      case Type::BOOLEAN:
        // Tested before the first byte is read below.
        if (length == 0) {
            QV_TICK_LOG(Severity::e_WARN, qvMessage_ << "No data provided for BOOLEAN.";
                        addNames(qvMessage_, root, child));
            return;
        }
        // Any non-zero first byte means true, so 2 counts as true; further bytes are not looked
        // at. The comparison yields a bool and so selects the bool overload.
        Parser::setFieldValue(child, field.data()[0] != 0);
        return;
      case Type::DATETIME_TZ: setDatetimeTz(root, child, field); return;
      case Type::HP_TIME: setHpTime(root, child, field); return;
      default:
        // An unknown type code costs only this field, and the caller's loop goes on with the next
        // one.
        QV_TICK_LOG(Severity::e_DEBUG, qvMessage_ << "Invalid datatype: "
                                                  << std::to_string(field.typeCode());
                    addNames(qvMessage_, root, child));
        return;
    }
}

}  // namespace

}  // namespace qvlink
