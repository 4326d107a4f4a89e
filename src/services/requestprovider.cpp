#include "src/qvlink_requestprovider.h"

namespace qvlink {

RequestProvider::~RequestProvider() = default;

}  // namespace qvlink
