// Array and choice operations of aggregate views.

#include "foundation/selfdesc/aggregate.h"

namespace foundation {
namespace selfdesc {

int AggregateRaw::length() const
{
    return AggregateError::ERR_ARRAY_NEEDED;
}

int AggregateRaw::stepIntoArrayItem(ErrorAttributes* error, int, bool)
{
    return error->setError(AggregateError::ERR_ARRAY_NEEDED, "not built");
}

int AggregateRaw::insertItems(ErrorAttributes* error, int, int) const
{
    return error->setError(AggregateError::ERR_ARRAY_NEEDED, "not built");
}

int AggregateRaw::removeItems(ErrorAttributes* error, int, int) const
{
    return error->setError(AggregateError::ERR_ARRAY_NEEDED, "not built");
}

int AggregateRaw::resize(ErrorAttributes* error, int) const
{
    return error->setError(AggregateError::ERR_ARRAY_NEEDED, "not built");
}

int AggregateRaw::selectorIndex() const
{
    return AggregateError::ERR_CHOICE_NEEDED;
}

int AggregateRaw::makeSelection(AggregateRaw*, ErrorAttributes* error, const char*) const
{
    return error->setError(AggregateError::ERR_CHOICE_NEEDED, "not built");
}

int AggregateRaw::makeSelectionByIndex(AggregateRaw*, ErrorAttributes* error, int) const
{
    return error->setError(AggregateError::ERR_CHOICE_NEEDED, "not built");
}

int AggregateRaw::findSingleChoice(AggregateRaw*, ErrorAttributes* error, const char*) const
{
    return error->setError(AggregateError::ERR_CHOICE_NEEDED, "not built");
}

}  // namespace selfdesc
}  // namespace foundation
