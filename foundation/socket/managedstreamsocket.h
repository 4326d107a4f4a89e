#ifndef FOUNDATION_SOCKET_MANAGEDSTREAMSOCKET_H
#define FOUNDATION_SOCKET_MANAGEDSTREAMSOCKET_H

// A stream socket owned together with the function that gives it back to
// where it came from (usually its factory's `deallocate`). Handing the
// pointer over hands over the duty to give the socket back.

#include <functional>
#include <memory>

#include "foundation/socket/streamsocket.h"

namespace qvlink::foundation {

using StreamSocketDeleter = std::function<void(StreamSocket*)>;
using ManagedStreamSocket = std::unique_ptr<StreamSocket, StreamSocketDeleter>;

// `socket` owned so that it goes back to `factory` (which must outlive it).
inline ManagedStreamSocket makeManagedStreamSocket(StreamSocket* socket,
                                                   StreamSocketFactory* factory)
{
    return ManagedStreamSocket(socket, [factory](StreamSocket* s) { factory->deallocate(s); });
}

}  // namespace qvlink::foundation

#endif
