/*
 * Fills a publish-message builder from a JSON or XML text. The text is first decoded into a
 * generic aggregate shaped by the message schema; the aggregate is then walked in the order of the
 * schema, and values that are present are replayed as calls on the builder. The replay methods
 * call one another to follow the nesting, and hasContent tells them which sequences and choices
 * hold anything. A refusal is thrown from whatever depth it occurs at, and formatMessage turns it
 * into an error code. Parsing ends before the first builder call, so text that fails to parse
 * leaves the builder untouched.
 */
#include "src/messagebuilding/messageformatterimpl.h"

#include <sstream>
#include <string>
#include <utility>

#include "foundation/codec/json/jsonaggregatedecoder.h"
#include "foundation/codec/json/jsondecoderoptions.h"
#include "foundation/codec/xml/xmlaggregatedecoder.h"
#include "foundation/codec/xml/xmldecoder.h"
#include "foundation/codec/xml/xmldecoderoptions.h"
#include "foundation/codec/xml/xmlerrorinfo.h"
#include "foundation/codec/xml/xmlminireader.h"
#include "src/common/datetimeutil.h"
#include "src/common/errorutil.h"
#include "src/messagebuilding/schemarecordutil.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"

namespace qvlink {

using foundation::selfdesc::Aggregate;
using foundation::selfdesc::AggregateRaw;
using foundation::selfdesc::FieldSelector;

namespace messageformatterimplcpp {
namespace {

// The result of a failed replay.
constexpr int k_REPLAY_FAILED = 6;
// Nesting limit given to both decoders. The replay recurses along the decoded data, so this also
// bounds how deep it goes.
constexpr int k_MAX_DEPTH = 32;

// Masks for the parts field, which marks the members of a date-time that count. A full date-time
// carries 0x77, or 0xF7 when it also has a fraction.
constexpr std::uint8_t k_DATE_PARTS = 0x07;
constexpr std::uint8_t k_TIME_PARTS = 0x70;
constexpr std::uint8_t k_FRACTION_PART = 0x80;

using Exception = SchemaRecordUtil::Exception;

// Stops the replay at a builder's refusal, with the builder's text.
void check(int rc)
{
    // The error text is read straight after the failed call, before another call can replace it.
    // The throw skips the builder calls still to come, popElement included, and calls already made
    // are not undone here.
    if (rc != 0) {
        const ErrorUtil_ErrorInfo* info = ErrorUtil::errorInfo();
        throw Exception(info ? std::string(info->text) : std::string());
    }
}

// The date starts at 0001-01-01 instead of zeros, so a value with only a time still holds a real
// calendar date. No part is set yet; each caller marks just what it fills in.
HighPrecisionDatetime emptyDatetime()
{
    HighPrecisionDatetime result{};
    result.datetime.year = 1;
    result.datetime.month = 1;
    result.datetime.day = 1;
    return result;
}

// 123 milliseconds and 456 microseconds make 123456, stored as 123 milliseconds and 456000000
// picoseconds. A zero fraction leaves its part clear, so 10:00:00.000 and 10:00:00 give the same
// value.
void setFraction(HighPrecisionDatetime* result, int millisecond, int microsecond)
{
    const std::uint32_t micros = std::uint32_t(millisecond) * 1000 + std::uint32_t(microsecond);
    if (micros != 0) {
        result->datetime.milliseconds = std::uint16_t(micros / 1000);
        result->picoseconds = (micros % 1000) * 1000000;
        result->datetime.parts |= k_FRACTION_PART;
    }
}

HighPrecisionDatetime fromDate(const foundation::Date& date)
{
    HighPrecisionDatetime result = emptyDatetime();
    result.datetime.year = std::uint16_t(date.year());
    result.datetime.month = std::uint8_t(date.month());
    result.datetime.day = std::uint8_t(date.day());
    result.datetime.parts = k_DATE_PARTS;
    return result;
}

HighPrecisionDatetime fromTime(const foundation::Time& time)
{
    HighPrecisionDatetime result = emptyDatetime();
    result.datetime.hours = std::uint8_t(time.hour());
    result.datetime.minutes = std::uint8_t(time.minute());
    result.datetime.seconds = std::uint8_t(time.second());
    result.datetime.parts = k_TIME_PARTS;
    setFraction(&result, time.millisecond(), time.microsecond());
    return result;
}

HighPrecisionDatetime fromDatetime(const foundation::Datetime& value)
{
    HighPrecisionDatetime result = fromDate(value.date());
    result.datetime.hours = std::uint8_t(value.hour());
    result.datetime.minutes = std::uint8_t(value.minute());
    result.datetime.seconds = std::uint8_t(value.second());
    // Replaces the parts that fromDate set, and has to stand before setFraction, which adds its
    // bit to what is there; an assignment after it would clear that bit.
    result.datetime.parts = k_DATE_PARTS | k_TIME_PARTS;
    setFraction(&result, value.millisecond(), value.microsecond());
    return result;
}

[[noreturn]] void refuseType(int datatype)
{
    throw Exception(SchemaRecordUtil::unsupportedTypeText(SchemaRecordUtil::refusedTypeName(datatype)));
}

// The lookup goes by the element's schema name, so the schema behind the aggregate has to use the
// same names as the type definition that is walked beside it.
Aggregate fieldOf(const Aggregate& value, const SchemaFieldDefImpl& element)
{
    return value.field(FieldSelector(element.name().string()));
}

bool isComplex(int datatype)
{
    return datatype == DataType::SEQUENCE || datatype == DataType::CHOICE;
}

}  // namespace
}  // namespace messageformatterimplcpp

using namespace messageformatterimplcpp;

int decodeJsonText(AggregateRaw* aggregate, const char* text)
{
    foundation::JsonDecoderOptions options;
    options.setMaxDepth(k_MAX_DEPTH);
    options.setSkipUnknownElements(false);
    foundation::JsonAggregateDecoder decoder;
    std::istringstream stream{std::string(text)};
    // This decoder reports failure by its return value, which is folded into the stream's state so
    // that one test at the end covers both. Unknown elements are not skipped, so a name the schema
    // lacks fails the whole text.
    if (stream.good() && decoder.decode(stream.rdbuf(), aggregate, options) != 0) {
        stream.setstate(std::ios_base::failbit);
    }
    return stream.fail() || stream.bad() ? -1 : 0;
}

int decodeXmlText(AggregateRaw* aggregate, const char* text)
{
    foundation::DecoderOptions options;
    options.setMaxDepth(k_MAX_DEPTH);
    options.setFormattingMode(0);
    options.setSkipUnknownElements(false);
    foundation::MiniReader reader;
    foundation::XmlErrorInfo errorInfo;
    // The decoder is given the addresses of the options, the reader and the error record, so all
    // three are declared before it and outlive it. Failure is read from the stream's state below.
    foundation::Decoder decoder(&options, &reader, &errorInfo);
    std::istringstream stream{std::string(text)};
    foundation::XmlAggregateDecoder::decode(&decoder, stream, aggregate);
    return stream.fail() || stream.bad() ? -1 : 0;
}

// A formatter made this way is given no schema, and both format methods then return
// QVLINK_ERROR_ILLEGAL_STATE.
MessageFormatterImpl::MessageFormatterImpl(std::shared_ptr<PublishMessageInfo> builder)
: d_builder(std::move(builder))
{
}

// The definition is held as a plain pointer, so it has to outlive the formatter, while the builder
// and the schema are shared.
MessageFormatterImpl::MessageFormatterImpl(
    std::shared_ptr<PublishMessageInfo> builder, const SchemaFieldDefImpl* definition,
    std::shared_ptr<const foundation::selfdesc::Schema> schema)
: d_builder(std::move(builder))
, d_definition_p(definition)
, d_schema(std::move(schema))
{
}

int MessageFormatterImpl::formatMessageJson(const char* text)
{
    return formatMessage(text, true, decodeJsonText);
}

int MessageFormatterImpl::formatMessageXml(const char* text)
{
    return formatMessage(text, false, decodeXmlText);
}

template <class DECODE>
int MessageFormatterImpl::formatMessage(const char* text, bool makePresent, DECODE decode)
{
    if (!d_schema || !d_definition_p || !d_definition_p->typeDefinition()) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE,
                                   "Message formatter has no message schema");
    }
    const Aggregate aggregate(d_schema, "Root");
    if (aggregate.isError()) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_STATE,
                                   "Message formatter has no message schema");
    }
    // The decoder fills this view and the replay below reads the aggregate, so the view has to
    // come from that same aggregate. The flag must be set before decoding starts.
    AggregateRaw view = aggregate.aggregateRaw();
    view.setMakePresentFlag(makePresent);
    if (decode(&view, text) != 0) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Error parsing input string");
    }
    try {
        replayFields(aggregate, *d_definition_p->typeDefinition());
    }
    catch (const Exception& e) {
        return ErrorUtil::setError(k_REPLAY_FAILED, e.what());
    }
    return 0;
}

