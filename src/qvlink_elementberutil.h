#ifndef SRC_QVLINK_ELEMENTBERUTIL_H
#define SRC_QVLINK_ELEMENTBERUTIL_H

// `ElementBerUtil`: reads one BER-encoded value into an element tree (a
// `FieldImpl` and the children it makes) under the element's schema
// definition, through the generic `foundation::BerDecoder`, so that depth
// and size limits, skipping of unknown elements and the logged messages are
// the decoder's.
//
// The layout is the one the generic codecs give every value:
//   - the top-level value is UNIVERSAL: SEQUENCE (16) for a sequence, a
//     choice or an array, the simple type's universal number otherwise;
//   - a sequence member is a CONTEXT element whose tag number is the
//     member's id (any of its ids); members come in any order; unknown
//     numbers are skipped and counted (a failure when the decoder's options
//     turn skipping off);
//   - a choice holds one constructed CONTEXT [0] element that holds the
//     selection as a CONTEXT element tagged with the alternative's id;
//   - an array is constructed and holds one UNIVERSAL element per item;
//   - simple contents as the BER utilities read them: BOOL; CHAR and BYTE
//     as one-octet integers; INT32 and INT64 as integers; FLOAT32 and
//     FLOAT64 as reals; STRING as text; DATE, TIME and DATETIME as text or
//     binary, with or without an offset (the offset part is set only for a
//     non-zero offset); ENUMERATION as an integer (the constant's position
//     for text constants, else its value, `FieldImpl::setEnumerationInt`).
//   BYTEARRAY, DECIMAL and CORRELATION_ID values have no storage in the
//   element model: their contents are read over and dropped.
//
// Elements are made through the library's own operations, which ignore
// the read-only mark, so received data fills a read-only tree. A failed
// decode may leave the tree partly filled.

#include <streambuf>

#include "foundation/codec/ber/berdecoder.h"

namespace qvlink {

class FieldImpl;

struct ElementBerUtil {
    // Reads one value from `stream` into `*root` with `*decoder` (whose
    // options, or the defaults, apply). Returns 0 on success, non-zero on
    // failure, the decoder then holding the logged messages.
    static int decode(foundation::BerDecoder* decoder, std::streambuf* stream, FieldImpl* root);
};

}  // namespace qvlink

#endif
