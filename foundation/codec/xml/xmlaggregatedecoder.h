#ifndef FOUNDATION_CODEC_XML_XMLAGGREGATEDECODER_H
#define FOUNDATION_CODEC_XML_XMLAGGREGATEDECODER_H

// `XmlAggregateDecoder` binds the generic XML `Decoder` to self-describing
// values (`AggregateRaw` views): it chooses, by a view's category and
// element type, the element context that fills it, and parses attribute
// values, simple content and list items by the member's formatting mode.
//
//  - A sequence element's children are its fields by name (or "FIELD_n");
//    a child may repeat (an array member gains one item per occurrence);
//    its attributes name fields too (unknown ones are ignored, a field
//    without the attribute bit is parsed after a warning); its text is the
//    field with the simple-content bit, and any other non-blank text fails
//    ("Unexpected characters: ...").
//  - A choice element holds one selected child, which may repeat; a second
//    child of another name fails, and so does a choice without a child.
//  - A scalar or enumeration element's trimmed text is parsed by the mode
//    (an enumeration by name, or by id in decimal mode); a string and a
//    byte vector take the whole text (a byte vector as base64 by default).
//  - An array member with the list bit is one element of white-space
//    separated items; a failed item is removed again and fails the list.
//  - A nullable member with the nillable bit reads `xsi:nil="true"` as
//    null.
//
// Untagged members (0x10000) take the element itself: the descent through
// them follows the field path found when the element's name was looked
// up, so a cycle of untagged records is walked once along that path.
//
// Every failure is logged through the decoder (with the reader's position)
// and stops the document; what was filled before stays in the value.

#include <cstddef>
#include <istream>
#include <streambuf>

#include "foundation/codec/xml/xmldecoder.h"
#include "foundation/selfdesc/aggregate.h"

namespace qvlink::foundation {

struct XmlAggregateDecoder {
    // Opens `decoder` on `streamBuf`, resets `*aggregate` and decodes the
    // document's root element into it (its own name is not examined).
    // Returns the number of errors the decoder logged (0 on success).
    static int decode(Decoder* decoder, std::streambuf* streamBuf,
                      selfdesc::AggregateRaw* aggregate, const char* documentName = nullptr);

    // The same from a stream: a stream not in a good state is left as it is
    // after the error "The input stream is invalid. Unable to decode XML
    // object. "; a failed decode sets its fail state.
    static std::istream& decode(Decoder* decoder, std::istream& stream,
                                selfdesc::AggregateRaw* aggregate,
                                const char* documentName = nullptr);

    // Parses `length` bytes of text into the value of `view` by
    // `formattingMode` (the text forms of scalars, enumerations, byte
    // vectors and lists); 0 or -1. A scalar is marked present first, also
    // when the parse then fails.
    static int parseText(const selfdesc::AggregateRaw& view, const char* text,
                         std::size_t length, int formattingMode);
};

}  // namespace qvlink::foundation

#endif
