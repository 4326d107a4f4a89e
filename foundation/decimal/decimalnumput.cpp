/*
 * Turns a decimal value and a stream's format state into characters on an output iterator. Each
 * do_put overload picks the traits type for its width and hands over to putValue, which translates
 * the flags into a DecimalFormatConfig, formats into a temporary buffer, and then copies the text
 * out with padding and extra zeros spliced in. The formatter sees a capped precision, so the
 * buffer size is a compile-time constant; the digits beyond the cap go straight to the iterator.
 * The stream operator wraps this in a sentry, chooses the facet and turns failures into stream
 * state.
 */
#include "foundation/decimal/decimalnumput.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ios>
#include <type_traits>

#include "foundation/decimal/decimalformat.h"
#include "foundation/memory/allocator.h"

namespace qvlink::foundation {
namespace {

// Precision cap (the magnitude of the smallest exponent) and the longest
// text under it: a sign, the integer digits of the largest finite value,
// the point and the capped precision.
struct Output32 {
    static constexpr int k_CAP = 101;
    static constexpr int k_BUFFER = 200;
    // Tests the raw sign bit, so negative zeros and NaNs count too, just as the formatter writes
    // '-' for them; internal adjustment depends on the two agreeing.
    static bool negative(const Decimal_Type32& v) { return (v.d_value >> 31) != 0; }
    // Depends on the order of the category enumerators: everything up to and including zero counts
    // as finite.
    static bool finite(const Decimal_Type32& v) { return classify32(v) <= DEC_CATEGORY_ZERO; }
    static int format(char* b, int n, const Decimal_Type32& v, const DecimalFormatConfig& c)
    {
        return formatDecimal32(b, n, v, c);
    }
};

// The sizes add up as 1 sign + 385 integer digits + 1 point + 398 decimals = 785. Raising the cap
// means raising the buffer by the same amount.
struct Output64 {
    static constexpr int k_CAP = 398;
    static constexpr int k_BUFFER = 785;
    static bool negative(const Decimal_Type64& v) { return (v.d_value >> 63) != 0; }
    static bool finite(const Decimal_Type64& v) { return classify64(v) <= DEC_CATEGORY_ZERO; }
    static int format(char* b, int n, const Decimal_Type64& v, const DecimalFormatConfig& c)
    {
        return formatDecimal64(b, n, v, c);
    }
};

struct Output128 {
    static constexpr int k_CAP = 6176;
    static constexpr int k_BUFFER = 12323;
    static bool negative(const Decimal_Type128& v) { return (v.d_value.high >> 63) != 0; }
    static bool finite(const Decimal_Type128& v) { return classify128(v) <= DEC_CATEGORY_ZERO; }
    static int format(char* b, int n, const Decimal_Type128& v, const DecimalFormatConfig& c)
    {
        return formatDecimal128(b, n, v, c);
    }
};

// The text buffer, from the process default allocator and back to it on
// every way out.
class TextBuffer {
  public:
    // The allocator is remembered so that the memory goes back to where it came from; it must stay
    // declared before the text pointer, whose initializer uses it.
    explicit TextBuffer(int size)
    : d_allocator_p(AllocatorDefaults::defaultAllocator())
    , d_text_p(static_cast<char*>(d_allocator_p->allocate(static_cast<std::uint64_t>(size))))
    {
    }
    ~TextBuffer() { d_allocator_p->deallocate(d_text_p); }
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;

    char* text() const { return d_text_p; }

