/*
 * Compares two decimals of one width and answers twenty yes-or-no predicates about them. Each
 * predicate is a four-bit table of answers, one bit per possible relation, plus a choice of
 * whether quiet NaNs raise INVALID too. The NaN step comes first, because the later steps assume
 * that neither operand is a NaN. The relation is then worked out only as far as the table needs
 * it: not at all, as plain equality, or as the full order. The caller's flag word is the only
 * state written, and bits are only ORed into it.
 */
#include "foundation/decimal/decimalcomparison.h"

#include "foundation/decimal/decimalwidthtraits.h"

namespace qvlink::foundation {
namespace {

using namespace decimalwidth;

// The numeric values 0 to 3 are used as shift counts into Answers, so the order of these names and
// the bits of that table must change together.
enum Outcome { e_LESS, e_EQUAL, e_GREATER, e_UNORDERED };

// The NaN step: true when x or y is a NaN, after ORing DEC_FLAG_INVALID in
// for a signalling NaN, or for any NaN when `signaling`.
template <typename W>
inline bool unordered(const typename W::Operand& x, const typename W::Operand& y, int* flags, bool signaling)
{
    const typename W::Top tx = W::top(x);
    const typename W::Top ty = W::top(y);
    // The common case leaves here without touching the flags.
    if ((tx & W::k_NAN) != W::k_NAN && (ty & W::k_NAN) != W::k_NAN) {
        return false;
    }
    // At least one operand is a NaN by now. A quiet NaN raises the flag only for the signaling
    // predicates; a signalling NaN in either position raises it for all of them.
    if (signaling || (tx & W::k_SIGNALING_NAN) == W::k_SIGNALING_NAN
        || (ty & W::k_SIGNALING_NAN) == W::k_SIGNALING_NAN) {
        *flags |= DEC_FLAG_INVALID;
    }
    return true;
}

// The relation of x to y, neither of them a NaN.
template <typename W>
inline Outcome order(const typename W::Operand& x, const typename W::Operand& y)
{
    // Equal encodings mean equal values only because NaNs were excluded earlier; a NaN must not
    // compare equal to itself. The shortcut also saves the decoding.
    if (W::identical(x, y)) {
        return e_EQUAL;
    }
    const typename W::Top tx = W::top(x);
    const typename W::Top ty = W::top(y);
    const bool yInfinite = (ty & W::k_INFINITY) == W::k_INFINITY;
    if ((tx & W::k_INFINITY) == W::k_INFINITY) {
        // Infinities of one sign are equal whatever their lower bits.
        if (yInfinite && ((tx ^ ty) & W::k_SIGN) == 0) {
            return e_EQUAL;
        }
        // y is finite here or the infinity of the other sign, so the sign of x decides alone:
        // -infinity is less than +infinity and less than any finite y.
        return (tx & W::k_SIGN) ? e_LESS : e_GREATER;
    }
    // x is finite from here on, so y's sign gives the answer, seen from the other side: a y of
    // -infinity makes x the greater.
    if (yInfinite) {
        return (ty & W::k_SIGN) ? e_GREATER : e_LESS;
    }
    // decodeFinite is reached only after both infinities and NaNs have been ruled out.
    const auto a = W::decodeFinite(x);
    const auto b = W::decodeFinite(y);
    // Zeros come before the sign test because their sign and exponent do not count: +0 equals -0,
    // and 0E5 equals 0E-3. Comparing signs first would put -0 below +0. This also leaves only
    // non-zero values for the magnitude comparison.
    if (a.zero || b.zero) {
        if (a.zero && b.zero) {
            return e_EQUAL;
        }
        if (a.zero) {
            // With x zero, the sign of the non-zero y settles the order; the line after this block
            // does the same for a zero y.
            return b.negative ? e_GREATER : e_LESS;
        }
        return a.negative ? e_LESS : e_GREATER;
    }
    if (a.negative != b.negative) {
        return a.negative ? e_LESS : e_GREATER;
    }
    // The comparison looks at absolute values only, so its result is turned round when both
    // operands are negative. For -5 and -3 the magnitudes give a positive number, negation makes
    // it negative, and the outcome is e_LESS.
    int magnitude = compareMagnitudes<W>(a, b);
    if (a.negative) {
        magnitude = -magnitude;
    }
    return magnitude < 0 ? e_LESS : magnitude > 0 ? e_GREATER : e_EQUAL;
}

// Numerical equality of x and y, neither of them a NaN: the relation's
// steps up to the signs, then the coefficient of the larger exponent scaled
// to the other's exponent.
template <typename W>
inline bool equal(const typename W::Operand& x, const typename W::Operand& y)
{
    // As in order(), this holds only because the NaN step ran first. Operands that differ in their
    // bits may still be equal, so a mismatch proves nothing yet.
    if (W::identical(x, y)) {
        return true;
    }
    const typename W::Top tx = W::top(x);
    const typename W::Top ty = W::top(y);
    const bool xInfinite = (tx & W::k_INFINITY) == W::k_INFINITY;
    const bool yInfinite = (ty & W::k_INFINITY) == W::k_INFINITY;
    if (xInfinite || yInfinite) {
        // An infinity equals only an infinity of the same sign. The bits below the pattern are
        // ignored, and an infinity against a finite value gives false.
        return xInfinite && yInfinite && ((tx ^ ty) & W::k_SIGN) == 0;
    }
    const auto a = W::decodeFinite(x);
    const auto b = W::decodeFinite(y);
    // This must precede the sign test, or +0 and -0 would come out unequal. It also guarantees
    // non-zero coefficients for the digit argument in the final return.
    if (a.zero || b.zero) {
        return a.zero && b.zero;
    }
    if (a.negative != b.negative) {
        return false;
    }
    // With one exponent the values are equal exactly when the coefficients are, and no scaling is
    // needed.
    if (a.exponent == b.exponent) {
        return W::compareCoefficients(a.coefficient, b.coefficient) == 0;
    }
    // The coefficient with the larger exponent is the one multiplied by 10^d, which keeps the
    // comparison in whole numbers. For 12E3 and 1200E1, d is 2 and 12 * 100 = 1200, so they are
    // equal.
    const bool xLarger = a.exponent > b.exponent;
    const int d = xLarger ? a.exponent - b.exponent : b.exponent - a.exponent;
    // A non-zero coefficient times 10^d is at least 10^d. Once d reaches the width's digit count,
    // that exceeds every coefficient the format can hold, so the values differ. With 16 digits and
    // d = 16, even 1 becomes 10^16, above 9999999999999999. Testing d first also keeps
    // compareScaled to distances below the digit count.
    return d < W::k_DIGITS
           && W::compareScaled(xLarger ? a.coefficient : b.coefficient, d, xLarger ? b.coefficient : a.coefficient)
                  == 0;
}

// A predicate's answers for e_LESS, e_EQUAL, e_GREATER and e_UNORDERED as
// bits 0 to 3.
enum Answers : unsigned {
    k_EQUAL = 0x2,
    // 0xD is binary 1101: less, greater and unordered answer 1, equal answers 0. A NaN therefore
    // counts as not equal to anything, itself included.
    k_NOT_EQUAL = 0xD,
    k_GREATER = 0x4,
    k_GREATER_EQUAL = 0x6,
    k_GREATER_UNORDERED = 0xC,
    k_LESS = 0x1,
    k_LESS_EQUAL = 0x3,
    k_LESS_UNORDERED = 0x9,
    // Differs from k_LESS_EQUAL only in bit 3, so the two predicates disagree just when an operand
    // is a NaN. k_NOT_LESS and k_GREATER_EQUAL are related in the same way.
    k_NOT_GREATER = 0xB,
    k_NOT_LESS = 0xE,
    // The low three bits are all set here and all clear in k_UNORDERED; predicate() relies on this
    // to skip the relation for both.
    k_ORDERED = 0x7,
    k_UNORDERED = 0x8
};

// One predicate: the NaN step, then the relation when the answer depends on
// it (the ordered pair decodes nothing further, the equality pair asks
// only whether the values are equal).
template <typename W, unsigned ANSWERS, bool SIGNALING>
inline int predicate(const typename W::Operand& x, const typename W::Operand& y, int* flags)
{
    // This call runs for every table, even where the answer needs no relation, because it is also
    // what raises INVALID.
    if (unordered<W>(x, y, flags, SIGNALING)) {
        return static_cast<int>((ANSWERS >> e_UNORDERED) & 1u);
    }
    // When the three ordered answers agree, any one of them will do, so bit 0 is returned: 1 for
    // k_ORDERED, 0 for k_UNORDERED. The choice is made at compile time, so each predicate contains
    // only the branch it uses.
    if constexpr ((ANSWERS & 0x7u) == 0x7u || (ANSWERS & 0x7u) == 0) {
        return static_cast<int>(ANSWERS & 1u);
    }
    else if constexpr (ANSWERS == k_EQUAL || ANSWERS == k_NOT_EQUAL) {
        // For k_EQUAL the right side is true and the result of equal() passes through; for
        // k_NOT_EQUAL it is false and the result is inverted. The NaN case has already returned,
        // so inverting cannot lose the unordered answer.
        return equal<W>(x, y) == (ANSWERS == k_EQUAL);
    }
    else {
        // The outcome picks its bit. With k_LESS_EQUAL, 0x3, e_EQUAL shifts by 1 and leaves 1,
        // while e_GREATER shifts by 2 and leaves 0.
        return static_cast<int>((ANSWERS >> order<W>(x, y)) & 1u);
    }
}

}  // namespace

// The twenty routines of one width: PREFIX is bid32, bid64 or bid128.
#define QV_DECIMAL_PREDICATES(PREFIX, WIDTH, OPERAND)                                                    \
    int PREFIX##QuietEqual(OPERAND x, OPERAND y, int* flags)                                             \
    {                                                                                                    \
        return predicate<WIDTH, k_EQUAL, false>(x, y, flags);                                            \
    }                                                                                                    \
    int PREFIX##QuietNotEqual(OPERAND x, OPERAND y, int* flags)                                          \
    {                                                                                                    \
        return predicate<WIDTH, k_NOT_EQUAL, false>(x, y, flags);                                        \
    }                                                                                                    \
    int PREFIX##QuietGreater(OPERAND x, OPERAND y, int* flags)                                           \
    {                                                                                                    \
        return predicate<WIDTH, k_GREATER, false>(x, y, flags);                                          \
    }                                                                                                    \
    int PREFIX##QuietGreaterEqual(OPERAND x, OPERAND y, int* flags)                                      \
    {                                                                                                    \
        return predicate<WIDTH, k_GREATER_EQUAL, false>(x, y, flags);                                    \
    }                                                                                                    \
    int PREFIX##QuietGreaterUnordered(OPERAND x, OPERAND y, int* flags)                                  \
    {                                                                                                    \
        return predicate<WIDTH, k_GREATER_UNORDERED, false>(x, y, flags);                                \
    }                                                                                                    \
    int PREFIX##QuietLess(OPERAND x, OPERAND y, int* flags)                                              \
    {                                                                                                    \
        return predicate<WIDTH, k_LESS, false>(x, y, flags);                                             \
    }                                                                                                    \
    int PREFIX##QuietLessEqual(OPERAND x, OPERAND y, int* flags)                                         \
    {                                                                                                    \
        return predicate<WIDTH, k_LESS_EQUAL, false>(x, y, flags);                                       \
    }                                                                                                    \
    int PREFIX##QuietLessUnordered(OPERAND x, OPERAND y, int* flags)                                     \
    {                                                                                                    \
        return predicate<WIDTH, k_LESS_UNORDERED, false>(x, y, flags);                                   \
    }                                                                                                    \
    int PREFIX##QuietNotGreater(OPERAND x, OPERAND y, int* flags)                                        \
    {                                                                                                    \
        return predicate<WIDTH, k_NOT_GREATER, false>(x, y, flags);                                      \
    }                                                                                                    \
    int PREFIX##QuietNotLess(OPERAND x, OPERAND y, int* flags)                                           \
    {                                                                                                    \
        return predicate<WIDTH, k_NOT_LESS, false>(x, y, flags);                                         \
    }                                                                                                    \
    int PREFIX##QuietOrdered(OPERAND x, OPERAND y, int* flags)                                           \
    {                                                                                                    \
        return predicate<WIDTH, k_ORDERED, false>(x, y, flags);                                          \
    }                                                                                                    \
    int PREFIX##QuietUnordered(OPERAND x, OPERAND y, int* flags)                                         \
    {                                                                                                    \
        return predicate<WIDTH, k_UNORDERED, false>(x, y, flags);                                        \
    }                                                                                                    \
    int PREFIX##SignalingGreater(OPERAND x, OPERAND y, int* flags)                                       \
    {                                                                                                    \
        return predicate<WIDTH, k_GREATER, true>(x, y, flags);                                           \
    }                                                                                                    \
    int PREFIX##SignalingGreaterEqual(OPERAND x, OPERAND y, int* flags)                                  \
    {                                                                                                    \
        return predicate<WIDTH, k_GREATER_EQUAL, true>(x, y, flags);                                     \
    }                                                                                                    \
    int PREFIX##SignalingGreaterUnordered(OPERAND x, OPERAND y, int* flags)                              \
    {                                                                                                    \
        return predicate<WIDTH, k_GREATER_UNORDERED, true>(x, y, flags);                                 \
    }                                                                                                    \
    int PREFIX##SignalingLess(OPERAND x, OPERAND y, int* flags)                                          \
    {                                                                                                    \
        return predicate<WIDTH, k_LESS, true>(x, y, flags);                                              \
    }                                                                                                    \
    int PREFIX##SignalingLessEqual(OPERAND x, OPERAND y, int* flags)                                     \
    {                                                                                                    \
        return predicate<WIDTH, k_LESS_EQUAL, true>(x, y, flags);                                        \
    }                                                                                                    \
    int PREFIX##SignalingLessUnordered(OPERAND x, OPERAND y, int* flags)                                 \
    {                                                                                                    \
        return predicate<WIDTH, k_LESS_UNORDERED, true>(x, y, flags);                                    \
    }                                                                                                    \
    int PREFIX##SignalingNotGreater(OPERAND x, OPERAND y, int* flags)                                    \
    {                                                                                                    \
        return predicate<WIDTH, k_NOT_GREATER, true>(x, y, flags);                                       \
    }                                                                                                    \
    int PREFIX##SignalingNotLess(OPERAND x, OPERAND y, int* flags)                                       \
    {                                                                                                    \
        return predicate<WIDTH, k_NOT_LESS, true>(x, y, flags);                                          \
    }

// Each line defines twelve quiet and eight signaling functions; equality, inequality, ordered and
// unordered exist only in the quiet form. A quiet function and its signaling namesake return the
// same answer for the same operands and differ only in whether a quiet NaN raises INVALID. The
// 128-bit operands are passed by value here, not through pointers as in the classification
// functions, which lets one macro serve all three widths.
QV_DECIMAL_PREDICATES(bid32, Width32, Bid32)
QV_DECIMAL_PREDICATES(bid64, Width64, Bid64)
QV_DECIMAL_PREDICATES(bid128, Width128, Bid128)

#undef QV_DECIMAL_PREDICATES

}  // namespace qvlink::foundation
