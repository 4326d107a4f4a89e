#include "groups/api/connectors/streamsockettransformer.h"

namespace qvlink::api {

const char* TransformerResult::toString(int value)
{
    switch (value) {
    case SUCCESS:
        return "SUCCESS";
    case TIMEOUT:
        return "TIMEOUT";
    case FAILED:
        return "FAILED";
    case INTERNAL_ERROR:
        return "INTERNAL_ERROR";
    case CANCELLED:
        return "CANCELLED";
    default:
        return "<unknown resultcode>";
    }
}

StreamSocketTransformer::~StreamSocketTransformer() = default;

StreamSocketTransformerFactory::~StreamSocketTransformerFactory() = default;

}  // namespace qvlink::api
