#ifndef GROUPS_API_WIRE_NUVRELSESSIONNEGOTIATOR_H
#define GROUPS_API_WIRE_NUVRELSESSIONNEGOTIATOR_H

// The session negotiation that opens every platform connection, run for one
// channel and reported once to the owner.
//
// Connecting mode (what the client does):
//     peer                                   this side
//     ALIVE (legacy, 88 or 24 bytes)  ---->
//                                     <----  CONNECTASK
//     CONNECTGRANT                    ---->  result 0
// The peer's ALIVE always comes in the legacy framing. When it is the long
// form, this side's protocol major version is at least 1 and its bytes
// 24-27 are BB BB <major> <minor> (major not 0), the peer speaks the prolog
// framing: the CONNECTASK goes out with a message prolog (type 951, option
// 10 with the mask of the wanted compression schemes when a list was
// given, option 3 with the version text, then the connect message with the
// feature text and zero padding to a whole word). Otherwise the legacy
// 88-byte header carries it. The CONNECTGRANT settles the protocol version
// and the compression scheme (option 10 of the grant: at most one scheme,
// one that was asked for).
//
// Serving mode (mode 1) sends the ALIVE itself, waits for a CONNECTASK and
// answers it with a CONNECTGRANT (flag bit 0: and an ALIVE after it), or,
// with flag bit 1, ends with result 5 and leaves the answer to the owner.
//
// What the negotiation learns goes into the `SessionInfo` handed to the
// callback. Results: 0 success; 1 a read or write failed, or a received
// prolog or legacy header cannot be loaded; 3 protocol failure (unexpected
// message or state, bad length or type, a compression grant that does not
// fit the request); 4 a read timed out; 5 serving mode, flag bit 1: a
// CONNECTASK was received.
//
// The negotiator reads exactly the messages it handles: bytes the peer sent
// after the CONNECTGRANT stay in the channel for the next reader.
//
// Logging: each operation logs under "NuvrelSessionNegotiator::" and its
// name ("NuvrelSessionNegotiator.cancel" for `cancel`).
//
// Threads and lifetime: read completions run on the channel's thread;
// `start` on the owner's. The callback is called exactly once per started
// negotiation, never after `cancel` has returned, and never again after
// the negotiation has completed; the owner may destroy the negotiator from
// inside it (the negotiator touches nothing of its own afterwards). A read
// completion that arrives after `cancel` or after destruction (the notice a
// cancelled read gets later) does nothing. The owner orders `cancel` and
// destruction from another thread against a completion that is already
// running.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/buffers/pooledbufferchain.h"
#include "foundation/memory/allocator.h"
#include "foundation/memory/sequentialallocator.h"
#include "foundation/socket/datamsg.h"
#include "foundation/socket/transportasyncchannel.h"
#include "groups/api/types/membertypes.h"
#include "groups/api/wire/messageprolog.h"
#include "groups/api/wire/sessioninfo.h"

namespace qvlink::api {

class NuvrelSessionNegotiator {
  public:
    enum Mode { e_SERVING = 1, e_CONNECTING = 2 };

    enum State {
        INITIAL = 0,            // constructed, not started
        ALIVE_WAIT = 1,         // connecting: waiting for the peer's ALIVE
        CONNECTGRANT_WAIT = 2,  // connecting: CONNECTASK sent
        CONNECTASK_WAIT = 3,    // serving: ALIVE sent, waiting for CONNECTASK
        COMPLETE = 4            // finished, failed or cancelled
    };

    enum Result {
        e_SUCCESS = 0,
        e_IO_ERROR = 1,
        e_PROTOCOL_ERROR = 3,
        e_TIMEOUT = 4,
        e_CONNECTASK_RECEIVED = 5
    };

    enum Flag {
        // Serving mode: send an ALIVE after the CONNECTGRANT.
        e_SEND_ALIVE_AFTER_GRANT = 1,
        // Serving mode: end with result 5 instead of answering a CONNECTASK.
        e_LEAVE_CONNECTASK_TO_OWNER = 2
    };

    // (result, session information).
    using Callback = std::function<void(int result, const SessionInfo& sessionInfo)>;
    using SchemeList = std::vector<std::int32_t, foundation::StlAllocator<std::int32_t>>;

    // The seconds a timed read waits when no positive time-out is given.
    static constexpr int k_DEFAULT_TIMEOUT = 60;
    // A received packet or legacy message of this length or more is refused.
    static constexpr std::uint32_t k_MAX_MESSAGE_LENGTH = 65537;

    // The connector's form. `channel` and `bufferFactory` (which builds every
    // outgoing message) are not owned and must outlive the negotiator;
    // `applicationVersion` and `protocolVersion` point at 4 bytes each (the
    // protocol version's bytes 0 and 1 are the major and minor version this
    // side offers); `features` is the feature text this side sends (may be
    // null); a `timeout` of 0 or less means 60 seconds; `compressionSchemes`
    // are scheme codes in order of preference. Reads are timed only on a
    // channel-pool channel.
    NuvrelSessionNegotiator(foundation::TransportAsyncChannel* channel, int mode,
                            const Callback& callback,
                            foundation::PooledBufferChainFactory* bufferFactory,
                            std::uint32_t productType, const std::uint8_t* applicationVersion,
                            const std::uint8_t* protocolVersion, std::uint32_t serialNumber,
                            const char* features, int timeout,
                            const std::vector<std::int32_t>& compressionSchemes,
                            std::uint32_t flags, foundation::Allocator* allocator = nullptr);

