/*
 * Pairs each value with the fixed attribute name it is logged under, so that log statements
 * elsewhere need not repeat the spelling of these names.
 */
#include "src/common/logattributes.h"

namespace qvlink {

foundation::LogAttribute connectionContextAttribute(const ConnectionContext& context)
{
    return foundation::LogAttribute("ConnectionContext", context);
}

foundation::LogAttribute correlationIdAttribute(const CorrelationId& id)
{
    return foundation::LogAttribute("CorrelationId", id);
}

foundation::LogAttribute requestIdAttribute(const foundation::NullableValue<RequestGuid>& id)
{
    return foundation::LogAttribute("RequestId", id);
}

}  // namespace qvlink
