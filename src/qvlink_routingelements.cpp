/*
 * Defines the destructors that let both element views be deleted through their bases.
 */
#include "src/qvlink_routingelements.h"

namespace qvlink {

RoutingElement::~RoutingElement() = default;

RoutingField::~RoutingField() = default;

}  // namespace qvlink
