/*
 * Makes messages through the shared admin service holder, with the holder's allocator, and event
 * lists with the factory's own.
 */
#include "src/services/adminmessagefactory.h"

#include <utility>

#include "src/services/adminserviceholder.h"

namespace qvlink {

IAdminMessageFactory::~IAdminMessageFactory() = default;

AdminMessageFactory::AdminMessageFactory(std::shared_ptr<const AdminServiceHolder> holder,
                                         foundation::Allocator* allocator)
: d_holder(std::move(holder))
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
{
}

AdminMessageFactory::~AdminMessageFactory() = default;

std::shared_ptr<MessageImpl> AdminMessageFactory::createMessage(
    int number, const CorrelationId& correlationId)
{
    std::shared_ptr<MessageImpl> message;
    d_holder->createMessage(&message, number, correlationId);
    // The holder answers a failed number or schema with a message that has no root element.
    // Callers of this interface test for null, so such a message is dropped here.
    if (message && !message->elements()) {
        message.reset();
    }
    return message;
}

std::shared_ptr<SimpleEventList> AdminMessageFactory::createEventList(int eventType)
{
    return SimpleEventList::create(eventType, d_allocator_p);
}

}  // namespace qvlink
