/*
 * Names negotiation results for log texts and holds the out-of-line destructors of the two
 * abstract negotiator classes.
 */
#include "groups/api/connectors/sslnegotiator.h"

#include <iterator>

#include "groups/api/connectors/stepresultname.h"

namespace qvlink::api {

const char* SslNegotiatorResult::toString(int value)
{
    // READ_AFTER_CANCEL has no printed name.
    static constexpr const char* k_NAMES[] = {
        "SUCCESS", "TIMEOUT", "FAILED", "SSL_HANDSHAKE_FAILED", "AUTH_FAILURE", "INTERNAL_ERROR"};
    // An enumerator inserted before READ_AFTER_CANCEL (6) without a name no longer compiles.
    static_assert(std::size(k_NAMES) == READ_AFTER_CANCEL, "one name per printed result");
    return stepResultName(k_NAMES, value);
}

SslNegotiator::~SslNegotiator() = default;

SslNegotiatorFactory::~SslNegotiatorFactory() = default;

}  // namespace qvlink::api
