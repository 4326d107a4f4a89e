/*
 * Runs the release function on destruction, while the snapshot context member still exists.
 */
#include "src/requests/requesttemplateimpl.h"

namespace qvlink {

RequestTemplateImpl::~RequestTemplateImpl()
{
    if (d_releaseFunction) {
        d_releaseFunction();
    }
}

}  // namespace qvlink
