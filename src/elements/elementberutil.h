#ifndef SRC_ELEMENTS_ELEMENTBERUTIL_H
#define SRC_ELEMENTS_ELEMENTBERUTIL_H

// The BER codec of element trees: a `FieldImpl` (and the children it
// makes) is written and read by the generic `foundation::BerEncoder` and
// `foundation::BerDecoder`, driven only by the element's schema
// definitions, as a value whose shape is known only at run time
// (`foundation::BerDynamicValue`). So `BerEncoder::encode(stream, element)`
// and `BerDecoder::decode(stream, &element)` (and the payload drivers over
// them) take elements, with the encoder's and decoder's options, depth and
// size limits, skipping of unknown members and log lines.
//
// The layout is the one the generic codecs give generated types:
//   - the whole element is UNIVERSAL: SEQUENCE (16) for a sequence or a
//     choice, BOOLEAN (1) for BOOL, INTEGER (2) for CHAR, INT32 and INT64,
//     REAL (9) for FLOAT32 and FLOAT64, UTF8String (12) for STRING,
//     VisibleString (26, or OCTET STRING 4 when the options ask for binary
//     dates) for DATE, TIME and DATETIME, ENUMERATED (10) for ENUMERATION;
//     a whole element that is an array is refused when written (and read
//     as a SEQUENCE);
//   - a sequence's members are CONTEXT elements tagged with their ids,
//     written in definition order, read in any order (unknown ids skipped
//     and counted); a required member (minimum values above 0) must exist
//     and, when simple, hold a value; an optional one is left out when
//     null, unless it is nillable: then it is always a constructed [id]
//     holding the value under [0] when there is one;
//   - a choice holds a constructed CONTEXT [0] that holds the selection
//     under its id (nothing when unselected);
//   - an array is constructed and holds its values under their universal
//     tags; an enumeration value in an array is an INTEGER when its
//     constants are INT32 and an ENUMERATED when they are STRING;
//   - an enumeration travels as its integer form: the constant's position
//     for STRING constants, else its value;
//   - a date, time or datetime is written in its form with offset (offset
//     0 when the element's value has none) and read by its content length
//     in the form without or with offset (then the offset part is set).
// BYTE, BYTEARRAY, DECIMAL and CORRELATION_ID elements, and arrays of
// enumerations of other constants, have no BER form: both ways they fail.
//
// Writing reads the tree only. Reading does not reset the element (it must
// be fresh: values are stored over, arrays appended to); elements are made
// through the library's own operations, which ignore the read-only mark,
// so received data fills a read-only tree. A failure may leave the output
// partly written or the tree partly filled.

#include <cstdint>

#include "foundation/codec/ber/berdecoder.h"
#include "foundation/codec/ber/berdynamicvalue.h"
#include "foundation/codec/ber/berencoder.h"
#include "src/elements/fieldimpl.h"

namespace qvlink {

// One piece of a request split along an array: `d_element_p` written as a
// whole element would be, except that the array `d_pivot_p` (an element
// somewhere under it, or null) holds only its values from `d_offset`, at
// most `d_count` of them (fewer when the array ends first). The tree is
// only read: no value is copied or changed. Written only; never read.
struct ElementBerPiece {
    const FieldImpl* d_element_p = nullptr;
    const FieldImpl* d_pivot_p = nullptr;
    std::uint32_t d_offset = 0;
    std::uint32_t d_count = 0;
};

}  // namespace qvlink

namespace qvlink::foundation {

template <>
struct BerDynamicValue<qvlink::ElementBerPiece> {
    static constexpr bool k_DYNAMIC = true;

    static int universalTagNumber(const qvlink::ElementBerPiece& piece, bool binaryDates,
                                  int* alternative);

    static int encodeValue(BerEncoder& encoder, const qvlink::ElementBerPiece& piece,
                           int tagClass, int tagNumber, int formattingMode);
};

template <>
struct BerDynamicValue<qvlink::FieldImpl> {
    static constexpr bool k_DYNAMIC = true;

    // The universal tag of the whole element (-1 when it has no BER form).
    static int universalTagNumber(const qvlink::FieldImpl& element, bool binaryDates,
                                  int* alternative);

    static int encodeValue(BerEncoder& encoder, const qvlink::FieldImpl& element, int tagClass,
                           int tagNumber, int formattingMode);

    static int decodeValue(BerDecoderNode& node, qvlink::FieldImpl* element);
};

}  // namespace qvlink::foundation

#endif
