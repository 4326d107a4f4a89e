#ifndef FOUNDATION_SOCKET_TRANSPORTSESSION_H
#define FOUNDATION_SOCKET_TRANSPORTSESSION_H

// The session that a transport session pool starts over each connected
// channel, and the factory that builds such sessions.

#include <functional>
#include <memory>

#include "foundation/socket/transportasyncchannel.h"

namespace qvlink::foundation {

class TransportSession {
  public:
    virtual ~TransportSession();

    // 0 when the session is running.
    virtual int start() = 0;

    virtual int stop() = 0;

    // The channel the session runs over.
    virtual TransportAsyncChannel* channel() = 0;
};

class TransportSessionFactory {
  public:
    // (0, the new session) or (non-zero, null).
    using AllocationCallback = std::function<void(int result, TransportSession* session)>;

    virtual ~TransportSessionFactory();

    // Builds a session over `channel` and reports it through `callback`,
    // now or later, exactly once.
    virtual void allocate(TransportAsyncChannel* channel, const AllocationCallback& callback) = 0;

    // The same, with a pointer that shares the ownership of the channel;
    // calls the first form with the raw pointer unless overridden.
    virtual void allocate(const std::shared_ptr<TransportAsyncChannel>& channel,
                          const AllocationCallback& callback);

    // Destroys a session that this factory made.
    virtual void deallocate(TransportSession* session) = 0;
};

}  // namespace qvlink::foundation

#endif
