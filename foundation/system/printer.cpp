/*
 * Formats values and byte sequences as text on a standard stream, in a multi-line or a one-line
 * form chosen by the sign of the spaces per level. The print functions write the value and then,
 * in the multi-line form, the newline that ends its line; the structure printer relies on this and
 * adds no newline of its own after an attribute. Hex dumps pass through a small line collector
 * that holds up to 16 bytes and writes a line when full or when flushed. A structure is printed by
 * start, then its attributes, then end.
 */
#include "foundation/system/printer.h"

#include <cstdio>
#include <cstring>

namespace qvlink::foundation {

namespace {

const char k_BLANKS[] = "                                                                ";
// One less than the array size, so that the terminating null is never written.
constexpr long long k_BLANKS_LENGTH = sizeof(k_BLANKS) - 1;

const char k_HEX_DIGITS[] = "0123456789ABCDEF";

constexpr std::size_t k_BYTES_PER_LINE = 16;

inline bool isPrintable(unsigned char byte)
{
    return byte >= 32 && byte <= 126;
}

// Collects one dump line at a time from a sequence of pieces.
class HexDumpWriter {
  public:
    // Keeps a reference to the stream, which must outlive the writer.
    explicit HexDumpWriter(std::ostream& stream) : d_stream(stream) {}

    // May be called repeatedly; an unfinished line stays in the buffer, so the caller has to flush
    // once after the last piece.
    void add(const unsigned char* data, std::size_t length)
    {
        for (std::size_t i = 0; i < length; ++i) {
            d_line[d_count++] = data[i];
            if (d_count == k_BYTES_PER_LINE) {
                flush();
            }
        }
    }

    void flush()
    {
        // Without this, data whose length is a multiple of 16 would end in an extra line holding
        // only an offset.
        if (d_count == 0) {
            return;
        }
        char text[80];
        int n = std::snprintf(text, sizeof text, "%6llu:   ", d_offset);
        std::size_t pos = n > 0 ? std::size_t(n) : 0;
        d_stream.write(text, std::streamsize(pos));
        pos = 0;
        for (std::size_t i = 0; i < k_BYTES_PER_LINE; ++i) {
            if (i < d_count) {
                text[pos++] = k_HEX_DIGITS[d_line[i] >> 4];
                text[pos++] = k_HEX_DIGITS[d_line[i] & 0x0F];
            }
            else {
                text[pos++] = ' ';
                text[pos++] = ' ';
            }
            if (i % 4 == 3) {
                text[pos++] = ' ';
            }
        }
        // Copies five characters without the terminating null; the text is written by length.
        std::memcpy(text + pos, "    |", 5);
        pos += 5;
        for (std::size_t i = 0; i < k_BYTES_PER_LINE; ++i) {
            text[pos++] = i < d_count ? (isPrintable(d_line[i]) ? char(d_line[i]) : '.') : ' ';
        }
        text[pos++] = '|';
        text[pos++] = '\n';
        d_stream.write(text, std::streamsize(pos));
        // Advances by the bytes really held, so the next line's offset is the count of bytes
        // dumped before it.
        d_offset += d_count;
        d_count = 0;
    }

