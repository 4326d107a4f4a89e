#ifndef GROUPS_API_CONNECTORS_APISSLNEGOTIATOR_H
#define GROUPS_API_CONNECTORS_APISSLNEGOTIATOR_H

// The TLS step for sessions configured with TLS. After the session
// negotiation the server must send START_TLS (1200); the negotiator then
// runs the TLS handshake over the same TCP socket (checking the server's
// certificate against the configured host name; the handshake fails after
// the TLS options' handshake time-out), reads SSL_AUTH_RESPONSE (1201)
// over TLS and then the mode message: ALIVE (984) keeps TLS (the
// result is the TLS socket), STOP_TLS (1202) drops it (the result is a
// plain socket over the handle; plain bytes behind it stay in the socket).
//
// A server that answers ALIVE instead of START_TLS would strip TLS from a
// session configured for it, so that answer fails the step (FAILED, logged
// at ERROR "Server answered without starting TLS; the TLS options require
// it") and the client sends nothing in the clear.
//
// SSL_AUTH_RESPONSE payload (at least 20 bytes, big-endian): bytes 4-7 the
// status (0 passed, 1 internal error -> INTERNAL_ERROR, 2 timed out ->
// TIMEOUT, 3 failed -> AUTH_FAILURE, any other -> INTERNAL_ERROR), 12-15
// the serial number, 16-19 the client id (stored as the ASID).
//
// The negotiator reports exactly one result; the state changes only by
// atomic exchange, so `cancel` (any thread: it shuts the handle down and
// the pending read or handshake fails) and a completing step cannot both
// report. Read callbacks run on the channel's dispatcher thread, the
// handshake's completion on the TLS socket factory's.
//
// Records go under a category named after each operation
// ("ApiSslNegotiator::readCallback", ...).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/memory/allocator.h"
#include "foundation/socket/datamsg.h"
#include "foundation/socket/inetstreamsocket.h"
#include "foundation/socket/tcptimereventmanager.h"
#include "foundation/time/timeinterval.h"
#include "groups/api/connectors/asyncchannel.h"
#include "groups/api/connectors/sslnegotiator.h"

namespace qvlink::api {

class SslChannel;
class SslChannelFactory;
class SslStreamSocket;
class SslStreamSocketFactory;

// The states of an `ApiSslNegotiator`, and their printed names.
struct SslNegotiationState {
    enum Value {
        SSL_NOT_STARTED = 0,
        SSL_WAIT_CONNECT = 1,
        SSL_WAIT_SESSION_NEGOTIATION = 2,
        SSL_WAIT_START_TLS = 3,
        SSL_WAIT_SSL_HANDSHAKE = 4,
        SSL_WAIT_SSL_AUTH = 5,
        SSL_WAIT_SSL_MODE = 6,
        SSL_CONNECT_FAILED = 7,
        SSL_CONNECTED = 8,
        SSL_COMPLETED = 10,
        SSL_CANCELLED = 11
    };

    // The name; "<unknown state>" for 9, 11 and any value not listed.
    static const char* toString(int value);
};

// What the negotiator makes of the bytes one read callback delivers, in
// one state: the reading of the server's messages, apart from acting on
// them.
struct SslStepReading {
    enum Kind {
        NEED_MORE,         // no whole message yet: ask for `d_numNeeded`
        SKIPPED,           // consumed and ignored; read on
        UNEXPECTED_MODE,   // consumed; logged and ignored; read on
        ALIVE_WITHOUT_TLS, // ALIVE where START_TLS was required
        START_TLS,         // run the handshake
        AUTH_SHORT,        // SSL_AUTH_RESPONSE without 20 payload bytes
        AUTH_STATUS,       // SSL_AUTH_RESPONSE with `d_status` and its fields
        MODE_ALIVE,        // the session goes on in TLS
        MODE_STOP_TLS,     // the session goes on in plain
        WRONG_STATE        // no message is expected in this state
    };

    Kind d_kind = NEED_MORE;
    int d_numConsumed = 0;  // bytes of the message taken off the front
    int d_numNeeded = 0;    // bytes the next callback needs (0 ends the read)
    int d_type = 0;
    int d_packetLength = 0;
    std::uint32_t d_status = 0;
    std::uint32_t d_serialNumber = 0;
    std::uint32_t d_clientId = 0;

