#include "src/qvlink_ielement.h"

namespace qvlink {

IElement::~IElement() = default;

}  // namespace qvlink
