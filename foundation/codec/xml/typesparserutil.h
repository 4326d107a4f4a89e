#ifndef FOUNDATION_CODEC_XML_TYPESPARSERUTIL_H
#define FOUNDATION_CODEC_XML_TYPESPARSERUTIL_H

// `TypesParserUtil::parseList`: one text of white-space separated items
// (blank, tab, line feed, vertical tab, form feed, carriage return; every
// other byte, 0x00 and 0x80-0xFF included, is an item character) into a
// list member. The list is emptied first; each item appends one element
// parsed by the element type's text form, and a refused item removes its
// element again and ends the parse (later items are not read). The
// elements of records and choices have no text form, so such a list comes
// out empty: 0 for a blank text, -1 as soon as there is an item.

#include <cstddef>
#include <vector>

#include "foundation/codec/formattingmode.h"
#include "foundation/codec/xml/xmltextparser.h"

namespace qvlink::foundation {

struct TypesParserUtil {
    // 0 when the whole text was parsed, else -1. `formattingMode` is the
    // mode each item is parsed with.
    template <class E, class A>
    static int parseList(std::vector<E, A>* list, const char* text, int length,
                         int formattingMode = FormattingMode::DEFAULT)
    {
        list->clear();
        XmlListParser<std::vector<E, A>> parser(formattingMode);
        parser.beginParse(list);
        if (length > 0 && parser.pushCharacters(text, text + length) != 0) {
            return -1;
        }
        return parser.endParse();
    }
};

}  // namespace qvlink::foundation

#endif
