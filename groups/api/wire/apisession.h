#ifndef GROUPS_API_WIRE_APISESSION_H
#define GROUPS_API_WIRE_APISESSION_H

// The platform session: one object per connected channel to a platform
// server, the transport session that the session pool starts over the
// channel. Every framed message to and from the platform passes through it.
//
// Receiving: `readCB`, the channel's read callback, cuts the delivered bytes
// into packets (`ApiSessionUtil::parsePacket`), checks them and hands every
// message but the liveness messages to `onMessage` (supplied by the derived
// class) as the loaded prolog and a payload blob that shares the received
// buffers; both are valid only during that call. It closes the channel on a
// malformed packet, on a packet announced at 104,857,600 bytes or more and
// on a message type outside 900-1999; packets of 16 MiB or more are logged.
// An ALIVE_REQUEST (1280) is answered with an ALIVE_RESPONSE (1281) that
// echoes its context-id words and options; an ALIVE_RESPONSE yields the
// round-trip time when it carries a time stamp (option 22). The loop stops
// at the first offset that is not a multiple of 4 (after a legacy packet of
// odd length): the rest comes back in the next delivery, at its offset 0.
//
// Sending (any thread): the long prolog image, then the payload's buffers
// (shared, not copied), then as many zero bytes as the prolog's payload
// padding says, written on the channel as one blob; the channel's result is
// returned unchanged. A prolog of major version 0 goes out in the legacy V0
// framing: the full conversion for the tail-carrying types and for prologs
// with options, else a compact 24-byte header in front of the payload.
//
// Liveness, one of two schemes chosen at construction:
//  - the alive check (`AliveCheckConfig`): after the inactivity interval
//    without received data an ALIVE_REQUEST, then a wait of the response
//    time-out, and after the given number of unanswered requests the peer is
//    declared dead ("Alive Request Retries exhausted (n)") and the channel
//    closed (`keepAliveFailureCallback`); optionally a clock of time-stamped
//    requests that samples the round-trip time;
//  - the legacy keep-alive: mode bit 0 runs a send clock that writes the
//    24-byte legacy heartbeat when nothing else was sent during the
//    interval; bit 1 a receive clock that declares the peer dead when nothing
//    arrived during the receive time-out.
// Settings that disable a scheme (no scheduler, a non-positive interval or
// time-out, zero retries, a legacy mode other than 1 to 3) start nothing.
// Data counts as activity when a packet is read, when the channel pool's
// byte counters show more than 24 bytes written (one alive request is 24) or
// any byte read since the last check, and while the message handler runs.
// Times come from the shared `TimeCache`; the checks run on the given
// `TimerEventScheduler`, whose clock gives the absolute times of the events.
//
// Threads and locks: `readCB` and `onMessage` run on the channel's delivery
// thread, one delivery at a time; the liveness callbacks on the scheduler's
// thread; sends on any thread. Neither the read handler nor the send path
// takes a lock; the activity flags and the last read time are atomics. `start`
// and `stop` take the session mutex, `stop` takes the keep-alive mutex inside
// it; the alive check holds the keep-alive mutex for its whole run. Once
// `stop` (which the destructor also calls) has returned, no liveness callback
// of the session runs any more, so the scheduler's callbacks may refer to
// the session directly. A derived class whose overrides (the message
// handler, the liveness hooks) use members of its own calls `stop` in its
// destructor, before those members go.
//
// Logging: under the categories "ApiSession::<operation>" and, for the
// liveness operations, "Apisession.<operation>".

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/pooledbufferchain.h"
#include "foundation/memory/allocator.h"
#include "foundation/socket/channelpool.h"
#include "foundation/socket/datamsg.h"
#include "foundation/socket/socketbuffer.h"
#include "foundation/socket/transportasyncchannel.h"
#include "foundation/socket/transportsession.h"
#include "foundation/threads/mutex.h"
#include "foundation/threads/objectcatalog.h"
#include "foundation/threads/objectpool.h"
#include "foundation/threads/timereventscheduler.h"
#include "foundation/time/timeinterval.h"
#include "groups/api/wire/alivecheckconfig.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/sessioninfo.h"
#include "groups/api/wire/timecache.h"

