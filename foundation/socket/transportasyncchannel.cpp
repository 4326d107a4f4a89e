#include "foundation/socket/transportasyncchannel.h"

namespace foundation {

TransportAsyncChannel::~TransportAsyncChannel() = default;

}  // namespace foundation
