/*
 * Settles a text-or-name pair into one name, refusing neither or both before the result is
 * written.
 */
#include "src/events/eventformatterutil.h"

#include "src/common/errorutil.h"

namespace qvlink {

int EventFormatterUtil::resolveName(Name* result, const char* text, Name name)
{
    if (!text && !name) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Need to specify a name");
    }
    if (text && name) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG,
                                   "Cannot specify both name and string");
    }
    *result = name ? name : Name(text);
    // Exactly one is set here, so a null `name` implies a non-null `text`.
    return 0;
}

}  // namespace qvlink