namespace qvlink::api {

// Makes the blobs of a session's blob pool: empty blobs over a blob buffer
// factory.
struct ApiSessionBlobCreator {
    foundation::BlobBufferFactory* d_factory_p = nullptr;

    void operator()(void* address, foundation::Allocator* allocator) const
    {
        new (address) foundation::Blob(d_factory_p, allocator);
    }
};

// The pool the outgoing blobs come from; given back emptied.
using ApiSessionBlobPool =
    foundation::ObjectPool<foundation::Blob, ApiSessionBlobCreator,
                           foundation::ObjectPoolFunctors::RemoveAll<foundation::Blob>>;

class ApiSession : public foundation::TransportSession {
  public:
    // The channel state, reported in log lines only.
    enum ChannelState { e_OPEN = 0, e_CLOSED = 1, e_DEAD_PEER = 2 };

    // The liveness message types.
    static constexpr int k_ALIVE_REQUEST = 1280;
    static constexpr int k_ALIVE_RESPONSE = 1281;

    // The message types a session accepts.
    static constexpr int k_MIN_MESSAGE_TYPE = 900;
    static constexpr int k_MAX_MESSAGE_TYPE = 1999;

    // A packet announced at this length or more closes the connection.
    static constexpr int k_MAX_PACKET_NUM_BYTES = 104857600;

    // A packet of this length or more is logged.
    static constexpr int k_HUGE_PACKET_NUM_BYTES = 16777216;

    // More bytes written than this since the last check count as activity.
    static constexpr int k_ALIVE_REQUEST_NUM_BYTES = 24;

    // The legacy keep-alive mode bits.
    enum KeepAliveMode { e_KEEPALIVE_SEND = 1, e_KEEPALIVE_RECEIVE = 2 };

    // A completion of a pending alive request: 0 answered, 2 the session
    // went away first.
    using AliveRequestCallback = std::function<void(int status)>;

    // A session whose liveness is the alive check. `channel`,
    // `bufferChainFactory` (the chains of fully converted legacy messages),
    // `blobBufferFactory` (the buffers of the payload blob and of outgoing
    // blobs), `blobPool` (may be null: outgoing blobs are then made per
    // send) and `scheduler` (may be null: no liveness check) are not owned
    // and must outlive the session. `config` is copied with its round-trip
    // sampling interval replaced by `rttSamplingIntervalMs`. The session
    // keeps its own copy of `sessionInfo`.
    ApiSession(foundation::TransportAsyncChannel* channel, const SessionInfo& sessionInfo,
               foundation::PooledBufferChainFactory* bufferChainFactory,
               foundation::BlobBufferFactory* blobBufferFactory, ApiSessionBlobPool* blobPool,
               const AliveCheckConfig& config, int rttSamplingIntervalMs,
               foundation::TimerEventScheduler* scheduler,
               foundation::Allocator* allocator = nullptr);

    // A session whose liveness is the legacy keep-alive: `keepAliveMode`
    // bit 0 runs the send clock every `sendIntervalSeconds`, bit 1 the
    // receive clock every `receiveTimeoutSeconds`.
    ApiSession(foundation::TransportAsyncChannel* channel, const SessionInfo& sessionInfo,
               foundation::PooledBufferChainFactory* bufferChainFactory,
               foundation::BlobBufferFactory* blobBufferFactory, ApiSessionBlobPool* blobPool,
               int keepAliveMode, int sendIntervalSeconds, int receiveTimeoutSeconds,
               foundation::TimerEventScheduler* scheduler,
               foundation::Allocator* allocator = nullptr);

    // `stop`, then completes every pending alive request with status 2.
    ~ApiSession() override;

    ApiSession(const ApiSession&) = delete;
    ApiSession& operator=(const ApiSession&) = delete;

    // --- transport session

    // Starts the liveness scheme, then asks the channel for the first read
    // (at least 8 bytes, `readCB`); the channel's result. Call once.
    int start() override;

    // Stops the liveness scheme (no liveness callback runs after this
    // returns) and closes the channel; 0.
    int stop() override;

    foundation::TransportAsyncChannel* channel() override { return d_channel_p; }

