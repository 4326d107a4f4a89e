#include "src/requests/requesttemplateimpl.h"

namespace qvlink {

RequestTemplateImpl::~RequestTemplateImpl() = default;

}  // namespace qvlink
