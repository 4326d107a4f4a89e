#ifndef FOUNDATION_DECIMAL_DECIMALENCODING_H
#define FOUNDATION_DECIMAL_DECIMALENCODING_H

// The three decimal floating-point encodings (binary-integer-decimal: the
// coefficient is a plain binary integer), the status flags that decimal
// routines OR into the caller's flag word, the rounding-direction codes and
// the calling thread's rounding mode; and the routines that take an
// encoding apart into sign, biased exponent and coefficient, reading
// non-canonical patterns as their canonical values, and put an in-range
// sign, exponent and coefficient back together.
//
//            sign  bias  biased exponents  digits  largest coefficient
//   Bid32    31    101   0..191            7       9,999,999
//   Bid64    63    398   0..767            16      9,999,999,999,999,999
//   Bid128   127   6176  0..12287          34      10^34 - 1

#include <cstdint>

namespace qvlink::foundation {

using Bid32 = std::uint32_t;
using Bid64 = std::uint64_t;

// Two words, the low word first: the layout of the compiler's 128-bit
// decimal type on x86. Sign, combination field and exponent sit in `high`.
struct Bid128 {
    std::uint64_t low;
    std::uint64_t high;
};

// The bits of a decimal flag word (an `int` owned by the caller). Routines
// only ever OR bits into it.
enum DecimalStatusFlags : int {
    DEC_FLAG_INVALID = 0x01,
    DEC_FLAG_DIVIDE_BY_ZERO = 0x04,
    DEC_FLAG_OVERFLOW = 0x08,
    DEC_FLAG_UNDERFLOW = 0x10,
    DEC_FLAG_INEXACT = 0x20
};

// Rounding-direction codes.
enum DecimalRoundingMode : unsigned {
    DEC_ROUND_NEAREST_EVEN = 0,  // to nearest, ties to the even coefficient
    DEC_ROUND_DOWNWARD = 1,      // toward minus infinity
    DEC_ROUND_UPWARD = 2,        // toward plus infinity
    DEC_ROUND_TOWARD_ZERO = 3,   // truncation of the magnitude
    DEC_ROUND_NEAREST_AWAY = 4   // to nearest, ties away from zero
};

// The calling thread's rounding mode, DEC_ROUND_NEAREST_EVEN in every new
// thread. The routines that round without a rounding argument read it;
// nothing in the product writes it.
extern thread_local unsigned decimalRoundingMode;

// What a rounding step to nearest-even tells its caller about the magnitude
// it rounded; at most one is 1, all 0 when the rounding was exact.
struct RoundingIndicators {
    int midpointRoundedUp;    // exactly halfway, rounded up to the even neighbour
    int midpointRoundedDown;  // exactly halfway, rounded down to the even neighbour
    int inexactRoundedDown;   // below the midpoint, rounded down
    int inexactRoundedUp;     // above the midpoint, rounded up
};

// Unpacking. `sign` receives the sign bit alone. For a finite operand the
// biased exponent and the canonical coefficient (0 for a coefficient above
// the format's largest, and for every large-form Bid128) are written and the
// coefficient is returned. For an infinity or a NaN the exponent is 0, the
// result 0 and `coefficient` receives the operand's canonical encoding: the
// infinity with every other bit cleared, or the NaN with the bits that carry
// nothing cleared and a payload at or above the largest canonical payload
// replaced by 0.
std::uint32_t unpackBid32(Bid32* sign, int* exponent, std::uint32_t* coefficient, Bid32 x);
std::uint64_t unpackBid64(Bid64* sign, int* exponent, std::uint64_t* coefficient, Bid64 x);
// `coefficient` is two words, low first; the result is the OR of them for a
// finite operand.
std::uint64_t unpackBid128(std::uint64_t* sign, int* exponent, std::uint64_t* coefficient, const Bid128* x);

// Final forms for a caller that has proved exponent and coefficient in
// range: `sign` holds the sign bit alone, `exponent` is biased and within the
// format's range, the coefficient at most the format's largest.
Bid32 packBid32Fast(Bid32 sign, int exponent, std::uint32_t coefficient);
Bid64 packBid64Fast(Bid64 sign, int exponent, std::uint64_t coefficient);
// Always the small form: the coefficient must be below 2^53.
Bid64 packBid64SmallCoefficient(Bid64 sign, int exponent, std::uint64_t coefficient);
// `coefficient` is two words, low first; returns `result`.
Bid128* packBid128Fast(Bid128* result, std::uint64_t sign, int exponent, const std::uint64_t* coefficient);

}  // namespace qvlink::foundation

#endif
