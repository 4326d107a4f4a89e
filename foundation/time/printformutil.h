#ifndef FOUNDATION_TIME_PRINTFORMUTIL_H
#define FOUNDATION_TIME_PRINTFORMUTIL_H

// The pieces shared by the print forms of `Time` and `Datetime`: the
// fraction of a second, the copy into a caller's buffer, and the one-line
// stream form.

#include <cstddef>
#include <cstdint>
#include <ostream>

#include "foundation/time/date.h"

namespace qvlink::foundation {

struct PrintFormUtil {
    // "." and `precision` digits (at most 6) of `microsecondOfSecond`,
    // written at `text` with room for `size` characters; nothing for a
    // precision of 0 or less. Returns the number of characters.
    static int printFraction(char* text, std::size_t size, int precision,
                             std::int64_t microsecondOfSecond);

    // Copies `text` (`size` characters) and a null into `buffer`; when the
    // text does not fit, only its first length - 1 characters. Nothing for
    // a null `buffer` or a `length` below 1. Returns `size`.
    static int copyToBuffer(char* buffer, int length, const char* text, int size);

    // The precision-6 text of `value` (its `printToBuffer`) after level x
    // |spacesPerLevel| blanks (when level > 0), followed by a newline unless
    // spacesPerLevel is negative.
    template <class VALUE>
    static std::ostream& printLine(std::ostream& stream, const VALUE& value, int level,
                                   int spacesPerLevel)
    {
        printIndentation(stream, level, spacesPerLevel);
        char text[48];
        value.printToBuffer(text, sizeof text, 6);
        stream << text;
        if (spacesPerLevel >= 0) {
            stream << '\n';
        }
        return stream;
    }
};

}  // namespace qvlink::foundation

#endif
