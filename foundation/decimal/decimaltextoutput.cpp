#include "foundation/decimal/decimaltextoutput.h"

#include <cstdint>

namespace qvlink::foundation {
namespace {

// "000" .. "999", three characters each without separator.
struct ThreeDigitTable {
    char digits[3000];
};

constexpr ThreeDigitTable makeThreeDigitTable()
{
    ThreeDigitTable t{};
    for (int n = 0; n < 1000; ++n) {
        t.digits[3 * n] = static_cast<char>('0' + n / 100);
        t.digits[3 * n + 1] = static_cast<char>('0' + n / 10 % 10);
        t.digits[3 * n + 2] = static_cast<char>('0' + n % 10);
    }
    return t;
}

constexpr ThreeDigitTable k_THREE_DIGITS = makeThreeDigitTable();

constexpr std::uint64_t k_TEN_TO_9 = 1000000000u;
constexpr std::uint64_t k_TEN_TO_18 = 1000000000000000000ull;

// A 128-bit coefficient in base 10^18 without a 128-bit division: its low
// 59 bits start the low part, and each 6-bit chunk above them adds the
// pair (m * 2^(59 + 6k) div 10^18, m * 2^(59 + 6k) mod 10^18) for chunk k
// of value m. A coefficient below 10^34 has at most 54 bits above bit 58.
struct ChunkTable {
    std::uint64_t quotient[9][64];
    std::uint64_t remainder[9][64];
};

constexpr ChunkTable makeChunkTable()
{
    ChunkTable t{};
    for (int k = 0; k < 9; ++k) {
        for (int m = 0; m < 64; ++m) {
            // m * 2^(59 + 6k) by doubling the pair (quotient, remainder).
            std::uint64_t q = 0;
            std::uint64_t r = static_cast<std::uint64_t>(m);
            for (int i = 0; i < 59 + 6 * k; ++i) {
                q *= 2;
                r *= 2;
                if (r >= k_TEN_TO_18) {
                    r -= k_TEN_TO_18;
                    ++q;
                }
            }
            t.quotient[k][m] = q;
            t.remainder[k][m] = r;
        }
    }
    return t;
}

constexpr ChunkTable k_CHUNKS = makeChunkTable();

// n (0..999) without leading zeros ("0" for zero).
char* writeShortGroup(char* out, unsigned n)
{
    const char* entry = k_THREE_DIGITS.digits + 3 * n;
    const int skip = n >= 100 ? 0 : n >= 10 ? 1 : 2;
    for (int i = skip; i < 3; ++i) {
        *out++ = entry[i];
    }
    return out;
}

// n (0..999) as all three digits.
char* writeFullGroup(char* out, unsigned n)
{
    const char* entry = k_THREE_DIGITS.digits + 3 * n;
    out[0] = entry[0];
    out[1] = entry[1];
    out[2] = entry[2];
    return out + 3;
}

// n (below 10^9) as all nine digits.
char* writeNineDigits(char* out, std::uint32_t n)
{
    out = writeFullGroup(out, n / 1000000u);
    out = writeFullGroup(out, n / 1000u % 1000u);
    return writeFullGroup(out, n % 1000u);
}

// n (below 10^9) without leading zeros.
char* writeBelowTenTo9(char* out, std::uint32_t n)
{
    if (n >= 1000000u) {
        out = writeShortGroup(out, n / 1000000u);
        out = writeFullGroup(out, n / 1000u % 1000u);
        return writeFullGroup(out, n % 1000u);
    }
    if (n >= 1000u) {
        out = writeShortGroup(out, n / 1000u);
        return writeFullGroup(out, n % 1000u);
    }
    return writeShortGroup(out, n);
}

// n (below 10^18) without leading zeros.
char* writeCoefficient64(char* out, std::uint64_t n)
{
    if (n < k_TEN_TO_9) {
        return writeBelowTenTo9(out, static_cast<std::uint32_t>(n));
    }
    out = writeBelowTenTo9(out, static_cast<std::uint32_t>(n / k_TEN_TO_9));
    return writeNineDigits(out, static_cast<std::uint32_t>(n % k_TEN_TO_9));
}

// "E", the exponent's sign and its magnitude (at most 6176).
char* writeExponent(char* out, int exponent)
{
    *out++ = 'E';
    *out++ = exponent < 0 ? '-' : '+';
    const unsigned magnitude = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
    if (magnitude >= 1000u) {
        *out++ = static_cast<char>('0' + magnitude / 1000u);
        out = writeFullGroup(out, magnitude % 1000u);
    }
    else {
        out = writeShortGroup(out, magnitude);
    }
    *out = '\0';
    return out;
}

// Infinities and NaNs: `top` holds the six bits after the sign, high
// first (five ones: a NaN, six a signalling one; four ones and a zero: an
// infinity). Returns false, writing nothing, for a finite value.
bool writeSpecial(char* out, bool negative, unsigned top)
{
    const char* word;
    if ((top & 0x3Eu) == 0x3Eu) {
        word = top == 0x3Fu ? "SNaN" : "NaN";
    }
    else if ((top & 0x3Eu) == 0x3Cu) {
        word = "Inf";
    }
    else {
        return false;
    }
    *out++ = negative ? '-' : '+';
    while (*word != '\0') {
        *out++ = *word++;
    }
    *out = '\0';
    return true;
}

// The 32- and 64-bit forms: the sign and the six bits after it sit at the
// top of the word; the unpacking gives a coefficient of 0 for every
// encoding that is not finite with a non-zero canonical coefficient.
template <typename Word, typename Coefficient, typename Result>
void writeNarrow(char* buffer, Word x, int bias, Result (*unpack)(Word*, int*, Coefficient*, Word))
{
    constexpr int k_BITS = 8 * sizeof(Word);
    if (writeSpecial(buffer, (x >> (k_BITS - 1)) != 0, static_cast<unsigned>(x >> (k_BITS - 7)) & 0x3Fu)) {
        return;
    }
    Word sign;
    int exponent;
    Coefficient coefficient;
    unpack(&sign, &exponent, &coefficient, x);
    char* out = buffer;
    *out++ = sign != 0 ? '-' : '+';
    out = writeCoefficient64(out, coefficient);
    writeExponent(out, exponent - bias);
}

}  // namespace

void bid32ToString(char* buffer, Bid32 x, int* flags)
{
    (void)flags;
    writeNarrow(buffer, x, 101, unpackBid32);
}

void bid64ToString(char* buffer, Bid64 x, int* flags)
{
    (void)flags;
    writeNarrow(buffer, x, 398, unpackBid64);
}

void bid128ToString(char* buffer, Bid128 x, int* flags)
{
    (void)flags;
    if (writeSpecial(buffer, (x.high >> 63) != 0, static_cast<unsigned>(x.high >> 57) & 0x3Fu)) {
        return;
    }
    std::uint64_t sign;
    int exponent;
    std::uint64_t c[2];
    unpackBid128(&sign, &exponent, c, &x);
    char* out = buffer;
    *out++ = sign != 0 ? '-' : '+';
    // H * 10^18 + L.
    std::uint64_t high = 0;
    std::uint64_t low = c[0] & ((std::uint64_t{1} << 59) - 1);
    const std::uint64_t above = (c[1] << 5) | (c[0] >> 59);
    for (int k = 0; k < 9; ++k) {
        const unsigned m = static_cast<unsigned>(above >> (6 * k)) & 0x3Fu;
        high += k_CHUNKS.quotient[k][m];
        low += k_CHUNKS.remainder[k][m];
        if (low >= k_TEN_TO_18) {
            low -= k_TEN_TO_18;
            ++high;
        }
    }
    if (high != 0) {
        out = writeCoefficient64(out, high);
        out = writeNineDigits(out, static_cast<std::uint32_t>(low / k_TEN_TO_9));
        out = writeNineDigits(out, static_cast<std::uint32_t>(low % k_TEN_TO_9));
    }
    else {
        out = writeCoefficient64(out, low);
    }
    writeExponent(out, exponent - 6176);
}

}  // namespace qvlink::foundation
