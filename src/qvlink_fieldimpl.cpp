#include "src/qvlink_fieldimpl.h"

namespace qvlink {

FieldImpl::~FieldImpl() = default;

}  // namespace qvlink
