/*
 * Defines the destructor that lets a message be deleted through its base.
 */
#include "src/qvlink_messageimpl.h"

namespace qvlink {

MessageImpl::~MessageImpl() = default;

}  // namespace qvlink
