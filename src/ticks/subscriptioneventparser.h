#ifndef SRC_TICKS_SUBSCRIPTIONEVENTPARSER_H
#define SRC_TICKS_SUBSCRIPTIONEVENTPARSER_H

// Decoding of tick fields into a field element tree. Every value found in a
// tick field is stored into the child of the root whose definition id is
// the field id, converted by the field's type code. Decoding is forgiving:
// a value that cannot be read or stored is logged (each log statement
// through its own per-tick throttle) and skipped, and the rest of the event
// is still decoded.
//
// Log categories: "SubscriptionEventParser", and "SetFieldValue" for an
// enumeration value without constant.

#include <cstdint>
#include <optional>
#include <string_view>

#include "foundation/buffers/blob.h"
#include "groups/api/ticks/eventheader.h"
#include "groups/api/ticks/fieldrecord.h"
#include "src/common/datetimeutil.h"

namespace qvlink {

class FieldImpl;
class MessageImpl;

struct SubscriptionEventParser {
    // Decodes the event of `header` (complete, its whole length present)
    // into the message's field element root, by the event's format:
    // SELF_DESCRIBING the tick fields; CLASSIC the classic tick;
    // CLASSIC_HYBRID the classic tick, then the tick fields;
    // DICTIONARY_BASED the schema-based part (a BER body into the root, or
    // a self-describing part kept as the message's private data), then the
    // tick fields after it; any other format nothing. A message without a
    // field element root is left unchanged.
    //
    // The private data keeps its memory alive: when the body lies inside
    // one of `payload`'s buffers the message shares that buffer; otherwise
    // (no payload, or an event gathered outside the payload's buffers) the
    // message gets a copy of the body.
    static void parseEvent(MessageImpl* message, api::EventHeader header,
                           const foundation::Blob* payload = nullptr);

    // Decodes the tick fields of `header`'s event, in order, into `root`
    // (no decompressor: a COMPRESSED field is an invalid datatype).
    static void parseTickFields(FieldImpl* root, api::EventHeader header);

    // Decodes one tick field into the child of `root` with the field's id.
    static void parseField(FieldImpl* root, api::FieldRecord field);

    // The big-endian number in the first sizeof(T) data bytes of `field`
    // (floats reinterpret the bits); none when the data is shorter, which
    // is logged at WARN; longer data is logged at INFO and still read. T is
    // one of std::int16_t, std::uint16_t, std::int32_t, std::uint32_t,
    // float, double, std::int64_t, std::uint64_t.
    template <class T>
    static std::optional<T> readValue(api::FieldRecord field);

    // Stores `value` at index 0 of `element`: through the element's setter,
    // or, for an enumeration, through the constant the value selects. An
    // enumeration value without constant logs at ERROR "Enumeration type
    // could not be found.", stores 0x20002 and that text as the thread's
    // last error and returns 0x20002. Otherwise the setter's result.
    static int setFieldValue(FieldImpl* element, char value);
    static int setFieldValue(FieldImpl* element, std::int32_t value);
    static int setFieldValue(FieldImpl* element, float value);
    static int setFieldValue(FieldImpl* element, double value);
    static int setFieldValue(FieldImpl* element, std::string_view value);
    static int setFieldValue(FieldImpl* element, const HighPrecisionDatetime& value);
    static int setFieldValue(FieldImpl* element, std::int64_t value);
    static int setFieldValue(FieldImpl* element, bool value);
};

}  // namespace qvlink

#endif