  private:
    Allocator* d_allocator_p;
    char* d_text_p;
};

// A zero or negative count writes nothing.
template <class CharT, class Iterator>
Iterator repeat(Iterator out, std::streamsize count, CharT c)
{
    for (; count > 0; --count) {
        *out = c;
        ++out;
    }
    return out;
}

template <class CharT, class Iterator>
Iterator copyText(Iterator out, const char* begin, const char* end, const std::ctype<CharT>& ctype)
{
    // Plain char text needs no widening and is copied in one go; other character types go through
    // the locale's ctype one by one.
    if constexpr (std::is_same_v<CharT, char>) {
        (void)ctype;
        return std::copy(begin, end, out);
    }
    else {
        for (; begin != end; ++begin) {
            *out = ctype.widen(*begin);
            ++out;
        }
        return out;
    }
}

template <class W, class CharT, class Iterator, class Value>
Iterator putValue(Iterator out, std::ios_base& format, CharT fill, const Value& value)
{
    const std::ios_base::fmtflags flags = format.flags();
    const bool scientific = (flags & std::ios_base::scientific) != 0;
    // Scientific wins when both bits are set; with neither, the style is natural.
    const bool fixed = !scientific && (flags & std::ios_base::fixed) != 0;
    const bool uppercase = (flags & std::ios_base::uppercase) != 0;
    const bool showpos = (flags & std::ios_base::showpos) != 0;

    std::streamsize precision = format.precision();
    if (precision < 0) {
        precision = 6;
    }
    // For a 64-bit value with precision 500, capped is 398 and the remaining 102 zeros become the
    // excess.
    const int capped = precision < W::k_CAP ? static_cast<int>(precision) : W::k_CAP;
    // The excess zeros belong to the digits of a finite value in fixed or
    // scientific style only.
    const std::streamsize excess = (scientific || fixed) && W::finite(value) ? precision - capped : 0;

    DecimalFormatConfig config;
    config.d_precision = capped;
    config.d_style = scientific ? e_SCIENTIFIC : fixed ? e_FIXED : e_NATURAL;
    config.d_showPositiveSign = showpos ? 1 : 0;
    config.d_infinityText = uppercase ? "INF" : "inf";
    config.d_quietNanText = uppercase ? "NAN" : "nan";
    config.d_signalingNanText = uppercase ? "SNAN" : "snan";
    config.d_decimalPoint = '.';
    config.d_exponentChar = uppercase ? 'E' : 'e';

    const TextBuffer buffer(W::k_BUFFER);
    const char* const text = buffer.text();
    // The formatter writes nothing when the text does not fit, yet still returns the needed
    // length, so the bytes up to end are valid only because k_BUFFER covers the longest text.
    const int length = W::format(buffer.text(), W::k_BUFFER, value, config);
    const char* const end = text + length;

    const std::streamsize width = format.width();
    // The excess zeros count towards the width, though they never enter the buffer.
    const std::streamsize padding = width - length - excess > 0 ? width - length - excess : 0;
    const std::ctype<CharT>& ctype = std::use_facet<std::ctype<CharT>>(format.getloc());
    if (padding == 0 && excess == 0) {
        return copyText(out, text, end, ctype);
    }

    // The zeros go after the last decimal: at the end in fixed style, before the exponent
    // character in scientific.
    const char* insertion = end;
    if (excess > 0 && scientific) {
        insertion = std::find(text, end, config.d_exponentChar);
    }
    const std::ios_base::fmtflags adjust = flags & std::ios_base::adjustfield;
    const char* rest = text;
    // The first character is then certainly a sign. With width 8 and fill '*', -1.5 in natural
    // style comes out as -****1.5.
    if (adjust == std::ios_base::internal && (W::negative(value) || showpos)) {
        out = copyText(out, text, text + 1, ctype);
        ++rest;
    }
    // Right adjustment, internal and no adjustment at all pad here; for internal the sign is
    // already out.
    if (adjust != std::ios_base::left) {
        out = repeat(out, padding, fill);
    }
    out = copyText(out, rest, insertion, ctype);
    if (excess > 0) {
        out = repeat(out, excess, ctype.widen('0'));
        out = copyText(out, insertion, end, ctype);
    }
    if (adjust == std::ios_base::left) {
        out = repeat(out, padding, fill);
    }
    return out;
}

// Derived because the facet's destructor is protected, which a static object could not use.
class DefaultInstance final : public DecimalNumPut<char> {
  public:
    // A reference held by the instance itself: a locale made with it
    // releases only its own.
    DefaultInstance() : DecimalNumPut<char>(1) {}
    ~DefaultInstance() override = default;
};

}  // namespace

template <class CharT, class OutputIterator>
OutputIterator DecimalNumPut<CharT, OutputIterator>::do_put(iter_type out, std::ios_base& format, char_type fill,
                                                            Decimal_Type128 value) const
{
    return putValue<Output128>(out, format, fill, value);
}

template <class CharT, class OutputIterator>
OutputIterator DecimalNumPut<CharT, OutputIterator>::do_put(iter_type out, std::ios_base& format, char_type fill,
                                                            Decimal_Type64 value) const
{
    return putValue<Output64>(out, format, fill, value);
}

template <class CharT, class OutputIterator>
OutputIterator DecimalNumPut<CharT, OutputIterator>::do_put(iter_type out, std::ios_base& format, char_type fill,
                                                            Decimal_Type32 value) const
{
    return putValue<Output32>(out, format, fill, value);
}

// The do_put bodies are visible only here, so another character or iterator type needs its own
// instantiation beside this one.
template class DecimalNumPut<char>;

const DecimalNumPut<char>& defaultDecimalNumPut()
{
    static const DefaultInstance instance;
    return instance;
}

std::ostream& operator<<(std::ostream& stream, Decimal_Type64 value)
{
    const std::ostream::sentry guard(stream);
    if (!guard) {
        return stream;
    }
    bool failed = false;
    try {
        // This copy of the locale keeps its facet alive until put has returned.
        const std::locale locale = stream.getloc();
        const DecimalNumPut<char>& facet = std::has_facet<DecimalNumPut<char>>(locale)
                                               ? std::use_facet<DecimalNumPut<char>>(locale)
                                               : defaultDecimalNumPut();
        failed = facet.put(std::ostreambuf_iterator<char>(stream), stream, stream.fill(), value).failed();
    }
    catch (...) {
        // setstate itself throws ios_base::failure when the stream's exception mask includes
        // badbit, so an exception can still leave the operator.
        stream.setstate(std::ios_base::badbit);
        return stream;
    }
    if (failed) {
        stream.setstate(std::ios_base::failbit | std::ios_base::badbit);
    }
    return stream;
}

}  // namespace qvlink::foundation
