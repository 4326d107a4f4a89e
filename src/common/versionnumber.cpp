/*
 * Converts versions to and from dotted text, leaving the format itself to the shared version-bytes
 * functions.
 */
#include "src/common/versionnumber.h"

#include <sstream>

#include "groups/api/types/versionbytes.h"

namespace qvlink {

std::string VersionNumber::toString() const
{
    std::ostringstream text;
    print(text);
    return text.str();
}

std::ostream& VersionNumber::print(std::ostream& stream) const
{
    return api::metadata::printVersionBytes(stream, d_parts);
}

int parseVersionNumber(VersionNumber* version, const char* text)
{
    if (!version || !text) {
        return -1;
    }
    // Parsing goes into a local array so that the caller's version is assigned only after the
    // whole text was accepted.
    std::uint8_t bytes[VersionNumber::k_NUM_PARTS];
    const int result = api::metadata::parseVersionBytes(bytes, text);
    if (result == 0) {
        *version = VersionNumber(bytes[0], bytes[1], bytes[2], bytes[3]);
    }
    return result;
}

}  // namespace qvlink
