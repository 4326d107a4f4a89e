/*
 * Supplies the texts with which log lines show a tag: a class prefix from classPrefix, then from
 * printNumber a universal type name or the plain number.
 */
#include "foundation/codec/ber/berconstants.h"

namespace qvlink::foundation {

const char* BerUniversalTag::name(int tagNumber)
{
    switch (tagNumber) {
    case BOOL:
        return "BOOL";
    case INT:
        return "INT";
    case OCTET_STRING:
        return "OCTET_STRING";
    case REAL:
        return "REAL";
    case ENUMERATION:
        return "ENUMERATION";
    case UTF8_STRING:
        return "UTF8_STRING";
    case SEQUENCE:
        return "SEQUENCE";
    case VISIBLE_STRING:
        return "VISIBLE_STRING";
    // Null makes printNumber fall back to the decimal number.
    default:
        return nullptr;
    }
}

const char* BerTagText::classPrefix(int tagClass, const char* unknown)
{
    switch (tagClass) {
    case BerConstants::UNIVERSAL:
        return "UNV-";
    case BerConstants::APPLICATION:
        return "APP-";
    case BerConstants::CONTEXT:
        return "CTX-";
    case BerConstants::PRIVATE:
        return "PRV-";
    default:
        return unknown;
    }
}

void BerTagText::printNumber(std::ostream& stream, int tagClass, int tagNumber)
{
    // The names hold only in the universal class: number 2 prints as INT there, but as 2 in the
    // context class, where it identifies a member.
    const char* name = tagClass == BerConstants::UNIVERSAL ? BerUniversalTag::name(tagNumber)
                                                            : nullptr;
    if (name) {
        stream << name;
    }
    else {
        stream << tagNumber;
    }
}

}  // namespace qvlink::foundation
