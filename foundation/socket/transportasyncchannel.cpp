/*
 * Defines the virtual destructor that the destructors of derived channels call.
 */
#include "foundation/socket/transportasyncchannel.h"

namespace qvlink::foundation {

TransportAsyncChannel::~TransportAsyncChannel() = default;

}  // namespace qvlink::foundation
