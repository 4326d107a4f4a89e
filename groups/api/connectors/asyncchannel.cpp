/*
 * Gives the abstract channel interface its one out-of-line definition, the destructor.
 */
#include "groups/api/connectors/asyncchannel.h"

namespace qvlink::api {

AsyncChannel::~AsyncChannel() = default;

}  // namespace qvlink::api
