/*
 * Decodes big-endian time fields, choosing the integer width by the size of the field.
 */
#include "groups/api/wire/hptime.h"

#include "foundation/system/byteorder.h"

namespace qvlink::api {

std::int64_t hpTimeNanoseconds(const void* bytes, int size)
{
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    if (size == 4) {
        // Widened before the multiplication, since 3 x 1,000,000,000 already exceeds a signed
        // 32-bit number; the largest 32-bit count still fits in 64 bits.
        return std::int64_t(foundation::loadBigEndian<std::int32_t>(p)) * 1000000000;
    }
    if (size == 8) {
        return foundation::loadBigEndian<std::int64_t>(p);
    }
    return 0;
}

bool readHpTime(std::int64_t* picoseconds, const void* data, int dataLength)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (dataLength == 4) {
        *picoseconds = std::int64_t(foundation::loadBigEndian<std::int32_t>(p)) * 1000000000;
        return true;
    }
    // Sizes 5 to 7 fall through to false.
    if (dataLength >= 8) {
        *picoseconds = foundation::loadBigEndian<std::int64_t>(p);
        return true;
    }
    return false;
}

}  // namespace qvlink::api