    // --- sending (any thread)

    // Frames `prolog`, whose ownership passes to the session (its image is
    // the packet's first buffer until the channel has written it), and
    // `payload`, and writes the packet with `highWaterMark`; the channel's
    // result, or that of `sendMessageV0` for a prolog of major version 0.
    virtual int sendMessage(std::unique_ptr<MessageProlog> prolog,
                            const foundation::Blob& payload, int highWaterMark);

    // As `sendMessage`, the prolog staying with the caller (its image is
    // copied into the packet).
    virtual int sendMessageWithProlog(const MessageProlog& prolog, const foundation::Blob& payload,
                                      int highWaterMark);

    // The legacy V0 framing of `prolog` and `payload`: -1 when the full
    // conversion fails, else the channel's result.
    int sendMessageV0(const MessageProlog& prolog, const foundation::Blob& payload,
                      int highWaterMark);

    // A vectored write through the channel pool with no high-water limit;
    // -5 when the channel is not a channel-pool channel.
    virtual int write(const foundation::ConstSocketBuffer* buffers, int numBuffers);

    // Forwarded to the channel.
    virtual int write(const foundation::Blob& blob, int highWaterMark);
    virtual int write(const foundation::DataMsg& message, int highWaterMark);
    int setSocketOption(int option, int level, int value);

    // --- receiving

    // The channel's read callback: `state` 0 with the unconsumed bytes in
    // `delivery`; sets the bytes consumed and the unconsumed bytes the next
    // delivery must hold (at least 8; 0 when the channel was closed).
    void readCB(int state, int* numConsumed, int* numNeeded, const foundation::DataMsg& delivery);

    // 0 to accept the packet of `prolog` (message type 900-1999 and at most
    // 104,857,600 bytes), -1 to close the connection; a packet of 16 MiB or
    // more is logged (":Huge packet received: from:") and accepted.
    static int validatePacket(const MessageProlog& prolog, const SessionInfo& sessionInfo);

    // --- state

    const std::shared_ptr<SessionInfo>& sessionInfo() const { return d_sessionInfo; }
    ChannelState channelState() const
    {
        return static_cast<ChannelState>(d_channelState.load(std::memory_order_relaxed));
    }
    const AliveCheckConfig& aliveCheckConfig() const { return d_aliveCheckConfig; }
    // The last measured round-trip time in microseconds; -1 until measured.
    std::int64_t lastRoundTripTimeMicros() const
    {
        return d_lastRoundTripTimeMicros.load(std::memory_order_relaxed);
    }
    foundation::Allocator* allocator() const { return d_allocator_p; }

    // "Open", "Closed", "Dead Peer", or "UNKNOWN".
    static const char* channelStateToString(int state);

  protected:
    // The received-message handler, for every message but the liveness
    // messages, on the delivery thread; `prolog` and `payload` are valid
    // only during the call.
    virtual void onMessage(const MessageProlog& prolog, const foundation::Blob& payload) = 0;

    // Whether the delivery thread is inside `onMessage` (which the liveness
    // check counts as activity).
    bool inMessageHandler() const { return d_inMessageHandler.load() != 0; }

    // Consulted before answering an alive request and before sending a
    // heartbeat; true here.
    virtual bool keepAliveAllowed();

    // The peer is dead: logs it (WARN when it was declared dead before,
    // else INFO), sets the channel state to "Dead Peer" and closes the
    // channel.
    virtual void keepAliveFailureCallback();

    // The liveness operations (see the header comment).
    void startKeepAlives();
    void stopKeepAlives();
    void aliveCheck();
    void channelActivityCheck();
    void keepAliveSendClockCB();
    void keepAliveRecvClockCB();
    void sendAliveRequest(bool withTimeStamp);
    void sendAliveResponse(const MessageProlog& request);
    void handleAliveResponse(const MessageProlog& response);

  private:
    struct PendingAliveRequest {
        AliveRequestCallback d_callback;
        foundation::TimerEventScheduler::Handle d_timerHandle = -1;
    };

    // Holds a blob for one send: from the blob pool, or made for the send.
    class OutgoingBlob;

