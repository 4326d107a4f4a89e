/*
 * Defines the interface's virtual destructor, giving it a single out-of-line home.
 */
#include "groups/api/connectors/socketconnector.h"

namespace qvlink::api {

SocketConnector::~SocketConnector() = default;

}  // namespace qvlink::api
