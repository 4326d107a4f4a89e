/*
 * Gives unsupported operations one shared refusal, formatting the caller's operation name into the
 * error message.
 */
#include "src/session/sessionmanagers.h"

#include "src/common/errorutil.h"

namespace qvlink {

int refuseUnsupported(const char* operation)
{
    return ErrorUtil::setErrorFormat(QVLINK_ERROR_UNSUPPORTED_OPERATION, "%s not supported",
                                     operation);
}

}  // namespace qvlink
