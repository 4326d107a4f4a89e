#ifndef FOUNDATION_CODEC_FORMATTINGMODE_H
#define FOUNDATION_CODEC_FORMATTINGMODE_H

// The formatting mode attached to every member description and handed down
// to the codecs. The low three bits choose the text form of a simple value;
// the higher bits are independent flags. Form values 5 to 7 are not valid:
// every printer and parser refuses them.

namespace qvlink::foundation {

struct FormattingMode {
    static constexpr int DEFAULT = 0;     // the type's natural form
    static constexpr int DEC = 1;         // decimal digits
    static constexpr int HEX = 2;         // hexadecimal pairs (strings, bytes)
    static constexpr int BASE64 = 3;      // base64 (strings, bytes)
    static constexpr int TEXT = 4;        // text
    static constexpr int FORM_MASK = 7;

    static constexpr int UNTAGGED = 0x10000;        // content goes into the parent
    static constexpr int IS_ATTRIBUTE = 0x20000;    // XML attribute of the parent
    static constexpr int SIMPLE_CONTENT = 0x40000;  // XML text of the parent
    static constexpr int NILLABLE = 0x80000;        // an absent value is written
    static constexpr int LIST = 0x100000;           // array as one text list

    // The text form: the low three bits.
    static constexpr int form(int mode) { return mode & FORM_MASK; }

    // True for the forms 0 to 4.
    static constexpr bool isValidForm(int mode) { return form(mode) <= TEXT; }
};

}  // namespace qvlink::foundation

#endif
