/*
 * Formats the description once, in the constructor, so that printing only writes stored text, and
 * makes each of the two process-wide contexts on the first call for it.
 */
#include "src/common/connectioncontext.h"

#include <charconv>

namespace qvlink {

ConnectionContext::ConnectionContext(int platformId, int number) noexcept
: d_platformId(platformId)
, d_number(number)
{
    char* out = d_description;
    char* const end = d_description + k_MAX_DESCRIPTION;
    *out++ = '[';
    // The conversion results go unchecked because the longest text, two 11-character numbers and
    // three marks, takes 25 of the 26 places.
    out = std::to_chars(out, end, platformId).ptr;
    *out++ = '/';
    out = std::to_chars(out, end, number).ptr;
    *out++ = ']';
    // The null is not counted: (-1, 0) gives "[-1/0]" and length 6.
    d_length = static_cast<unsigned char>(out - d_description);
    *out = '\0';
}

const ConnectionContext& ConnectionContext::defaultContext()
{
    static const ConnectionContext context(-1, 0);
    return context;
}

const ConnectionContext& ConnectionContext::invalidContext()
{
    static const ConnectionContext context(-2, 0);
    return context;
}

std::ostream& ConnectionContext::print(std::ostream& stream) const
{
    return stream << description();
}

std::ostream& ConnectionContext::print(std::ostream& stream, int, int) const
{
    return stream << description();
}

}  // namespace qvlink
