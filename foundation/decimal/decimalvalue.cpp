/*
 * Builds decimal values from integers or fixed texts, and takes values apart into sign,
 * coefficient, exponent and category. Construction picks the cheapest path that gives the right
 * result: direct scaling when nothing can round, a fixed answer when the exponent alone decides,
 * and otherwise a detour through 128 bits. Special values come from the text parser. Decomposition
 * reads the raw bit fields, while the category comes separately from the class routines, so the
 * two can differ for non-canonical encodings. The thread's errno is the only state shared between
 * calls.
 */
#include "foundation/decimal/decimalvalue.h"

#include <cerrno>

#include "foundation/decimal/decimalclassification.h"
#include "foundation/decimal/decimalconversion.h"
#include "foundation/decimal/decimalscaling.h"
#include "foundation/decimal/decimaltextparsing.h"
#include "foundation/decimal/decimalwidthtraits.h"

namespace qvlink::foundation {
namespace {

// Up to this size an integer fits the 16-digit coefficient, so converting it to 64 bits cannot
// round.
constexpr std::int64_t k_DIRECT_LIMIT = 9999999999999999;  // 10^16 - 1

// The text conversion of a special value; it raises neither overflow nor
// underflow for these texts, so `errno` only moves if it ever did.
template <typename W>
typename W::Operand fromText(const char* text)
{
    int flags = 0;
    const typename W::Operand result = W::fromString(text, &flags);
    if (flags & (DEC_FLAG_OVERFLOW | DEC_FLAG_UNDERFLOW)) {
        errno = ERANGE;
    }
    return result;
}

Bid64 fromText64(const char* text) { return fromText<decimalwidth::Width64>(text); }

Bid64 zero64(int exponent)
{
    int flags = 0;
    return bid64ScaleB(bid64FromInt32(0), exponent, &flags);
}

// The 32- and 64-bit decompositions: the two bits after the sign choose the
// form; infinities and NaNs keep the raw exponent field.
template <typename W>
void decomposeNarrow(int* sign, typename W::Coefficient* coefficient, int* exponent, typename W::Operand x, int bias)
{
    using Word = typename W::Coefficient;
    *sign = (x & W::k_SIGN) != 0 ? -1 : 1;
    // Infinities and NaNs also have both bits set, so they always take this branch and the small
    // form below needs no test for them.
    if ((x & W::k_LARGE_FORM) == W::k_LARGE_FORM) {
        *coefficient = (Word(1) << W::k_SMALL_SHIFT) | (x & ((Word(1) << (W::k_SMALL_SHIFT - 2)) - 1));
        // The infinity mask tested next matches NaNs too, since their pattern contains its four
        // bits; both therefore keep the raw field.
        const int field = static_cast<int>((x >> (W::k_SMALL_SHIFT - 2)) & W::k_EXPONENT_MASK);
        *exponent = (x & W::k_INFINITY) == W::k_INFINITY ? field : field - bias;
        return;
    }
    *coefficient = x & ((Word(1) << W::k_SMALL_SHIFT) - 1);
    *exponent = static_cast<int>((x >> W::k_SMALL_SHIFT) & W::k_EXPONENT_MASK) - bias;
}

}  // namespace

void setErrnoFromDecimalFlags(int flags)
{
    if (flags & DEC_FLAG_INVALID) {
        errno = EDOM;
    }
    else if (flags & (DEC_FLAG_OVERFLOW | DEC_FLAG_UNDERFLOW | DEC_FLAG_DIVIDE_BY_ZERO)) {
        errno = ERANGE;
    }
}

Decimal_Type64 makeDecimal64(std::int64_t significand, int exponent)
{
    // Coefficient and exponent both fit the format here, so the result is exact and the flags can
    // be dropped: 150 and -2 give 150E-2.
    if (exponent >= -398 && exponent <= 369 && significand >= -k_DIRECT_LIMIT && significand <= k_DIRECT_LIMIT) {
        int flags = 0;
        const Bid64 integer = bid64FromInt64(significand, &flags);
        return {bid64ScaleB(integer, exponent, &flags)};
    }
    // Even 1E385 is beyond the largest finite value, just under 1E385. Exponents 370 to 384 go on
    // to the wide path, because 1E384 still fits as 1000000000000000E369.
    if (exponent > 384) {
        if (significand == 0) {
            return {zero64(369)};
        }
        // Set by hand, because parsing an infinity text raises no flag.
        errno = ERANGE;  // the magnitude overflows
        return makeSignedInfinity64(significand < 0);
    }
    // A 64-bit integer is below 10^19, so the magnitude here is under 10^-403, far below the
    // smallest non-zero value, 10^-398. The rounding mode is not consulted.
    if (exponent < -421) {
        if (significand == 0) {
            return {zero64(-398)};
        }
        errno = ERANGE;  // the magnitude underflows
        return {significand > 0 ? zero64(-398) : fromText64("-0")};
    }
    // The at most 19 digits fit exactly in 34, and these exponents lie well inside the 128-bit
    // range, so only the final narrowing rounds, and does so once. For example, 12345678901234567
    // with exponent 0 becomes 1234567890123457E1 under nearest-even; that is merely inexact, so
    // errno stays as it was.
    Bid128 wide;
    bid128FromInt64(&wide, significand);
    int scaleFlags = 0;
    Bid128 scaled;
    bid128ScaleB(&scaled, &wide, exponent, &scaleFlags);
    int flags = 0;
    const Bid64 result = bid128ToBid64(&scaled, &flags);
    setErrnoFromDecimalFlags(flags);
    return {result};
}

Decimal_Type32 makeInfinity32() { return {fromText<decimalwidth::Width32>("INF")}; }

Decimal_Type64 makeInfinity64() { return {fromText64("INF")}; }

Decimal_Type128 makeInfinity128() { return {fromText<decimalwidth::Width128>("INF")}; }

Decimal_Type32 makeQuietNaN32() { return {fromText<decimalwidth::Width32>("NaN")}; }

Decimal_Type64 makeQuietNaN64() { return {fromText64("NaN")}; }

Decimal_Type128 makeQuietNaN128() { return {fromText<decimalwidth::Width128>("NaN")}; }

Decimal_Type64 makeSignedInfinity64(bool negative) { return {fromText64(negative ? "-inf" : "inf")}; }

int categoryOfClass(int classCode)
{
    // Indexed by class code and symmetric about the two zeros, which drops the sign: codes 4 and 7
    // are both subnormal.
    static constexpr int k_CATEGORIES[10] = {
        DEC_CATEGORY_NAN,       DEC_CATEGORY_NAN,  DEC_CATEGORY_INFINITE,  DEC_CATEGORY_NORMAL,
        DEC_CATEGORY_SUBNORMAL, DEC_CATEGORY_ZERO, DEC_CATEGORY_ZERO,      DEC_CATEGORY_SUBNORMAL,
        DEC_CATEGORY_NORMAL,    DEC_CATEGORY_INFINITE,
    };
    return classCode >= 0 && classCode <= 9 ? k_CATEGORIES[classCode] : DEC_CATEGORY_NORMAL;
}

int classify32(Decimal_Type32 value) { return categoryOfClass(bid32Class(value.d_value)); }

int classify64(Decimal_Type64 value) { return categoryOfClass(bid64Class(value.d_value)); }

int classify128(const Decimal_Type128& value) { return categoryOfClass(bid128Class(&value.d_value)); }

int decompose32(int* sign, std::uint32_t* coefficient, int* exponent, Decimal_Type32 value)
{
    decomposeNarrow<decimalwidth::Width32>(sign, coefficient, exponent, value.d_value, 101);
    return classify32(value);
}

// Check the returned category before using the coefficient: a non-canonical finite value is a
// zero, yet its stored field comes back non-zero. With the bias of 398, a field of 396 gives
// exponent -2.
int decompose64(int* sign, std::uint64_t* coefficient, int* exponent, Decimal_Type64 value)
{
    decomposeNarrow<decimalwidth::Width64>(sign, coefficient, exponent, value.d_value, 398);
    return classify64(value);
}

// The coefficient argument must have room for two words.
int decompose128(int* sign, std::uint64_t* coefficient, int* exponent, const Decimal_Type128& value)
{
    using W = decimalwidth::Width128;
    const std::uint64_t high = value.d_value.high;
    *sign = (high & W::k_SIGN) != 0 ? -1 : 1;
    if ((high & W::k_LARGE_FORM) == W::k_LARGE_FORM) {
        // Never canonical in 128 bits: the field is returned raw.
        coefficient[0] = value.d_value.low;
        // Bit 49 of this word is bit 113 of the coefficient, and 2^113 already exceeds 10^34 - 1.
        coefficient[1] = (std::uint64_t{1} << 49) | (high & ((std::uint64_t{1} << 47) - 1));
        *exponent = static_cast<int>((high >> 47) & 0x3FFFu);
    }
    else {
        coefficient[0] = value.d_value.low;
        coefficient[1] = high & W::k_COEFFICIENT_HIGH;
        *exponent = static_cast<int>((high >> 49) & 0x3FFFu) - 6176;
    }
    return classify128(value);
}

}  // namespace qvlink::foundation
