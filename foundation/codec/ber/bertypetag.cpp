/*
 * Picks the universal tag of a simple value from its kind, the form held in its formatting mode
 * and, for dates and times, the binary setting.
 */
#include "foundation/codec/ber/bertypetag.h"

namespace qvlink::foundation {

// `*alternative` is written for dates and times alone, so a caller must preset it, as
// `universalTagNumber` does with -1.
int BerTypeTag::simpleTagNumber(SimpleKind kind, int formattingMode, bool binaryDates,
                                int* alternative)
{
    const int form = FormattingMode::form(formattingMode);
    switch (kind) {
    case SimpleKind::e_BOOL:
        return BerUniversalTag::BOOL;
    case SimpleKind::e_CHAR:
        return form == FormattingMode::TEXT ? BerUniversalTag::UTF8_STRING : BerUniversalTag::INT;
    case SimpleKind::e_INTEGER:
        return BerUniversalTag::INT;
    case SimpleKind::e_FLOAT:
    case SimpleKind::e_DOUBLE:
        return BerUniversalTag::REAL;
    case SimpleKind::e_STRING:
        return form == FormattingMode::HEX || form == FormattingMode::BASE64
                   ? BerUniversalTag::OCTET_STRING
                   : BerUniversalTag::UTF8_STRING;
    case SimpleKind::e_BYTES:
        return BerUniversalTag::OCTET_STRING;
    case SimpleKind::e_DATE:
    case SimpleKind::e_DATETZ:
    case SimpleKind::e_TIME:
    case SimpleKind::e_TIMETZ:
    case SimpleKind::e_DATETIME:
    case SimpleKind::e_DATETIMETZ:
        // With `binaryDates` set, OCTET_STRING is returned and VISIBLE_STRING is the alternative;
        // otherwise the two swap, so the pair covers both forms.
        if (alternative) {
            *alternative =
                binaryDates ? BerUniversalTag::VISIBLE_STRING : BerUniversalTag::OCTET_STRING;
        }
        return binaryDates ? BerUniversalTag::OCTET_STRING : BerUniversalTag::VISIBLE_STRING;
    case SimpleKind::e_DECIMAL64:
        return 0;
    }
    return 0;
}

}  // namespace qvlink::foundation
