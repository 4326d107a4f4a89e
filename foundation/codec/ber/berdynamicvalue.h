#ifndef FOUNDATION_CODEC_BER_BERDYNAMICVALUE_H
#define FOUNDATION_CODEC_BER_BERDYNAMICVALUE_H

// `BerDynamicValue<T>`: how a type whose shape is known only at run time
// (an element tree bound to a schema, for example) joins the BER encoder
// and decoder. Such a type specialises this template with `k_DYNAMIC` true
// and three operations:
//
//   // The universal tag number of the whole value (`*alternative`, when
//   // given, receives a second number a reader accepts, or -1).
//   static int universalTagNumber(const T& value, bool binaryDates, int* alternative);
//
//   // Writes `value` with that class, number and formatting mode through
//   // the encoder's public pieces; 0 or non-zero.
//   static int encodeValue(BerEncoder& encoder, const T& value, int tagClass,
//                          int tagNumber, int formattingMode);
//
//   // Reads the contents of `node` (whose header and tag are read and
//   // checked) into `*value` through the node's public operations.
//   static int decodeValue(BerDecoderNode& node, T* value);
//
// `BerEncoder::encode` and `BerDecoder::decode` then take such a value
// like any other, except that the decoder does not reset it first (the
// caller hands a fresh value). The specialisation must be visible wherever
// the encoder or decoder is instantiated for the type; without it the type
// is not codec-visible and does not compile.

namespace qvlink::foundation {

template <class T>
struct BerDynamicValue {
    static constexpr bool k_DYNAMIC = false;
};

}  // namespace qvlink::foundation

#endif
