#ifndef FOUNDATION_SYSTEM_PRINTER_H
#define FOUNDATION_SYSTEM_PRINTER_H

// Structured printing. Every printable value takes (stream, level, spaces
// per level): spaces per level >= 0 prints a multi-line form with one
// attribute per line, indented by spaces per level x (level + 1); spaces per
// level < 0 prints everything on one line. A negative level means "continue
// on the current line": no initial indentation, nesting depth |level|.
//
// A structure prints as
//     Printer printer(stream, level, spacesPerLevel);
//     printer.start();
//     printer.printAttribute("name", d_name);
//     ...
//     printer.end();

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

namespace qvlink::foundation {

class PrintUtil {
  public:
    // level x |spacesPerLevel| blanks; nothing when that is not positive.
    static std::ostream& indent(std::ostream& stream, int level, int spacesPerLevel);

    // One blank with spacesPerLevel < 0; otherwise a newline and
    // spacesPerLevel x |level| blanks.
    static std::ostream& breakAndIndent(std::ostream& stream, int level, int spacesPerLevel);

    // The text between double quotes, or NULL for a null text; then a
    // newline when spacesPerLevel >= 0.
    static std::ostream& printQuoted(std::ostream& stream, const char* text, int level,
                                     int spacesPerLevel);

    // "true" or "false"; then a newline when spacesPerLevel >= 0. The
    // stream's flags are restored afterwards.
    static std::ostream& printBool(std::ostream& stream, bool value, int level, int spacesPerLevel);

    // A scalar written with the stream's own formatting, then the newline
    // rule of the other print functions.
    template <class T>
    static std::ostream& printValue(std::ostream& stream, const T& value, int level,
                                    int spacesPerLevel)
    {
        (void)level;
        stream << value;
        if (spacesPerLevel >= 0) {
            stream << '\n';
        }
        return stream;
    }

    // Bytes 32..126 as themselves (a backslash twice when `escapeBackslash`),
    // every other byte as "\x" and two upper-case hexadecimal digits.
    static std::ostream& printEscaped(std::ostream& stream, const char* text, std::size_t length,
                                      bool escapeBackslash);

    // Every byte as two upper-case hexadecimal digits, no separators.
    static std::ostream& hexDumpOneLine(std::ostream& stream, const char* begin, const char* end);

    // The dump format: lines of 16 bytes, each
    //   "%6d:   " offset, 16 x "%.2X" with a blank after every fourth byte,
    //   "    |", the 16 bytes as characters ('.' outside 32..126), "|\n".
    // Positions past the end of the data are blanks; every line is 69
    // characters long.
    static std::ostream& hexDump(std::ostream& stream, const void* data, std::size_t length);

    // One piece of a byte sequence that is dumped as a whole.
    struct Piece {
        const void* d_address_p;
        std::size_t d_length;
    };

    // The dump of the pieces taken as one byte sequence: lines run on across
    // piece boundaries and offsets count from the first byte of the first.
    static std::ostream& hexDump(std::ostream& stream, const Piece* pieces, std::size_t count);

    // Writes exactly `count` blanks (nothing for count <= 0).
    static void writeBlanks(std::ostream& stream, long long count);
};

class Printer {
  public:
    Printer(std::ostream* stream, int level, int spacesPerLevel);

    // Opens the structure: the indentation of its level unless the level
    // was negative, then "[" and, in the multi-line form, a newline.
    void start(bool suppressBracket = false) const;

    // The indentation of an attribute line.
    void indentAttribute() const;

    // Closes the structure: its own indentation and "]" (unless suppressed),
    // then a newline in the multi-line form.
    void end(bool suppressBracket = false) const;

    // An attribute line: the indentation, the name, " = ", then the value
    // printed one level deeper without initial indentation.
    template <class T>
    void printAttribute(const char* name, const T& value) const
    {
        indentAttribute();
        *d_stream_p << name << " = ";
        printNested(value);
    }

    // Same for a text attribute (quoted, NULL for null).
    void printAttribute(const char* name, const char* value) const;
    void printAttribute(const char* name, char* value) const { printAttribute(name, static_cast<const char*>(value)); }
    void printAttribute(const char* name, const std::string& value) const
    {
        printAttribute(name, value.c_str());
    }
    void printAttribute(const char* name, bool value) const;

    std::ostream& stream() const { return *d_stream_p; }
    int level() const { return d_level; }
    int spacesPerLevel() const { return d_spacesPerLevel; }

    // The level with which attribute values are printed: -(level + 1).
    int nestedLevel() const { return -d_levelPlusOne; }

  private:
    template <class T>
    auto printNested(const T& value) const -> decltype(value.print(std::declval<std::ostream&>(), 0, 0), void())
    {
        value.print(*d_stream_p, nestedLevel(), d_spacesPerLevel);
    }
    template <class T, class... Ignored>
    void printNested(const T& value, Ignored...) const
    {
        PrintUtil::printValue(*d_stream_p, value, nestedLevel(), d_spacesPerLevel);
    }

    std::ostream* d_stream_p;
    int d_level;         // |level|
    int d_levelPlusOne;  // |level| + 1
    bool d_suppressInitialIndent;
    int d_spacesPerLevel;
};

}  // namespace qvlink::foundation

#endif
