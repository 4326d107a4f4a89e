#ifndef FOUNDATION_CODEC_BER_BERCONSTANTS_H
#define FOUNDATION_CODEC_BER_BERCONSTANTS_H

// Identifier-octet constants of the Basic Encoding Rules as the BER codecs
// use them, and the texts by which their logs name classes, forms and
// universal tag numbers.

#include <ostream>

namespace qvlink::foundation {

struct BerConstants {
    // Tag class: the top two bits of the identifier octet.
    static constexpr int UNIVERSAL = 0x00;
    static constexpr int APPLICATION = 0x40;
    static constexpr int CONTEXT = 0x80;
    static constexpr int PRIVATE = 0xC0;

    // Tag type (form): bit 0x20 of the identifier octet.
    static constexpr int PRIMITIVE = 0x00;
    static constexpr int CONSTRUCTED = 0x20;

    // The indefinite length.
    static constexpr int INDEFINITE_LENGTH = -1;
};

// The universal tag numbers the codecs use.
struct BerUniversalTag {
    static constexpr int BOOL = 1;
    static constexpr int INT = 2;
    static constexpr int OCTET_STRING = 4;
    static constexpr int REAL = 9;
    static constexpr int ENUMERATION = 10;
    static constexpr int UTF8_STRING = 12;
    static constexpr int SEQUENCE = 16;
    static constexpr int VISIBLE_STRING = 26;

    // The name of one of the numbers above ("BOOL", "INT", ...); null for
    // any other number.
    static const char* name(int tagNumber);
};

struct BerTagText {
    // "UNV-", "APP-", "CTX-" or "PRV-"; `unknown` for any other class.
    static const char* classPrefix(int tagClass, const char* unknown);

    // The tag number: the universal name for the named universal numbers,
    // the decimal number otherwise.
    static void printNumber(std::ostream& stream, int tagClass, int tagNumber);
};

}  // namespace qvlink::foundation

#endif
