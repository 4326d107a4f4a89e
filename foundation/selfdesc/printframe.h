#ifndef FOUNDATION_SELFDESC_PRINTFRAME_H
#define FOUNDATION_SELFDESC_PRINTFRAME_H

// The parts shared by the print forms of tables, choices and choice arrays:
// the opening brace with the levels of the lines inside it, and the list of
// type names ("Column Types: [ INT STRING ]").

#include <ostream>

#include "foundation/selfdesc/elemtype.h"
#include "foundation/system/printer.h"

namespace qvlink::foundation {
namespace selfdesc {

struct PrintFrame {
    int level;        // |level| of the form
    int innerLevel;   // level of the lines inside the braces
    int innerSpaces;  // spaces per level inside the braces (-1 on one line)
    bool multiLine;
};

// Indentation (none for a negative level), '{' and, multi-line, a line
// feed; inside, one level deeper, or level 1 with -1 spaces on one line.
inline PrintFrame openPrintFrame(std::ostream& stream, int level, int spacesPerLevel)
{
    PrintUtil::indent(stream, level, spacesPerLevel);
    stream << '{';
    const int absolute = level < 0 ? -level : level;
    if (spacesPerLevel < 0) {
        return PrintFrame{absolute, 1, -1, false};
    }
    stream << '\n';
    return PrintFrame{absolute, absolute + 1, spacesPerLevel, true};
}

// `label`, then each of the `count` type names `typeAt(i)` broken onto its
// own line one level deeper, then ']' on a line of its own (all on one line
// with single spaces when the frame is).
template <class TypeAt>
void printTypeNames(std::ostream& stream, const PrintFrame& frame, const char* label, int count,
                    TypeAt typeAt)
{
    PrintUtil::indent(stream, frame.innerLevel, frame.innerSpaces);
    stream << label;
    for (int i = 0; i < count; ++i) {
        PrintUtil::breakAndIndent(stream, frame.innerLevel + 1, frame.innerSpaces);
        stream << ElemType::nameOf(typeAt(i));
    }
    PrintUtil::breakAndIndent(stream, frame.innerLevel, frame.innerSpaces);
    stream << ']';
    if (frame.multiLine) {
        stream << '\n';
    }
}

// " }" on one line; multi-line the frame's indentation and "}\n".
inline void closePrintFrame(std::ostream& stream, const PrintFrame& frame, int spacesPerLevel)
{
    if (frame.multiLine) {
        PrintUtil::indent(stream, frame.level, spacesPerLevel);
        stream << "}\n";
    } else {
        stream << " }";
    }
}

}  // namespace selfdesc
}  // namespace qvlink::foundation

#endif
