#include "src/qvlink_servicemanager.h"

namespace qvlink {

ServiceManager::~ServiceManager() = default;

}  // namespace qvlink
