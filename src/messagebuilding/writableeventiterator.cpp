#include "src/messagebuilding/writableeventiterator.h"

#include <cstdint>
#include <utility>

#include "src/common/correlationid.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/messagebuilding/writableevent.h"

namespace qvlink {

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
    d_current = createMessageImpl(builder->element(), CorrelationId());
    d_current->setFragmentType(static_cast<std::uint8_t>(builder->fragmentType()));
    return d_current;
}

}  // namespace qvlink
