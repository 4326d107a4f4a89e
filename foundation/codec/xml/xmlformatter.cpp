/*
 * Turns calls for tags, attributes and text into laid-out XML on an output stream. The state field
 * records whether a start tag still awaits its '>', the column and indent level drive the line
 * breaks, and a stack of whitespace modes tracks the open elements unless the wrap column is
 * negative. Opening and closing calls must pair up, because closing the outermost element ends the
 * document.
 */
#include "foundation/codec/xml/xmlformatter.h"

#include <limits>

#include "foundation/system/printer.h"

namespace qvlink::foundation {

XmlFormatter::XmlFormatter(std::streambuf* streamBuf, int initialIndentLevel, int spacesPerLevel,
                           int wrapColumn, Allocator* allocator)
: d_stream(streamBuf)
, d_indentLevel(wrapColumn < 0 ? 0 : initialIndentLevel)
, d_spacesPerLevel(spacesPerLevel)
, d_wrapColumn(wrapColumn)
, d_whitespaceModes(AllocatorDefaults::choose(allocator))
, d_valueOptions(allocator)
, d_allocator_p(AllocatorDefaults::choose(allocator))
{
}

void XmlFormatter::writeDeclaration(std::string_view encoding)
{
    put("<?xml version=\"1.0\" encoding=\"");
    put(encoding);
    put("\" ?>");
    if (d_wrapColumn < 0) {
        d_column += static_cast<int>(encoding.size()) + 34;
    }
    else {
        d_stream.put('\n');
        d_column = 0;
    }
    d_state = e_DECLARED;
}

void XmlFormatter::openTag(std::string_view name, int whitespaceMode)
{
    if (d_state == e_IN_START_TAG) {
        d_stream.put('>');
        ++d_column;
        d_state = e_IN_CONTENT;
    }
    indent();
    d_stream.put('<');
    put(name);
    d_column += static_cast<int>(name.size()) + 1;
    if (d_wrapColumn >= 0) {
        d_whitespaceModes.push_back(whitespaceMode);
    }
    ++d_indentLevel;
    d_state = e_IN_START_TAG;
}

void XmlFormatter::startAttribute(std::string_view name)
{
    d_stream.put(' ');
    put(name);
    put("=\"");
}

void XmlFormatter::writeAttribute(std::string_view name, std::string_view valueText)
{
    // The 4 covers the leading space, the '=' and two quotes. With wrap column 80, name "id" and
    // value "123" give 9: at column 68 the sum is 79 and the attribute stays, at column 69 it is
    // 80 and the attribute moves.
    int length = static_cast<int>(name.size() + valueText.size()) + 4;
    if (static_cast<long long>(d_column) + length + 2 < d_wrapColumn) {
        d_stream.put(' ');
    }
    else {
        indent();
        --length;
    }
    put(name);
    put("=\"");
    put(valueText);
    d_stream.put('"');
    d_column += length;
}

void XmlFormatter::closeTag(std::string_view name)
{
    --d_indentLevel;
    if (d_state == e_IN_START_TAG) {
        put("/>");
        d_column += 2;
    }
    else {
        // Column 0 means that a child has just ended its line. After raw text the column lies past
        // the wrap column, so this test leaves the end tag beside the text.
        if (d_wrapColumn > 0 &&
            (d_column == 0 || (!d_whitespaceModes.empty() && d_whitespaceModes.back() == 3))) {
            indent();
        }
        put("</");
        put(name);
        d_stream.put('>');
        d_column += static_cast<int>(name.size()) + 3;
    }
    bool finished = false;
    if (d_wrapColumn < 0) {
        finished = d_indentLevel == 0;
    }
    else {
        d_stream.put('\n');
        d_column = 0;
        if (!d_whitespaceModes.empty()) {
            d_whitespaceModes.pop_back();
        }
        // The stack empties at the root's close even when the initial indent level was not 0.
        finished = d_whitespaceModes.empty();
    }
    d_state = finished ? e_FINISHED : e_IN_CONTENT;
    if (finished) {
        d_stream.flush();
    }
}

std::ostream& XmlFormatter::rawOutputStream()
{
    if (d_state == e_IN_START_TAG) {
        d_stream.put('>');
        ++d_column;
        d_state = e_IN_CONTENT;
    }
    d_column = d_wrapColumn < std::numeric_limits<int>::max() ? d_wrapColumn + 1 : d_wrapColumn;
    return d_stream;
}

void XmlFormatter::indent()
{
    if (d_wrapColumn < 0) {
        return;
    }
    if (d_column != 0) {
        d_stream.put('\n');
    }
    PrintUtil::indent(d_stream, d_indentLevel, d_spacesPerLevel);
    d_column = d_spacesPerLevel * d_indentLevel;
}

}  // namespace qvlink::foundation
