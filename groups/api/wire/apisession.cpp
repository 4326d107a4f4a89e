/*
 * Runs a platform session over one asynchronous channel: it frames outgoing messages, cuts
 * received bytes into packets and watches whether the peer is alive. Sends join a prolog and a
 * payload into one blob, or take a legacy form for major version 0. `readCB` answers alive
 * messages itself and passes other packets to `onMessage`. The liveness timers share atomic
 * activity flags with the send and receive paths. `start` sets up the timers and the first read;
 * `stop`, which the destructor also calls, cancels the timers before closing the channel.
 */
#include "groups/api/wire/apisession.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/buffers/blobutil.h"
#include "foundation/logging/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/socket/channelpoolchannel.h"
#include "foundation/system/assert.h"
#include "foundation/system/byteorder.h"
#include "foundation/threads/once.h"
#include "foundation/time/systemtime.h"
#include "groups/api/wire/apisessionutil.h"
#include "groups/api/wire/legacymessage.h"
#include "groups/api/wire/optiontype.h"
#include "groups/api/wire/sessiondescriptions.h"

namespace qvlink::api {
namespace {

using foundation::Blob;
using foundation::BlobBuffer;
using foundation::DataMsg;
using foundation::loadBigEndian;
using foundation::LockGuard;
using foundation::PooledBufferChain;
using foundation::storeBigEndian;
using foundation::TimeInterval;

// The size of the first read; later sizes come from what `readCB` puts in `*numNeeded`.
constexpr int k_READ_NUM_BYTES = 8;
constexpr int k_LEGACY_HEADER_NUM_BYTES = 24;
constexpr int k_MAX_DUMP_NUM_BYTES = 128;
constexpr std::uint32_t k_LEGACY_ALIVE = 984;
constexpr std::uint32_t k_HEARTBEAT_SERVICE_CODE = 9;

// Zero bytes that outgoing packets share for their payload padding; never
// written.
alignas(8) const char k_ZEROS[1024] = {};

// Parts of a millisecond are cut off: 2 s and 345678901 ns give 2345.
std::int64_t toMs(const TimeInterval& time)
{
    return time.seconds() * 1000 + time.nanoseconds() / 1000000;
}

// The inverse of `toMs` for whole milliseconds: 2345 becomes 2 s and 345000000 ns.
TimeInterval fromMs(std::int64_t ms)
{
    return TimeInterval(ms / 1000, static_cast<std::int32_t>((ms % 1000) * 1000000));
}

// Used both to stamp a request and to read the time when its response arrives, so the difference
// needs no agreement with the peer's clock.
std::int64_t realTimeMicros()
{
    const TimeInterval now = foundation::SystemTime::realtimeNow();
    return now.seconds() * 1000000 + now.nanoseconds() / 1000;
}

// The process-wide legacy heartbeat: a 24-byte V0 ALIVE (type 984, length
// 24, short-form bit, service code 9), built once and written unchanged by
// every session. It lives until the process ends.
const DataMsg& heartbeatMessage()
{
    static foundation::Once once;
    static DataMsg* message;
    foundation::OnceGuard guard(&once);
    while (guard.enter()) {
        foundation::Allocator* allocator = foundation::AllocatorDefaults::globalAllocator();
        void* factoryMemory = allocator->allocate(sizeof(foundation::PooledBufferChainFactory));
        auto* factory = new (factoryMemory) foundation::PooledBufferChainFactory(1024, allocator);
        std::shared_ptr<PooledBufferChain> chain = factory->allocate(0);
        unsigned char bytes[k_LEGACY_HEADER_NUM_BYTES] = {};
        storeBigEndian<std::uint32_t>(bytes, k_LEGACY_ALIVE);
        storeBigEndian<std::uint32_t>(bytes + 4, k_LEGACY_HEADER_NUM_BYTES);
        bytes[14] = 1;
        storeBigEndian<std::uint32_t>(bytes + 20, k_HEARTBEAT_SERVICE_CODE);
        chain->append(reinterpret_cast<const char*>(bytes), k_LEGACY_HEADER_NUM_BYTES);
        void* messageMemory = allocator->allocate(sizeof(DataMsg));
        // `message` has to be set before `guard.leave()` ends the one-time section, since later
        // callers skip the loop and dereference it at once.
        message = new (messageMemory) DataMsg(std::move(chain), 0);
        guard.leave();
    }
    return *message;
}

}  // namespace

// ----------------------------------------------------------------------------
// Outgoing blobs

class ApiSession::OutgoingBlob {
  public:
    // Lends out a blob for building one packet: taken from the session's pool when there is one,
    // otherwise constructed in `d_storage`, which spares a heap allocation for the blob object.
    explicit OutgoingBlob(const ApiSession& session)
    : d_pool_p(session.d_blobPool_p)
    {
        if (d_pool_p) {
            d_blob_p = d_pool_p->getObject();
            // A pooled blob may still hold buffers from its previous use, which would otherwise be
            // sent in front of the new packet.
            d_blob_p->removeAll();
        }
        else {
            d_blob_p = new (d_storage) Blob(session.d_blobBufferFactory_p, session.d_allocator_p);
        }
    }

    ~OutgoingBlob()
    {
        if (d_pool_p) {
            d_pool_p->releaseObject(d_blob_p);
        }
        else {
            // The blob was made with placement new, so its destructor has to be called by hand;
            // the storage itself belongs to this object.
            d_blob_p->~Blob();
        }
    }

    // A copy would return the same blob to the pool twice, or point into the storage of the other
    // object.
    OutgoingBlob(const OutgoingBlob&) = delete;
    OutgoingBlob& operator=(const OutgoingBlob&) = delete;

    Blob* operator->() const { return d_blob_p; }
    Blob& operator*() const { return *d_blob_p; }

