#include "src/elements/messageproperties.h"

namespace qvlink {

void MessageProperties::setCorrelationIds(const CorrelationIdData* ids, std::size_t count)
{
    // Built aside first, so a copy that fails leaves the old list.
    std::vector<CorrelationId> copies;
    copies.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        copies.emplace_back(ids[i]);
    }
    d_correlationIds.swap(copies);
}

}  // namespace qvlink
