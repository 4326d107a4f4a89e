/*
 * Supplies the readable names of connector states and result codes, along with the two interface
 * destructors. Both lookups are plain switches over constant strings, so they allocate nothing,
 * keep no state and accept any integer. The two number sets differ, so a value must go to the
 * lookup that matches it: 5 is SSL_NEGOTIATION as a state but a timeout as a result.
 */
#include "groups/api/connectors/connector.h"

namespace qvlink::api {

const char* ConnectorState::toString(int value)
{
    switch (value) {
    case COMPLETED:
        return "COMPLETED";
    case DISCONNECTED:
        return "DISCONNECTED";
    case ERROR:
        return "ERROR";
    case CONNECTING:
        return "CONNECTING";
    case SESSION_NEGOTIATION:
        return "SESSION_NEGOTIATION";
    case SSL_NEGOTIATION:
        return "SSL_NEGOTIATION";
    case SOCKET_TRANSFORMATION:
        return "SOCKET_TRANSFORMATION";
    case CANCELLED:
        return "CANCELLED";
    case TIMEOUT:
        return "TIMEOUT";
    default:
        return "<unknown>";
    }
}

Connector::~Connector() = default;

// Virtual, so a connector type can supply its own texts; unlisted codes such as 8 fall to the
// default.
const char* Connector::describeResult(int code) const
{
    switch (code) {
    case ConnectorResult::CANCELLED:
        return "connection cancelled";
    case ConnectorResult::SUCCESS:
        return "success";
    case ConnectorResult::SOCKET_CONNECT_FAILED:
        return "failed to establish TCP connection";
    case ConnectorResult::CHANNEL_ALLOCATION_FAILED:
        return "channel allocation error";
    case ConnectorResult::SESSION_NEGOTIATION_FAILED:
        return "NUVREL negotiation error";
    case ConnectorResult::SSL_NEGOTIATION_FAILED:
        return "SSL negotiation error";
    case ConnectorResult::TIMEOUT:
        return "timeout";
    case ConnectorResult::INTERNAL_ERROR:
        return "internal error";
    case ConnectorResult::SOCKET_TRANSFORMATION_FAILED:
        return "Socket Transformation Error";
    default:
        return "<unknown error>";
    }
}

ConnectorFactory::~ConnectorFactory() = default;

}  // namespace qvlink::api
