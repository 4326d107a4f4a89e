#include "groups/api/connectors/socketconnector.h"

namespace api {

SocketConnector::~SocketConnector() = default;

}  // namespace api