  private:
    std::ostream& d_stream;
    unsigned char d_line[k_BYTES_PER_LINE];
    std::size_t d_count = 0;
    unsigned long long d_offset = 0;
};

}  // namespace

void PrintUtil::writeBlanks(std::ostream& stream, long long count)
{
    // Long runs go out in chunks of the constant array, and a count of zero or less skips the
    // loop.
    while (count > 0) {
        const long long chunk = count < k_BLANKS_LENGTH ? count : k_BLANKS_LENGTH;
        stream.write(k_BLANKS, std::streamsize(chunk));
        count -= chunk;
    }
}

std::ostream& PrintUtil::indent(std::ostream& stream, int level, int spacesPerLevel)
{
    // Widened before the negation and the product, so neither can overflow an int. Level 2 with -4
    // spaces gives 8 blanks; a negative level gives a negative count and so nothing.
    const long long spaces = spacesPerLevel < 0 ? -(long long)spacesPerLevel : spacesPerLevel;
    writeBlanks(stream, (long long)level * spaces);
    return stream;
}

std::ostream& PrintUtil::breakAndIndent(std::ostream& stream, int level, int spacesPerLevel)
{
    if (spacesPerLevel < 0) {
        stream << ' ';
    }
    else {
        stream << '\n';
        // Nested values carry a negative level, so the absolute value is taken: level -2 with 4
        // spaces indents by 8.
        const long long absLevel = level < 0 ? -(long long)level : level;
        writeBlanks(stream, (long long)spacesPerLevel * absLevel);
    }
    return stream;
}

std::ostream& PrintUtil::printQuoted(std::ostream& stream, const char* text, int, int spacesPerLevel)
{
    if (text) {
        // The text is written as it is: quotes and control characters inside it are not escaped.
        stream << '"' << text << '"';
    }
    else {
        stream << "NULL";
    }
    if (spacesPerLevel >= 0) {
        stream << '\n';
    }
    return stream;
}

std::ostream& PrintUtil::printBool(std::ostream& stream, bool value, int, int spacesPerLevel)
{
    // The flags are saved because boolalpha would otherwise stay set on the caller's stream.
    const std::ios_base::fmtflags flags = stream.flags();
    stream << std::boolalpha << value;
    stream.flags(flags);
    if (spacesPerLevel >= 0) {
        stream << '\n';
    }
    return stream;
}

std::ostream& PrintUtil::printEscaped(std::ostream& stream, const char* text, std::size_t length,
                                      bool escapeBackslash)
{
    for (std::size_t i = 0; i < length; ++i) {
        // Going through unsigned char keeps bytes from 128 up positive; a negative char would give
        // a wrong digit index after the shift. A newline comes out as \x0A.
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        if (isPrintable(byte)) {
            stream << char(byte);
            if (byte == '\\' && escapeBackslash) {
                stream << '\\';
            }
        }
        else {
            const char escaped[4] = {'\\', 'x', k_HEX_DIGITS[byte >> 4], k_HEX_DIGITS[byte & 0x0F]};
            stream.write(escaped, 4);
        }
    }
    return stream;
}

std::ostream& PrintUtil::hexDumpOneLine(std::ostream& stream, const char* begin, const char* end)
{
    for (const char* p = begin; p < end; ++p) {
        const unsigned char byte = static_cast<unsigned char>(*p);
        const char digits[2] = {k_HEX_DIGITS[byte >> 4], k_HEX_DIGITS[byte & 0x0F]};
        stream.write(digits, 2);
    }
    return stream;
}

std::ostream& PrintUtil::hexDump(std::ostream& stream, const void* data, std::size_t length)
{
    HexDumpWriter writer(stream);
    writer.add(static_cast<const unsigned char*>(data), length);
    writer.flush();
    return stream;
}

std::ostream& PrintUtil::hexDump(std::ostream& stream, const Piece* pieces, std::size_t count)
{
    HexDumpWriter writer(stream);
    // One writer serves all pieces, so its count and offset carry over: two pieces of 10 bytes
    // give one line of 16 and one of 4.
    for (std::size_t i = 0; i < count; ++i) {
        writer.add(static_cast<const unsigned char*>(pieces[i].d_address_p), pieces[i].d_length);
    }
    writer.flush();
    return stream;
}

// Members are initialized in declaration order, so the level is ready when the next one is derived
// from it. Level -2 gives level 2, plus one 3, and a nested level of -3. The sign is taken from
// the parameter, since the member has lost it. The stream is not owned.
Printer::Printer(std::ostream* stream, int level, int spacesPerLevel)
: d_stream_p(stream)
, d_level(level < 0 ? -level : level)
, d_levelPlusOne(d_level + 1)
, d_suppressInitialIndent(level < 0)
, d_spacesPerLevel(spacesPerLevel)
{
}

void Printer::start(bool suppressBracket) const
{
    // A value printed behind "name = " gets a negative level, and blanks here would open a gap in
    // that line.
    if (!d_suppressInitialIndent) {
        PrintUtil::indent(*d_stream_p, d_level, d_spacesPerLevel);
    }
    if (!suppressBracket) {
        *d_stream_p << '[';
        if (d_spacesPerLevel >= 0) {
            *d_stream_p << '\n';
        }
    }
}

void Printer::indentAttribute() const
{
    if (d_spacesPerLevel < 0) {
        *d_stream_p << ' ';
    }
    else {
        PrintUtil::writeBlanks(*d_stream_p, (long long)d_spacesPerLevel * d_levelPlusOne);
    }
}

void Printer::end(bool suppressBracket) const
{
    // In the multi-line form the bracket starts a line of its own, so it is indented even if the
    // opening one was not. In the one-line form a blank precedes it, as in [ name = "x" ].
    if (!suppressBracket) {
        if (d_spacesPerLevel < 0) {
            *d_stream_p << ' ';
        }
        else {
            PrintUtil::writeBlanks(*d_stream_p, (long long)d_spacesPerLevel * d_level);
        }
        *d_stream_p << ']';
    }
    if (d_spacesPerLevel >= 0) {
        *d_stream_p << '\n';
    }
}

void Printer::printAttribute(const char* name, const char* value) const
{
    indentAttribute();
    *d_stream_p << name << " = ";
    PrintUtil::printQuoted(*d_stream_p, value, nestedLevel(), d_spacesPerLevel);
}

void Printer::printAttribute(const char* name, bool value) const
{
    indentAttribute();
    *d_stream_p << name << " = ";
    PrintUtil::printBool(*d_stream_p, value, nestedLevel(), d_spacesPerLevel);
}

}  // namespace qvlink::foundation
