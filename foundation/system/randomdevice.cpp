/*
 * Passes the request to the platform layer and turns any nonzero status into 1.
 */
#include "foundation/system/randomdevice.h"

#include "foundation/platform/random.h"

namespace qvlink::foundation {

int RandomDevice::getRandomBytes(void* buffer, std::size_t length)
{
    return platform::fillRandomBytes(buffer, length) == 0 ? 0 : 1;
}

}  // namespace qvlink::foundation
