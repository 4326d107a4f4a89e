#ifndef FOUNDATION_CODEC_XML_XMLFORMATTER_H
#define FOUNDATION_CODEC_XML_XMLFORMATTER_H

// `XmlFormatter` is the low-level XML writer under the encoder: the
// declaration, start tags, attributes, end tags and raw element text,
// written into a caller's stream buffer. It keeps the current column and
// nesting level and decides where newlines and indentation go:
//
//  - a negative wrap column writes everything on one line (the initial
//    indent level is then ignored);
//  - a wrap column of 0 starts every element on its own indented line but
//    never wraps attributes, and a parent's closing tag starts at column 0;
//  - a positive wrap column also moves an attribute to a new line, one
//    level deeper than its element, when it would end at wrap column - 2 or
//    beyond, and closes a parent on its own line at its own indentation.
//
// Element text is written through `rawOutputStream`, which moves the
// column past the wrap column so that the closing tag follows the text on
// the same line. Every failure (a refused write, an attribute value that
// cannot be printed) is the stream's fail state; the formatter reports
// nothing itself and does not check the order of calls.

#include <cstddef>
#include <ostream>
#include <streambuf>
#include <string_view>
#include <vector>

#include "foundation/buffers/memstreambuf.h"
#include "foundation/codec/xml/xmlencoderoptions.h"
#include "foundation/codec/xml/xmltextprinter.h"
#include "foundation/memory/allocator.h"
#include "foundation/memory/sequentialallocator.h"

namespace qvlink::foundation {

class XmlFormatter {
  public:
    enum State {
        e_NOTHING_WRITTEN = 0,
        e_DECLARED = 1,
        e_IN_START_TAG = 2,
        e_IN_CONTENT = 3,
        e_FINISHED = 4,
    };

    // Writes into `streamBuf`, which must outlive the formatter.
    XmlFormatter(std::streambuf* streamBuf, int initialIndentLevel = 0, int spacesPerLevel = 4,
                 int wrapColumn = 80, Allocator* allocator = nullptr);
    XmlFormatter(const XmlFormatter&) = delete;
    XmlFormatter& operator=(const XmlFormatter&) = delete;

    // "<?xml version="1.0" encoding="<encoding>" ?>", then a newline unless
    // the wrap column is negative.
    void writeDeclaration(std::string_view encoding = "UTF-8");

    // Closes an open start tag, indents, writes "<" and the name.
    void openTag(std::string_view name, int whitespaceMode = 0);

    // Writes an attribute whose value text is already escaped, wrapping it
    // when it does not fit.
    void writeAttribute(std::string_view name, std::string_view valueText);

    // Writes an attribute whose value is printed with the formatter's own
    // default options (`XmlTextPrinter`) in `formattingMode`.
    template <class T>
    void writeAttribute(std::string_view name, const T& value, int formattingMode);

    // "/>" when the start tag is still open, else "</name>"; a newline
    // follows unless the wrap column is negative. Closing the root
    // finishes the document and flushes the stream.
    void closeTag(std::string_view name);

    // Closes an open start tag with ">", moves the column past the wrap
    // column and hands out the stream for the element's text.
    std::ostream& rawOutputStream();

    std::ostream& outputStream() { return d_stream; }
    int state() const { return d_state; }
    int indentLevel() const { return d_indentLevel; }
    int spacesPerLevel() const { return d_spacesPerLevel; }
    int column() const { return d_column; }
    int wrapColumn() const { return d_wrapColumn; }
    bool isFailed() const { return !d_stream; }

  private:
    void indent();
    void put(std::string_view text) { d_stream.write(text.data(), static_cast<std::streamsize>(text.size())); }
    void startAttribute(std::string_view name);

    std::ostream d_stream;
    int d_indentLevel;
    int d_spacesPerLevel;
    int d_column = 0;
    int d_wrapColumn;
    std::vector<int, StlAllocator<int>> d_whitespaceModes;
    int d_state = e_NOTHING_WRITTEN;
    EncoderOptions d_valueOptions;
    Allocator* d_allocator_p;
};

// ---- templates ----

template <class T>
void XmlFormatter::writeAttribute(std::string_view name, const T& value, int formattingMode)
{
    if (d_wrapColumn <= 0) {
        startAttribute(name);
        XmlTextPrinter::print(d_stream, value, formattingMode, &d_valueOptions);
        d_stream.put('"');
        d_column += static_cast<int>(name.size()) + 4;
        return;
    }
    // The value is printed first so that its length decides the line. A
    // text of up to 256 bytes stays in this buffer on the stack; a longer
    // one continues on the formatter's allocator.
    alignas(std::max_align_t) char storage[256];
    BufferedSequentialAllocator arena(storage, sizeof storage, d_allocator_p);
    MemOutStreamBuf buffer(&arena);
    std::ostream text(&buffer);
    XmlTextPrinter::print(text, value, formattingMode, &d_valueOptions);
    if (!text) {
        d_stream.setstate(std::ios_base::failbit);
        return;
    }
    writeAttribute(name, std::string_view(buffer.data(), buffer.length()));
}

}  // namespace qvlink::foundation

#endif
