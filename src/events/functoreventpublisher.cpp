/*
 * Delegates publishing to a stored function, sharing ownership of the target queue so that it
 * outlives each call made through this publisher.
 */
#include "src/events/functoreventpublisher.h"

namespace qvlink {

FunctorEventPublisher::FunctorEventPublisher(const std::shared_ptr<EventImplQueue>& queue,
                                             const PublishFunction& function)
: d_queue(queue)
, d_function(function)
{
}

FunctorEventPublisher::~FunctorEventPublisher() = default;

int FunctorEventPublisher::publish(const std::shared_ptr<EventImpl>& event)
{
    return d_function(event, d_queue);
}

}  // namespace qvlink