  private:
    ApiSessionBlobPool* d_pool_p;
    Blob* d_blob_p;
    alignas(Blob) unsigned char d_storage[sizeof(Blob)];
};

// ----------------------------------------------------------------------------
// Construction

ApiSession::ApiSession(foundation::TransportAsyncChannel* channel, const SessionInfo& sessionInfo,
                       foundation::PooledBufferChainFactory* bufferChainFactory,
                       foundation::BlobBufferFactory* blobBufferFactory,
                       ApiSessionBlobPool* blobPool, foundation::TimerEventScheduler* scheduler,
                       foundation::Allocator* allocator)
: d_sessionInfo(std::allocate_shared<SessionInfo>(
      foundation::StlAllocator<SessionInfo>(allocator), sessionInfo,
      foundation::AllocatorDefaults::choose(allocator)))
, d_channel_p(channel)
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_blobPool_p(blobPool)
, d_bufferChainFactory_p(bufferChainFactory)
, d_blobBufferFactory_p(blobBufferFactory)
, d_scheduler_p(scheduler)
, d_receiveProlog(d_allocator_p)
, d_payload(blobBufferFactory, d_allocator_p)
, d_hasAliveCheckConfig(false)
, d_pendingAliveRequests(d_allocator_p)
, d_timeCache(TimeCache::sharedInstance())
{
    // Runs at the end of the base constructor, so for the two delegating constructors it is over
    // before their keep-alive settings are stored; it must not depend on those.
    init();
}

ApiSession::ApiSession(foundation::TransportAsyncChannel* channel, const SessionInfo& sessionInfo,
                       foundation::PooledBufferChainFactory* bufferChainFactory,
                       foundation::BlobBufferFactory* blobBufferFactory,
                       ApiSessionBlobPool* blobPool, const AliveCheckConfig& config,
                       int rttSamplingIntervalMs, foundation::TimerEventScheduler* scheduler,
                       foundation::Allocator* allocator)
: ApiSession(channel, sessionInfo, bufferChainFactory, blobBufferFactory, blobPool, scheduler,
             allocator)
{
    d_aliveCheckConfig = config;
    // The separate argument replaces the sampling interval that came inside `config`.
    d_aliveCheckConfig.d_rttSamplingIntervalMS = rttSamplingIntervalMs;
    // Makes `startKeepAlives` use the alive check and ignore the mode-based clocks, even when the
    // values in the configuration disable the check.
    d_hasAliveCheckConfig = true;
}

ApiSession::ApiSession(foundation::TransportAsyncChannel* channel, const SessionInfo& sessionInfo,
                       foundation::PooledBufferChainFactory* bufferChainFactory,
                       foundation::BlobBufferFactory* blobBufferFactory,
                       ApiSessionBlobPool* blobPool, int keepAliveMode, int sendIntervalSeconds,
                       int receiveTimeoutSeconds, foundation::TimerEventScheduler* scheduler,
                       foundation::Allocator* allocator)
: ApiSession(channel, sessionInfo, bufferChainFactory, blobBufferFactory, blobPool, scheduler,
             allocator)
{
    // Stored for later: the clocks are created by `start`, not here.
    d_keepAliveMode = keepAliveMode;
    d_keepAliveSendIntervalSeconds = sendIntervalSeconds;
    d_keepAliveRecvTimeoutSeconds = receiveTimeoutSeconds;
}

void ApiSession::init()
{
    QV_LOG_SET_CATEGORY("ApiSession::init");
    // These checks log and nothing more; `makeBuffer` allocates separately when a factory buffer
    // is too small for its request.
    if (d_blobBufferFactory_p) {
        const auto* pooled =
            dynamic_cast<const foundation::PooledBlobBufferFactory*>(d_blobBufferFactory_p);
        if (!pooled) {
            QV_LOG_INFO << "Can't determine if blob factory will give out "
                        << "buffers big enough";
        }
        else if (pooled->bufferSize() < 88) {
            QV_LOG_ERROR << "Blob factory buffers not big enough";
        }
    }
    // A pool channel gives access to byte counts and to writes of raw socket buffers; other
    // channel types leave the session to work without them.
    if (auto* poolChannel = dynamic_cast<foundation::ChannelPoolChannel*>(d_channel_p)) {
        d_channelPool_p = poolChannel->channelPool();
        d_channelId = poolChannel->channelId();
    }
    // Fills in a missing peer address from the channel. The change is made to the session's own
    // copy of the information, and an address already given is kept.
    if (d_channel_p && d_sessionInfo->peerAddress().ipAddress() == 0) {
        const foundation::IPv4Address peer = d_channel_p->peerAddress();
        if (peer.ipAddress() != 0) {
            d_sessionInfo->peerAddress() = peer;
        }
    }
}

ApiSession::~ApiSession()
{
    // Comes first because the timer callbacks hold a bare `this`: they have to be ended before
    // members are torn down.
    stop();
    d_payload.removeAll();

    std::vector<PendingAliveRequest, foundation::StlAllocator<PendingAliveRequest>> pending(
        d_allocator_p);
    // Empties the shared collection in one step, so a request that is told about the shutdown here
    // can no longer be found by `handleAliveResponse`.
    d_pendingAliveRequests.removeAll(&pending);
    for (const PendingAliveRequest& request : pending) {
        if (d_scheduler_p && request.d_timerHandle != -1) {
            d_scheduler_p->cancelEvent(request.d_timerHandle, false);
        }
        if (request.d_callback) {
            // Requests still open at destruction get status 2, while an answered one gets 0.
            request.d_callback(2);
        }
    }
}

const char* ApiSession::channelStateToString(int state)
{
    switch (state) {
      case e_OPEN:
        return "Open";
      case e_CLOSED:
        return "Closed";
      case e_DEAD_PEER:
        return "Dead Peer";
      default:
        return "UNKNOWN";
    }
}

// ----------------------------------------------------------------------------
// Transport session

int ApiSession::start()
{
    {
        // The session mutex covers the timer setup and is released before the read is requested,
        // so a read callback does not find it held by `start`.
        LockGuard guard(&d_sessionMutex);
        startKeepAlives();
    }
    // The callback captures `this`, so the session must outlive the channel's use of it.
    return d_channel_p->read(k_READ_NUM_BYTES,
                             foundation::TransportAsyncChannel::ReadCallback(
                                 [this](int state, int* numConsumed, int* numNeeded,
                                        const DataMsg& delivery) {
                                     readCB(state, numConsumed, numNeeded, delivery);
                                 }));
}

int ApiSession::stop()
{
    // Timer callbacks must not take this mutex: `stopKeepAlives` waits for a running check while
    // it is held here.
    LockGuard guard(&d_sessionMutex);
    stopKeepAlives();
    if (channel()) {
        closeChannel();
    }
    return 0;
}

void ApiSession::closeChannel()
{
    // The state is set before the close, so code that reacts to the close already sees it. A
    // session marked as having a dead peer becomes closed when this runs later.
    d_channelState.store(e_CLOSED);
    d_channel_p->close();
}

// ----------------------------------------------------------------------------
// Sending

BlobBuffer ApiSession::makeBuffer(int numBytes) const
{
    BlobBuffer pooled;
    if (d_blobBufferFactory_p) {
        d_blobBufferFactory_p->allocate(&pooled);
    }
    // Falls through to an allocation of its own when there is no factory or its buffer is too
    // short.
    if (pooled.size() >= numBytes) {
        // Trims the buffer to the bytes that will be sent; a 24-byte header in a 1024-byte buffer
        // must not drag the other 1000 along.
        pooled.setSize(numBytes);
        return pooled;
    }
    // The deleter captures the allocator rather than the session, because the buffer may still be
    // referenced by the channel after the session has gone. The allocator has to outlive such
    // buffers.
    foundation::Allocator* allocator = d_allocator_p;
    char* bytes = static_cast<char*>(allocator->allocate(static_cast<std::size_t>(numBytes)));
    return BlobBuffer(std::shared_ptr<char>(
                          bytes, [allocator](char* p) { allocator->deallocate(p); },
                          foundation::StlAllocator<char>(allocator)),
                      numBytes);
}

void ApiSession::appendPayload(Blob* blob, const MessageProlog& prolog, const Blob& payload)
{
    // The prolog's length field, not the payload's size, decides how much is sent. With a packet
    // length of 40, a 28-byte prolog and a 10-byte payload, 12 bytes are announced: 10 come from
    // the payload and 2 are zeros. A payload longer than announced is cut. The unsigned length is
    // capped before the cast so that it cannot turn negative.
    const int packetLength = static_cast<int>(std::min<std::uint32_t>(prolog.packetNumBytes(),
                                                                      INT_MAX));
    const int announced = std::max(0, packetLength - prolog.numBytes());
    const int payloadLength = std::min(payload.dataLength(), announced);
    if (payloadLength > 0) {
        foundation::BlobUtil::append(blob, payload, 0, payloadLength);
    }
    // The padding (and whatever the payload lacks of what the prolog
    // announces) goes out as zero bytes of a buffer of its own.
    for (int missing = announced - payloadLength; missing > 0;) {
        // A gap larger than the shared zeros takes several buffers: 2500 bytes go out as 1024,
        // 1024 and 452.
        const int step = std::min<int>(missing, sizeof k_ZEROS);
        // The aliasing pointer has an empty owner, so nothing tries to free the static array when
        // the buffer is dropped.
        blob->appendDataBuffer(BlobBuffer(
            std::shared_ptr<char>(std::shared_ptr<char>(), const_cast<char*>(k_ZEROS)), step));
        missing -= step;
    }
}

int ApiSession::sendMessage(std::unique_ptr<MessageProlog> prolog, const Blob& payload,
                            int highWaterMark)
{
    QV_LOG_SET_CATEGORY("ApiSession::sendMessage");
    QV_ASSERT_OPT(prolog);
    // Tells the keep-alive send clock that this period needs no heartbeat. It is set before the
    // write, so a send that fails counts too.
    d_sendActivity.store(1);
    // The legacy path copies what it needs from the prolog, which can therefore be destroyed when
    // this method returns.
    if (prolog->majorVersion() == 0) {
        return sendMessageV0(*prolog, payload, highWaterMark);
    }

    // Ownership moves to a shared pointer so that the prolog's bytes can be sent in place. The
    // buffer's pointer below shares that ownership, which keeps the whole prolog alive for as long
    // as a blob refers to its bytes.
    const std::shared_ptr<MessageProlog> owned(prolog.release(),
                                               std::default_delete<MessageProlog>(),
                                               foundation::StlAllocator<char>(d_allocator_p));
    OutgoingBlob blob(*this);
    blob->appendDataBuffer(BlobBuffer(
        std::shared_ptr<char>(owned, reinterpret_cast<char*>(const_cast<unsigned char*>(
                                         owned->data()))),
        owned->numBytes()));
    appendPayload(&*blob, *owned, payload);
    QV_LOG_TRACE << "Blob send, total length=" << blob->dataLength()
                 << " to: " << PeerDescription(*d_sessionInfo, "");
    return d_channel_p->write(*blob, highWaterMark);
}

int ApiSession::sendMessageWithProlog(const MessageProlog& prolog, const Blob& payload,
                                      int highWaterMark)
{
    d_sendActivity.store(1);
    if (prolog.majorVersion() == 0) {
        return sendMessageV0(prolog, payload, highWaterMark);
    }

    // The caller keeps this prolog and may change or destroy it after the call, so its bytes are
    // copied into a buffer of the session's own.
    const BlobBuffer first = makeBuffer(prolog.numBytes());
    prolog.write(first.data());

    OutgoingBlob blob(*this);
    blob->appendDataBuffer(first);
    appendPayload(&*blob, prolog, payload);
    return d_channel_p->write(*blob, highWaterMark);
}

int ApiSession::sendMessageV0(const MessageProlog& prolog, const Blob& payload,
                              int highWaterMark)
{
    QV_LOG_SET_CATEGORY("ApiSession::sendMessageV0");
    // Message types that need conversion, and prologs with options, are rebuilt as a full legacy
    // message. The rest take the short path below: a 24-byte header in front of the payload's
    // existing buffers.
    if (LegacyMessageUtil::needsFullV0Conversion(prolog.messageType()) ||
        prolog.numOptions() > 0) {
        std::shared_ptr<PooledBufferChain> chain = d_bufferChainFactory_p->allocate(0);
        LegacyMessageView view = LegacyMessageView::makeShortHeader(chain);
        if (LegacyMessageUtil::convertToV0(&view, prolog, payload) != 0) {
            return -1;
        }
        return d_channel_p->write(DataMsg(chain, d_channelId), highWaterMark);
    }

    const BlobBuffer header = makeBuffer(k_LEGACY_HEADER_NUM_BYTES);
    unsigned char* bytes = reinterpret_cast<unsigned char*>(header.data());
    std::memset(bytes, 0, k_LEGACY_HEADER_NUM_BYTES);
    storeBigEndian<std::uint32_t>(bytes, prolog.messageType());
    // The legacy length counts header and payload: 100 payload bytes give 124. The whole payload
    // is sent as it is, without the padding that `appendPayload` adds.
    storeBigEndian<std::uint32_t>(bytes + 4, k_LEGACY_HEADER_NUM_BYTES + payload.dataLength());
    // The header has room for one context word; without a context identifier these bytes stay 0.
    if (prolog.contextIdNumWords() > 0) {
        std::memcpy(bytes + 8, prolog.contextIdWords(), 4);
    }
    bytes[14] = 1;
    // Copied from the prolog's wire bytes as they stand, without a byte order conversion, to the
    // place where the heartbeat carries its service code.
    std::memcpy(bytes + 20, prolog.data() + 12, 4);

    OutgoingBlob blob(*this);
    blob->appendDataBuffer(header);
    if (payload.dataLength() > 0) {
        foundation::BlobUtil::append(&*blob, payload, 0, payload.dataLength());
    }
    QV_LOG_TRACE << "Optimized V0 blob send, total length=" << blob->dataLength()
                 << " to: " << PeerDescription(*d_sessionInfo, "");
    return d_channel_p->write(*blob, highWaterMark);
}

int ApiSession::write(const foundation::ConstSocketBuffer* buffers, int numBuffers)
{
    // Raw socket buffers can be written through a channel pool alone, hence the separate error
    // code when the channel does not come from one.
    if (!d_channelPool_p) {
        return -5;
    }
    return d_channelPool_p->write(d_channelId, buffers, numBuffers);
}

int ApiSession::write(const Blob& blob, int highWaterMark)
{
    // The `write` methods pass straight to the channel and leave `d_sendActivity` alone, so the
    // send clock does not take them for sent messages.
    return d_channel_p->write(blob, highWaterMark);
}

int ApiSession::write(const DataMsg& message, int highWaterMark)
{
    return d_channel_p->write(message, highWaterMark);
}

int ApiSession::setSocketOption(int option, int level, int value)
{
    return d_channel_p->setSocketOption(option, level, value);
}

// ----------------------------------------------------------------------------
// Receiving

void ApiSession::readCB(int state, int* numConsumed, int* numNeeded, const DataMsg& delivery)
{
    QV_LOG_SET_CATEGORY("ApiSession::readCB");
    // On a channel error the output arguments are left untouched and the delivery is not looked
    // at.
    if (state != 0) {
        closeChannel();
        return;
    }
    *numConsumed = 0;
    *numNeeded = 0;
    int offset = 0;
    const int length = delivery.length();

    // The WARN lines of a refused delivery end with a dump of at most 128
    // bytes from the failing offset.
    auto refuse = [&](const std::string& head) {
        // Clamped at both ends, so that a dump can neither start past the data nor have a negative
        // length.
        const int dumpLength = std::min(k_MAX_DUMP_NUM_BYTES, std::max(0, length - offset));
        QV_LOG_WARN << head << " peer address: " << PeerDescription(*d_sessionInfo, "")
                    << " offset: " << offset << " numConsumed: " << *numConsumed
                    << " numNeeded: " << *numNeeded << " content: " << '\n'
                    << ChainDump(*delivery.data(), offset, dumpLength);
        *numNeeded = 0;
        closeChannel();
    };

    // Handles as many packets as the delivery holds. Bytes from `offset` on are reported as not
    // consumed: if 60 bytes arrive and `offset` stands at 40 when the loop ends, the last 20 come
    // again in the next delivery.
    while (length - offset >= ApiSessionUtil::k_COMMON_HEADER_NUM_BYTES) {
        int rc = 0;
        ApiSessionUtil::parsePacket(&d_receiveProlog, &d_payload, &rc, numNeeded, &offset,
                                    delivery);
        // A result of -1 means the bytes could not be read as a packet, and 1 that more bytes are
        // needed; otherwise the prolog and payload members hold a packet.
        if (rc == -1) {
            d_payload.removeAll();
            refuse(" failed to read packet, closing channel; rc: " + std::to_string(rc));
            return;
        }
        if (rc == 1) {
            // An announced size at or above the maximum is refused while the packet is still
            // incomplete, instead of waiting for the rest to arrive.
            if (*numNeeded < k_MAX_PACKET_NUM_BYTES) {
                QV_LOG_TRACE << "Received Packet header waiting for more";
                // A partly received packet counts as a sign of life, so a large message arriving
                // slowly does not get its sender declared dead.
                d_receiveActivity.store(1);
                d_lastReadTimeMs.store(nowMs());
                break;
            }
            refuse(":Packet size field too big ");
            return;
        }
        // `validatePacket` logs its own reason, so this path closes the channel without the dump.
        if (validatePacket(d_receiveProlog, *d_sessionInfo) != 0) {
            d_payload.removeAll();
            *numNeeded = 0;
            closeChannel();
            return;
        }
        // Recorded before the packet is handled, so alive requests and responses count as activity
        // just like application messages.
        d_receiveActivity.store(1);
        d_lastReadTimeMs.store(nowMs());

        switch (d_receiveProlog.messageType()) {
          case k_ALIVE_REQUEST:
            // When keep-alives are not allowed the request goes unanswered, though it has already
            // counted as activity.
            if (keepAliveAllowed()) {
                sendAliveResponse(d_receiveProlog);
            }
            break;
          case k_ALIVE_RESPONSE:
            handleAliveResponse(d_receiveProlog);
            break;
          default:
            // While the handler runs, this callback reads no further packets. The flag lets
            // `channelActivityCheck` put the silence down to the local handler and not to the
            // peer.
            d_inMessageHandler.store(1);
            onMessage(d_receiveProlog, d_payload);
            d_inMessageHandler.store(0);
            break;
        }
        // The member is reused for the next packet, so a handler that wants to keep the payload
        // has to take its own copy during `onMessage`.
        d_payload.removeAll();

        // Parsing goes on within a delivery at multiples of 4 only: with `offset` at 42 the loop
        // ends and 42 bytes are reported as consumed.
        if (offset % 4 != 0) {
            break;  // the rest comes back at offset 0 of the next delivery
        }
    }

    *numConsumed = offset;
    // Zero here means that no partial packet named a size, so the next delivery has to bring at
    // least a common header.
    if (*numNeeded == 0) {
        *numNeeded = ApiSessionUtil::k_COMMON_HEADER_NUM_BYTES;
    }
    QV_LOG_TRACE << static_cast<const void*>(d_channel_p)
                 << " peer address: " << PeerDescription(*d_sessionInfo, "")
                 << " numNeeded=" << *numNeeded << " numConsumed=" << *numConsumed;
}

int ApiSession::validatePacket(const MessageProlog& prolog, const SessionInfo& sessionInfo)
{
    QV_LOG_SET_CATEGORY("ApiSession::validatePacket");
    const std::uint32_t packetLength = prolog.packetNumBytes();
    const int type = prolog.messageType();
    // A huge packet is reported but not refused for it; the range test below decides, and it
    // accepts a length equal to the maximum.
    if (packetLength >= static_cast<std::uint32_t>(k_HUGE_PACKET_NUM_BYTES)) {
        QV_LOG_WARN << ":Huge packet received: from:" << PeerDescription(sessionInfo, "")
                    << " Packet length:" << packetLength << ", messageType: " << type
                    << ", SVC: "
                    << ServiceCodeDescription(static_cast<int>(prolog.serviceCode()));
    }
    if (type >= k_MIN_MESSAGE_TYPE && type <= k_MAX_MESSAGE_TYPE &&
        packetLength <= static_cast<std::uint32_t>(k_MAX_PACKET_NUM_BYTES)) {
        return 0;
    }
    QV_LOG_WARN << ":Bad message " << " type=" << type << " packetSize=" << packetLength;
    return -1;
}

// ----------------------------------------------------------------------------
// Liveness

bool ApiSession::keepAliveAllowed()
{
    // Asked before alive responses and heartbeats are sent. Alive requests do not consult it.
    return true;
}

std::int64_t ApiSession::nowMs() const
{
    // `aliveCheck` turns times from this cache into absolute times for the scheduler, so the cache
    // and the scheduler's clock have to count from the same origin.
    return toMs(d_timeCache->now());
}

foundation::TimerEventScheduler::Handle ApiSession::scheduleAliveCheck(std::int64_t timeMs)
{
    QV_LOG_SET_CATEGORY("Apisession.aliveCheck");
    // Takes an absolute time and schedules a single run; `aliveCheck` arranges the next one
    // itself, so a failure here ends the chain. Callers hold `d_keepAliveMutex` until they have
    // stored the handle.
    const foundation::TimerEventScheduler::Handle handle =
        d_scheduler_p->scheduleEvent(fromMs(timeMs), [this] { aliveCheck(); });
    if (handle == -1) {
        QV_LOG_WARN << "Error scheduling inactivity event";
    }
    return handle;
}

foundation::TimerEventScheduler::Handle ApiSession::startClock(
    const TimeInterval& period, const foundation::TimerEventScheduler::Callback& callback,
    const char* what)
{
    QV_LOG_SET_CATEGORY("ApiSession::startKeepAlives");
    const foundation::TimerEventScheduler::Handle handle =
        d_scheduler_p->startClock(period, callback);
    // A failed clock is logged and the session carries on without it; `cancelClock` skips the -1
    // handle.
    if (handle == -1) {
        QV_LOG_WARN << "error scheduling " << what << " clock";
    }
    return handle;
}

void ApiSession::cancelClock(foundation::TimerEventScheduler::Handle* handle)
{
    // A handle of -1 means no clock, which makes repeated stops harmless.
    if (*handle != -1) {
        d_scheduler_p->cancelClock(*handle, true);
        *handle = -1;
    }
}

void ApiSession::startKeepAlives()
{
    QV_LOG_SET_CATEGORY("ApiSession::startKeepAlives");
    if (!d_scheduler_p) {
        return;
    }
    // One of two schemes runs: the alive check with its requests and retries, or the plain send
    // and receive clocks. This branch returns in each case, so the schemes do not overlap.
    if (d_hasAliveCheckConfig) {
        const AliveCheckConfig& config = d_aliveCheckConfig;
        if (config.d_inactivityIntervalMS <= 0 || config.d_aliveResponseTimeoutMS <= 0 ||
            config.d_inactivityRetries == 0) {
            return;
        }
        // The length of one step while the peer is silent: an interval of 20000 and a time-out of
        // 5000 give 5000. It is just logged here; the first check comes after the full inactivity
        // interval, and `aliveCheck` works out the step again.
        const int c = std::min(config.d_inactivityIntervalMS, config.d_aliveResponseTimeoutMS);
        QV_LOG_DEBUG << "AliveCheckConfig: " << config << ". Scheduling clock every " << c
                     << " milliseconds ";
        {
            // The check may run before the handle is stored: it waits here.
            LockGuard guard(&d_keepAliveMutex);
            // Silence is measured from the start of the session, and the stopped flag is cleared
            // so that a session can start again after `stop`.
            d_lastReadTimeMs.store(nowMs());
            d_aliveCheckStopped = false;
            const std::int64_t clockNow = toMs(d_scheduler_p->clock()->now());
            d_inactivityTimerHandle =
                scheduleAliveCheck(clockNow + config.d_inactivityIntervalMS);
        }
        // Sampling runs beside the check on its own clock. A response to a sample also counts as
        // received data and so puts off the next alive request.
        if (config.d_rttSamplingIntervalMS >= 1) {
            QV_LOG_DEBUG << "Scheduling rtt measurement clock every "
                         << config.d_rttSamplingIntervalMS << " milliseconds ";
            d_rttSamplingClockHandle =
                startClock(fromMs(config.d_rttSamplingIntervalMS),
                           [this] { sendAliveRequest(true); }, "rtt sampling");
        }
        return;
    }
    if (d_keepAliveMode == 0) {
        return;
    }
    // A clock needs a positive period: one of 0 would never let the
    // scheduler rest.
    if ((d_keepAliveMode == e_KEEPALIVE_SEND ||
         d_keepAliveMode == (e_KEEPALIVE_SEND | e_KEEPALIVE_RECEIVE)) &&
        d_keepAliveSendIntervalSeconds > 0) {
        d_kaSendClockHandle = startClock(TimeInterval(d_keepAliveSendIntervalSeconds, 0),
                                         [this] { keepAliveSendClockCB(); }, "keepalive send");
    }
    // With both modes set, this clock runs alongside the send clock.
    if ((d_keepAliveMode == e_KEEPALIVE_RECEIVE ||
         d_keepAliveMode == (e_KEEPALIVE_SEND | e_KEEPALIVE_RECEIVE)) &&
        d_keepAliveRecvTimeoutSeconds > 0) {
        d_kaRecvClockHandle = startClock(TimeInterval(d_keepAliveRecvTimeoutSeconds, 0),
                                         [this] { keepAliveRecvClockCB(); }, "keepalive recv");
    }
}

void ApiSession::stopKeepAlives()
{
    if (!d_scheduler_p) {
        return;
    }
    cancelClock(&d_kaSendClockHandle);
    cancelClock(&d_kaRecvClockHandle);

    d_keepAliveMutex.lock();
    // Set under the mutex, so a check that gets the mutex afterwards returns without scheduling
    // another.
    d_aliveCheckStopped = true;
    while (d_inactivityTimerHandle != -1) {
        // A check that is running finishes first: it holds the mutex for its
        // whole run, and it either reschedules itself (a new handle to
        // cancel) or sees the stopped flag and leaves no handle.
        const foundation::TimerEventScheduler::Handle handle = d_inactivityTimerHandle;
        // The mutex is released for the cancel, since a running check needs it to finish; waiting
        // with it held would deadlock.
        d_keepAliveMutex.unlock();
        const int rc = d_scheduler_p->cancelEvent(handle, true);
        d_keepAliveMutex.lock();
        // A successful cancel means the check did not run and clear the handle itself, so it is
        // cleared here. If the check did run, the handle is now either -1, which ends the loop, or
        // a new one, which the next round cancels.
        if (rc == 0 && d_inactivityTimerHandle == handle) {
            d_inactivityTimerHandle = -1;
        }
    }
    // This happens with `d_keepAliveMutex` held, so the sampling callback must not take that
    // mutex; `sendAliveRequest` does not.
    cancelClock(&d_rttSamplingClockHandle);
    d_aliveRequestRetryCount = 0;
    d_keepAliveMutex.unlock();
}

void ApiSession::aliveCheck()
{
    QV_LOG_SET_CATEGORY("Apisession.aliveCheck");
    // One step of the alive check. With an interval of 20000, a time-out of 5000 and 3 retries, a
    // peer silent from the start gets requests at 20, 25 and 30 s and is declared dead at 35 s,
    // when the count reaches 4. Each pass either leaves the handle of a new event or ends the
    // chain with -1.
    LockGuard guard(&d_keepAliveMutex);
    // This event has fired; what follows leaves the next one's handle.
    d_inactivityTimerHandle = -1;
    if (d_aliveCheckStopped) {
        return;
    }
    // Has to come before the flag is read below, because it can set the flag from the channel's
    // byte counts.
    channelActivityCheck();

    const AliveCheckConfig& config = d_aliveCheckConfig;
    int c = std::min(config.d_inactivityIntervalMS, config.d_aliveResponseTimeoutMS);
    const TimeInterval nowTime = d_timeCache->now();
    const std::int64_t now = toMs(nowTime);

    // Reading and clearing in one step keeps data that arrives meanwhile from being lost: it sets
    // the flag again for the next check.
    if (d_receiveActivity.exchange(0) != 0) {
        d_aliveRequestRetryCount = 0;
        // Counted from the last read, not from this check: with a 20 s interval and data last seen
        // at 12 s, the check at 20 s schedules the next for 32 s.
        const std::int64_t next = d_lastReadTimeMs.load() + config.d_inactivityIntervalMS;
        if (next > now) {
            QV_LOG_DEBUG << "Read activity happened in the last interval ["
                         << d_channel_p->localAddress() << " -> "
                         << PeerDescription(*d_sessionInfo, "") << "]. Next Alive Check at "
                         << next - now << " milliseconds from now...";
        }
        d_inactivityTimerHandle = scheduleAliveCheck(next);
        return;
    }

    bool sendRequest = true;
    if (d_aliveRequestRetryCount > 0) {
        // Matters when the interval is shorter than the time-out. With 2000 and 5000 the steps are
        // 2000 ms, and the time left after a request goes from 5000 to 3000 to 1000.
        d_responseTimeLeftMs -= c;
        if (d_responseTimeLeftMs > 0) {
            QV_LOG_DEBUG << "No read activity on [" << d_channel_p->localAddress() << " -> "
                         << PeerDescription(*d_sessionInfo, "")
                         << "], Response Time Left For Last Alive Request: "
                         << d_responseTimeLeftMs
                         << " mS, InactivityRetryCount: " << d_aliveRequestRetryCount;
            // Shortens the last step to the time left, here 1000, so the next request leaves 5000
            // ms after the previous one and not 6000.
            c = static_cast<int>(std::min<std::int64_t>(c, d_responseTimeLeftMs));
            sendRequest = false;
        }
    }
    if (sendRequest) {
        ++d_aliveRequestRetryCount;
        // The comparison is strict: the last permitted request also gets its full response time
        // before the peer is given up.
        if (d_aliveRequestRetryCount > config.d_inactivityRetries) {
            QV_LOG_WARN << "Alive Request Retries exhausted (" << d_aliveRequestRetryCount
                        << ") on [" << d_channel_p->localAddress() << " -> "
                        << PeerDescription(*d_sessionInfo, "") << "]";
            // Runs with `d_keepAliveMutex` held, so nothing called from here may call `stop` on
            // the same thread.
            keepAliveFailureCallback();
            d_aliveRequestRetryCount = 0;
            d_inactivityTimerHandle = -1;
            return;
        }
        QV_LOG_DEBUG << "No read activity on [" << d_channel_p->localAddress() << " -> "
                     << PeerDescription(*d_sessionInfo, "") << "], Time: " << nowTime
                     << ", InactivityRetryCount: " << d_aliveRequestRetryCount
                     << "! Sending an Alive Request...";
        d_responseTimeLeftMs = config.d_aliveResponseTimeoutMS;
        sendAliveRequest(false);
    }
    d_inactivityTimerHandle = scheduleAliveCheck(now + c);
}

void ApiSession::channelActivityCheck()
{
    QV_LOG_SET_CATEGORY("Apisession.channelActivityCheck");
    std::int64_t bytesRead = 0;
    std::int64_t bytesRequested = 0;
    std::int64_t bytesWritten = 0;
    // Without a pool the counts stay 0, and the activity flag alone decides.
    if (d_channelPool_p) {
        d_channelPool_p->channelByteCounts(&bytesRead, &bytesRequested, &bytesWritten,
                                           d_channelId);
        QV_LOG_TRACE << "Channel metrics show delta of " << " Num written "
                     << bytesWritten - d_lastBytesWritten << " Num read "
                     << bytesRead - d_lastBytesRead
                     << " RecvActivity: " << d_receiveActivity.load();
    }
    if (d_receiveActivity.load() == 0) {
        // A second opinion when no packet was seen. Any change in bytes read counts as traffic, as
        // does a write larger than one alive request; the allowance keeps the session's own
        // request from passing for activity.
        const bool noTraffic =
            !d_channelPool_p || (bytesWritten - d_lastBytesWritten <= k_ALIVE_REQUEST_NUM_BYTES &&
                                 bytesRead == d_lastBytesRead);
        if (noTraffic) {
            // With a handler running, the silence may come from this side not reading, so it is
            // treated as activity and judged again at the next check.
            if (d_inMessageHandler.load() == 0) {
                d_lastBytesWritten = bytesWritten;
                d_lastBytesRead = bytesRead;
                return;
            }
            QV_LOG_DEBUG << "In message callback wait until next timeout";
        }
        else {
            QV_LOG_DEBUG << "Channel metrics caused activity";
        }
        d_receiveActivity.store(1);
        d_lastReadTimeMs.store(nowMs());
    }
    // The counts become the baseline for the next call on this path as well as on the early
    // return. Since one scheme runs per session, the alive check and the receive clock do not
    // compete for them.
    d_lastBytesWritten = bytesWritten;
    d_lastBytesRead = bytesRead;
}

void ApiSession::keepAliveRecvClockCB()
{
    channelActivityCheck();
    // The flag covers the time since the previous tick, so silence can last almost two periods
    // before it is noticed: with ticks at 30 and 60 s, data at 1 s clears the first tick and the
    // failure comes at 60 s.
    if (d_receiveActivity.load() == 0) {
        keepAliveFailureCallback();
    }
    else {
        d_receiveActivity.store(0);
    }
}

void ApiSession::keepAliveSendClockCB()
{
    QV_LOG_SET_CATEGORY("Apisession.keepAliveSendClockCB");
    // A message sent since the last tick replaces the heartbeat, and clearing the flag starts a
    // new period.
    if (d_sendActivity.exchange(0) != 0) {
        return;
    }
    QV_LOG_DEBUG << d_channel_p->localAddress() << " -> " << PeerDescription(*d_sessionInfo, "")
                 << ": Sending AliveHB ";
    if (keepAliveAllowed()) {
        // Written directly to the channel, without setting `d_sendActivity`; otherwise a heartbeat
        // would suppress the one after it.
        d_channel_p->write(heartbeatMessage());
    }
}

void ApiSession::sendAliveRequest(bool withTimeStamp)
{
    QV_LOG_SET_CATEGORY("Apisession.sendAliveRequest");
    MessageProlog prolog(static_cast<std::uint16_t>(k_ALIVE_REQUEST), 0, d_allocator_p);
    if (withTimeStamp) {
        unsigned char value[8];
        storeBigEndian<std::int64_t>(value, realTimeMicros());
        // The length is given in 4-byte words: the 8-byte stamp takes 2.
        prolog.addOption(OptionType::PROTOCOL_OPTION_TIMESTAMP, value, 2);
    }
    QV_LOG_DEBUG << d_channel_p->localAddress() << " -> " << PeerDescription(*d_sessionInfo, "")
                 << ": Sending " << (withTimeStamp ? "RTT" : "Alive") << " Request ";
    const Blob empty;
    // The qualified call picks this class's own version even if a derived class overrides it. The
    // result is ignored: a request that fails to go out is simply unanswered and used up by the
    // retry count.
    ApiSession::sendMessageWithProlog(prolog, empty, INT_MAX);
}

void ApiSession::sendAliveResponse(const MessageProlog& request)
{
    QV_LOG_SET_CATEGORY("Apisession.sendAliveResponse");
    // Starts from a copy of the request, so its options and context identifier travel back; the
    // requester finds its time stamp and its pending entry through them.
    MessageProlog response(request, d_allocator_p);
    response.setMessageType(static_cast<std::uint16_t>(k_ALIVE_RESPONSE));
    // The response carries no payload, whatever the request carried.
    response.setPayloadNumBytes(0);
    QV_LOG_DEBUG << d_channel_p->localAddress() << " -> " << PeerDescription(*d_sessionInfo, "")
                 << ": Sending Alive Response...";
    const Blob empty;
    ApiSession::sendMessageWithProlog(response, empty, INT_MAX);
}

void ApiSession::handleAliveResponse(const MessageProlog& response)
{
    QV_LOG_SET_CATEGORY("ApiSession::readCB");
    QV_LOG_DEBUG << "Received Alive Response from peer: " << PeerDescription(*d_sessionInfo, "");

    const OptionIterator stamp = response.findOption(OptionType::PROTOCOL_OPTION_TIMESTAMP);
    // The length is checked before the load, which reads 8 bytes. A response without a stamp
    // leaves the last measured time as it was.
    if (!(stamp == response.endOptions()) && stamp.numWords() == 2) {
        // With a stamp of 5000000 and a present time of 5000850, the round trip is 850
        // microseconds. Both are wall-clock values, so setting the clock in between shifts the
        // result.
        const std::int64_t rtt = realTimeMicros() - loadBigEndian<std::int64_t>(stamp.value());
        d_lastRoundTripTimeMicros.store(rtt);
        QV_LOG_DEBUG << "RTT: " << rtt << " microseconds";
    }

    // A response that names no pending request is done here; `readCB` has already counted it as
    // activity.
    if (response.contextIdNumWords() != 1 || response.contextId() == 0) {
        return;
    }
    const int handle = static_cast<int>(response.contextId());
    QV_LOG_DEBUG << "AliveResponse for ContextId: " << response.contextId();
    PendingAliveRequest request;
    // Removal claims the request: whoever takes the entry out makes the callback, so a repeated
    // response finds nothing and ends in the error below.
    if (d_pendingAliveRequests.remove(handle, &request) != 0) {
        QV_LOG_ERROR << "Unable to remove request context" << " for handle: "
                     << response.contextId();
        return;
    }
    const int rc = d_scheduler_p && request.d_timerHandle != -1
                       ? d_scheduler_p->cancelEvent(request.d_timerHandle, false)
                       : -1;
    QV_LOG_DEBUG << "Removing timerEvent: " << request.d_timerHandle << " ret: " << rc;
    if (request.d_callback) {
        // Called after the entry has been removed and its timer cancelled, so the callback sees
        // the request as finished.
        request.d_callback(0);
    }
}

void ApiSession::keepAliveFailureCallback()
{
    QV_LOG_SET_CATEGORY("Apisession.keepAliveFailureCallback");
    // The receive clock keeps ticking after a failure until `stop` cancels it, so this can run
    // more than once; a repeat is recognised by the earlier state and logged as a warning.
    const int previous = d_channelState.load();
    if (previous == e_DEAD_PEER) {
        QV_LOG_WARN << " dead peer detected. closing connection from peer: "
                    << PeerDescription(*d_sessionInfo, "") << " channel ID: " << d_channelId
                    << " prev channel state: " << channelStateToString(previous);
    }
    else {
        QV_LOG_INFO << " dead peer detected. closing connection from peer: "
                    << PeerDescription(*d_sessionInfo, "") << " channel ID: " << d_channelId
                    << " prev channel state: " << channelStateToString(previous);
    }
    d_channelState.store(e_DEAD_PEER);
    // Closes the channel directly, since `closeChannel` would replace the dead-peer state just
    // stored.
    d_channel_p->close();
}

}  // namespace qvlink::api