void MessageFormatterImpl::replayFields(const Aggregate& value, const SchemaTypeDefImpl& type)
{
    // Fields are replayed in the order of the type definition, whatever their order in the text.
    // The element's maximum count, not the number of values found, decides between a single value
    // and an array, so an array with one item is still replayed as an array.
    for (const auto& element : type.elements()) {
        const Aggregate field = fieldOf(value, *element);
        if (field.isNull()) {
            continue;
        }
        if (element->maxValues() <= 1) {
            replayValue(element->name(), *element, field);
        }
        else {
            replayArray(element->name(), *element, field);
        }
    }
}

void MessageFormatterImpl::replayValue(Name name, const SchemaFieldDefImpl& element,
                                       const Aggregate& value)
{
    PublishMessageInfo& builder = *d_builder;
    // Used without a null test: each element below the root must have a type definition, as
    // formatMessage tests only the root's.
    const SchemaTypeDefImpl& type = *element.typeDefinition();
    switch (type.datatype()) {
    case DataType::BOOL: check(builder.setValueBool(name, value.asBool())); return;
    case DataType::CHAR: check(builder.setValueChar(name, value.asChar())); return;
    case DataType::INT32: check(builder.setValueInt32(name, value.asInt())); return;
    case DataType::INT64: check(builder.setValueInt64(name, value.asInt64())); return;
    case DataType::FLOAT32: check(builder.setValueFloat32(name, value.asFloat())); return;
    case DataType::FLOAT64: check(builder.setValueFloat64(name, value.asDouble())); return;
    // An enumeration value is passed as its text, like a string. The temporary string lives until
    // the call ends, so the pointer is good for that call only.
    case DataType::STRING:
    case DataType::ENUMERATION:
        check(builder.setValueString(name, value.asString().c_str()));
        return;
    case DataType::DATE: check(builder.setValueDatetime(name, fromDate(value.asDate()))); return;
    case DataType::TIME: check(builder.setValueDatetime(name, fromTime(value.asTime()))); return;
    case DataType::DATETIME:
        check(builder.setValueDatetime(name, fromDatetime(value.asDatetime())));
        return;
    // An empty sequence is still pushed and popped, so the element exists with nothing in it. The
    // hasContent test also keeps an empty choice nested in such a sequence from raising an error.
    case DataType::SEQUENCE:
        check(builder.pushElement(name));
        if (hasContent(value, type)) {
            replayFields(value, type);
        }
        check(builder.popElement());
        return;
    // The test comes before pushElement, so a refused choice opens no element in the builder.
    case DataType::CHOICE:
        if (!hasContent(value, type)) {
            throw Exception("Empty choices are not valid!");
        }
        check(builder.pushElement(name));
        replayFields(value, type);
        check(builder.popElement());
        return;
    default:
        refuseType(type.datatype());
    }
}

