#ifndef FOUNDATION_DECIMAL_DECIMALNUMPUT_H
#define FOUNDATION_DECIMAL_DECIMALNUMPUT_H

// The number-output facet for decimal values: prints Decimal_Type32/64/128
// under a stream's format state (fixed, scientific or natural style,
// precision, showpos, uppercase, width, fill and adjustment), and the
// stream output operator for Decimal_Type64, which uses the stream locale's
// facet or else a process-wide default instance.
//
// Precision is capped at the magnitude of the width's smallest exponent
// (101, 398, 6176); in fixed and scientific style the digits a larger
// precision asks for beyond the cap are written as zeros straight to the
// stream (in scientific style before the exponent). A negative precision
// counts as 6. Unlike the standard facet, the stream's width is read and
// left as it was.

#include <cstddef>
#include <iosfwd>
#include <iterator>
#include <locale>
#include <ostream>

#include "foundation/decimal/decimalvalue.h"

namespace qvlink::foundation {

template <class CharT = char, class OutputIterator = std::ostreambuf_iterator<CharT>>
class DecimalNumPut : public std::locale::facet {
  public:
    using char_type = CharT;
    using iter_type = OutputIterator;

    static std::locale::id id;

    // `references` as for any facet: 0 lets the last locale holding the
    // facet delete it, anything else leaves its lifetime to the creator.
    explicit DecimalNumPut(std::size_t references = 0) : std::locale::facet(references) {}

    iter_type put(iter_type out, std::ios_base& format, char_type fill, Decimal_Type64 value) const
    {
        return do_put(out, format, fill, value);
    }
    iter_type put(iter_type out, std::ios_base& format, char_type fill, Decimal_Type32 value) const
    {
        return do_put(out, format, fill, value);
    }
    iter_type put(iter_type out, std::ios_base& format, char_type fill, Decimal_Type128 value) const
    {
        return do_put(out, format, fill, value);
    }

  protected:
    ~DecimalNumPut() override = default;

    // Write the value's text through `out` and return the iterator after
    // the last character; a refused character shows as the returned
    // iterator's failed state.
    virtual iter_type do_put(iter_type out, std::ios_base& format, char_type fill, Decimal_Type128 value) const;
    virtual iter_type do_put(iter_type out, std::ios_base& format, char_type fill, Decimal_Type64 value) const;
    virtual iter_type do_put(iter_type out, std::ios_base& format, char_type fill, Decimal_Type32 value) const;
};

template <class CharT, class OutputIterator>
std::locale::id DecimalNumPut<CharT, OutputIterator>::id;

extern template class DecimalNumPut<char>;

// The process-wide instance, made once on first use (thread-safely) and
// destroyed at exit; a locale it is installed in never deletes it.
const DecimalNumPut<char>& defaultDecimalNumPut();

// Prints the value through the stream locale's DecimalNumPut, or the default
// instance when the locale has none. A stream that is not good gets nothing;
// a refused character sets failbit and badbit, an exception badbit.
std::ostream& operator<<(std::ostream& stream, Decimal_Type64 value);

}  // namespace qvlink::foundation

#endif
