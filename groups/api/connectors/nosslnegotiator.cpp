/*
 * Waits for the server's first message after session negotiation and turns it into one result for
 * the plain connection step. The factory builds each negotiator under a shared pointer and lends
 * it the socket factory; starting queues a read, and the read callback decodes the message and
 * picks success, failure or timeout. Each outcome of the read goes through report, which fires the
 * stored callback at most once. Sockets handed out return to the socket factory through their
 * deleter, so it must outlive them.
 */
#include "groups/api/connectors/nosslnegotiator.h"

#include <utility>

#include "foundation/logging/log.h"
#include "groups/api/connectors/negotiationmessage.h"
#include "groups/api/wire/sessioninfo.h"
#include "groups/api/wire/wirenames.h"

namespace qvlink::api {

void factoryDeleterAdaptor(foundation::StreamSocket* socket,
                           foundation::InetStreamSocketFactory* factory)
{
    QV_LOG_SET_CATEGORY("factoryDeleterAdaptor");
    QV_LOG_INFO << "deleting " << static_cast<const void*>(socket);
    factory->deallocate(socket);
}

// ---------------------------------------------------------------------------
// NoSslNegotiator
// ---------------------------------------------------------------------------

NoSslNegotiator::NoSslNegotiator(const ResultCallback& callback,
                                 foundation::SocketHandle socketHandle,
                                 ManagedAsyncChannel channel, SessionInfo* sessionInfo,
                                 foundation::InetStreamSocketFactory* socketFactory)
: d_callback(callback)
, d_handle(socketHandle)
, d_channel(std::move(channel))
, d_sessionInfo_p(sessionInfo)
, d_socketFactory_p(socketFactory)
{
}

NoSslNegotiator::~NoSslNegotiator() = default;

int NoSslNegotiator::startSslNegotiation()
{
    QV_LOG_SET_CATEGORY("NoSslNegotiator::startSslNegotiation");

    // The weak reference is filled only when a shared pointer already owns this object, as the
    // factory arranges; otherwise the lock below would fail and the read's outcome would be lost.
    const std::weak_ptr<NoSslNegotiator> self = weak_from_this();
    const int rc = d_channel ? d_channel->read(NegotiationMessage::k_MIN_LENGTH,
                                               [self](int status, int* numConsumed,
                                                      int* numNeeded,
                                                      const foundation::DataMsg& data) {
                                                   if (const auto negotiator = self.lock()) {
                                                       negotiator->readCallback(
                                                           status, numConsumed, numNeeded, data);
                                                   }
                                               })
                             : -2;
    if (rc != 0) {
        QV_LOG_WARN << "Failed to enqueue read request, rc = " << rc;
        return -2;
    }
    return 0;
}

void NoSslNegotiator::cancel()
{
}

void NoSslNegotiator::readCallback(int status, int* numConsumed, int* numNeeded,
                                   const foundation::DataMsg& data)
{
    QV_LOG_SET_CATEGORY("NoSslNegotiator::readCallback");

    QV_LOG_TRACE << "status = " << status
                 << ", msg.data()->length() = " << (status == 0 ? data.length() : -1);
    if (status != 0) {
        QV_LOG_WARN << "Read from " << d_sessionInfo_p->peerAddress()
                    << " failed, status=" << status;
        report(SslNegotiatorResult::TIMEOUT, nullptr);
        return;
    }
    QV_LOG_TRACE << "Got data of length " << data.length() << " status: " << 0;

    NegotiationMessage message;
    *numConsumed = 0;
    // An incomplete message consumes nothing and leaves the callback armed. With 24 bytes gathered
    // and a packet length of 40, load asks for 40 and the next call starts again from the first
    // byte.
    if (!message.load(data, numNeeded)) {
        return;
    }
    *numConsumed = message.packetLength();
    *numNeeded = 0;

    switch (message.type()) {
    case NegotiationMessage::k_ALIVE: {
        QV_LOG_DEBUG << "SSL not required for host: " << d_channel->peerAddress();
        // The deleter captures this local copy rather than the negotiator, so the socket can
        // outlive the negotiator.
        foundation::InetStreamSocketFactory* const factory = d_socketFactory_p;
        foundation::ManagedStreamSocket socket(
            factory->allocate(d_handle),
            [factory](foundation::StreamSocket* s) { factoryDeleterAdaptor(s, factory); });
        // The new socket now holds the handle, so the channel has to let go of it before the
        // receiver gets the socket.
        d_channel->detachSocket();
        report(SslNegotiatorResult::SUCCESS, &socket);
    } break;
    case NegotiationMessage::k_START_TLS:
        QV_LOG_INFO << "Received message " << "START_TLS"
                    << " from server, but SSL is not configured.";
        report(SslNegotiatorResult::FAILED, nullptr);
        break;
    default:
        QV_LOG_INFO << "Unexpected message " << MessageType::toString(message.type())
                    << ", failing SSL negotiation.";
        report(SslNegotiatorResult::FAILED, nullptr);
        break;
    }
}

void NoSslNegotiator::report(int result, foundation::ManagedStreamSocket* socket)
{
    // The callback is moved out and cleared before the call, so a report made from inside it finds
    // nothing and returns. The explicit null is needed because a moved-from function has an
    // unspecified state.
    ResultCallback callback = std::move(d_callback);
    d_callback = nullptr;
    if (!callback) {
        return;
    }
    // Gives the receiver a valid pointer to an empty socket when there is none to hand over.
    foundation::ManagedStreamSocket none;
    callback(result, socket ? socket : &none);
}

// ---------------------------------------------------------------------------
// NoSslNegotiatorFactory
// ---------------------------------------------------------------------------

NoSslNegotiatorFactory::NoSslNegotiatorFactory(foundation::Allocator* allocator)
: d_socketFactory(allocator)
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
{
}

NoSslNegotiatorFactory::~NoSslNegotiatorFactory() = default;

// The channel is moved out of the caller's variable, while the session information and socket
// factory are lent as raw pointers and must outlive their use.
void NoSslNegotiatorFactory::allocate(ManagedSslNegotiator* result,
                                      const SslNegotiator::ResultCallback& callback,
                                      foundation::SocketHandle socketHandle,
                                      ManagedAsyncChannel* channel, SessionInfo* sessionInfo,
                                      const std::string&)
{
    *result = std::allocate_shared<NoSslNegotiator>(
        foundation::StlAllocator<NoSslNegotiator>(d_allocator_p), callback, socketHandle,
        std::move(*channel), sessionInfo, &d_socketFactory);
}

}  // namespace qvlink::api