void MessageFormatterImpl::replayArray(Name name, const SchemaFieldDefImpl& element,
                                       const Aggregate& value)
{
    PublishMessageInfo& builder = *d_builder;
    const SchemaTypeDefImpl& type = *element.typeDefinition();
    const int datatype = type.datatype();
    const int n = value.aggregateRaw().length();
    if (isComplex(datatype)) {
        bool anyContent = false;
        for (int i = 0; i < n && !anyContent; ++i) {
            anyContent = hasContent(value[i], type);
        }
        // Differs from a single empty sequence, which is still created: an array whose sequences
        // are all empty is left out altogether.
        if (!anyContent) {
            if (datatype == DataType::CHOICE) {
                throw Exception("Empty choices are not valid!");
            }
            return;
        }
        check(builder.pushElement(name));
        // Once one item has content, all items are appended, so positions are kept: for [{}, {"a":
        // 1}] the builder gets two elements, the first of them empty. Each appendElement has its
        // own popElement, and the last pop closes the array.
        for (int i = 0; i < n; ++i) {
            check(builder.appendElement());
            replayFields(value[i], type);
            check(builder.popElement());
        }
        check(builder.popElement());
        return;
    }
    // Refuses a type before pushElement, so an unsupported one opens no element, even when the
    // array has no items. It also leaves only STRING and ENUMERATION for the default branch in the
    // loop below; a new type has to be added to both switches.
    switch (datatype) {
    case DataType::BOOL:
    case DataType::CHAR:
    case DataType::INT32:
    case DataType::INT64:
    case DataType::FLOAT32:
    case DataType::FLOAT64:
    case DataType::STRING:
    case DataType::ENUMERATION:
    case DataType::DATE:
    case DataType::TIME:
    case DataType::DATETIME:
        break;
    default:
        refuseType(datatype);
    }
    check(builder.pushElement(name));
    for (int i = 0; i < n; ++i) {
        const Aggregate item = value[i];
        switch (datatype) {
        case DataType::BOOL: check(builder.appendValueBool(item.asBool())); break;
        case DataType::CHAR: check(builder.appendValueChar(item.asChar())); break;
        case DataType::INT32: check(builder.appendValueInt32(item.asInt())); break;
        case DataType::INT64: check(builder.appendValueInt64(item.asInt64())); break;
        case DataType::FLOAT32: check(builder.appendValueFloat32(item.asFloat())); break;
        case DataType::FLOAT64: check(builder.appendValueFloat64(item.asDouble())); break;
        case DataType::DATE: check(builder.appendValueDatetime(fromDate(item.asDate()))); break;
        case DataType::TIME: check(builder.appendValueDatetime(fromTime(item.asTime()))); break;
        case DataType::DATETIME:
            check(builder.appendValueDatetime(fromDatetime(item.asDatetime())));
            break;
        default:
            check(builder.appendValueString(item.asString().c_str()));
            break;
        }
    }
    check(builder.popElement());
}

// True when a simple field is present at some depth. Containers do not count by themselves: {"a":
// {"b": {}}} has no content, but {"a": {"b": {"c": 5}}} does.
bool MessageFormatterImpl::hasContent(const Aggregate& value, const SchemaTypeDefImpl& type)
{
    // This also ends the recursion: an absent nested field arrives as null, so a type that
    // contains itself is followed only as far as the data goes.
    if (value.isNull() || !value.recordDef()) {
        return false;
    }
    for (const auto& element : type.elements()) {
        const Aggregate field = fieldOf(value, *element);
        const SchemaTypeDefImpl* elementType = element->typeDefinition();
        if (elementType && isComplex(elementType->datatype())) {
            if (element->maxValues() <= 1) {
                if (hasContent(field, *elementType)) {
                    return true;
                }
                continue;
            }
            if (field.isNull()) {
                continue;
            }
            const int n = field.aggregateRaw().length();
            for (int i = 0; i < n; ++i) {
                if (hasContent(field[i], *elementType)) {
                    return true;
                }
            }
            continue;
        }
        // Simple fields and arrays of simple values count by presence alone, and so does an
        // element without a type definition.
        if (!field.isNull()) {
            return true;
        }
    }
    return false;
}

}  // namespace qvlink