    // What both public constructors build: a session without liveness
    // settings.
    ApiSession(foundation::TransportAsyncChannel* channel, const SessionInfo& sessionInfo,
               foundation::PooledBufferChainFactory* bufferChainFactory,
               foundation::BlobBufferFactory* blobBufferFactory, ApiSessionBlobPool* blobPool,
               foundation::TimerEventScheduler* scheduler, foundation::Allocator* allocator);

    // The last step of the construction.
    void init();

    // Appends to `blob` the payload bytes `prolog` announces (at most what
    // `payload` holds) and zero bytes up to the prolog's packet length.
    static void appendPayload(foundation::Blob* blob, const MessageProlog& prolog,
                              const foundation::Blob& payload);

    // A buffer of exactly `numBytes` bytes: one of the blob buffer
    // factory's when that is large enough, else one from the allocator.
    foundation::BlobBuffer makeBuffer(int numBytes) const;

    // The time cache's time in milliseconds since the epoch.
    std::int64_t nowMs() const;

    // Schedules `aliveCheck` at `timeMs` (milliseconds on the scheduler's
    // clock); the handle, logging a refusal.
    foundation::TimerEventScheduler::Handle scheduleAliveCheck(std::int64_t timeMs);

    // Starts a clock that runs `callback` every `period`; the handle,
    // logging a refusal as "error scheduling <what> clock".
    foundation::TimerEventScheduler::Handle startClock(
        const foundation::TimeInterval& period,
        const foundation::TimerEventScheduler::Callback& callback, const char* what);

    // Cancels the clock `*handle` names, if any, waiting for a pass that
    // runs; then no clock is named.
    void cancelClock(foundation::TimerEventScheduler::Handle* handle);

    // Sets the channel state to "Closed" and closes the channel.
    void closeChannel();

    foundation::ChannelPool* d_channelPool_p = nullptr;
    int d_channelId = 0;
    std::shared_ptr<SessionInfo> d_sessionInfo;
    foundation::TransportAsyncChannel* d_channel_p;
    std::atomic<int> d_channelState{e_OPEN};
    foundation::Allocator* d_allocator_p;
    ApiSessionBlobPool* d_blobPool_p;
    foundation::PooledBufferChainFactory* d_bufferChainFactory_p;
    foundation::BlobBufferFactory* d_blobBufferFactory_p;
    foundation::TimerEventScheduler* d_scheduler_p;

    // Full-fence flags, no lock.
    std::atomic<int> d_receiveActivity{0};
    std::atomic<int> d_inMessageHandler{0};
    std::atomic<int> d_sendActivity{0};

    // The channel pool's counters at the last activity check (the
    // scheduler's thread only).
    std::int64_t d_lastBytesWritten = 0;
    std::int64_t d_lastBytesRead = 0;

    foundation::Mutex d_sessionMutex;
    foundation::TimerEventScheduler::Handle d_kaRecvClockHandle = -1;
    foundation::TimerEventScheduler::Handle d_kaSendClockHandle = -1;
    int d_keepAliveMode = 0;
    int d_keepAliveSendIntervalSeconds = 0;
    int d_keepAliveRecvTimeoutSeconds = 0;

    MessageProlog d_receiveProlog;  // the delivery thread's
    foundation::Blob d_payload;     // the delivery thread's

    AliveCheckConfig d_aliveCheckConfig;
    bool d_hasAliveCheckConfig;
    foundation::TimerEventScheduler::Handle d_rttSamplingClockHandle = -1;
    std::atomic<std::int64_t> d_lastRoundTripTimeMicros{-1};

    foundation::ObjectCatalog<PendingAliveRequest> d_pendingAliveRequests;

    std::atomic<std::int64_t> d_lastReadTimeMs{0};

    foundation::Mutex d_keepAliveMutex;
    // Under the keep-alive mutex.
    foundation::TimerEventScheduler::Handle d_inactivityTimerHandle = -1;
    bool d_aliveCheckStopped = false;
    unsigned int d_aliveRequestRetryCount = 0;
    std::int64_t d_responseTimeLeftMs = 0;

    std::shared_ptr<TimeCache> d_timeCache;
};

}  // namespace qvlink::api

#endif
