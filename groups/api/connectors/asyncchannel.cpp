#include "groups/api/connectors/asyncchannel.h"

namespace api {

AsyncChannel::~AsyncChannel() = default;

}  // namespace api
