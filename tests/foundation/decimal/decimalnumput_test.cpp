/*
 * Checks how decimals are printed to standard streams: the stream's flags, precision, width and
 * fill select the text, and a facet writes it character by character. Most cases use operator<<,
 * which takes the facet from the stream's locale or falls back to a shared default instance; the
 * 32- and 128-bit values call that instance directly. Other cases use stream buffers that refuse
 * characters or throw, and compare the resulting stream state. Unlike the standard number
 * inserters, printing a decimal leaves the width set, so state carries over from one value to the
 * next on the same stream.
 */
#include "foundation/decimal/decimalnumput.h"

#include "foundation/decimal/decimalencoding.h"

#include <gtest/gtest.h>

#include <ios>
#include <iterator>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>

namespace qvlink::foundation::decimalNumPutTest {
namespace {

Decimal_Type64 d64(std::int64_t significand, int exponent) { return makeDecimal64(significand, exponent); }

constexpr Decimal_Type64 k_NEGATIVE_ZERO{0xB1C0000000000000ull};
// Differs from the negative zero only in the sign bit, so showpos and sign handling can be checked
// on both.
constexpr Decimal_Type64 k_POSITIVE_ZERO{0x31C0000000000000ull};
constexpr Decimal_Type64 k_QUIET_NAN{0x7C00000000000000ull};
constexpr Decimal_Type64 k_SIGNALING_NAN{0x7E00000000000000ull};
constexpr Decimal_Type64 k_INFINITY{0x7800000000000000ull};
constexpr Decimal_Type64 k_NEGATIVE_INFINITY{0xF800000000000000ull};

// A stream in the given state; `apply` sets flags, precision, width, fill.
template <typename Apply>
std::string printed(Decimal_Type64 value, Apply apply)
{
    // A new stream for each value keeps flags, and the width that survives printing, from reaching
    // the next check.
    std::ostringstream stream;
    apply(stream);
    stream << value;
    // Read before the text is returned, so a write that produced the right characters but left an
    // error bit still fails.
    EXPECT_TRUE(stream.good());
    return stream.str();
}

TEST(DecimalNumPutTest, StreamStateChoosesTheText)
{
    using S = std::ostream;
    const auto none = [](S&) {};
    // Precision is set through the member function, which spares the test the manipulator and its
    // header.
    const auto fixed2 = [](S& s) { s << std::fixed; s.precision(2); };
    const auto sci3 = [](S& s) { s << std::scientific; s.precision(3); };
    const auto upperSci2 = [](S& s) { s << std::scientific << std::uppercase; s.precision(2); };
    const auto upper = [](S& s) { s << std::uppercase; };
    const auto showpos = [](S& s) { s << std::showpos; };
    // A negative precision falls back to six places, which makes 1.5 print as 1.500000.
    const auto negativePrecision = [](S& s) { s << std::fixed; s.precision(-1); };
    // With both bits set the decimal prints in scientific style, 1.5e+0; the standard facet would
    // print a double in hexadecimal in this state.
    const auto bothStyles = [](S& s) { s.setf(std::ios_base::fixed | std::ios_base::scientific); s.precision(1); };

    // The stream's default precision of 6 is present here too but plays no part in natural style.
    EXPECT_EQ("1.5", printed(d64(15, -1), none));
    EXPECT_EQ("1e+2", printed(d64(1, 2), none));
    EXPECT_EQ("-0", printed(k_NEGATIVE_ZERO, none));
    EXPECT_EQ("nan", printed(k_QUIET_NAN, none));
    EXPECT_EQ("snan", printed(k_SIGNALING_NAN, none));
    EXPECT_EQ("-inf", printed(k_NEGATIVE_INFINITY, none));
    EXPECT_EQ("0.13", printed(d64(125, -3), fixed2));
    // 1234.5 to four digits is a tie, 1.2345, and goes away from zero to 1.235; three digits below
    // give 1.23 because only 0.45 of the last place is dropped.
    EXPECT_EQ("1.235e+3", printed(d64(12345, -1), sci3));
    EXPECT_EQ("1.23E+3", printed(d64(12345, -1), upperSci2));
    EXPECT_EQ("INF", printed(k_INFINITY, upper));
    EXPECT_EQ("NAN", printed(k_QUIET_NAN, upper));
    EXPECT_EQ("SNAN", printed(k_SIGNALING_NAN, upper));
    EXPECT_EQ("+0", printed(k_POSITIVE_ZERO, showpos));
    EXPECT_EQ("+1.5", printed(d64(15, -1), showpos));
    EXPECT_EQ("1.500000", printed(d64(15, -1), negativePrecision));
    EXPECT_EQ("1.5e+0", printed(d64(15, -1), bothStyles));
}

TEST(DecimalNumPutTest, WidthFillAndAdjustment)
{
    const auto padded = [](Decimal_Type64 value, std::ios_base::fmtflags adjust, bool showpos = false) {
        return printed(value, [&](std::ostream& s) {
            s.width(8);
            s.fill('*');
            // The mask clears the other adjustment bits first, so passing no bits really tests the
            // state without an adjustment.
            s.setf(adjust, std::ios_base::adjustfield);
            if (showpos) {
                s << std::showpos;
            }
        });
    };
    const std::ios_base::fmtflags noAdjust{};
    EXPECT_EQ("****-1.5", padded(d64(-15, -1), std::ios_base::right));
    // With no adjustment bit set, the fill goes in front, as for right adjustment.
    EXPECT_EQ("****-1.5", padded(d64(-15, -1), noAdjust));
    EXPECT_EQ("-1.5****", padded(d64(-15, -1), std::ios_base::left));
    // Internal adjustment puts the fill between the sign and the first digit; the unsigned value
    // on the next line has nothing to split and looks right-adjusted.
    EXPECT_EQ("-****1.5", padded(d64(-15, -1), std::ios_base::internal));
    EXPECT_EQ("*****1.5", padded(d64(15, -1), std::ios_base::internal));
    EXPECT_EQ("+****1.5", padded(d64(15, -1), std::ios_base::internal, true));
    EXPECT_EQ("-****inf", padded(k_NEGATIVE_INFINITY, std::ios_base::internal));

    // The width is kept: two values in a row are both padded.
    std::ostringstream stream;
    stream.width(8);
    stream.fill('*');
    stream << d64(-15, -1) << d64(25, -1);
    // Two fields of eight characters: four stars before -1.5 and five before 2.5.
    EXPECT_EQ("****-1.5*****2.5", stream.str());
    EXPECT_EQ(8, stream.width());
}

// The standard facet printing a double in the same stream state judges
// fill, adjustment, showpos and padding wherever the two texts agree
// (values whose natural text is the double's default text). The standard
// facet resets the width, so each value gets a fresh stream.
TEST(DecimalNumPutTest, PaddingMatchesTheStandardFacet)
{
    struct Pair {
        Decimal_Type64 decimal;
        double binary;
    };
    const Pair values[] = {
        {d64(15, -1), 1.5},          {d64(-15, -1), -1.5},    {d64(100, 0), 100.0}, {k_POSITIVE_ZERO, 0.0},
        {k_NEGATIVE_ZERO, -0.0},     {d64(-25, -3), -0.025},  {k_INFINITY, std::numeric_limits<double>::infinity()},
        {k_NEGATIVE_INFINITY, -std::numeric_limits<double>::infinity()},
    };
    const std::ios_base::fmtflags adjustments[] = {std::ios_base::fmtflags{}, std::ios_base::left,
                                                   std::ios_base::right, std::ios_base::internal};
    // Eight values, four adjustments, two settings each of showpos and uppercase, and four widths
    // make 512 comparisons.
    for (const Pair& v : values) {
        for (const std::ios_base::fmtflags adjust : adjustments) {
            for (const bool showpos : {false, true}) {
                for (const bool uppercase : {false, true}) {
                    // Width 0 pads nothing, 2 pads only the one-character zero, and 9 exceeds the
                    // longest text, -0.025 with six characters, so there padding always occurs.
                    for (const int width : {0, 2, 5, 9}) {
                        // One function prepares both streams, so a difference in the output cannot
                        // come from a difference in state.
                        const auto state = [&](std::ostream& s) {
                            s.setf(adjust, std::ios_base::adjustfield);
                            if (showpos) {
                                s << std::showpos;
                            }
                            if (uppercase) {
                                s << std::uppercase;
                            }
                            s.fill('#');
                            s.width(width);
                        };
                        std::ostringstream judge;
                        state(judge);
                        judge << v.binary;
                        EXPECT_EQ(judge.str(), printed(v.decimal, state))
                            << v.binary << " adjust " << adjust << " showpos " << showpos << " width " << width;
                    }
                }
            }
        }
    }
}

// Precision beyond the cap: the zeros go straight to the stream, before the
// exponent in scientific style; natural style and non-finite values ignore
// the excess.
TEST(DecimalNumPutTest, PrecisionBeyondTheCap)
{
    const auto with = [](std::ios_base::fmtflags style, std::streamsize precision, std::streamsize width = 0) {
        // Captures by value, because the returned function runs after the parameters have gone out
        // of scope.
        return [=](std::ostream& s) {
            s.setf(style, std::ios_base::floatfield);
            s.precision(precision);
            s.width(width);
            s.fill('_');
        };
    };
    // 400 places are two more than the 398 the smallest 64-bit exponent needs. The 5 takes the
    // first place and 399 zeros follow.
    EXPECT_EQ("1.5" + std::string(399, '0'), printed(d64(15, -1), with(std::ios_base::fixed, 400)));
    EXPECT_EQ("1.5" + std::string(399, '0') + "e+0", printed(d64(15, -1), with(std::ios_base::scientific, 400)));
    EXPECT_EQ("inf", printed(k_INFINITY, with(std::ios_base::fixed, 400)));
    EXPECT_EQ("1.5", printed(d64(15, -1), with(std::ios_base::fmtflags{}, 400)));
    // The added zeros count toward the width: sign, digit, point and 400 places make 403
    // characters, leaving 100 of the 503 for the fill.
    EXPECT_EQ(std::string(100, '_') + "-1.5" + std::string(399, '0'),
              printed(d64(-15, -1), with(std::ios_base::fixed, 400, 503)));
    // The requested 400 places must not enter the padding of a NaN: 10 - 3 leaves seven fill
    // characters.
    EXPECT_EQ(std::string(7, '_') + "nan", printed(k_QUIET_NAN, with(std::ios_base::fixed, 400, 10)));
}

// The 32- and 128-bit values through the facet's own forwarders: the
// negative largest finite value in fixed style fills the text buffer
// exactly at the cap and adds zeros beyond it.
TEST(DecimalNumPutTest, WidestTextsOfEachWidth)
{
    const DecimalNumPut<char>& facet = defaultDecimalNumPut();
    // Biased exponent 191 stands for 90, so the integer part is seven nines followed by 90 zeros.
    const Decimal_Type32 largest32{packBid32Fast(0x80000000u, 191, 9999999)};
    const std::uint64_t coefficient[2] = {0x378D8E63FFFFFFFFull, 0x0001ED09BEAD87C0ull};  // 10^34 - 1
    Decimal_Type128 largest128;
    packBid128Fast(&largest128.d_value, 0x8000000000000000ull, 12287, coefficient);

    // The type of the value picks the overload. The stream's width stays 0, so the fill character
    // passed is not used.
    const auto put = [&](auto value, std::streamsize precision) {
        std::ostringstream stream;
        stream << std::fixed;
        stream.precision(precision);
        facet.put(std::ostreambuf_iterator<char>(stream), stream, ' ', value);
        return stream.str();
    };
    const std::string integer32 = "-" + std::string(7, '9') + std::string(90, '0') + ".";
    // Sign, 7 + 90 digits and the point take 99 characters; with 101 places the total is 200. 101
    // is also the number of places the smallest 32-bit value, 10^-101, needs.
    EXPECT_EQ(200u, put(largest32, 101).size());
    EXPECT_EQ(integer32 + std::string(101, '0'), put(largest32, 101));
    EXPECT_EQ(integer32 + std::string(150, '0'), put(largest32, 150));

    const std::string integer128 = "-" + std::string(34, '9') + std::string(6111, '0') + ".";
    // The same sum at 128 bits: 1 + 34 + 6111 + 1 + 6176 = 12323.
    EXPECT_EQ(12323u, put(largest128, 6176).size());
    EXPECT_EQ(integer128 + std::string(6176, '0'), put(largest128, 6176));
    EXPECT_EQ(integer128 + std::string(6200, '0'), put(largest128, 6200));

    std::ostringstream stream;
    // Without a float style the precision is ignored, so the text below stays -1.5.
    stream.precision(2);
    facet.put(std::ostreambuf_iterator<char>(stream), stream, ' ', makeDecimal64(-15, -1));
    EXPECT_EQ("-1.5", stream.str());
}

// A stream buffer that accepts `room` characters and then refuses (or
// throws).
class LimitedBuffer : public std::streambuf {
  public:
    LimitedBuffer(int room, bool throws) : d_room(room), d_throws(throws) {}
    std::string d_text;