    // Reads the front message of `data` in `state`. A message that the
    // reading acts on ends the read (`d_numNeeded` 0) unless reading goes
    // on (SKIPPED, UNEXPECTED_MODE, a passed authorization: 24 more). A
    // message never consumes fewer than 8 bytes, so that a bad length
    // field cannot make the reading stand still.
    static SslStepReading read(int state, const foundation::DataMsg& data);
};

class ApiSslNegotiator : public SslNegotiator,
                         public std::enable_shared_from_this<ApiSslNegotiator> {
  public:
    // Called with no arguments before AUTH_FAILURE is reported.
    using AuthorizationFailureHook = std::function<void()>;

    ApiSslNegotiator(const ResultCallback& callback, foundation::SocketHandle socketHandle,
                     ManagedAsyncChannel channel, SessionInfo* sessionInfo,
                     const std::string& peerName, const AuthorizationFailureHook& hook,
                     foundation::InetStreamSocketFactory* plainSocketFactory,
                     SslStreamSocketFactory* sslSocketFactory,
                     SslChannelFactory* sslChannelFactory,
                     foundation::TcpTimerEventManager* eventManager,
                     const foundation::TimeInterval& handshakeTimeout);

    ~ApiSslNegotiator() override;

    ApiSslNegotiator(const ApiSslNegotiator&) = delete;
    ApiSslNegotiator& operator=(const ApiSslNegotiator&) = delete;

    // 0 waiting for the server; -2 the read could not be queued (nothing is
    // reported); -1 called before.
    int startSslNegotiation() override;

    // Any thread: marks the negotiator cancelled and, while a read or the
    // handshake may be pending, shuts the handle down (both ways), so that
    // it fails and reports (a failed read reports 6).
    void cancel() override;

    int state() const { return d_state.load(); }

  private:
    void readCallback(int status, int* numConsumed, int* numNeeded,
                      const foundation::DataMsg& data);
    void processAuthorizationResponse(const SslStepReading& reading, int* numNeeded);
    void startSsl();
    void allocateCallback(SslStreamSocket* socket, int result);
    void readAfterHandshake();
    void stopTls();
    void reportResult(int result);
    void handOver(foundation::ManagedStreamSocket* socket);
    foundation::ManagedStreamSocket plainSocket();
    int queueRead(int numBytes, bool afterHandshake);

    std::atomic<int> d_state;
    std::atomic<foundation::SocketHandle> d_handle;
    ManagedAsyncChannel d_channel;
    SslChannel* d_sslChannel_p;  // `d_channel` once the handshake is done
    SessionInfo* d_sessionInfo_p;
    std::string d_peerName;
    ResultCallback d_callback;
    AuthorizationFailureHook d_hook;
    foundation::InetStreamSocketFactory* d_plainSocketFactory_p;
    SslStreamSocketFactory* d_sslSocketFactory_p;
    SslChannelFactory* d_sslChannelFactory_p;
    foundation::TcpTimerEventManager* d_eventManager_p;
    foundation::TimeInterval d_handshakeTimeout;
};

class ApiSslNegotiatorFactory : public SslNegotiatorFactory {
  public:
    // None of the given objects is owned; all outlive the negotiators.
    // Every negotiator gives its TLS handshake `handshakeTimeout` (the TLS
    // options' handshake time-out). Negotiators come from `allocator`
    // (null: the default).
    ApiSslNegotiatorFactory(const ApiSslNegotiator::AuthorizationFailureHook& hook,
                            SslStreamSocketFactory* sslSocketFactory,
                            SslChannelFactory* sslChannelFactory,
                            foundation::TcpTimerEventManager* eventManager,
                            const foundation::TimeInterval& handshakeTimeout,
                            foundation::Allocator* allocator = nullptr);

    ~ApiSslNegotiatorFactory() override;

    ApiSslNegotiatorFactory(const ApiSslNegotiatorFactory&) = delete;
    ApiSslNegotiatorFactory& operator=(const ApiSslNegotiatorFactory&) = delete;

    void allocate(ManagedSslNegotiator* result, const SslNegotiator::ResultCallback& callback,
                  foundation::SocketHandle socketHandle, ManagedAsyncChannel* channel,
                  SessionInfo* sessionInfo, const std::string& peerName) override;

    const foundation::TimeInterval& handshakeTimeout() const { return d_handshakeTimeout; }

  private:
    ApiSslNegotiator::AuthorizationFailureHook d_hook;
    foundation::InetStreamSocketFactory d_plainSocketFactory;
    SslStreamSocketFactory* d_sslSocketFactory_p;
    SslChannelFactory* d_sslChannelFactory_p;
    foundation::TcpTimerEventManager* d_eventManager_p;
    foundation::TimeInterval d_handshakeTimeout;
    foundation::Allocator* d_allocator_p;
};

}  // namespace qvlink::api

#endif
