#ifndef SRC_COMMON_LOGATTRIBUTES_H
#define SRC_COMMON_LOGATTRIBUTES_H

// The makers of the log attributes whose values are types of the client
// library: the foundation's `LogAttribute` keeps its own copy of the value
// (a POINTER correlation id through its manager) and prints it with the
// type's stream output when the attribute is appended to a `LogMessage`.

#include "foundation/codec/nullablevalue.h"
#include "foundation/logging/logmessage.h"
#include "src/common/connectioncontext.h"
#include "src/common/correlationid.h"
#include "src/common/requestguid.h"

namespace qvlink {

// "ConnectionContext": the context's description.
foundation::LogAttribute connectionContextAttribute(const ConnectionContext& context);

// "CorrelationId": the id's printed form.
foundation::LogAttribute correlationIdAttribute(const CorrelationId& id);

// "RequestId": the identifier's text, or "NULL" when it is absent.
foundation::LogAttribute requestIdAttribute(const foundation::NullableValue<RequestGuid>& id);

}  // namespace qvlink

#endif
