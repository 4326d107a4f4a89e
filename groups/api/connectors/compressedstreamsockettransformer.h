#ifndef GROUPS_API_CONNECTORS_COMPRESSEDSTREAMSOCKETTRANSFORMER_H
#define GROUPS_API_CONNECTORS_COMPRESSEDSTREAMSOCKETTRANSFORMER_H

// The compression step of a connection attempt. When the session
// negotiation agreed on a compression scheme, the transformer wraps the
// connected socket in a compressing socket of a `CompressedStreamSocketFactory`
// (a zlib socket for scheme 1, a pass-through socket for any other scheme
// that was agreed); with no scheme agreed (0) it hands the socket back
// unchanged. It reports SUCCESS (0), FAILED (2, the factory could not wrap
// the socket) or CANCELLED (4), always together with a socket.
//
// The transformation runs once, on the dispatcher thread of the timer event
// manager, after `startSocketTransformation`; the queued job holds a shared
// reference to the transformer, so the owner may drop it at any time. The
// transformer reports exactly once and then releases its result callback.
// A transformer cancelled before it was started never reports.
//
// The compressed socket handed out goes back to the factory through its
// managed pointer: the deleter shuts the socket down in both directions
// (flushing what a zlib socket still holds) and destroys it, which gives
// the wrapped socket back through the wrapped socket's own deleter. That
// deleter, which came with the socket, closes the handle; the transformer's
// deleter does not close it a second time.

#include <atomic>
#include <memory>

#include "foundation/memory/allocator.h"
#include "foundation/socket/managedstreamsocket.h"
#include "foundation/socket/tcptimereventmanager.h"
#include "groups/api/connectors/compressedstreamsocketfactory.h"
#include "groups/api/connectors/streamsockettransformer.h"
#include "groups/api/wire/sessioninfo.h"

namespace qvlink::api {

class CompressedStreamSocketTransformer
: public StreamSocketTransformer,
  public std::enable_shared_from_this<CompressedStreamSocketTransformer> {
  public:
    enum State { NEW = 0, STARTED = 1, CANCELLED = 3 };

    // Takes `*socket` over and copies `sessionInfo` (with `allocator`).
    // `socketFactory` may be null (the socket is then never wrapped); it
    // and `manager` must outlive the transformer. Must be owned by a
    // `std::shared_ptr` before it is started.
    CompressedStreamSocketTransformer(foundation::ManagedStreamSocket* socket,
                                      const SessionInfo& sessionInfo,
                                      CompressedStreamSocketFactory* socketFactory,
                                      foundation::TcpTimerEventManager* manager,
                                      const ResultCallback& callback,
                                      foundation::Allocator* allocator = nullptr);

    ~CompressedStreamSocketTransformer() override;

    CompressedStreamSocketTransformer(const CompressedStreamSocketTransformer&) = delete;
    CompressedStreamSocketTransformer& operator=(const CompressedStreamSocketTransformer&) =
        delete;

    // Moves the state from NEW to STARTED and queues the transformation on
    // the dispatcher thread: 0. -1 when the state was not NEW (nothing else
    // happens); the negative status of the event manager when the job
    // could not be queued.
    int startSocketTransformation() override;

    // Sets the state to CANCELLED; a queued transformation then reports
    // CANCELLED with the socket it was given.
    void cancel() override;

    int state() const { return d_state.load(); }

  private:
    // The transformation itself, on the dispatcher thread.
    void doCompressionTransformation();

    std::atomic<int> d_state;
    foundation::ManagedStreamSocket d_socket;
    SessionInfo d_sessionInfo;
    CompressedStreamSocketFactory* d_socketFactory_p;
    foundation::TcpTimerEventManager* d_manager_p;
    ResultCallback d_callback;
};

class CompressedStreamSocketTransformerFactory : public StreamSocketTransformerFactory {
  public:
    // Owns none of its arguments; they must outlive every transformer it
    // makes. Transformers come from `allocator` (null: the default).
    CompressedStreamSocketTransformerFactory(CompressedStreamSocketFactory* socketFactory,
                                             foundation::TcpTimerEventManager* manager,
                                             foundation::Allocator* allocator = nullptr);

    ~CompressedStreamSocketTransformerFactory() override;

    CompressedStreamSocketTransformerFactory(const CompressedStreamSocketTransformerFactory&) =
        delete;
    CompressedStreamSocketTransformerFactory& operator=(
        const CompressedStreamSocketTransformerFactory&) = delete;

    void allocate(ManagedStreamSocketTransformer* result, foundation::ManagedStreamSocket* socket,
                  const SessionInfo& sessionInfo,
                  const StreamSocketTransformer::ResultCallback& callback) override;

  private:
    CompressedStreamSocketFactory* d_socketFactory_p;
    foundation::TcpTimerEventManager* d_manager_p;
    foundation::Allocator* d_allocator_p;
};

}  // namespace qvlink::api

#endif
