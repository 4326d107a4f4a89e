#include "src/services/servicemanager.h"

namespace qvlink {

ServiceManager::~ServiceManager() = default;

}  // namespace qvlink
