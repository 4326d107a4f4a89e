/*
 * Turns transformer result codes into printed names through a table indexed by the code, and
 * anchors the destructors of the two abstract transformer types in one translation unit.
 */
#include "groups/api/connectors/streamsockettransformer.h"

#include <iterator>

#include "groups/api/connectors/stepresultname.h"

namespace qvlink::api {

const char* TransformerResult::toString(int value)
{
    static constexpr const char* k_NAMES[] = {"SUCCESS", "TIMEOUT", "FAILED", "INTERNAL_ERROR", "CANCELLED"};
    static_assert(std::size(k_NAMES) == CANCELLED + 1, "one name per result");
    return stepResultName(k_NAMES, value);
}

StreamSocketTransformer::~StreamSocketTransformer() = default;

StreamSocketTransformerFactory::~StreamSocketTransformerFactory() = default;

}  // namespace qvlink::api
