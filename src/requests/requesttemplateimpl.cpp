#include "src/qvlink_requesttemplateimpl.h"

namespace qvlink {

RequestTemplateImpl::~RequestTemplateImpl() = default;

}  // namespace qvlink
