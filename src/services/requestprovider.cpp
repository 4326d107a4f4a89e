/*
 * Anchors the abstract request provider's virtual destructor in one translation unit.
 */
#include "src/services/requestprovider.h"

namespace qvlink {

RequestProvider::~RequestProvider() = default;

}  // namespace qvlink
