#include "groups/api/connectors/sslnegotiator.h"

namespace qvlink::api {

const char* SslNegotiatorResult::toString(int value)
{
    switch (value) {
    case SUCCESS:
        return "SUCCESS";
    case TIMEOUT:
        return "TIMEOUT";
    case FAILED:
        return "FAILED";
    case SSL_HANDSHAKE_FAILED:
        return "SSL_HANDSHAKE_FAILED";
    case AUTH_FAILURE:
        return "AUTH_FAILURE";
    case INTERNAL_ERROR:
        return "INTERNAL_ERROR";
    default:
        return "<unknown resultcode>";
    }
}

SslNegotiator::~SslNegotiator() = default;

SslNegotiatorFactory::~SslNegotiatorFactory() = default;

}  // namespace qvlink::api
