#include "groups/api/wire/hptime.h"

namespace api {

std::int64_t hpTimeNanoseconds(const void* bytes, int size)
{
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    if (size == 4) {
        const std::uint32_t word = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                                   (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
        return std::int64_t(static_cast<std::int32_t>(word)) * 1000000000;
    }
    if (size == 8) {
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) {
            value = (value << 8) | p[i];
        }
        return static_cast<std::int64_t>(value);
    }
    return 0;
}

}  // namespace api
