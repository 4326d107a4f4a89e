/*
 * Supplies the default sink behaviour: the shared-pointer form dereferences its record, which must
 * not be null, and dispatches virtually, so overriding the reference form alone serves both.
 */
#include "foundation/logging/observer.h"

#include "foundation/system/assert.h"

namespace qvlink::foundation {

Observer::~Observer() = default;

void Observer::publish(const std::shared_ptr<const Record>& record, const Context& context)
{
    publish(*record, context);
}

void Observer::publish(const Record&, const Context&)
{
    QV_ASSERT_INVOKE("Observer::publish(const Record&, const Context&) is not implemented");
}

void Observer::releaseRecords()
{
}

}  // namespace qvlink::foundation
