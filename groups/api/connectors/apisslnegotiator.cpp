/*
 * Takes a connected socket through the TLS step and gives the callback either a TLS socket, a
 * plain one or a failure code. Each successful read is classified by SslStepReading::read, which
 * has no side effects, and readCallback then acts on the kind it returns. The shared d_state
 * selects which messages count, and moves from waiting for START_TLS through handshake and
 * authorization to the mode message. Changing channels and starting the handshake are queued on
 * the event manager. Queued closures hold a shared_ptr to the negotiator, so a shared_ptr must own
 * it before startSslNegotiation is called.
 */
#include "groups/api/connectors/apisslnegotiator.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "foundation/logging/log.h"
#include "foundation/system/byteorder.h"
#include "groups/api/connectors/negotiationmessage.h"
#include "groups/api/connectors/nosslnegotiator.h"
#include "groups/api/connectors/sslchannel.h"
#include "groups/api/connectors/sslstreamsocket.h"
#include "groups/api/connectors/sslstreamsocketfactory.h"
#include "groups/api/wire/sessioninfo.h"

namespace qvlink::api {

namespace {

// The bytes of an SSL_AUTH_RESPONSE payload that are read.
constexpr int k_AUTH_PAYLOAD_BYTES = 20;

// The fewest bytes one message consumes, whatever its length field says.
constexpr int k_MIN_CONSUMED = 8;

// The read after the handshake: SSL_AUTH_RESPONSE with its payload.
constexpr int k_AUTH_READ_BYTES = 44;

// Passed along with the buffer as the bound for cipherDescription in allocateCallback.
constexpr int k_CIPHER_BUFFER_BYTES = 256;

}  // namespace

const char* SslNegotiationState::toString(int value)
{
    switch (value) {
    case SSL_NOT_STARTED:
        return "SSL_NOT_STARTED";
    case SSL_WAIT_CONNECT:
        return "SSL_WAIT_CONNECT";
    case SSL_WAIT_SESSION_NEGOTIATION:
        return "SSL_WAIT_SESSION_NEGOTIATION";
    case SSL_WAIT_START_TLS:
        return "SSL_WAIT_START_TLS";
    case SSL_WAIT_SSL_HANDSHAKE:
        return "SSL_WAIT_SSL_HANDSHAKE";
    case SSL_WAIT_SSL_AUTH:
        return "SSL_WAIT_SSL_AUTH";
    case SSL_WAIT_SSL_MODE:
        return "SSL_WAIT_SSL_MODE";
    case SSL_CONNECT_FAILED:
        return "SSL_CONNECT_FAILED";
    case SSL_CONNECTED:
        return "SSL_CONNECTED";
    case SSL_COMPLETED:
        return "SSL_COMPLETED";
    default:
        return "<unknown state>";
    }
}

// ---------------------------------------------------------------------------
// SslStepReading
// ---------------------------------------------------------------------------

SslStepReading SslStepReading::read(int state, const foundation::DataMsg& data)
{
    // The defaults matter for the early return below: with kind NEED_MORE and 0 bytes consumed,
    // the partial message stays at the front and load's figure becomes the size the next callback
    // waits for.
    SslStepReading reading;
    NegotiationMessage message;
    if (!message.load(data, &reading.d_numNeeded)) {
        return reading;
    }
    reading.d_type = message.type();
    reading.d_packetLength = message.packetLength();
    // A length field of 3 consumes 8 bytes and one of 24 consumes 24. With a length of 0 and no
    // floor, the same bytes would come back on the next callback.
    reading.d_numConsumed = std::max(message.packetLength(), k_MIN_CONSUMED);
    reading.d_numNeeded = NegotiationMessage::k_MIN_LENGTH;  // read on, unless acted on

    const int type = message.type();
    switch (state) {
    // ALIVE is judged by state: here it is a refusal of TLS that ends the read, while in
    // SSL_WAIT_SSL_MODE the same type is the successful outcome.
    case SslNegotiationState::SSL_WAIT_START_TLS:
        if (type == NegotiationMessage::k_ALIVE) {
            reading.d_kind = ALIVE_WITHOUT_TLS;
            reading.d_numNeeded = 0;
        }
        else if (type == NegotiationMessage::k_START_TLS) {
            reading.d_kind = START_TLS;
            reading.d_numNeeded = 0;
        }
        else {
            reading.d_kind = SKIPPED;
        }
        break;
    case SslNegotiationState::SSL_WAIT_SSL_AUTH: {
        if (type != NegotiationMessage::k_SSL_AUTH_RESPONSE) {
            reading.d_kind = SKIPPED;
            break;
        }
        // With a payload offset of 24, payloadEnd is 44: a message whose length field says 40 is
        // AUTH_SHORT, and one that says 44 passes the first test below.
        const int payloadEnd = message.payloadOffset() + k_AUTH_PAYLOAD_BYTES;
        // The three tests bound the loads below by the declared length, by the part of a message
        // that NegotiationMessage inspects, and by the bytes at hand. Too few bytes at hand also
        // gives AUTH_SHORT, not NEED_MORE, so the read has to ask for the payload up front.
        if (message.packetLength() < payloadEnd ||
            payloadEnd > NegotiationMessage::k_MAX_INSPECTED || payloadEnd > message.numBytes()) {
            reading.d_kind = AUTH_SHORT;
            reading.d_numNeeded = 0;
            break;
        }
        const unsigned char* const payload = message.bytes() + message.payloadOffset();
        reading.d_kind = AUTH_STATUS;
        // The last load covers payload bytes 16 to 19, which is exactly k_AUTH_PAYLOAD_BYTES.
        // Bytes 00 00 00 03 at offset 4 give status 3, which processAuthorizationResponse reports
        // as AUTH_FAILURE.
        reading.d_status = foundation::loadBigEndian<std::uint32_t>(payload + 4);
        reading.d_serialNumber = foundation::loadBigEndian<std::uint32_t>(payload + 12);
        reading.d_clientId = foundation::loadBigEndian<std::uint32_t>(payload + 16);
        // Status 0 keeps d_numNeeded at k_MIN_LENGTH, so the same read goes on to deliver the mode
        // message. Any other status ends the read.
        if (reading.d_status != 0) {
            reading.d_numNeeded = 0;
        }
    } break;
    case SslNegotiationState::SSL_WAIT_SSL_MODE:
        if (type == NegotiationMessage::k_ALIVE) {
            reading.d_kind = MODE_ALIVE;
            reading.d_numNeeded = 0;
        }
        else if (type == NegotiationMessage::k_STOP_TLS) {
            reading.d_kind = MODE_STOP_TLS;
            reading.d_numNeeded = 0;
        }
        else {
            reading.d_kind = UNEXPECTED_MODE;
        }
        break;
    // This also covers SSL_CANCELLED: data that arrives after cancel() is consumed and logged but
    // not acted on, and the result comes from the read that fails after the shutdown.
    default:
        reading.d_kind = WRONG_STATE;
        break;
    }
    return reading;
}

// ---------------------------------------------------------------------------
// ApiSslNegotiator
// ---------------------------------------------------------------------------

ApiSslNegotiator::ApiSslNegotiator(const ResultCallback& callback,
                                   foundation::SocketHandle socketHandle,
                                   ManagedAsyncChannel channel, SessionInfo* sessionInfo,
                                   const std::string& peerName,
                                   const AuthorizationFailureHook& hook,
                                   foundation::InetStreamSocketFactory* plainSocketFactory,
                                   SslStreamSocketFactory* sslSocketFactory,
                                   SslChannelFactory* sslChannelFactory,
                                   foundation::TcpTimerEventManager* eventManager,
                                   const foundation::TimeInterval& handshakeTimeout)
: d_state(SslNegotiationState::SSL_NOT_STARTED)
, d_handle(socketHandle)
, d_channel(std::move(channel))
, d_sslChannel_p(nullptr)
, d_sessionInfo_p(sessionInfo)
, d_peerName(peerName)
, d_callback(callback)
, d_hook(hook)
, d_plainSocketFactory_p(plainSocketFactory)
, d_sslSocketFactory_p(sslSocketFactory)
, d_sslChannelFactory_p(sslChannelFactory)
, d_eventManager_p(eventManager)
, d_handshakeTimeout(handshakeTimeout)
{
    // sessionInfo must not be null: it is dereferenced here, and the callbacks go on using the raw
    // pointer, so it has to outlive them.
    QV_LOG_SET_CATEGORY("ApiSslNegotiator::ApiSslNegotiator");
    QV_LOG_DEBUG << "Created instance @" << static_cast<const void*>(this)
                 << " for connection to " << d_sessionInfo_p->peerAddress();
}

ApiSslNegotiator::~ApiSslNegotiator()
{
    // d_handle is a bare number and is not closed here. A channel still held is released by its
    // own deleter.
    QV_LOG_SET_CATEGORY("ApiSslNegotiator::~ApiSslNegotiator");
    QV_LOG_DEBUG << "Destroying instance @" << static_cast<const void*>(this);
}

int ApiSslNegotiator::startSslNegotiation()
{
    QV_LOG_SET_CATEGORY("ApiSslNegotiator::startSslNegotiation");

    int expected = SslNegotiationState::SSL_NOT_STARTED;
    // Of two racing callers, one moves the state from 0 to 3 and queues the read; the other gets
    // -1. A cancel() that came first also leads to -1, because the state is then 11 and not 0.
    if (!d_state.compare_exchange_strong(expected, SslNegotiationState::SSL_WAIT_START_TLS)) {
        QV_LOG_WARN << "SSL negotiation already started, cannot call 'startSslNegotiation' "
                       "multiple times!";
        return -1;
    }
    const int rc = queueRead(NegotiationMessage::k_MIN_LENGTH, false);
    // The state stays at SSL_WAIT_START_TLS after this failure, so calling again returns -1 and
    // does not retry the read.
    if (rc != 0) {
        QV_LOG_WARN << "Failed to enqueue read request, rc = " << rc;
        return -2;
    }
    return 0;
}

int ApiSslNegotiator::queueRead(int numBytes, bool afterHandshake)
{
    if (!d_channel) {
        return -2;
    }
    // The callback owns a reference, so the negotiator lives at least as long as the channel keeps
    // the callback, even if the caller drops its own pointer.
    const std::shared_ptr<ApiSslNegotiator> self = shared_from_this();
    const ReadCallback callback = [self](int status, int* numConsumed, int* numNeeded,
                                         const foundation::DataMsg& data) {
        self->readCallback(status, numConsumed, numNeeded, data);
    };
    // Set before the read is queued, and just for the read over TLS. That read may end in
    // STOP_TLS, after which the handle goes on in plain, and the plain bytes behind the message
    // must still be in the socket.
    if (afterHandshake) {
        d_channel->setExactReadMode(1);
    }
    return d_channel->read(numBytes, callback);
}

void ApiSslNegotiator::cancel()
{
    // The state changes before the shutdown, so the read that fails because of it finds
    // SSL_CANCELLED and reports READ_AFTER_CANCEL instead of FAILED.
    const int previous = d_state.exchange(SslNegotiationState::SSL_CANCELLED);
    // A previous state of 5 (SSL_WAIT_SSL_AUTH) is below 7, so the handle is shut down. A previous
    // state of 10 means the TLS socket already went to the callback, and it is left alone.
    if (previous < SslNegotiationState::SSL_CONNECT_FAILED ||
        previous > SslNegotiationState::SSL_COMPLETED || previous == 9) {
        const foundation::SocketHandle handle = d_handle.load();
        if (handle != foundation::k_INVALID_SOCKET) {
            // Shut down but not closed: pending operations fail, while the number stays reserved
            // until its owner closes it. Closing it here would let the system reuse the number
            // while the channel or the handshake still works with it.
            foundation::SocketImpUtil::shutDown(handle, foundation::SocketImpUtil::e_SHUTDOWN_BOTH);
        }
    }
}

void ApiSslNegotiator::readCallback(int status, int* numConsumed, int* numNeeded,
                                    const foundation::DataMsg& data)
{
    QV_LOG_SET_CATEGORY("ApiSslNegotiator::readCallback");

    QV_LOG_TRACE << "status = " << status
                 << ", msg.data()->length() = " << (status == 0 ? data.length() : -1);
    const foundation::IPv4Address& peer = d_sessionInfo_p->peerAddress();
    // On failure the data is not looked at and the two out parameters are left as they came.
    if (status != 0) {
        if (d_state.load() == SslNegotiationState::SSL_CANCELLED) {
            QV_LOG_DEBUG << "read callback executed after cancellation";
            reportResult(SslNegotiatorResult::READ_AFTER_CANCEL);
        }
        else {
            QV_LOG_WARN << "Read from " << peer << " failed, status=" << status;
            reportResult(SslNegotiatorResult::FAILED);
        }
        return;
    }
    // Loaded once, so the log and the classification agree. A cancel() after this point does not
    // change how this message is classified.
    const int state = d_state.load();
    QV_LOG_TRACE << "Got data of length " << data.length() << " status: " << 0
                 << " Current State: " << state;

    // Both counts are passed back before any action is taken, so they are set whichever branch
    // runs. Just the authorization step may still change numNeeded.
    const SslStepReading reading = SslStepReading::read(state, data);
    *numConsumed = reading.d_numConsumed;
    *numNeeded = reading.d_numNeeded;

    switch (reading.d_kind) {
    case SslStepReading::NEED_MORE:
    case SslStepReading::SKIPPED:
        break;
    case SslStepReading::WRONG_STATE:
        QV_LOG_WARN << "Received read callback in an inconsistent state" << state
                    << " from peer " << peer;
        break;
    case SslStepReading::ALIVE_WITHOUT_TLS:
        // Going on in plain would strip the TLS the session was configured
        // with; nothing of the client's goes out in the clear.
        QV_LOG_ERROR << "Server answered without starting TLS; the TLS options require it";
        reportResult(SslNegotiatorResult::FAILED);
        break;
    case SslStepReading::START_TLS: {
        // Set before startSsl is queued, because allocateCallback moves on to SSL_WAIT_SSL_AUTH
        // from this state and no other.
        d_state.store(SslNegotiationState::SSL_WAIT_SSL_HANDSHAKE);
        const std::shared_ptr<ApiSslNegotiator> self = shared_from_this();
        // startSsl detaches and drops d_channel, the channel whose read callback is running now,
        // so it is queued and not called. If queueing fails the closure will not run, and the
        // failure has to be reported here.
        if (d_eventManager_p->execute([self] { self->startSsl(); }) != 0) {
            reportResult(SslNegotiatorResult::FAILED);
        }
    } break;
    case SslStepReading::AUTH_SHORT:
    case SslStepReading::AUTH_STATUS:
        processAuthorizationResponse(reading, numNeeded);
        break;
    case SslStepReading::MODE_ALIVE: {
        // The exchange settles a race with cancel() that began after the state was loaded above.
        // If this side is first, cancel() sees 10 and leaves the handle open; if cancel() was
        // first, previous is 11 and no socket is handed over.
        const int previous = d_state.exchange(SslNegotiationState::SSL_COMPLETED);
        if (previous == SslNegotiationState::SSL_CANCELLED) {
            QV_LOG_INFO << "SSL completed successfully, but we already reported: "
                        << SslNegotiationState::toString(previous) << ", closing connection";
            break;
        }
        // Ownership passes from the channel to the managed socket below. Its deleter captures the
        // factory pointer and not the negotiator, so the socket may outlive the negotiator but not
        // the TLS socket factory.
        SslStreamSocket* const tlsSocket = d_sslChannel_p->releaseSocket();
        SslStreamSocketFactory* const factory = d_sslSocketFactory_p;
        foundation::ManagedStreamSocket socket(
            tlsSocket, [factory](foundation::StreamSocket* s) { factory->deallocate(s); });
        handOver(&socket);
    } break;
    case SslStepReading::MODE_STOP_TLS:
        QV_LOG_DEBUG << "Got STOP_TLS from " << peer;
        stopTls();
        break;
    case SslStepReading::UNEXPECTED_MODE:
        QV_LOG_WARN << "Unexpected messageType " << reading.d_type
                    << " while waiting for SSL_MODE.";
        break;
    }
}

void ApiSslNegotiator::processAuthorizationResponse(const SslStepReading& reading, int* numNeeded)
{
    QV_LOG_SET_CATEGORY("ApiSslNegotiator::processAuthorizationResponse");

    // This test must come before the switch. AUTH_SHORT leaves d_status at its default of 0, which
    // the switch would take for a passed authorization.
    if (reading.d_kind == SslStepReading::AUTH_SHORT) {
        QV_LOG_WARN << "SSL_AUTH response length invalid: " << reading.d_packetLength;
        *numNeeded = 0;
        reportResult(SslNegotiatorResult::INTERNAL_ERROR);
        return;
    }
    switch (reading.d_status) {
    case 0:
        QV_LOG_INFO << "Passed Authorization" << " (Serial Number: " << reading.d_serialNumber
                    << ", ClientId: " << reading.d_clientId << ") for "
                    << d_sessionInfo_p->peerAddress();
        d_sessionInfo_p->asid() = reading.d_clientId;
        d_sessionInfo_p->serialNumber() = reading.d_serialNumber;
        // The read is still open, since numNeeded is not 0, so its next callback loads this state
        // and takes the message as the mode message.
        d_state.store(SslNegotiationState::SSL_WAIT_SSL_MODE);
        return;
    case 1:
        QV_LOG_ERROR << "Internal Error during SSL Authorization!";
        reportResult(SslNegotiatorResult::INTERNAL_ERROR);
        return;
    case 2:
        QV_LOG_ERROR << "SSL Authorization timed out!";
        reportResult(SslNegotiatorResult::TIMEOUT);
        return;
    case 3:
        QV_LOG_ERROR << "SSL Authorization failed!";
        // Calling an empty std::function throws, so an unset hook is skipped.
        if (d_hook) {
            d_hook();
        }
        reportResult(SslNegotiatorResult::AUTH_FAILURE);
        return;
    default:
        QV_LOG_ERROR << "Failed SSL Authorization, reason: " << reading.d_status;
        reportResult(SslNegotiatorResult::INTERNAL_ERROR);
        return;
    }
}

void ApiSslNegotiator::startSsl()
{
    QV_LOG_SET_CATEGORY("ApiSslNegotiator::startSsl");

    if (!d_sslSocketFactory_p) {
        QV_LOG_ERROR << "Unable to allocate SSL stream socket for "
                     << d_sessionInfo_p->peerAddress() << ", no SslStreamSocketFactory provided.";
        reportResult(SslNegotiatorResult::FAILED);
        return;
    }
    // The handshake goes on over the TCP handle kept in d_handle, so the channel gives up its
    // socket before it is destroyed.
    if (d_channel) {
        d_channel->detachSocket();
        d_channel.reset();
    }
    // The channel's events are removed on the dispatcher thread in queue
    // order; the handshake registers the handle only after that.
    const std::shared_ptr<ApiSslNegotiator> self = shared_from_this();
    const int queued = d_eventManager_p->execute([self] {
        QV_LOG_SET_CATEGORY("ApiSslNegotiator::startSsl");
        const foundation::SocketHandle handle = self->d_handle.load();
        // The completion callback gets its own reference, which keeps the negotiator alive for the
        // length of the handshake.
        const std::shared_ptr<ApiSslNegotiator> keep = self;
        // A return of 0 says just that the handshake has begun. Its outcome, a time-out included,
        // arrives in allocateCallback.
        const int rc = self->d_sslSocketFactory_p->allocateAsync(
            handle, SslStreamSocket::CONNECT,
            [keep](SslStreamSocket* socket, int result) { keep->allocateCallback(socket, result); },
            self->d_handshakeTimeout, self->d_peerName);
        if (rc == 0) {
            return;
        }
        QV_LOG_ERROR << "Unable to allocate SSL stream socket for "
                     << self->d_sessionInfo_p->peerAddress() << ", rc = " << rc;
        if (rc == -1) {
            // No socket was made: the handle is still ours to close.
            foundation::SocketImpUtil::close(handle);
        }
        // -2: the factory closed the handle already; its number may be in
        // use again, so it is never touched.
        self->d_handle.store(foundation::k_INVALID_SOCKET);
        // d_handle is already invalid at this point, so a cancel() made from within the result
        // callback finds nothing to shut down.
        self->reportResult(SslNegotiatorResult::FAILED);
    });
    if (queued != 0) {
        reportResult(SslNegotiatorResult::FAILED);
    }
}

void ApiSslNegotiator::allocateCallback(SslStreamSocket* socket, int result)
{
    QV_LOG_SET_CATEGORY("ApiSslNegotiator::allocateCallback");

    const foundation::IPv4Address& peer = d_sessionInfo_p->peerAddress();
    // A cancel() during the handshake ends here too: the shutdown makes the handshake fail, and
    // the result is SSL_HANDSHAKE_FAILED, not READ_AFTER_CANCEL.
    if (result != 0 || !socket) {
        QV_LOG_ERROR << "SSL Handshake failed with " << peer << ", result = " << result;
        reportResult(SslNegotiatorResult::SSL_HANDSHAKE_FAILED);
        // The number is taken out in one step before the close, so a cancel() that loads d_handle
        // afterwards does not touch a number that may be in use again.
        const foundation::SocketHandle handle = d_handle.exchange(foundation::k_INVALID_SOCKET);
        if (handle != foundation::k_INVALID_SOCKET) {
            foundation::SocketImpUtil::close(handle);
        }
        return;
    }
    int expected = SslNegotiationState::SSL_WAIT_SSL_HANDSHAKE;
    // A plain store would wipe out a cancel() that came during the handshake. When the exchange
    // fails the state stays SSL_CANCELLED, and the read queued below then fails and reports the
    // cancellation.
    d_state.compare_exchange_strong(expected, SslNegotiationState::SSL_WAIT_SSL_AUTH);

    char buffer[k_CIPHER_BUFFER_BYTES];
    std::string cipher;
    // The cipher is informational: if no description is available, an empty name is recorded and
    // negotiation continues.
    if (socket->cipherDescription(buffer, sizeof buffer) == 0) {
        cipher = buffer;
        // The empty test comes first because back() on an empty string is undefined.
        if (!cipher.empty() && cipher.back() == '\n') {
            cipher.pop_back();
        }
    }
    d_sessionInfo_p->negotiatedCipher().assign(cipher.data(), cipher.size());
    // Holds 2 from here on; stopTls replaces it with 1 if the server drops TLS.
    d_sessionInfo_p->sslState() = 2;
    QV_LOG_INFO << "Passed SSL handshake for " << peer << ", cipher: " << cipher;

    SslChannelFactory* const channels = d_sslChannelFactory_p;
    // d_sslChannel_p is a second, non-owning pointer to the object d_channel owns, kept with its
    // concrete type for releaseSocket. It must be cleared whenever d_channel is reset.
    d_sslChannel_p = channels->create(socket, d_sslSocketFactory_p);
    d_channel = ManagedAsyncChannel(d_sslChannel_p, [channels](AsyncChannel* channel) {
        // The downcast holds because this deleter is attached to nothing but the object that
        // create returned just above.
        channels->deallocate(static_cast<SslChannel*>(channel));
    });

    // This callback runs on the TLS socket factory's thread, so the read is queued from the
    // dispatcher thread instead of from here.
    const std::shared_ptr<ApiSslNegotiator> self = shared_from_this();
    d_eventManager_p->execute([self] { self->readAfterHandshake(); });
}

void ApiSslNegotiator::readAfterHandshake()
{
    QV_LOG_SET_CATEGORY("ApiSslNegotiator::allocateCallback");
    // Asks for the header and the payload together, since an authorization response with its
    // payload still on the way would be classified as AUTH_SHORT and end the negotiation.
    const int rc = queueRead(k_AUTH_READ_BYTES, true);
    if (rc != 0) {
        // Nothing would ever report: the step ends here.
        QV_LOG_WARN << "Failed to enqueue read request, rc = " << rc;
        reportResult(SslNegotiatorResult::FAILED);
    }
}

void ApiSslNegotiator::stopTls()
{
    QV_LOG_SET_CATEGORY("ApiSslNegotiator::stopTLS");

    d_sessionInfo_p->sslState() = 1;
    // The order counts: the TLS socket is taken from its channel and disposed of first, and then a
    // plain socket is put over the same handle. The handle must still be open after the disposal,
    // because plainSocket() loads it again.
    SslStreamSocket* const tlsSocket = d_sslChannel_p->releaseSocket();
    d_sslSocketFactory_p->disposeSocket(tlsSocket, false);
    foundation::ManagedStreamSocket socket = plainSocket();
    handOver(&socket);
}

foundation::ManagedStreamSocket ApiSslNegotiator::plainSocket()
{
    // The deleter captures the factory pointer alone. That factory is a member of
    // ApiSslNegotiatorFactory, so the factory object must outlive the plain sockets handed out as
    // well as the negotiators.
    foundation::InetStreamSocketFactory* const factory = d_plainSocketFactory_p;
    return foundation::ManagedStreamSocket(
        factory->allocate(d_handle.load()),
        [factory](foundation::StreamSocket* s) { factoryDeleterAdaptor(s, factory); });
}

void ApiSslNegotiator::handOver(foundation::ManagedStreamSocket* socket)
{
    // The callback is moved to a local and the member cleared before the call, so a later handOver
    // or reportResult finds nothing to call. The explicit null is needed because a moved-from
    // std::function has an unspecified value.
    ResultCallback callback = std::move(d_callback);
    d_callback = nullptr;
    if (callback) {
        callback(SslNegotiatorResult::SUCCESS, socket);
    }
}

// A second call, such as from a read that fails after a result was given, calls nothing back but
// still drops the channel. d_state is not changed, so state() keeps showing the step that was
// reached.
void ApiSslNegotiator::reportResult(int result)
{
    ResultCallback callback = std::move(d_callback);
    d_callback = nullptr;
    if (callback) {
        // The callback gets a pointer to an empty socket and not a null pointer, so it can
        // dereference the argument for failures as it does for success.
        foundation::ManagedStreamSocket none;
        callback(result, &none);
    }
    d_channel.reset();
    // The channel it pointed to belonged to d_channel, so the pointer must not be kept past the
    // reset.
    d_sslChannel_p = nullptr;
}

// ---------------------------------------------------------------------------
// ApiSslNegotiatorFactory
// ---------------------------------------------------------------------------

ApiSslNegotiatorFactory::ApiSslNegotiatorFactory(
    const ApiSslNegotiator::AuthorizationFailureHook& hook,
    SslStreamSocketFactory* sslSocketFactory, SslChannelFactory* sslChannelFactory,
    foundation::TcpTimerEventManager* eventManager,
    const foundation::TimeInterval& handshakeTimeout, foundation::Allocator* allocator)
: d_hook(hook)
, d_plainSocketFactory(allocator)
, d_sslSocketFactory_p(sslSocketFactory)
, d_sslChannelFactory_p(sslChannelFactory)
, d_eventManager_p(eventManager)
, d_handshakeTimeout(handshakeTimeout)
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
{
}

ApiSslNegotiatorFactory::~ApiSslNegotiatorFactory() = default;

// Moves the channel out of *channel, leaving the caller without it, and does not start the
// negotiation. Creating the object through allocate_shared takes its memory from d_allocator_p and
// makes shared_from_this usable, which queueRead and the handshake steps depend on.
void ApiSslNegotiatorFactory::allocate(ManagedSslNegotiator* result,
                                       const SslNegotiator::ResultCallback& callback,
                                       foundation::SocketHandle socketHandle,
                                       ManagedAsyncChannel* channel, SessionInfo* sessionInfo,
                                       const std::string& peerName)
{
    *result = std::allocate_shared<ApiSslNegotiator>(
        foundation::StlAllocator<ApiSslNegotiator>(d_allocator_p), callback, socketHandle,
        std::move(*channel), sessionInfo, peerName, d_hook, &d_plainSocketFactory,
        d_sslSocketFactory_p, d_sslChannelFactory_p, d_eventManager_p, d_handshakeTimeout);
}

}  // namespace qvlink::api
