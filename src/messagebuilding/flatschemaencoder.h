#ifndef SRC_MESSAGEBUILDING_FLATSCHEMAENCODER_H
#define SRC_MESSAGEBUILDING_FLATSCHEMAENCODER_H

// The flat layout of published values: each value becomes one tick field
// of a self-describing event, keyed by the low 16 bits of its schema
// element's id and tagged with a tick type code (layout: fieldrecord.h).
//
// `FlatSchemaEncoder` writes the direct sub-elements of a message's root,
// each by its data type, into a new event and appends the event to a
// formatter. The writers are chosen from two fixed tables indexed by data
// type: one for plain elements, one for enumerations (indexed by the data
// type of the enumeration's constants; a STRING enumeration writes the
// constant's position as a LONG). An element without a value writes a null
// record; a type without a flat form is logged at ERROR and left out.
//
// `FlatSchemaEncoderUtil` writes one date-time (as DATE, TIME or
// DATETIME_TZ by its parts) and one enumeration constant as a record.
//
// DATETIME_TZ data: whole seconds from 1970-01-01T00:00:00 UTC to the
// value's instant (its local time less its offset; the low 32 bits), the
// instant's millisecond (16 bits) and the value's offset in minutes (16
// bits). An instant before 1970 is logged at WARN and written all the same.
//
// No state: any thread may call with its own builder, formatter and tree.

#include <cstdint>

#include "foundation/memory/allocator.h"
#include "src/common/datetimeutil.h"

namespace qvlink::api {
class SubscriptionDataMsgBuilder;
class SubscriptionDataMsgFormatter;
}  // namespace qvlink::api

namespace qvlink {

class ConstantImpl;
class FieldImpl;
class IElement;

// The print name of a data type number ("qvlink::DataType::BOOL" ...), or
// "(* UNKNOWN *)".
const char* dataTypeToString(int datatype);

struct FlatSchemaEncoder {
    // Tick type codes written.
    enum TickType {
        e_CHAR = 0,
        e_LONG = 4,
        e_IEEE_FLOAT = 6,
        e_IEEE_DOUBLE = 7,
        e_DATE = 8,
        e_TIME = 9,
        e_STRING = 11,
        e_BOOLEAN = 13,
        e_LONG64 = 14,
        e_DATETIME_TZ = 16
    };

    // Writes the sub-elements of `root` as one self-describing event (the
    // stream id `identifier`, event time 0, `eventId`, the seqno word set
    // to `sequenceNumber`, option bits `options` | 0x10, and 0x20, 0x40,
    // 0x80 with `fullOptions`, those words 0) and appends it to
    // `formatter` with its extension words.
    static void encodeElement(api::SubscriptionDataMsgFormatter& formatter, const IElement& root,
                              std::uint64_t identifier, std::int32_t eventId,
                              std::int32_t sequenceNumber, bool fullOptions, std::int32_t options,
                              foundation::Allocator* allocator = nullptr);

    // Appends the records of the sub-elements of `root` to the builder's
    // event.
    static void encodeFields(api::SubscriptionDataMsgBuilder& builder, const IElement& root,
                             bool fullOptions);

    // Appends the record of one sub-element.
    static void encodeField(api::SubscriptionDataMsgBuilder& builder, const IElement& element);
};

struct FlatSchemaEncoderUtil {
    static void encodeDatetime(api::SubscriptionDataMsgBuilder& builder,
                               const HighPrecisionDatetime& value, int fieldId);
    static void encodeConstant(api::SubscriptionDataMsgBuilder& builder,
                               const ConstantImpl& constant, int fieldId);

    // The microseconds from 1970-01-01T00:00:00 UTC to the instant of a
    // value with date and time parts (its local time less its offset).
    static std::int64_t utcMicroseconds(const HighPrecisionDatetime& value);
};

}  // namespace qvlink

#endif
