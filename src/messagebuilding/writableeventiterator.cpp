#include "src/messagebuilding/writableeventiterator.h"

#include <cstdint>
#include <utility>

#include "src/common/correlationid.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/messagebuilding/writableevent.h"

namespace qvlink {
namespace {

// A message's root: the builder's element together with the event, which
// holds the service that owns the element's definitions. The event goes
// only after the element, so a message the application keeps reads live
// memory whoever releases the event, the iterator or the service.
struct RootOfEvent {
    std::shared_ptr<const WritableEvent> d_event;
    std::shared_ptr<FieldImpl> d_element;

    RootOfEvent(std::shared_ptr<const WritableEvent> event, std::shared_ptr<FieldImpl> element)
    : d_event(std::move(event))
    , d_element(std::move(element))
    {
    }
};

}  // namespace

WritableEventIterator::WritableEventIterator(std::shared_ptr<const WritableEvent> event)
: d_event(std::move(event))
{
}

WritableEventIterator::~WritableEventIterator() = default;

std::shared_ptr<MessageImpl> WritableEventIterator::next()
{
    const std::size_t count = d_event ? d_event->numMessages() : 0;
    if (!d_started) {
        d_started = true;
        d_position = 0;
    }
    else if (d_position < count) {
        ++d_position;
    }
    if (d_position >= count) {
        d_current.reset();
        return nullptr;
    }
    d_current.reset();
    const WritableEvent::MessagePointer& builder = d_event->messageArray()[d_position];
    const auto root = std::allocate_shared<RootOfEvent>(
        foundation::StlAllocator<RootOfEvent>(messagePool()), d_event, builder->element());
    d_current = createMessageImpl(std::shared_ptr<FieldImpl>(root, root->d_element.get()),
                                  CorrelationId());
    d_current->setFragmentType(static_cast<std::uint8_t>(builder->fragmentType()));
    return d_current;
}

}  // namespace qvlink
