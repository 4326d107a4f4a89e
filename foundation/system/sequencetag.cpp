/*
 * Builds tags from a shared atomic counter and the C library's generator. Seeding happens once,
 * before the first number is drawn here, and a mutex serializes the draws.
 */
#include "foundation/system/sequencetag.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace qvlink::foundation {

namespace {

std::atomic<std::uint32_t> s_sequence{0};
std::once_flag s_seedOnce;

// The C library's generator is not thread-safe for concurrent callers.
std::mutex s_randomMutex;

void putBigEndian(unsigned char* out, std::uint32_t value)
{
    // Shifting makes the byte order independent of the host: 258 is stored as 0, 0, 1, 2.
    out[0] = static_cast<unsigned char>(value >> 24);
    out[1] = static_cast<unsigned char>(value >> 16);
    out[2] = static_cast<unsigned char>(value >> 8);
    out[3] = static_cast<unsigned char>(value);
}

}  // namespace

void makeSequenceRandomTag(unsigned char* tag)
{
    std::call_once(s_seedOnce, [] { std::srand(static_cast<unsigned>(std::time(nullptr))); });
    // The atomic increment gives concurrent callers different numbers; the counter wraps to 0
    // after 4,294,967,295.
    putBigEndian(tag, s_sequence.fetch_add(1));
    int value;
    {
        std::lock_guard<std::mutex> guard(s_randomMutex);
        value = std::rand();
    }
    // The mask keeps 15 bits, the range the C standard guarantees, even where the generator
    // returns more.
    putBigEndian(tag + 4, std::uint32_t(value) & 0x7FFFu);
}

}  // namespace qvlink::foundation

