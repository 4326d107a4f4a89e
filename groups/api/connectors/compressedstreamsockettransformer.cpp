/*
 * Settles which socket a session goes on with and hands it to a callback, at most once per
 * transformer. `startSocketTransformation` only queues the work; the queued job chooses between
 * reporting a cancellation, wrapping the socket and passing it on as it is. The starting,
 * cancelling and dispatcher threads meet in the atomic state, which lets a single start through
 * and is read once by the job. The factory at the end makes transformers already held by a shared
 * pointer, which starting one requires.
 */
#include "groups/api/connectors/compressedstreamsockettransformer.h"

#include <ostream>
#include <utility>

#include "foundation/logging/log.h"
#include "groups/api/wire/wirenames.h"

namespace qvlink::api {

using foundation::ManagedStreamSocket;
using foundation::StreamSocket;

namespace {

// Streams a session information record in its printed form.
struct Printed {
    const SessionInfo& d_info;
};

std::ostream& operator<<(std::ostream& stream, const Printed& printed)
{
    return printed.d_info.print(stream);
}

}  // namespace

CompressedStreamSocketTransformer::CompressedStreamSocketTransformer(
    ManagedStreamSocket* socket, const SessionInfo& sessionInfo,
    CompressedStreamSocketFactory* socketFactory, foundation::TcpTimerEventManager* manager,
    const ResultCallback& callback, foundation::Allocator* allocator)
: d_state(NEW)
, d_socket(std::move(*socket))
, d_sessionInfo(sessionInfo, allocator)
, d_socketFactory_p(socketFactory)
, d_manager_p(manager)
, d_callback(callback)
{
    QV_LOG_SET_CATEGORY("CompressedStreamSocketTransformer::CompressedStreamSocketTransformer");
    QV_LOG_DEBUG << "Created instance @" << static_cast<const void*>(this) << "for "
                 << Printed{d_sessionInfo};
}

CompressedStreamSocketTransformer::~CompressedStreamSocketTransformer() = default;

int CompressedStreamSocketTransformer::startSocketTransformation()
{
    QV_LOG_SET_CATEGORY("CompressedStreamSocketTransformer::startSocketTransformation");

    int expected = NEW;
    // The exchange succeeds only from NEW: a second start finds STARTED, one after `cancel` finds
    // CANCELLED, and both return -1 without queuing. The state stays STARTED when `execute` fails,
    // so the same transformer cannot be started again.
    if (!d_state.compare_exchange_strong(expected, STARTED)) {
        return -1;
    }
    QV_LOG_DEBUG << "Starting transformation by @" << static_cast<const void*>(this) << " for "
                 << Printed{d_sessionInfo};

    std::shared_ptr<CompressedStreamSocketTransformer> self = shared_from_this();
    return d_manager_p->execute([self] { self->doCompressionTransformation(); });
}

void CompressedStreamSocketTransformer::cancel()
{
    QV_LOG_SET_CATEGORY("CompressedStreamSocketTransformer::cancel");
    // Overwrites whatever state was there. The job looks at the state once, before wrapping, so a
    // cancel that arrives after that look no longer changes the result.
    d_state.exchange(CANCELLED);
    QV_LOG_DEBUG << "Cancelled transformation by @" << static_cast<const void*>(this) << " for "
                 << Printed{d_sessionInfo};
}

void CompressedStreamSocketTransformer::doCompressionTransformation()
{
    QV_LOG_SET_CATEGORY("CompressedStreamSocketTransformer::doCompressionTransformation");

    // The callback holds a shared reference to the connector that owns this
    // transformer; it is released once it has been called.
    ResultCallback callback = std::move(d_callback);
    // A move need not leave its source empty, hence the explicit reset.
    d_callback = nullptr;
    if (!callback) {
        callback = [](int, ManagedStreamSocket*) {};
    }

    const int scheme = d_sessionInfo.compressionUsed();
    if (d_state.load() == CANCELLED) {
        QV_LOG_DEBUG << "doCompressionTransformation called after cancellation";
        callback(TransformerResult::CANCELLED, &d_socket);
    }
    else if (d_socketFactory_p && scheme != CompressionScheme::e_NONE) {
        // Any agreed scheme other than zlib becomes 0: scheme 3, for example, gets a forwarding
        // socket, which leaves the data alone but still counts the traffic.
        const int wanted = scheme == CompressionScheme::e_ZLIB ? 1 : 0;
        StreamSocket* compressed = d_socketFactory_p->allocate(&d_socket, wanted);
        if (compressed) {
            QV_LOG_DEBUG << "Returning compressed socket for " << Printed{d_sessionInfo};
            // The deleter keeps a copy of this pointer instead of `this`, because the socket can
            // live on after the transformer is gone.
            CompressedStreamSocketFactory* factory = d_socketFactory_p;
            ManagedStreamSocket managed(compressed, [factory](StreamSocket* s) {
                // Flush and shut down, then destroy; the wrapped socket's
                // own deleter closes the handle.
                s->shutdown(foundation::ShutdownType::SHUTDOWN_BOTH);
                factory->deallocate(s, false);
            });
            callback(TransformerResult::SUCCESS, &managed);
        }
        else {
            QV_LOG_ERROR << "Failure allocating compressing stream for " << Printed{d_sessionInfo};
            callback(TransformerResult::FAILED, &d_socket);
        }
    }
    else {
        QV_LOG_DEBUG << "Calling callback with uncompressed socket for " << Printed{d_sessionInfo};
        callback(TransformerResult::SUCCESS, &d_socket);
    }
    // Dropping the callback may drop the connector, and with it the connector's reference to this
    // transformer; the queued job's `self` keeps this object alive until the method has returned.
    callback = nullptr;
}

CompressedStreamSocketTransformerFactory::CompressedStreamSocketTransformerFactory(
    CompressedStreamSocketFactory* socketFactory, foundation::TcpTimerEventManager* manager,
    foundation::Allocator* allocator)
: d_socketFactory_p(socketFactory)
, d_manager_p(manager)
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
{
}

CompressedStreamSocketTransformerFactory::~CompressedStreamSocketTransformerFactory() = default;

// The transformer and its reference counts share one block from the allocator, and the copied
// session information uses the same allocator.
void CompressedStreamSocketTransformerFactory::allocate(
    ManagedStreamSocketTransformer* result, ManagedStreamSocket* socket,
    const SessionInfo& sessionInfo, const StreamSocketTransformer::ResultCallback& callback)
{
    *result = std::allocate_shared<CompressedStreamSocketTransformer>(
        foundation::StlAllocator<CompressedStreamSocketTransformer>(d_allocator_p), socket,
        sessionInfo, d_socketFactory_p, d_manager_p, callback, d_allocator_p);
}

}  // namespace qvlink::api
