#include "src/elements/ielement.h"

namespace qvlink {

IElement::~IElement() = default;

}  // namespace qvlink