  protected:
    // The buffer sets up no put area, so each character arrives here, one call at a time.
    int_type overflow(int_type c) override
    {
        // The count is tested before it is lowered: room 2 accepts two characters and refuses the
        // third. Later calls find a negative count and are refused as well.
        if (d_room-- > 0) {
            d_text.push_back(traits_type::to_char_type(c));
            return c;
        }
        if (d_throws) {
            throw std::runtime_error("refused");
        }
        return traits_type::eof();
    }

  private:
    int d_room;
    bool d_throws;
};

TEST(DecimalNumPutTest, StreamFailures)
{
    {
        std::ostringstream stream;
        stream.setstate(std::ios_base::failbit);
        // With failbit already set the output sentry fails, so nothing is formatted and no further
        // bit is added.
        stream << d64(15, -1);
        EXPECT_EQ("", stream.str());
        EXPECT_EQ(std::ios_base::failbit, stream.rdstate());
    }
    {
        LimitedBuffer buffer(2, false);
        std::ostream stream(&buffer);
        stream << d64(12345, -1);
        // A refused character ends with both bits set; the characters accepted before it, "12" of
        // 1234.5, stay in the buffer.
        EXPECT_EQ(std::ios_base::failbit | std::ios_base::badbit, stream.rdstate());
        EXPECT_EQ("12", buffer.d_text);
    }
    {
        // Padding and excess zeros go through the same refusing path.
        LimitedBuffer buffer(3, false);
        std::ostream stream(&buffer);
        stream << std::fixed;
        stream.precision(500);
        // The text has 4 + 1 + 500 = 505 characters, so 95 fill characters come first and the
        // refusal already hits the padding.
        stream.width(600);
        stream << d64(12345, -1);
        EXPECT_EQ(std::ios_base::failbit | std::ios_base::badbit, stream.rdstate());
    }
    {
        LimitedBuffer buffer(1, true);
        std::ostream stream(&buffer);
        stream << d64(12345, -1);
        // An exception from the buffer is caught and turned into badbit alone; it does not leave
        // the operator because the stream's exception mask is empty.
        EXPECT_EQ(std::ios_base::badbit, stream.rdstate());
    }
    {
        // A stream without a buffer starts with badbit set, so printing must cope without
        // dereferencing a buffer.
        std::ostream stream(nullptr);
        stream << d64(15, -1);
        EXPECT_TRUE(stream.bad());
    }
}

// A facet that marks what it prints, to show which instance a stream used.
class MarkingNumPut : public DecimalNumPut<char> {
  protected:
    // Overriding this one overload hides the base class's others; the using-declaration at the end
    // of the class makes them visible again.
    iter_type do_put(iter_type out, std::ios_base& format, char fill, Decimal_Type64 value) const override
    {
        *out = '<';
        ++out;
        // The returned iterator has to be kept, as it carries the position and any failure on to
        // the closing mark.
        out = DecimalNumPut<char>::do_put(out, format, fill, value);
        *out = '>';
        ++out;
        return out;
    }
    using DecimalNumPut<char>::do_put;
};

TEST(DecimalNumPutTest, LocaleFacetOrTheDefaultInstance)
{
    std::ostringstream own;
    // The locale owns the new facet and deletes it with its last copy. MarkingNumPut declares no
    // id of its own, so it is installed under the inherited one, where a lookup for the base facet
    // finds it.
    own.imbue(std::locale(std::locale::classic(), new MarkingNumPut));
    own << d64(15, -1);
    EXPECT_EQ("<1.5>", own.str());

    // A locale made with the default instance releases only its own
    // reference: the instance outlives it.
    const DecimalNumPut<char>* instance = &defaultDecimalNumPut();
    EXPECT_EQ(instance, &defaultDecimalNumPut());
    {
        std::ostringstream stream;
        // The locale constructor takes a non-const pointer, hence the cast. When this block ends
        // the locale is destroyed, and the checks after it would touch a deleted object if the
        // locale had owned the instance.
        stream.imbue(std::locale(std::locale::classic(), const_cast<DecimalNumPut<char>*>(instance)));
        stream << d64(25, -1);
        EXPECT_EQ("2.5", stream.str());
    }
    std::ostringstream after;
    after << d64(35, -1);
    EXPECT_EQ("3.5", after.str());
    // The same address as before shows that the instance was not made anew.
    EXPECT_EQ(instance, &defaultDecimalNumPut());
}

}  // namespace
}  // namespace qvlink::foundation::decimalNumPutTest