    // The client session factory's form: no compression.
    NuvrelSessionNegotiator(foundation::TransportAsyncChannel* channel, int mode,
                            const Callback& callback,
                            foundation::PooledBufferChainFactory* bufferFactory,
                            std::uint32_t productType, const std::uint8_t* applicationVersion,
                            const std::uint8_t* protocolVersion, std::uint32_t serialNumber,
                            const char* features, int timeout, std::uint32_t flags,
                            foundation::Allocator* allocator = nullptr);

    // Cancels a running negotiation (no callback follows).
    ~NuvrelSessionNegotiator();

    NuvrelSessionNegotiator(const NuvrelSessionNegotiator&) = delete;
    NuvrelSessionNegotiator& operator=(const NuvrelSessionNegotiator&) = delete;

    // Starts the negotiation; always 0. A read or write that cannot be
    // started is reported (result 1) through the callback before `start`
    // returns. Call once.
    int start();

    // Ends a running negotiation without calling the callback: cancels the
    // channel's pending read. Nothing happens once the negotiation has
    // completed.
    void cancel();

    State state() const { return static_cast<State>(d_state.load(std::memory_order_acquire)); }
    const SessionInfo& sessionInfo() const { return d_sessionInfo; }
    // The received CONNECTASK or CONNECTGRANT packet in the prolog framing
    // (prolog and payload), or the received legacy connect message; null
    // before one was read.
    const char* connectPacket() const { return d_connectPacket_p; }
    int connectPacketLength() const { return d_connectPacketLength; }

    // "INITIAL", "ALIVE_WAIT", "CONNECTGRANT_WAIT", "CONNECTASK_WAIT",
    // "COMPLETE", or "UNKNOWN".
    static const char* stateToString(int state);

  private:
    // What a read completion has to tell the channel.
    struct ReadState {
        int* d_numConsumed_p;
        int* d_numNeeded_p;
        int d_available;
    };

    // The completion anchor: read callbacks hold it and find the negotiator
    // through it, null once the negotiator is gone.
    using Anchor = std::atomic<NuvrelSessionNegotiator*>;

    int read(int numBytes);
    void readCallback(int status, int* numConsumed, int* numNeeded,
                      const foundation::DataMsg& data);
    void readCallbackNew(ReadState* state, const foundation::DataMsg& data);
    void handleLegacyMessage(ReadState* state, const foundation::DataMsg& data,
                             const unsigned char* header);
    int handleConnectGrant(ReadState* state, const MessageProlog& prolog, int prologLength,
                           std::uint32_t packetLength, const foundation::DataMsg& data);
    int readConnectMsg(const MessageProlog& prolog, int prologLength,
                       std::uint32_t packetLength, const foundation::DataMsg& data);
    void readOptions(const MessageProlog& prolog, bool isGrant);
    void loadConnectionInfo(const foundation::DataMsg& data, const unsigned char* header,
                            int messageLength);
    void sendConnectGrant(ReadState* state);
    int sendConnectMsg(MessageProlog* prolog);
    int writeMessageNew(const MessageProlog& prolog, const void* payload, int length);
    // A legacy message: the 88-byte header of `type` (length 88 +
    // `bodyLength`, service code 9, the 4 bytes of `contextId` at 8 and of
    // `aliveBytes` at 24 when given, the 32 bytes of `serviceKey` at 56 when
    // given, every other byte 0), then `body`.
    std::shared_ptr<foundation::PooledBufferChain>
    buildLegacyMessage(std::uint32_t type, const unsigned char* contextId,
                       const unsigned char* aliveBytes, const char* serviceKey,
                       const void* body, int bodyLength);
    // A legacy CONNECTASK (`isAsk`) or CONNECTGRANT: the header with the
    // version text, the 28-byte connect message and the first `textLength`
    // bytes of the feature text.
    std::shared_ptr<foundation::PooledBufferChain>
    buildLegacyConnectMsg(std::uint32_t type, bool isAsk, int textLength);

    // Moves the state from `from` to `to`; false when the negotiation was
    // completed (cancelled) meanwhile.
    bool advance(int from, int to);
    // Marks the negotiation complete; true for the caller that completed
    // it, which alone may call the callback.
    bool complete();
    // Completes with `result`: everything consumed (unless `consumeAll` is
    // false), nothing needed, the callback called. Touches no member after
    // the callback.
    void fail(ReadState* state, int result, bool consumeAll = true);
    // Calls the callback with `result` when this caller completed the
    // negotiation. Touches no member after the callback.
    void finish(int result);
    // Calls the callback with `result` (the caller completed the
    // negotiation). Touches no member after the callback.
    void notify(int result);

    foundation::Allocator* d_allocator_p;
    SessionInfo d_sessionInfo;
    foundation::TransportAsyncChannel* d_channel_p;
    int d_mode;
    Callback d_callback;
    std::atomic<int> d_state;
    foundation::PooledBufferChainFactory* d_bufferFactory_p;
    std::uint8_t d_applicationVersion[4];
    std::uint8_t d_protocolVersion[4];
    bool d_legacyFraming;
    String d_features;
    bool d_timedReads;
    int d_timeout;
    std::uint32_t d_flags;
    alignas(16) char d_arenaBuffer[1024];
    foundation::BufferedSequentialAllocator d_arena;
    char* d_connectPacket_p;
    int d_connectPacketLength;
    SchemeList d_compressionSchemes;
    std::shared_ptr<Anchor> d_anchor;
};

}  // namespace qvlink::api

#endif
