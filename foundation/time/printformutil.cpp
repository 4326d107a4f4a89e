/*
 * Formats the fraction of a second and copies finished text into a caller's buffer, cutting it to
 * fit.
 */
#include "foundation/time/printformutil.h"

#include <cstdio>

namespace qvlink::foundation {

int PrintFormUtil::printFraction(char* text, std::size_t size, int precision,
                                 std::int64_t microsecondOfSecond)
{
    if (precision <= 0) {
        return 0;
    }
    static const int k_DIVISOR[7] = {1000000, 100000, 10000, 1000, 100, 10, 1};
    const int p = precision > 6 ? 6 : precision;
    // Truncates and pads with zeros on the left: 45,000 microseconds at precision 3 is 45,000 /
    // 1000 = 45, printed as ".045".
    return std::snprintf(text, size, ".%0*d", p,
                         static_cast<int>(microsecondOfSecond / k_DIVISOR[p]));
}

int PrintFormUtil::copyToBuffer(char* buffer, int length, const char* text, int size)
{
    if (buffer && length > 0) {
        const int copied = size < length ? size : length - 1;
        for (int i = 0; i < copied; ++i) {
            buffer[i] = text[i];
        }
        buffer[copied] = '\0';
    }
    return size;
}

}  // namespace qvlink::foundation
