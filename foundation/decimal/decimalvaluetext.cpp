/*
 * Reads a 64-bit decimal from text by running the decimal parser and then telling a spelled-out
 * NaN from the NaN the parser returns for malformed input. The string_view overload makes a
 * terminated copy and hands it to the pointer overload, which does the checking.
 */
#include "foundation/decimal/decimalvaluetext.h"

#include <cstring>
#include <string>

#include "foundation/decimal/decimaltextparsing.h"

namespace qvlink::foundation {

namespace {

// True when `text` is `word` (lower case) with letters in any case.
bool spells(const char* text, const char* word)
{
    for (; *word != '\0'; ++text, ++word) {
        char c = *text;
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        // A shorter text fails here on its terminator, so the loop never reads past its end.
        if (c != *word) {
            return false;
        }
    }
    return *text == '\0';
}

}  // namespace

int parseDecimal64Text(Decimal_Type64* result, const char* text)
{
    if (text == nullptr) {
        return -1;
    }
    int flags = 0;
    const Decimal_Type64 value{bid64FromString(text, &flags)};
    // Overflow still returns 0, so a caller who needs to notice it must clear errno beforehand.
    setErrnoFromDecimalFlags(flags & (DEC_FLAG_OVERFLOW | DEC_FLAG_UNDERFLOW));
    // The whole text must match, so "-nan" and "snan1" are refused although they parse as NaNs.
    if (classify64(value) == DEC_CATEGORY_NAN && !spells(text, "nan") && !spells(text, "snan")) {
        return -1;
    }
    *result = value;
    return 0;
}

int parseDecimal64Text(Decimal_Type64* result, std::string_view text)
{
    // The parser would stop at the NUL and accept just the part before it.
    if (text.find('\0') != std::string_view::npos) {
        return -1;
    }
    // Number texts are short: they stay on the stack.
    char local[256];
    // Strictly less, leaving room for the terminator: 255 characters is the longest text kept
    // here.
    if (text.size() < sizeof local) {
        std::memcpy(local, text.data(), text.size());
        local[text.size()] = '\0';
        return parseDecimal64Text(result, local);
    }
    const std::string copy(text);
    return parseDecimal64Text(result, copy.c_str());
}

}  // namespace qvlink::foundation
