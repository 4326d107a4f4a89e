// Feeds arbitrary bytes, made NUL-terminated, to the three decimal text
// parsers in a rounding mode taken from the first byte: flags stay within
// overflow, underflow and inexact; the printed result parses back to the
// same word (NaNs by class and sign) without a flag; and the text of a
// 32- or 64-bit result read by a wider parser gives the same coefficient
// and exponent there. A byte 0xFF followed by a count n and a character
// stands for 64 * (n + 1) copies of the character, so that short inputs
// reach long digit runs; texts are cut at 100000 characters. The NaN makers
// take the same text (see checkNanMakers).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/decimal/decimalclassification.h"
#include "foundation/decimal/decimalencoding.h"
#include "foundation/decimal/decimaltextoutput.h"
#include "foundation/decimal/decimaltextparsing.h"

namespace {

using namespace qvlink::foundation;

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

constexpr int k_ALLOWED = DEC_FLAG_OVERFLOW | DEC_FLAG_UNDERFLOW | DEC_FLAG_INEXACT;

// A NaN reads back with its class and sign only: its payload is not printed.
std::uint64_t withoutPayload(std::uint64_t high, int bits)
{
    const std::uint64_t top = high >> (bits - 7);  // the sign and the six bits after it
    if ((top & 0x3E) == 0x3E) {
        return (top & 0x7F) << (bits - 7);
    }
    return high;
}

// A 32- or 64-bit parse, its text read back, and the text read by the
// next wider parser printing the same.
template <typename Word, int k_SIZE, typename Wide, int k_WIDE_SIZE>
void checkNarrow(const char* text,
                 int bits,
                 Word (*parse)(const char*, int*),
                 void (*print)(char*, Word, int*),
                 Wide (*parseWide)(const char*, int*),
                 void (*printWide)(char*, Wide, int*))
{
    int flags = 0;
    const Word x = parse(text, &flags);
    check((flags & ~k_ALLOWED) == 0);
    char buffer[k_SIZE];
    int untouched = 0;
    print(buffer, x, &untouched);
    check(untouched == 0 && std::strlen(buffer) < sizeof buffer);
    int back = 0;
    check(parse(buffer, &back) == withoutPayload(x, bits) && back == 0);
    const Wide wide = parseWide(buffer, &back);
    char wideText[k_WIDE_SIZE];
    printWide(wideText, wide, &untouched);
    check(std::strcmp(buffer, wideText) == 0 && back == 0 && untouched == 0);
}

void check128(const char* text)
{
    int flags = 0;
    const Bid128 x = bid128FromString(text, &flags);
    check((flags & ~k_ALLOWED) == 0);
    char buffer[DEC_BID128_STRING_SIZE];
    int untouched = 0;
    bid128ToString(buffer, x, &untouched);
    check(untouched == 0 && std::strlen(buffer) < sizeof buffer);
    int back = 0;
    const Bid128 again = bid128FromString(buffer, &back);
    const bool nan = (x.high & 0x7C00000000000000ull) == 0x7C00000000000000ull;
    check(again.high == withoutPayload(x.high, 64) && again.low == (nan ? 0 : x.low) && back == 0);
}

// The NaN makers: always a positive quiet NaN whose unused bits are clear,
// with the parsed coefficient's low bits as payload (none for a special
// value).
void checkNanMakers(const char* text)
{
    int flags = 0;
    const Bid64 nan64 = bid64Nan(text);
    check((nan64 & 0xFFFC000000000000ull) == 0x7C00000000000000ull && bid64Class(nan64) == 1);
    Bid64 sign;
    int exponent;
    std::uint64_t coefficient64;
    unpackBid64(&sign, &exponent, &coefficient64, bid64FromString(text, &flags));
    check((nan64 & 0x0003FFFFFFFFFFFFull) == (coefficient64 & 0x0003FFFFFFFFFFFFull));

    const Bid32 nan32 = bid32Nan(text);
    check((nan32 & 0xFFF00000u) == 0x7C000000u && bid32Class(nan32) == 1);
    Bid32 sign32;
    std::uint32_t coefficient32;
    unpackBid32(&sign32, &exponent, &coefficient32, bid32FromString(text, &flags));
    check((nan32 & 0x000FFFFFu) == (coefficient32 & 0x000FFFFFu));

    Bid128 nan128;
    check(bid128Nan(&nan128, text) == &nan128);
    check((nan128.high & 0xFFFFC00000000000ull) == 0x7C00000000000000ull && bid128Class(&nan128) == 1);
    const Bid128 parsed = bid128FromString(text, &flags);
    std::uint64_t sign128;
    std::uint64_t coefficient128[2];
    unpackBid128(&sign128, &exponent, coefficient128, &parsed);
    check(nan128.low == coefficient128[0]
          && (nan128.high & 0x00003FFFFFFFFFFFull) == (coefficient128[1] & 0x00003FFFFFFFFFFFull));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    constexpr std::size_t k_LONGEST = 100000;
    decimalRoundingMode = data[0] % 5;
    std::vector<char> text;
    for (std::size_t i = 1; i < size && text.size() < k_LONGEST; ++i) {
        if (data[i] == 0xFF && i + 2 < size) {
            const std::size_t copies = 64 * (static_cast<std::size_t>(data[i + 1]) + 1);
            text.insert(text.end(), copies, static_cast<char>(data[i + 2]));
            i += 2;
        }
        else {
            text.push_back(static_cast<char>(data[i]));
        }
    }
    if (text.size() > k_LONGEST) {
        text.resize(k_LONGEST);
    }
    text.push_back('\0');
    checkNarrow<Bid32, DEC_BID32_STRING_SIZE, Bid64, DEC_BID64_STRING_SIZE>(
        text.data(), 32, bid32FromString, bid32ToString, bid64FromString, bid64ToString);
    checkNarrow<Bid64, DEC_BID64_STRING_SIZE, Bid128, DEC_BID128_STRING_SIZE>(
        text.data(), 64, bid64FromString, bid64ToString, bid128FromString, bid128ToString);
    check128(text.data());
    checkNanMakers(text.data());
    decimalRoundingMode = DEC_ROUND_NEAREST_EVEN;
    return 0;
}
