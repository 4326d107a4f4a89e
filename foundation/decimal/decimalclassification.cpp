/*
 * Answers questions about a decimal value from its encoding and makes values by editing its top
 * word. Each operation is one template over a width. The sign, NaN, infinity and finiteness tests
 * only mask the top word, while those that depend on the coefficient or the magnitude go through
 * the width's decode. The public functions are thin shells: a macro stamps out the two widths
 * passed by value, and the 128-bit ones are written by hand because they work through pointers. No
 * state is shared, and no flag reaches a caller.
 */
#include "foundation/decimal/decimalclassification.h"

#include "foundation/decimal/decimalwidthtraits.h"

namespace qvlink::foundation {
namespace {

using namespace decimalwidth;

// Each operation once, over the width W; the predicates on the kind test
// the top word's masks, NaN before infinity (the infinity pattern is a
// prefix of the NaN pattern).
template <typename W>
inline int isSigned(const typename W::Operand& x)
{
    // The sign bit is read without looking at the kind, so a NaN or a zero with the bit set also
    // answers 1.
    return (W::top(x) & W::k_SIGN) != 0;
}

template <typename W>
inline int isNan(const typename W::Operand& x)
{
    // All bits of the mask must be set; an infinity sets only a prefix of them and fails here.
    return (W::top(x) & W::k_NAN) == W::k_NAN;
}

template <typename W>
inline int isSignaling(const typename W::Operand& x)
{
    return (W::top(x) & W::k_SIGNALING_NAN) == W::k_SIGNALING_NAN;
}

template <typename W>
inline int isInf(const typename W::Operand& x)
{
    // Masking with the longer NaN pattern and comparing with the infinity word keeps NaNs out,
    // which a test with the infinity mask alone would let through. The sign lies outside the mask,
    // so both infinities match.
    return (W::top(x) & W::k_NAN) == W::k_INFINITY_WORD;
}

template <typename W>
inline int isFinite(const typename W::Operand& x)
{
    // NaNs contain the infinity pattern, so this one comparison rejects them together with the
    // infinities.
    return (W::top(x) & W::k_INFINITY) != W::k_INFINITY;
}

template <typename W>
inline int isZero(const typename W::Operand& x)
{
    // The top word cannot settle this: a coefficient above the format's largest also counts as
    // zero, and decode is what reports it.
    const auto d = W::decode(x);
    return d.kind == e_FINITE && d.zero;
}

template <typename W>
inline int isCanonical(const typename W::Operand& x)
{
    return W::decode(x).canonical;
}

// Among non-zero finite values this and isSubnormal are exact complements; zeros, infinities and
// NaNs answer 0 to both.
template <typename W>
inline int isNormal(const typename W::Operand& x)
{
    const auto d = W::decode(x);
    return d.kind == e_FINITE && !d.zero && isNormalMagnitude<W>(d);
}

template <typename W>
inline int isSubnormal(const typename W::Operand& x)
{
    const auto d = W::decode(x);
    return d.kind == e_FINITE && !d.zero && !isNormalMagnitude<W>(d);
}

// The kinds that carry no magnitude return from the switch, so the code after it sees finite
// values only. Zero has to be split off before the magnitude test, since it is neither normal nor
// subnormal. A negative zero gives 5, for example, and a NaN gives 0 or 1 whatever its sign.
template <typename W>
inline int classOf(const typename W::Operand& x)
{
    const auto d = W::decode(x);
    switch (d.kind) {
      case e_SIGNALING_NAN: return 0;
      case e_QUIET_NAN: return 1;
      case e_INFINITY: return d.negative ? 2 : 9;
      case e_FINITE: break;
    }
    if (d.zero) {
        return d.negative ? 5 : 6;
    }
    if (isNormalMagnitude<W>(d)) {
        return d.negative ? 3 : 8;
    }
    return d.negative ? 4 : 7;
}

template <typename W>
inline typename W::Operand negate(const typename W::Operand& x)
{
    // The flip applies to every encoding, NaNs included, unlike bid128Sub, which leaves the sign
    // of a NaN operand as it is.
    return W::withTop(x, W::top(x) ^ W::k_SIGN);
}

template <typename W>
inline typename W::Operand abs(const typename W::Operand& x)
{
    return W::withTop(x, W::top(x) & ~W::k_SIGN);
}

template <typename W>
inline typename W::Operand copySign(const typename W::Operand& x, const typename W::Operand& y)
{
    // Only the sign bit of y is used, so y may be a NaN or an infinity without affecting the rest
    // of the result.
    return W::withTop(x, (W::top(x) & ~W::k_SIGN) | (W::top(y) & W::k_SIGN));
}

// The text parsed in the width under the thread's rounding mode, its flags
// dropped; the payload bits of the result under a positive quiet NaN: the
// coefficient's low bits for a finite value (10^15 or more, 10^6, 10^33
// make a non-canonical NaN, kept as it is), zero for an infinity or a NaN.
template <typename W>
inline typename W::Operand nan(const char* tag)
{
    if (tag == nullptr) {
        return W::fromTop(W::k_QUIET_NAN_WORD);
    }
    // The parser needs a flag word to write to; this local one is thrown away, so bad or inexact
    // text raises nothing for the caller.
    int ignored = 0;
    const typename W::Operand parsed = W::fromString(tag, &ignored);
    // The payload mask strips the sign, so text for -5 gives the same positive NaN as text for 5.
    // In the 128-bit width only the top word is replaced, and the low word of the parsed value
    // stays as the lower part of the payload.
    return W::withTop(parsed, (W::top(parsed) & W::k_PAYLOAD) | W::k_QUIET_NAN_WORD);
}

}  // namespace

// The routines of a width whose operands pass by value.
#define QV_DECIMAL_CLASSIFICATION(PREFIX, WIDTH, WORD)                                                    \
    int PREFIX##IsSigned(WORD x) { return isSigned<WIDTH>(x); }                                           \
    int PREFIX##IsNormal(WORD x) { return isNormal<WIDTH>(x); }                                           \
    int PREFIX##IsSubnormal(WORD x) { return isSubnormal<WIDTH>(x); }                                     \
    int PREFIX##IsFinite(WORD x) { return isFinite<WIDTH>(x); }                                           \
    int PREFIX##IsZero(WORD x) { return isZero<WIDTH>(x); }                                               \
    int PREFIX##IsInf(WORD x) { return isInf<WIDTH>(x); }                                                 \
    int PREFIX##IsSignaling(WORD x) { return isSignaling<WIDTH>(x); }                                     \
    int PREFIX##IsCanonical(WORD x) { return isCanonical<WIDTH>(x); }                                     \
    int PREFIX##IsNaN(WORD x) { return isNan<WIDTH>(x); }                                                 \
    WORD PREFIX##Copy(WORD x) { return x; }                                                               \
    WORD PREFIX##Negate(WORD x) { return negate<WIDTH>(x); }                                              \
    WORD PREFIX##Abs(WORD x) { return abs<WIDTH>(x); }                                                    \
    WORD PREFIX##CopySign(WORD x, WORD y) { return copySign<WIDTH>(x, y); }                               \
    int PREFIX##Class(WORD x) { return classOf<WIDTH>(x); }                                               \
    int PREFIX##Radix(WORD) { return 10; }                                                                \
    WORD PREFIX##Nan(const char* tag) { return nan<WIDTH>(tag); }                                         \
    WORD PREFIX##Inf() { return WIDTH::k_INFINITY_WORD; }

// In these two widths the operand is a single word, which is why Inf can return the infinity word
// directly; the 128-bit form has to build its operand with fromTop.
QV_DECIMAL_CLASSIFICATION(bid32, Width32, Bid32)
QV_DECIMAL_CLASSIFICATION(bid64, Width64, Bid64)

#undef QV_DECIMAL_CLASSIFICATION

int bid128IsSigned(const Bid128* x) { return isSigned<Width128>(*x); }
int bid128IsNormal(const Bid128* x) { return isNormal<Width128>(*x); }
int bid128IsSubnormal(const Bid128* x) { return isSubnormal<Width128>(*x); }
int bid128IsFinite(const Bid128* x) { return isFinite<Width128>(*x); }
int bid128IsZero(const Bid128* x) { return isZero<Width128>(*x); }
int bid128IsInf(const Bid128* x) { return isInf<Width128>(*x); }
int bid128IsSignaling(const Bid128* x) { return isSignaling<Width128>(*x); }
int bid128IsCanonical(const Bid128* x) { return isCanonical<Width128>(*x); }
int bid128IsNaN(const Bid128* x) { return isNan<Width128>(*x); }

Bid128* bid128Copy(Bid128* result, const Bid128* x)
{
    *result = *x;
    return result;
}

// The new value is complete before it is stored, so `result` may point to the same object as `x`.
// The same holds for bid128Abs and bid128CopySign.
Bid128* bid128Negate(Bid128* result, const Bid128* x)
{
    *result = negate<Width128>(*x);
    return result;
}

Bid128* bid128Abs(Bid128* result, const Bid128* x)
{
    *result = abs<Width128>(*x);
    return result;
}

Bid128* bid128CopySign(Bid128* result, const Bid128* x, const Bid128* y)
{
    *result = copySign<Width128>(*x, *y);
    return result;
}

int bid128Class(const Bid128* x) { return classOf<Width128>(*x); }
// The pointer is not read, so any value will do.
int bid128Radix(const Bid128*) { return 10; }

Bid128* bid128Nan(Bid128* result, const char* tag)
{
    *result = nan<Width128>(tag);
    return result;
}

Bid128* bid128Inf(Bid128* result)
{
    *result = Width128::fromTop(Width128::k_INFINITY_WORD);
    return result;
}

}  // namespace qvlink::foundation
