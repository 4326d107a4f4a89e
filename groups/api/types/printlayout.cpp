/*
 * Writes the labels, strings, byte arrays, enumerators and line ends for the two print layouts,
 * whose templates call in here with the label first and its value next. Both share the name and
 * quoting helpers and the mask. PrintLayout's writers expect a stream already positioned, while
 * the older layout's take a level and indent themselves. Nothing but the stream carries over
 * between calls.
 */
#include "groups/api/types/printlayout.h"

#include "foundation/system/printer.h"

namespace qvlink::api {

namespace {

// Fixed in length, so the output does not give away how long a secret is.
const char k_MASK[] = "****";

void printName(std::ostream& stream, const char* name, int nameLength, bool upperFirst)
{
    // An empty name has no first character to read, and the write below would get a length of -1.
    if (nameLength <= 0) {
        stream << " = ";
        return;
    }
    char first = name[0];
    // Only ASCII letters change, whatever the locale: "userId" becomes "UserId" here, while "_id"
    // stays as it is.
    if (upperFirst && first >= 'a' && first <= 'z') {
        first = static_cast<char>(first - 'a' + 'A');
    }
    else if (!upperFirst && first >= 'A' && first <= 'Z') {
        first = static_cast<char>(first - 'A' + 'a');
    }
    stream << first;
    stream.write(name + 1, nameLength - 1);
    stream << " = ";
}

void printQuotedBytes(std::ostream& stream, const char* data, std::size_t length, bool secret)
{
    stream << '"';
    if (secret) {
        stream << k_MASK;
    }
    else {
        foundation::PrintUtil::printEscaped(stream, data, length, false);
    }
    stream << '"';
}

}  // namespace

// ---- EnumerationPrinter ----

std::ostream& EnumerationPrinter::print(std::ostream& stream, const char* name, int value,
                                        int spacesPerLevel)
{
    // Inserting a null pointer as text is undefined, so an unknown value falls back to its number.
    if (name) {
        stream << name;
    }
    else {
        stream << value;
    }
    if (spacesPerLevel >= 0) {
        stream << '\n';
    }
    return stream;
}

// ---- PrintLayout ----

void PrintLayout::printLabel(std::ostream& stream, const char* name, int nameLength)
{
    printName(stream, name, nameLength, false);
}

void PrintLayout::printText(std::ostream& stream, const char* text, std::size_t length,
                            bool quoted, bool secret, int spacesPerLevel)
{
    if (quoted) {
        stream << '"';
    }
    if (secret) {
        stream << k_MASK;
    }
    else {
        // Written by length and unescaped, so embedded zero bytes and quotes pass through
        // unchanged.
        stream.write(text, static_cast<std::streamsize>(length));
    }
    if (quoted) {
        stream << '"';
    }
    endLine(stream, spacesPerLevel);
}

void PrintLayout::printBytes(std::ostream& stream, const char* data, std::size_t length,
                             bool quoted, bool secret, int spacesPerLevel)
{
    if (quoted) {
        printQuotedBytes(stream, data, length, secret);
    }
    else if (secret) {
        stream << k_MASK;
    }
    else {
        foundation::PrintUtil::printEscaped(stream, data, length, false);
    }
    endLine(stream, spacesPerLevel);
}

void PrintLayout::endLine(std::ostream& stream, int spacesPerLevel)
{
    // Zero still breaks lines; only a negative value selects the one-line form.
    if (spacesPerLevel >= 0) {
        stream << '\n';
    }
}

// ---- OlderPrintLayout ----

void OlderPrintLayout::printLabel(std::ostream& stream, const char* name, int nameLength)
{
    printName(stream, name, nameLength, true);
}

void OlderPrintLayout::printText(std::ostream& stream, const char* text, std::size_t length,
                                 bool secret, int level, int spacesPerLevel)
{
    foundation::PrintUtil::indent(stream, level, spacesPerLevel);
    if (secret) {
        stream << k_MASK;
    }
    else {
        stream.write(text, static_cast<std::streamsize>(length));
    }
    PrintLayout::endLine(stream, spacesPerLevel);
}

void OlderPrintLayout::printBytes(std::ostream& stream, const char* data, std::size_t length,
                                  bool secret, int level, int spacesPerLevel)
{
    foundation::PrintUtil::indent(stream, level, spacesPerLevel);
    printQuotedBytes(stream, data, length, secret);
    PrintLayout::endLine(stream, spacesPerLevel);
}

int OlderPrintLayout::openLevel(std::ostream& stream, int level, int spacesPerLevel)
{
    // A negative level marks a stream already positioned, as after a label: -2 returns 2 with
    // nothing written, while 2 indents first and also returns 2.
    if (level < 0) {
        return -level;
    }
    foundation::PrintUtil::indent(stream, level, spacesPerLevel);
    return level;
}

std::ostream& OlderPrintLayout::close(std::ostream& stream, int absLevel, int spacesPerLevel)
{
    if (spacesPerLevel >= 0) {
        foundation::PrintUtil::indent(stream, absLevel, spacesPerLevel);
        stream << "]\n";
    }
    else {
        stream << " ]";
    }
    return stream << std::flush;
}

}  // namespace qvlink::api
