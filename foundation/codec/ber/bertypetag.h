#ifndef FOUNDATION_CODEC_BER_BERTYPETAG_H
#define FOUNDATION_CODEC_BER_BERTYPETAG_H

// The universal tag number of a codec-visible type, used where a value
// stands without a member id of its own: at the top level and as an array
// element. Sequences, choices and arrays are SEQUENCE; enumerations
// ENUMERATION; customized and nullable values take their base or held
// type's number; simple values as the BER utilities write them.

#include "foundation/codec/ber/berconstants.h"
#include "foundation/codec/codeccategory.h"
#include "foundation/codec/formattingmode.h"

namespace qvlink::foundation {

struct BerTypeTag {
    // The tag written for a T member with `formattingMode`; `binaryDates`
    // when the encoder writes dates and times in binary. `*alternative`
    // (when given) receives a second number a reader accepts, or -1: date
    // and time values are read from either form. A type with no BER form
    // (the decimal) answers 0.
    template <class T>
    static int universalTagNumber(int formattingMode, bool binaryDates, int* alternative = nullptr)
    {
        if (alternative) {
            *alternative = -1;
        }
        constexpr CodecCategory category = codecCategoryOf<T>();
        if constexpr (category == CodecCategory::e_SEQUENCE ||
                      category == CodecCategory::e_CHOICE || category == CodecCategory::e_ARRAY) {
            return BerUniversalTag::SEQUENCE;
        }
        else if constexpr (category == CodecCategory::e_ENUMERATION) {
            return BerUniversalTag::ENUMERATION;
        }
        else if constexpr (category == CodecCategory::e_CUSTOMIZED) {
            return universalTagNumber<typename T::BaseType>(formattingMode, binaryDates,
                                                            alternative);
        }
        else if constexpr (category == CodecCategory::e_NULLABLE) {
            return universalTagNumber<typename T::ValueType>(formattingMode, binaryDates,
                                                             alternative);
        }
        else {
            return simpleTagNumber(SimpleTypeTraits<T>::k_KIND, formattingMode, binaryDates,
                                   alternative);
        }
    }

    static int simpleTagNumber(SimpleKind kind, int formattingMode, bool binaryDates,
                               int* alternative);
};

}  // namespace qvlink::foundation

#endif
