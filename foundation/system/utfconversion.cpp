/*
 * Converts text between UTF-8 and UTF-16, and from UTF-32 to UTF-8, in one forward pass into
 * buffers the caller supplies. Input units are put into host byte order before they are
 * classified, decodeUtf8 checks whole UTF-8 sequences, and putUtf8 encodes code points already
 * known to be valid. Each conversion has a size function that walks the input in the same steps;
 * the converters do not check the room left, so the output must be sized first from the same input
 * and byte order. No state is kept between calls.
 */
#include "foundation/system/utfconversion.h"

namespace qvlink::foundation {

namespace {

inline std::uint16_t unitAt(const std::uint16_t* p, int byteOrder)
{
    const std::uint16_t u = *p;
    // Swapping must come before any surrogate test: in the opposite order, the high surrogate
    // 0xD83D is stored as 0x3DD8, which would pass for an ordinary character.
    return byteOrder ? std::uint16_t((u >> 8) | (u << 8)) : u;
}

inline std::uint32_t codePointAt(const std::uint32_t* p, int byteOrder)
{
    const std::uint32_t c = *p;
    // Reverses all four bytes, so 0x41000000 becomes 0x41.
    return byteOrder ? ((c >> 24) | ((c >> 8) & 0xFF00u) | ((c << 8) & 0xFF0000u) | (c << 24)) : c;
}

inline bool isHighSurrogate(std::uint32_t u)
{
    return u >= 0xD800 && u <= 0xDBFF;
}

inline bool isLowSurrogate(std::uint32_t u)
{
    return u >= 0xDC00 && u <= 0xDFFF;
}

inline bool isContinuation(unsigned char b)
{
    return b >= 0x80 && b <= 0xBF;
}

// Writes a valid code point as UTF-8; returns the bytes written.
inline int putUtf8(char* out, std::uint32_t cp)
{
    if (cp < 0x80) {
        out[0] = char(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = char(0xC0 | ((cp >> 6) & 0x1F));
        out[1] = char(0x80 | (cp & 0x3F));
        return 2;
    }
    // Three bytes carry 4, 6 and 6 bits: 0x20AC gives E2 82 AC. Surrogates would also fit here, so
    // callers must filter them out first.
    if (cp < 0x10000) {
        out[0] = char(0xE0 | ((cp >> 12) & 0x0F));
        out[1] = char(0x80 | ((cp >> 6) & 0x3F));
        out[2] = char(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = char(0xF0 | ((cp >> 18) & 0x07));
    out[1] = char(0x80 | ((cp >> 12) & 0x3F));
    out[2] = char(0x80 | ((cp >> 6) & 0x3F));
    out[3] = char(0x80 | (cp & 0x3F));
    return 4;
}

// The limits must match those in putUtf8, because the size functions add up these lengths to size
// the buffers it writes into.
inline int utf8Length(std::uint32_t cp)
{
    return cp < 0x80 ? 1 : (cp < 0x800 ? 2 : (cp < 0x10000 ? 3 : 4));
}

// One UTF-8 sequence starting at `p` (not at the terminating 0): sets
// `*consumed` and returns the code point, or -1 for an invalid sequence.
long decodeUtf8(const unsigned char* p, int* consumed)
{
    const unsigned char b = p[0];
    if (b < 0x80) {
        *consumed = 1;
        return b;
    }
    int needed;
    std::uint32_t value;
    if (b >= 0xC0 && b <= 0xDF) {
        needed = 1;
        value = b & 0x1F;
    }
    else if (b >= 0xE0 && b <= 0xEF) {
        needed = 2;
        value = b & 0x0F;
    }
    else if (b >= 0xF0 && b <= 0xF7) {
        needed = 3;
        value = b & 0x07;
    }
    else {
        // An invalid lead byte swallows up to 4 following continuation bytes.
        int n = 1;
        // The terminating 0 is not a continuation byte, so this scan cannot run past the end of
        // the text.
        while (n < 5 && isContinuation(p[n])) {
            ++n;
        }
        *consumed = n;
        return -1;
    }
    int n = 1;
    for (; n <= needed; ++n) {
        // Checking each byte before moving on also stops at the terminating 0. The offending byte
        // is not consumed, so decoding resumes with it: E2 41 gives one error and then 'A'.
        if (!isContinuation(p[n])) {
            *consumed = n;  // cut short: the lead and the continuations present
            return -1;
        }
        // Each continuation adds six low bits: for E2 82 AC the value goes from 0x2 to 0x82 to
        // 0x20AC.
        value = (value << 6) | (p[n] & 0x3F);
    }
    *consumed = n;
    // The sequence is complete in form, but its value may still be illegal. It has been consumed
    // whole by now, so a rejected one counts as a single error.
    switch (needed) {
      case 1:
        // Leads C0 and C1 would encode values below 0x80, which must use one byte: C1 81 would be
        // a second spelling of 0x41.
        return (b & 0x1E) != 0 ? long(value) : -1;
      case 2:
        // Rejects values that fit in two bytes, and encoded surrogates such as ED A0 80, which is
        // 0xD800.
        return value >= 0x800 && !(value >= 0xD800 && value <= 0xDFFF) ? long(value) : -1;
      default:
        // Rejects values that fit in three bytes and those above the Unicode range, such as F4 90
        // 80 80, which is 0x110000. Leads F5 to F7 fail here as well.
        return value >= 0x10000 && value <= 0x10FFFF ? long(value) : -1;
    }
}

inline std::uint16_t orderUnit(std::uint16_t u, int byteOrder)
{
    return byteOrder ? std::uint16_t((u >> 8) | (u << 8)) : u;
}

}  // namespace

int Utf16Conversion::toUtf8(char* output, const std::uint16_t* begin, const std::uint16_t* end,
                            std::size_t* numCharsWritten, std::size_t* numBytesWritten,
                            char errorCharacter, int byteOrder)
{
    int result = 0;
    std::size_t chars = 0;
    char* out = output;
    for (const std::uint16_t* p = begin; p < end;) {
        const std::uint32_t u = unitAt(p, byteOrder);
        if (u < 0xD800 || u > 0xDFFF) {
            // A 0 unit inside the range is converted like any other character, so the output may
            // hold a 0 byte before the terminating one.
            out += putUtf8(out, u);
            ++chars;
            ++p;
        }
        else if (isHighSurrogate(u) && p + 1 < end && isLowSurrogate(unitAt(p + 1, byteOrder))) {
            const std::uint32_t next = unitAt(p + 1, byteOrder);
            // Each surrogate carries ten bits: 0xD83D and 0xDE00 give 0xF400 | 0x200 = 0xF600, and
            // adding 0x10000 makes 0x1F600.
            out += putUtf8(out, 0x10000 + (((u & 0x3FF) << 10) | (next & 0x3FF)));
            ++chars;
            p += 2;
        }
        else {
            result = 1;
            if (errorCharacter != 0) {
                *out++ = errorCharacter;
                ++chars;
            }
            // Only the lone surrogate is skipped, so the unit after it is examined afresh and may
            // itself begin a valid pair.
            ++p;
        }
    }
    *out++ = '\0';
    if (numCharsWritten) {
        *numCharsWritten = chars + 1;
    }
    if (numBytesWritten) {
        *numBytesWritten = std::size_t(out - output);
    }
    return result;
}

std::size_t Utf16Conversion::utf8Size(const std::uint16_t* begin, const std::uint16_t* end,
                                      int byteOrder)
{
    std::size_t size = 0;
    for (const std::uint16_t* p = begin; p < end;) {
        const std::uint32_t u = unitAt(p, byteOrder);
        if (u < 0xD800 || u > 0xDFFF) {
            size += std::size_t(utf8Length(u));
            ++p;
        }
        else if (isHighSurrogate(u) && p + 1 < end && isLowSurrogate(unitAt(p + 1, byteOrder))) {
            size += 4;
            p += 2;
        }
        else {
            // Counted even if toUtf8 is given a 0 error character and writes nothing here, so the
            // result is an upper bound on the bytes written.
            size += 1;
            ++p;
        }
    }
    return size + 1;
}

int Utf16Conversion::fromUtf8(std::uint16_t* output, const char* input,
                              std::size_t* numCharsWritten, std::size_t* numUnitsWritten,
                              std::uint16_t errorCharacter, int byteOrder)
{
    int result = 0;
    std::size_t chars = 0;
    std::uint16_t* out = output;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(input);
    while (*p != 0) {
        int consumed = 1;
        const long cp = decodeUtf8(p, &consumed);
        // At least one byte is consumed even for invalid input, so the loop always advances.
        p += consumed;
        if (cp < 0) {
            result = 1;
            if (errorCharacter != 0) {
                *out++ = orderUnit(errorCharacter, byteOrder);
                ++chars;
            }
        }
        else if (cp < 0x10000) {
            *out++ = orderUnit(std::uint16_t(cp), byteOrder);
            ++chars;
        }
        else {
            // Removing the offset leaves 20 bits to split in halves: 0x1F600 gives 0xF600, hence
            // the units 0xD83D and 0xDE00.
            const std::uint32_t v = std::uint32_t(cp) - 0x10000;
            *out++ = orderUnit(std::uint16_t(0xD800 | (v >> 10)), byteOrder);
            *out++ = orderUnit(std::uint16_t(0xDC00 | (v & 0x3FF)), byteOrder);
            ++chars;
        }
    }
    *out++ = 0;
    if (numCharsWritten) {
        *numCharsWritten = chars + 1;
    }
    if (numUnitsWritten) {
        *numUnitsWritten = std::size_t(out - output);
    }
    return result;
}

std::size_t Utf16Conversion::utf16Size(const char* input)
{
    std::size_t size = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(input);
    while (*p != 0) {
        int consumed = 1;
        const unsigned char lead = *p;
        decodeUtf8(p, &consumed);
        p += consumed;
        // Only a four-byte lead can need a surrogate pair. An invalid sequence with such a lead
        // also counts as 2 though it yields at most one unit, so the size may be too large but not
        // too small.
        size += lead >= 0xF0 && lead <= 0xF7 ? 2 : 1;
    }
    return size + 1;
}

std::size_t Utf32Conversion::utf8Size(const std::uint32_t* begin, const std::uint32_t* end,
                                      char errorByte, int byteOrder)
{
    std::size_t size = 0;
    for (const std::uint32_t* p = begin; p < end; ++p) {
        const std::uint32_t c = codePointAt(p, byteOrder);
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            // This size depends on the error byte, so toUtf8 must be given the same one; sizing
            // with 0 and converting with '?' would overrun the buffer.
            size += errorByte != 0 ? 1 : 0;
        }
        else {
            size += std::size_t(utf8Length(c));
        }
    }
    return size + 1;
}

int Utf32Conversion::toUtf8(char* output, const std::uint32_t* begin, const std::uint32_t* end,
                            std::size_t* numCharsWritten, std::size_t* numBytesWritten,
                            char errorByte, int byteOrder)
{
    int result = 0;
    std::size_t chars = 0;
    char* out = output;
    for (const std::uint32_t* p = begin; p < end; ++p) {
        const std::uint32_t c = codePointAt(p, byteOrder);
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            result = 1;
            if (errorByte != 0) {
                *out++ = errorByte;
                ++chars;
            }
        }
        else {
            out += putUtf8(out, c);
            ++chars;
        }
    }
    *out++ = '\0';
    if (numCharsWritten) {
        *numCharsWritten = chars + 1;
    }
    if (numBytesWritten) {
        *numBytesWritten = std::size_t(out - output);
    }
    return result;
}

}  // namespace qvlink::foundation
