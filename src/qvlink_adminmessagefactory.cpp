/*
 * Defines the interface's virtual destructor out of line, with default behaviour.
 */
#include "src/qvlink_adminmessagefactory.h"

namespace qvlink {

IAdminMessageFactory::~IAdminMessageFactory() = default;

}  // namespace qvlink
