/*
 * Defines the destructors of both interfaces and a factory's default handling of a shared channel.
 */
#include "foundation/socket/transportsession.h"

namespace qvlink::foundation {

TransportSession::~TransportSession() = default;

TransportSessionFactory::~TransportSessionFactory() = default;

void TransportSessionFactory::allocate(const std::shared_ptr<TransportAsyncChannel>& channel,
                                       const AllocationCallback& callback)
{
    // The raw pointer carries no ownership, so the channel must be kept alive elsewhere.
    allocate(channel.get(), callback);
}

}  // namespace qvlink::foundation
