/*
 * Gives the identity interface's virtual destructor its single out-of-line definition.
 */
#include "src/qvlink_userhandleimpl.h"

namespace qvlink {

UserHandleImpl::~UserHandleImpl() = default;

}  // namespace qvlink
