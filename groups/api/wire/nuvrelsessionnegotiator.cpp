/*
 * Runs the opening handshake of a session over an asynchronous channel, as the connecting or the
 * serving side. `start` queues a read, each delivery enters `readCallback`, and from there the
 * bytes go to the legacy handler or to the prolog handler, depending on the framing the peer has
 * shown. The handlers fill the session information, answer the peer and move the atomic `d_state`
 * forward. Whoever first sets that state to COMPLETE owns the outcome: it alone may report a
 * result, which is how a `cancel` on another thread silences the callback.
 */
#include "groups/api/wire/nuvrelsessionnegotiator.h"

#include <bitset>
#include <cstdio>
#include <cstring>

#include "foundation/logging/log.h"
#include "foundation/platform/processes.h"
#include "foundation/socket/channelpoolchannel.h"
#include "foundation/system/byteorder.h"
#include "foundation/time/systemtime.h"
#include "groups/api/wire/connectmsg.h"
#include "groups/api/wire/framedmessage.h"
#include "groups/api/wire/optiontype.h"
#include "groups/api/wire/sessiondescriptions.h"
#include "groups/api/wire/sessioninfoutil.h"
#include "groups/api/wire/wirenames.h"

namespace qvlink::api {

namespace {

using foundation::loadBigEndian;
using foundation::storeBigEndian;

// Written into each legacy header built here and into the prologs of the CONNECTGRANT and of the
// ALIVE that follows it; the prolog of a CONNECTASK carries 0 instead.
constexpr std::uint32_t k_SERVICE_CODE = 9;
// The first read asks for this many bytes, and so does the wait for a grant after a CONNECTASK. It
// is only a starting request: `readCallback` works out the real need from the headers and asks
// again for more.
constexpr int k_ALIVE_READ_NUM_BYTES = 24;
// Enough of a prolog to reach the end of its packet length, which lies in bytes 4 to 7.
constexpr int k_PROLOG_START_NUM_BYTES = 8;

// Offsets in the legacy long header.
constexpr int k_LEGACY_LENGTH_OFFSET = 4;
constexpr int k_LEGACY_CONTEXT_OFFSET = 8;
// Bit 0 of this byte tells the forms apart: set means the short header, clear the long one. The
// ALIVE bytes and the service key are read only from the long form.
constexpr int k_LEGACY_FORM_OFFSET = 14;
// Four bytes: the mark twice, then the major and the minor protocol version. Version 1.2 travels
// as BB BB 01 02.
constexpr int k_LEGACY_ALIVE_OFFSET = 24;
constexpr int k_LEGACY_SERVICE_CODE_OFFSET = 52;
constexpr int k_LEGACY_SERVICE_KEY_OFFSET = 56;

// The legacy ALIVE announces the prolog framing with these two bytes.
constexpr unsigned char k_ALIVE_MARK = 0xBB;

// Applied first to this side's own product type and later to the peer's, so the flag in the
// session information has to be recomputed whenever the product type there is replaced.
bool isSdkProduct(std::uint32_t productType)
{
    return productType == 9 || productType == 11;
}

// A compression mask printed in hexadecimal without prefix.
struct HexMask {
    std::uint32_t d_mask;
};

std::ostream& operator<<(std::ostream& stream, const HexMask& mask)
{
    // A 32-bit value prints as at most 8 hexadecimal digits and a terminator, so 16 bytes suffice.
    // Formatting into a buffer also leaves the stream's own number format unchanged for the values
    // logged after it.
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(mask.d_mask));
    return stream << text;
}

// The bit of scheme `code` in a compression mask; 0 for a code that a
// 32-bit mask cannot carry.
std::uint32_t schemeBit(std::int32_t code)
{
    // The range check comes before the shift because shifting a 32-bit value by 32 or more, or by
    // a negative count, is undefined. Code 3 gives 0x8, code 31 gives 0x80000000, code 40 gives 0
    // and so never matches a mask.
    return code >= 0 && code < 32 ? (std::uint32_t(1) << code) : 0;
}

// The one-line print of a session information.
struct InfoText {
    // Only a reference is held, so this wrapper must not outlive the log statement that creates
    // it.
    const SessionInfo& d_info;
};

std::ostream& operator<<(std::ostream& stream, const InfoText& text)
{
    return text.d_info.print(stream);
}

// The version text of `version`, zero-filled to 32 bytes.
struct VersionField {
    explicit VersionField(const std::uint8_t* version) { formatVersionText(d_text, version); }
    char d_text[k_VERSION_TEXT_NUM_BYTES];
};

}  // namespace

// ---------------------------------------------------------------------------
// Construction

NuvrelSessionNegotiator::NuvrelSessionNegotiator(
    foundation::TransportAsyncChannel* channel, int mode, const Callback& callback,
    foundation::PooledBufferChainFactory* bufferFactory, std::uint32_t productType,
    const std::uint8_t* applicationVersion, const std::uint8_t* protocolVersion,
    std::uint32_t serialNumber, const char* features, int timeout,
    const std::vector<std::int32_t>& compressionSchemes, std::uint32_t flags,
    foundation::Allocator* allocator)
: NuvrelSessionNegotiator(channel, mode, callback, bufferFactory, productType, applicationVersion,
                          protocolVersion, serialNumber, features, timeout, flags, allocator)
{
    QV_LOG_SET_CATEGORY("NuvrelSessionNegotiator::NuvrelSessionNegotiator");
    // The order of this list is the order of preference: both sides walk it from the front and
    // take the first scheme that the masks allow.
    d_compressionSchemes.assign(compressionSchemes.begin(), compressionSchemes.end());
    QV_LOG_INFO << "Peer: " << d_sessionInfo.peerAddress()
                << " Compressions: " << static_cast<int>(d_compressionSchemes.size());
}

// `channel` must not be null, since its addresses are read here, and both version pointers must
// reach as many bytes as the member arrays hold. Null `features` become an empty text and a
// timeout of 0 or less becomes the default. Framing starts as legacy on both sides. The anchor
// points back to this object and is shared with the queued reads, which may outlive it.
NuvrelSessionNegotiator::NuvrelSessionNegotiator(
    foundation::TransportAsyncChannel* channel, int mode, const Callback& callback,
    foundation::PooledBufferChainFactory* bufferFactory, std::uint32_t productType,
    const std::uint8_t* applicationVersion, const std::uint8_t* protocolVersion,
    std::uint32_t serialNumber, const char* features, int timeout, std::uint32_t flags,
    foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_sessionInfo(d_allocator_p)
, d_channel_p(channel)
, d_mode(mode)
, d_callback(callback)
, d_state(INITIAL)
, d_bufferFactory_p(bufferFactory)
, d_applicationVersion{}
, d_protocolVersion{}
, d_legacyFraming(true)
, d_features(features ? features : "", d_allocator_p)
, d_timedReads(false)
, d_timeout(timeout > 0 ? timeout : k_DEFAULT_TIMEOUT)
, d_flags(flags)
, d_arena(d_arenaBuffer, sizeof d_arenaBuffer, d_allocator_p)
, d_connectPacket_p(nullptr)
, d_connectPacketLength(0)
, d_compressionSchemes(foundation::StlAllocator<std::int32_t>(d_allocator_p))
, d_anchor(std::allocate_shared<Anchor>(foundation::StlAllocator<Anchor>(d_allocator_p), this))
{
    QV_LOG_SET_CATEGORY("NuvrelSessionNegotiator::NuvrelSessionNegotiator");
    std::memcpy(d_applicationVersion, applicationVersion, sizeof d_applicationVersion);
    std::memcpy(d_protocolVersion, protocolVersion, sizeof d_protocolVersion);
    // These values describe this side until a connect message from the peer is read. The
    // CONNECTASK takes its product type and serial number from here, so they must be set before
    // `start`.
    d_sessionInfo.productType() = productType;
    d_sessionInfo.isSdk() = isSdkProduct(productType);
    d_sessionInfo.serialNumber() = serialNumber;
    d_sessionInfo.localAddress() = channel->localAddress();
    d_sessionInfo.peerAddress() = channel->peerAddress();
    // Only a channel of this type gets reads with a deadline. On other channels `d_timeout` has no
    // effect and a silent peer is waited for until the read ends or `cancel` is called.
    d_timedReads = dynamic_cast<foundation::ChannelPoolChannel*>(channel) != nullptr;
    QV_LOG_DEBUG << "features = " << d_features;
}

NuvrelSessionNegotiator::~NuvrelSessionNegotiator()
{
    // The order matters: `cancel` first marks the negotiation COMPLETE and withdraws a queued read
    // without calling the owner back. Clearing the anchor then makes a read callback that starts
    // later find null instead of a destroyed object.
    cancel();
    d_anchor->store(nullptr, std::memory_order_release);
}

const char* NuvrelSessionNegotiator::stateToString(int state)
{
    switch (state) {
      case INITIAL:
        return "INITIAL";
      case ALIVE_WAIT:
        return "ALIVE_WAIT";
      case CONNECTGRANT_WAIT:
        return "CONNECTGRANT_WAIT";
      case CONNECTASK_WAIT:
        return "CONNECTASK_WAIT";
      case COMPLETE:
        return "COMPLETE";
      default:
        return "UNKNOWN";
    }
}

// ---------------------------------------------------------------------------
// Completion

bool NuvrelSessionNegotiator::advance(int from, int to)
{
    // Succeeds only while the state is still `from`; a failure is taken by the callers as a
    // `cancel` that came in between. The strong form is needed because a spurious failure would be
    // mistaken for that cancellation and the handshake would stop without a result.
    return d_state.compare_exchange_strong(from, to, std::memory_order_acq_rel);
}

// The exchange gives true to exactly one caller, even when a read callback and `cancel` race. A
// handler that gets true owes the owner one call of `notify`; one that gets false must return
// quietly.
bool NuvrelSessionNegotiator::complete()
{
    return d_state.exchange(COMPLETE, std::memory_order_acq_rel) != COMPLETE;
}

// Claims the outcome and reports it in one step. It must not be used after a successful
// `complete`, because it would then find COMPLETE and report nothing; such paths call `notify`
// directly.
void NuvrelSessionNegotiator::finish(int result)
{
    if (!complete()) {
        return;
    }
    notify(result);
}

// Ends the read and the negotiation together. Without `consumeAll` the consumed count stays as the
// caller left it, so that bytes can be kept for another reader.
void NuvrelSessionNegotiator::fail(ReadState* state, int result, bool consumeAll)
{
    if (consumeAll) {
        *state->d_numConsumed_p = state->d_available;
    }
    *state->d_numNeeded_p = 0;
    // The counts are written before this call because the owner's callback may destroy the
    // negotiator; nothing may follow it.
    finish(result);
}

// ---------------------------------------------------------------------------
// Start, cancel and reads

int NuvrelSessionNegotiator::start()
{
    QV_LOG_SET_CATEGORY("NuvrelSessionNegotiator::start");
    // A copy, not a reference as in the read handlers: the log statements after `read` use it when
    // this object may already be gone.
    const foundation::IPv4Address peer = d_sessionInfo.peerAddress();
    QV_LOG_INFO << "negotiating with " << peer;

    if (d_mode == e_CONNECTING) {
        // The state is set before the read is queued, so that a callback running at once on
        // another thread finds ALIVE_WAIT and not INITIAL.
        d_state.store(ALIVE_WAIT, std::memory_order_release);
        QV_LOG_DEBUG << "reading";
    }
    else {
        // With protocol version 1.2 this is BB BB 01 02. A peer that also speaks major version 1
        // or above finds the two marks and a non-zero major version, and answers in the prolog
        // framing.
        unsigned char aliveBytes[4] = {k_ALIVE_MARK, k_ALIVE_MARK, d_protocolVersion[0],
                                       d_protocolVersion[1]};
        // Zero-filled because the whole field is copied into the header, not just the text. The
        // longest text is 8 characters of greeting, 15 of IPv4 address, a colon and 5 port digits,
        // 29 in all, so it fits with its terminator.
        char serviceKey[k_VERSION_TEXT_NUM_BYTES] = {};
        char ipText[foundation::IPv4Address::k_MAX_IP_TEXT];
        d_sessionInfo.localAddress().formatIpAddress(ipText);
        std::snprintf(serviceKey, sizeof serviceKey, "Hi from %s:%d", ipText,
                      d_sessionInfo.localAddress().portNumber());
        const std::shared_ptr<foundation::PooledBufferChain> alive =
            buildLegacyMessage(MessageType::ALIVE, nullptr, aliveBytes, serviceKey, nullptr, 0);
        QV_LOG_DEBUG << "sending ALIVE to " << peer;
        QV_LOG_TRACE << "\n" << ChainDump(*alive);
        const int rc = d_channel_p->write(foundation::DataMsg(alive, 0));
        if (rc != 0) {
            QV_LOG_DEBUG << " write failed rc: " << rc << " from " << peer;
            // The failure reaches the owner through the callback, which here runs inside `start`;
            // the return value is 0 on every path and says nothing about the outcome.
            finish(e_IO_ERROR);
            return 0;
        }
        // Set after the ALIVE is written but before the read is queued: the answer is only seen
        // through that read, so its handler is sure to find this state.
        d_state.store(CONNECTASK_WAIT, std::memory_order_release);
    }

    // Once the read is queued, its completion may run (and the owner may
    // destroy this negotiator) on the channel's thread: nothing of this
    // object is touched after a successful `read`.
    const int rc = read(k_ALIVE_READ_NUM_BYTES);
    if (rc != 0) {
        QV_LOG_DEBUG << " read failed rc: " << rc << " from " << peer;
        finish(e_IO_ERROR);
        return 0;
    }
    QV_LOG_DEBUG << "started";
    return 0;
}

void NuvrelSessionNegotiator::cancel()
{
    QV_LOG_SET_CATEGORY("NuvrelSessionNegotiator.cancel");
    // COMPLETE must be in place before `cancelRead`, because the cancelled read may call back with
    // a failure status, and `readCallback` stays silent only when it sees this state. The old
    // value tells whether there is anything to cancel. The owner gets no callback for a
    // cancellation.
    const int previous = d_state.exchange(COMPLETE, std::memory_order_acq_rel);
    if (previous == COMPLETE) {
        return;
    }
    QV_LOG_INFO << "Cancelling read during negotiation with " << d_sessionInfo.peerAddress()
                << ". Current state: " << stateToString(previous);
    // A negotiation that never started has no read of its own to cancel;
    // the channel may serve someone else's.
    if (previous != INITIAL) {
        d_channel_p->cancelRead();
    }
}

int NuvrelSessionNegotiator::read(int numBytes)
{
    QV_LOG_SET_CATEGORY("NuvrelSessionNegotiator::read");
    // The callback holds its own share of the anchor and not `this`, so the pointer it tests stays
    // valid memory even when the channel calls back after the negotiator was destroyed.
    const std::shared_ptr<Anchor> anchor = d_anchor;
    const foundation::TransportAsyncChannel::ReadCallback callback =
        [anchor](int status, int* numConsumed, int* numNeeded, const foundation::DataMsg& data) {
            // This acquiring load pairs with the releasing store of null in the destructor.
            NuvrelSessionNegotiator* negotiator = anchor->load(std::memory_order_acquire);
            if (!negotiator) {
                // The negotiator is gone: leave the bytes to the next reader.
                *numConsumed = 0;
                *numNeeded = 0;
                return;
            }
            negotiator->readCallback(status, numConsumed, numNeeded, data);
        };
    if (d_timedReads) {
        QV_LOG_DEBUG << "doing timed read from " << d_sessionInfo.peerAddress();
        // The deadline is a point in time, computed anew for each call of this method as now plus
        // `d_timeout`.
        foundation::TimeInterval deadline = foundation::CurrentTime::now();
        deadline.addInterval(d_timeout, 0);
        return d_channel_p->timedRead(numBytes, deadline, callback);
    }
    QV_LOG_DEBUG << "channel reading";
    return d_channel_p->read(numBytes, callback);
}

void NuvrelSessionNegotiator::readCallback(int status, int* numConsumed, int* numNeeded,
                                           const foundation::DataMsg& data)
{
    QV_LOG_SET_CATEGORY("NuvrelSessionNegotiator::readCallback");
    const foundation::IPv4Address& peer = d_sessionInfo.peerAddress();
    // Zero for a failed read or one without data, so that a later `fail` that consumes everything
    // cannot claim bytes that were never delivered.
    const int available = status == 0 && data.data() ? data.length() : 0;
    ReadState readState{numConsumed, numNeeded, available};

    if (status != 0) {
        if (state() == COMPLETE) {
            return;  // cancelled
        }
        QV_LOG_DEBUG << " read failed, result: " << status << " from " << peer;
        *numConsumed = 0;
        *numNeeded = 0;
        // Only the channel's timeout status is reported as a timeout; every other non-zero status
        // becomes an I/O error.
        finish(status == foundation::ReadResult::READ_TIMEOUT ? e_TIMEOUT : e_IO_ERROR);
        return;
    }
    if (state() == COMPLETE) {
        // Data that raced with `cancel`: it belongs to whoever reads next.
        *numConsumed = 0;
        *numNeeded = 0;
        return;
    }

    if (!data.data()) {
        // A success without data: the channel failed to deliver.
        QV_LOG_DEBUG << " read failed, result: " << status << " from " << peer;
        fail(&readState, e_IO_ERROR);
        return;
    }
    QV_LOG_TRACE << "Got message: bytes:" << available << "\n" << ChainDump(*data.data());

    // Once the framing has switched to prologs nothing here switches it back, so later reads skip
    // the detection below.
    if (!d_legacyFraming) {
        readCallbackNew(&readState, data);
        return;
    }

    // Two bytes settle the framing. A legacy message starts with its type as a big-endian 32-bit
    // number, so a type such as 2 begins with 00, while a prolog begins with its major version,
    // such as 01. With one byte or none available, the code falls through to the legacy path, asks
    // for a short header and decides on the next call.
    unsigned char start[2] = {0, 0};
    if (available > 1) {
        data.data()->copyOut(reinterpret_cast<char*>(start), 2, 0);
    }
    // The opening ALIVE is accepted only in the legacy framing, so a prolog in ALIVE_WAIT is a
    // protocol error. In the later states the peer may choose, and its first prolog switches this
    // side over and supplies the protocol version.
    if (available > 1 && start[0] != 0) {
        // A message prolog: its first byte is the major version.
        if (state() != ALIVE_WAIT) {
            d_legacyFraming = false;
            d_sessionInfo.protocolVersion() = {start[0], start[1], 0, 0};
            readCallbackNew(&readState, data);
            return;
        }
        QV_LOG_DEBUG << " negotiation error. ALIVE_WAIT == d_state "
                     << " mj: " << static_cast<int>(start[0]) << " from " << peer;
        fail(&readState, e_PROTOCOL_ERROR);
        return;
    }

    // The legacy framing.
    *numConsumed = 0;
    *numNeeded = 0;
    // The needed count is the total from the start of the message, not the number still missing,
    // and nothing is consumed while a message is incomplete. Each call therefore parses again from
    // the first byte.
    if (available < k_LEGACY_SHORT_HEADER_NUM_BYTES) {
        *numNeeded = k_LEGACY_SHORT_HEADER_NUM_BYTES;
        return;
    }
    unsigned char header[k_LEGACY_LONG_HEADER_NUM_BYTES] = {};
    // The result has three cases: negative for a header that cannot be parsed, positive for the
    // number of bytes still missing, 0 when `header` is filled. With 30 bytes available and a
    // result of 10, the next request is for 40.
    const int rc = parseMsgHeader(header, *data.data(), 0);
    if (rc < 0) {
        QV_LOG_DEBUG << " parseMsgHeader failed and returned bytesNeeded: " << rc << " from "
                     << peer;
        fail(&readState, e_IO_ERROR);
        return;
    }
    if (rc > 0) {
        *numNeeded = available + rc;
        return;
    }
    const std::uint32_t messageLength =
        loadBigEndian<std::uint32_t>(header + k_LEGACY_LENGTH_OFFSET);
    // Checked before the wait below, so that an excessive length ends the negotiation at once
    // instead of leaving it waiting for that many bytes.
    if (messageLength >= k_MAX_MESSAGE_LENGTH) {
        QV_LOG_DEBUG << " bad msgLen: " << messageLength << " from " << peer;
        fail(&readState, e_PROTOCOL_ERROR);
        return;
    }
    if (std::uint32_t(available) < messageLength) {
        *numNeeded = static_cast<int>(messageLength);
        return;
    }
    *numConsumed = static_cast<int>(messageLength);
    // The consumed count now covers exactly this message, so bytes behind it stay in the channel
    // unless the handler consumes everything available.
    handleLegacyMessage(&readState, data, header);
}

// ---------------------------------------------------------------------------
// The legacy framing

std::shared_ptr<foundation::PooledBufferChain> NuvrelSessionNegotiator::buildLegacyMessage(
    std::uint32_t type, const unsigned char* contextId, const unsigned char* aliveBytes,
    const char* serviceKey, const void* body, int bodyLength)
{
    // The header starts zeroed, and each null argument leaves its field that way; for example, a
    // grant has no ALIVE bytes and an ALIVE has no context id.
    unsigned char header[k_LEGACY_LONG_HEADER_NUM_BYTES] = {};
    storeBigEndian<std::uint32_t>(header, type);
    // The length counts the long header as well as the body, as `readCallback` expects when it
    // waits for the whole message.
    storeBigEndian<std::uint32_t>(header + k_LEGACY_LENGTH_OFFSET,
          static_cast<std::uint32_t>(k_LEGACY_LONG_HEADER_NUM_BYTES + bodyLength));
    if (contextId) {
        std::memcpy(header + k_LEGACY_CONTEXT_OFFSET, contextId, 4);
    }
    header[k_LEGACY_FORM_OFFSET] = 0;  // the long form
    if (aliveBytes) {
        std::memcpy(header + k_LEGACY_ALIVE_OFFSET, aliveBytes, 4);
    }
    storeBigEndian<std::uint32_t>(header + k_LEGACY_SERVICE_CODE_OFFSET, k_SERVICE_CODE);
    if (serviceKey) {
        // The full field is copied regardless of where the text ends, so `serviceKey` must point
        // to that many readable bytes; both the greeting in `start` and `VersionField` provide
        // them.
        std::memcpy(header + k_LEGACY_SERVICE_KEY_OFFSET, serviceKey, k_VERSION_TEXT_NUM_BYTES);
    }
    std::shared_ptr<foundation::PooledBufferChain> chain = d_bufferFactory_p->allocate(0);
    chain->append(reinterpret_cast<const char*>(header), sizeof header);
    if (body && bodyLength > 0) {
        chain->append(static_cast<const char*>(body), bodyLength);
    }
    return chain;
}

std::shared_ptr<foundation::PooledBufferChain> NuvrelSessionNegotiator::buildLegacyConnectMsg(
    std::uint32_t type, bool isAsk, int textLength)
{
    String body(d_allocator_p);
    // Zeroing the body first gives the fields not stored below a defined value. A grant leaves its
    // serial number and product type at 0, which is why `loadConnectionInfo` does not take the
    // product type from one.
    body.resize(static_cast<std::size_t>(ConnectMsg::k_HEADER_NUM_BYTES), '\0');
    unsigned char* fields = reinterpret_cast<unsigned char*>(&body[0]);
    storeBigEndian<std::uint32_t>(fields + 4, foundation::platform::currentProcessId());
    if (isAsk) {
        storeBigEndian<std::uint32_t>(fields + 8, ConnectMsg::e_CONNECTASK);
        storeBigEndian<std::uint32_t>(fields + 16, d_sessionInfo.serialNumber());
        storeBigEndian<std::uint32_t>(fields + 20, d_sessionInfo.productType());
    }
    else {
        storeBigEndian<std::uint32_t>(fields + 8, ConnectMsg::e_CONNECTGRANT);
    }
    storeBigEndian<std::uint32_t>(fields + 24, static_cast<std::uint32_t>(textLength));
    // `textLength` must not exceed the size of `d_features`, since that many bytes are read from
    // it. The callers pass either the full size or 0, and the latter sends no text.
    body.append(d_features.data(), static_cast<std::size_t>(textLength));
    static const unsigned char k_GRANT_CONTEXT[4] = {0xC0, 0, 0, 0};
    const VersionField version(d_applicationVersion);
    // The application version travels as text in the service key field, where the receiver's
    // `loadConnectionInfo` looks for it. Only a grant sets the context bytes.
    return buildLegacyMessage(type, isAsk ? nullptr : k_GRANT_CONTEXT, nullptr, version.d_text,
                              body.data(), static_cast<int>(body.size()));
}

void NuvrelSessionNegotiator::handleLegacyMessage(ReadState* state,
                                                  const foundation::DataMsg& data,
                                                  const unsigned char* header)
{
    QV_LOG_SET_CATEGORY("NuvrelSessionNegotiator::readCallback");
    const foundation::IPv4Address& peer = d_sessionInfo.peerAddress();
    const std::uint32_t type = loadBigEndian<std::uint32_t>(header);
    const int messageLength = loadBigEndian<std::int32_t>(header + k_LEGACY_LENGTH_OFFSET);
    const bool isShortForm = (header[k_LEGACY_FORM_OFFSET] & 1) != 0;
    // A snapshot for choosing the branch. A `cancel` that arrives afterwards is caught by
    // `advance` or `complete` before anything is sent or reported.
    const int current = this->state();

    // 1. The peer's ALIVE: answer with a CONNECTASK, in the prolog framing
    //    when the ALIVE announces it and this side speaks it.
    if (type == MessageType::ALIVE && current == ALIVE_WAIT) {
        const unsigned char* mark = header + k_LEGACY_ALIVE_OFFSET;
        if (!isShortForm && d_protocolVersion[0] >= 1 && mark[0] == k_ALIVE_MARK &&
            mark[1] == k_ALIVE_MARK && mark[2] != 0) {
            d_legacyFraming = false;
            d_sessionInfo.protocolVersion() = {mark[2], mark[3], 0, 0};
        }
        if (!d_legacyFraming) {
            // The state is still ALIVE_WAIT here. That tells the prolog handler that the ALIVE was
            // already parsed and consumed, so it goes straight to sending its CONNECTASK.
            readCallbackNew(state, data);
            return;
        }
        QV_LOG_DEBUG << "received ALIVE from " << peer;
        const std::shared_ptr<foundation::PooledBufferChain> ask = buildLegacyConnectMsg(
            MessageType::CONNECTASK, true, static_cast<int>(d_features.size()));
        *state->d_numNeeded_p = k_ALIVE_READ_NUM_BYTES;
        // The state moves before the CONNECTASK is written, so that a quick CONNECTGRANT finds
        // CONNECTGRANT_WAIT. The needed count set above keeps the read going for that answer.
        if (!advance(ALIVE_WAIT, CONNECTGRANT_WAIT)) {
            *state->d_numNeeded_p = 0;  // cancelled meanwhile
            return;
        }
        QV_LOG_DEBUG << "sending CONNECTASK to " << peer;
        QV_LOG_TRACE << "\n" << ChainDump(*ask);
        const int rc = d_channel_p->write(foundation::DataMsg(ask, 0));
        if (rc != 0) {
            QV_LOG_DEBUG << " write failed rc: " << rc << " from " << peer;
            fail(state, e_IO_ERROR);
        }
        return;
    }

    // 2. A CONNECTASK (or an ALIVE in another state), answered in the
    //    serving mode.
    if (type == MessageType::CONNECTASK || type == MessageType::ALIVE) {
        QV_LOG_DEBUG << "received CONNECTASK from " << peer;
        // In any other state control falls through to the third part, where the same message types
        // can still complete a side that is waiting for its grant.
        if (current == CONNECTASK_WAIT) {
            // The peer's data must be loaded before any result is reported, because the callback
            // receives the session information, and the version test below depends on it too.
            loadConnectionInfo(data, header, messageLength);
            *state->d_numConsumed_p = state->d_available;
            *state->d_numNeeded_p = 0;
            // From here on `cancel` has no effect and this branch owns the outcome, so each path
            // below ends in exactly one `notify` and none may use `finish` or `fail`.
            if (!complete()) {
                return;
            }
            QV_LOG_TRACE << "ASKBUF Length: " << messageLength
                         << " TOTAL DATAMSG Length: " << state->d_available;
            // The owner answers the CONNECTASK itself in this mode. Nothing is written here, and
            // the copied packet stays available in `d_connectPacket_p`.
            if (d_flags & e_LEAVE_CONNECTASK_TO_OWNER) {
                notify(e_CONNECTASK_RECEIVED);
                return;
            }
            int textLength = static_cast<int>(d_features.size());
            const SessionInfo::VersionBytes& peerVersion = d_sessionInfo.applicationVersion();
            const std::uint32_t peerVersionNumber = loadBigEndian<std::uint32_t>(
                reinterpret_cast<const unsigned char*>(peerVersion.data()));
            if (textLength != 0 && peerVersionNumber < 0x02000000U) {
                QV_LOG_DEBUG << "Sending features on CONNECTGRANT disabled"
                             << " legacy appVersion " << peerVersionNumber;
                textLength = 0;
            }
            const std::shared_ptr<foundation::PooledBufferChain> grant =
                buildLegacyConnectMsg(MessageType::CONNECTGRANT, false, textLength);
            QV_LOG_DEBUG << "sending CONNECTGRANT to " << peer;
            QV_LOG_TRACE << "\n" << ChainDump(*grant);
            const int rc = d_channel_p->write(foundation::DataMsg(grant, 0));
            if (rc != 0) {
                QV_LOG_DEBUG << " write failed rc: " << rc << " from " << peer;
                notify(e_IO_ERROR);
                return;
            }
            if (d_flags & e_SEND_ALIVE_AFTER_GRANT) {
                const std::shared_ptr<foundation::PooledBufferChain> alive =
                    buildLegacyMessage(MessageType::ALIVE, nullptr, nullptr, nullptr, nullptr, 0);
                QV_LOG_DEBUG << "sending ALIVE to " << peer;
                QV_LOG_TRACE << "\n" << ChainDump(*alive);
                d_channel_p->write(foundation::DataMsg(alive, 0));
            }
            QV_LOG_INFO << "negotiation successful with " << peer;
            notify(e_SUCCESS);
            return;
        }
    }

    // 3. The CONNECTGRANT (or one of the above in another state). While a
    //    grant is awaited, any of them completes the negotiation.
    if (type == MessageType::CONNECTGRANT || type == MessageType::CONNECTASK ||
        type == MessageType::ALIVE) {
        QV_LOG_DEBUG << "received CONNECTGRANT from " << peer;
        // Unlike the CONNECTASK branch, this one leaves the consumed count at the length of the
        // message, so whatever the peer sent behind its grant is kept for the next reader of the
        // channel.
        if (current == CONNECTGRANT_WAIT) {
            loadConnectionInfo(data, header, messageLength);
            if (!complete()) {
                return;
            }
            QV_LOG_INFO << "negotiation successful with " << peer;
            notify(e_SUCCESS);
            return;
        }
    }

    // 4. Anything else.
    QV_LOG_DEBUG << " bad msg.type(): " << type << " from " << peer;
    fail(state, e_PROTOCOL_ERROR);
}

void NuvrelSessionNegotiator::loadConnectionInfo(const foundation::DataMsg& data,
                                                 const unsigned char* header, int messageLength)
{
    QV_LOG_SET_CATEGORY("NuvrelSessionNegotiator::loadConnectionInfo");
    const bool isShortForm = (header[k_LEGACY_FORM_OFFSET] & 1) != 0;
    const int headerLength =
        isShortForm ? k_LEGACY_SHORT_HEADER_NUM_BYTES : k_LEGACY_LONG_HEADER_NUM_BYTES;

    // The chain may be split over several buffers, while the parsing below needs contiguous bytes.
    // The copy lives in `d_arena`, so `d_connectPacket_p` stays valid as long as the negotiator
    // does.
    char* copy = static_cast<char*>(d_arena.allocate(static_cast<std::uint64_t>(messageLength)));
    data.data()->copyOut(copy, messageLength, 0);
    d_connectPacket_p = copy;
    d_connectPacketLength = messageLength;

    // The service key, up to its first zero byte (long form only).
    char versionText[k_VERSION_TEXT_NUM_BYTES + 1] = {};
    // The array is one byte longer than the field, so a key that fills the field completely still
    // ends in a zero byte for the version parser.
    if (!isShortForm) {
        std::memcpy(versionText, header + k_LEGACY_SERVICE_KEY_OFFSET, k_VERSION_TEXT_NUM_BYTES);
    }

    const unsigned char* body = reinterpret_cast<const unsigned char*>(copy) + headerLength;
    const int present = messageLength - headerLength;
    std::uint32_t processId = 0;
    std::uint32_t productType = 0;
    int textLength = 0;
    // Each field is read only when the body reaches past its end; a shorter body leaves the value
    // at 0 instead of failing the negotiation.
    if (present >= 8) {
        processId = loadBigEndian<std::uint32_t>(body + 4);
    }
    if (present >= ConnectMsg::k_FIXED_NUM_BYTES) {
        productType = loadBigEndian<std::uint32_t>(body + 20);
    }
    if (present >= ConnectMsg::k_HEADER_NUM_BYTES) {
        const std::uint32_t announced =
            loadBigEndian<std::uint32_t>(body + ConnectMsg::k_FIXED_NUM_BYTES);
        const std::uint32_t after = std::uint32_t(present - ConnectMsg::k_HEADER_NUM_BYTES);
        // The announced length is limited to the bytes that really follow: 100 announced with 60
        // present gives 60. A value with the top bit set would be negative as an `int` and counts
        // as no text.
        if (announced != 0 && (announced & 0x80000000U) == 0) {
            textLength = static_cast<int>(announced < after ? announced : after);
        }
    }

    d_sessionInfo.processId() = processId;
    parseVersionText(d_sessionInfo.applicationVersion().data(),
                     isShortForm ? nullptr : versionText, 0);
    // The product type is taken from a CONNECTASK or an ALIVE but not from a grant, whose field is
    // left at zero by `buildLegacyConnectMsg`; this side's own value then stays in place.
    if (loadBigEndian<std::uint32_t>(header) != MessageType::CONNECTGRANT) {
        d_sessionInfo.productType() = productType;
        d_sessionInfo.isSdk() = isSdkProduct(productType);
    }
    if (textLength > 0) {
        // The feature parser reads up to a zero byte: it gets a terminated
        // copy.
        const char* text = reinterpret_cast<const char*>(body) + ConnectMsg::k_HEADER_NUM_BYTES;
        d_sessionInfo.rawFeatureText().assign(text, static_cast<std::size_t>(textLength));
        const String terminated(d_sessionInfo.rawFeatureText(), d_allocator_p);
        const int count =
            SessionInfoUtil::addFeatures(&d_sessionInfo, terminated.c_str(), textLength,
                                         d_allocator_p);
        QV_LOG_DEBUG << "Client:" << d_sessionInfo.peerAddress()
                     << ", Unparsed Features Length: " << textLength
                     << ", Unparsed Features: " << terminated << ", Parsed Tokens: " << count;
    }
}

// ---------------------------------------------------------------------------
// The prolog framing

void NuvrelSessionNegotiator::readCallbackNew(ReadState* state, const foundation::DataMsg& data)
{
    QV_LOG_SET_CATEGORY("NuvrelSessionNegotiator::readCallbackNew");
    const foundation::IPv4Address& peer = d_sessionInfo.peerAddress();
    const int current = this->state();

    MessageProlog prolog(d_allocator_p);
    int prologLength = 0;
    std::uint32_t packetLength = 0;
    // Parsing is skipped in that state: `data` holds a legacy message, the prolog stays at its
    // default and the consumed count is the one `readCallback` has set.
    int type = MessageType::ALIVE;  // in ALIVE_WAIT: the legacy ALIVE, consumed already
    if (current != ALIVE_WAIT) {
        *state->d_numConsumed_p = 0;
        *state->d_numNeeded_p = 0;
        if (state->d_available < k_PROLOG_START_NUM_BYTES) {
            *state->d_numNeeded_p = k_PROLOG_START_NUM_BYTES;
            return;
        }
        unsigned char start[k_PROLOG_START_NUM_BYTES];
        data.data()->copyOut(reinterpret_cast<char*>(start), k_PROLOG_START_NUM_BYTES, 0);
        // This length covers the prolog as well as the payload. With 60 bytes available and a
        // length of 100, nothing is consumed, 100 are requested and the next call starts again
        // from the first byte.
        packetLength = loadBigEndian<std::uint32_t>(start + 4);
        if (packetLength >= k_MAX_MESSAGE_LENGTH) {
            QV_LOG_WARN << "Invalid PacketLength " << packetLength << " from " << peer;
            fail(state, e_PROTOCOL_ERROR);
            return;
        }
        if (std::uint32_t(state->d_available) < packetLength) {
            *state->d_numNeeded_p = static_cast<int>(packetLength);
            return;
        }
        {
            foundation::PooledBufferChainStreamBuf stream(data.data());
            prologLength = prolog.load(stream);
        }
        // A well-formed prolog lies inside its packet (the load checks the
        // long form's lengths and a short form's minimum).
        if (prologLength < 0 || std::uint32_t(prologLength) > packetLength) {
            QV_LOG_DEBUG << "prolog.load() failed"
                         << " from " << peer;
            fail(state, e_IO_ERROR);
            return;
        }
        *state->d_numConsumed_p = static_cast<int>(packetLength);
        type = prolog.messageType();
    }

    switch (type) {
      case MessageType::CONNECTASK: {
        QV_LOG_DEBUG << "received CONNECTASK from " << peer;
        if (current != CONNECTASK_WAIT) {
            QV_LOG_DEBUG << "received unexpected CONNECTASK from " << peer;
            fail(state, e_PROTOCOL_ERROR);
            return;
        }
        if (d_mode != e_SERVING) {
            QV_LOG_DEBUG << " CONNECTASK not expected from " << peer;
            fail(state, e_PROTOCOL_ERROR);
            return;
        }
        readConnectMsg(prolog, prologLength, packetLength, data);
        // Must run before `sendConnectGrant`, which chooses the compression from the mask that is
        // stored here.
        readOptions(prolog, false);
        if (d_flags & e_LEAVE_CONNECTASK_TO_OWNER) {
            // Not an error in this case: `fail` serves to consume the delivered bytes and to
            // report that the CONNECTASK awaits the owner's answer.
            fail(state, e_CONNECTASK_RECEIVED);
            return;
        }
        // The outcome is claimed before the grant goes out, so a cancelled negotiation sends
        // nothing. `sendConnectGrant` relies on this and reports with `notify`.
        if (!complete()) {
            return;
        }
        sendConnectGrant(state);
        return;
      }
      case MessageType::CONNECTGRANT: {
        const int result = handleConnectGrant(state, prolog, prologLength, packetLength, data);
        // `handleConnectGrant` only judges the grant and returns a result; claiming and reporting
        // happen here, so a `cancel` during its work still suppresses the callback.
        finish(result);
        return;
      }
      case MessageType::ALIVE: {
        QV_LOG_DEBUG << "received ALIVE from " << peer;
        if (d_mode != e_CONNECTING) {
            QV_LOG_DEBUG << " ALIVE was not expected from " << peer;
            fail(state, e_PROTOCOL_ERROR);
            return;
        }
        MessageProlog ask(d_protocolVersion[0], d_protocolVersion[1], MessageType::CONNECTASK,
                          0, d_allocator_p);
        *state->d_numNeeded_p = k_ALIVE_READ_NUM_BYTES;
        // As in the legacy exchange, the state must change before the write so that the grant is
        // expected when it arrives.
        if (!advance(current, CONNECTGRANT_WAIT)) {
            *state->d_numNeeded_p = 0;  // cancelled meanwhile
            return;
        }
        if (!d_compressionSchemes.empty()) {
            std::uint32_t mask = 0;
            for (const std::int32_t code : d_compressionSchemes) {
                // Schemes 1 and 3 give 0x2 | 0x8 = 0xA. A repeated code changes nothing, and one
                // outside 0 to 31 adds no bit.
                mask |= schemeBit(code);
            }
            unsigned char option[8] = {};
            // The option value is two words long: the first stays zero and the second holds the
            // mask, which is where `readOptions` looks for it.
            storeBigEndian<std::uint32_t>(option + 4, mask);
            ask.addOption(OptionType::PROTOCOL_OPTION_SUPPORTED_ENCODINGS, option, 2);
            // Kept for the grant, which `handleConnectGrant` accepts with compression only if the
            // scheme was among those asked.
            d_sessionInfo.compressionSchemesAsked() = mask;
            QV_LOG_DEBUG << "sending CONNECTASK compression: " << mask << " " << InfoText{d_sessionInfo};
        }
        else {
            QV_LOG_DEBUG << "sending CONNECTASK " << InfoText{d_sessionInfo};
        }
        if (sendConnectMsg(&ask) != 0) {
            fail(state, e_IO_ERROR);
        }
        return;
      }
      default:
        QV_LOG_DEBUG << " bad message type:  " << type << " from " << peer;
        fail(state, e_PROTOCOL_ERROR);
        return;
    }
}

void NuvrelSessionNegotiator::readOptions(const MessageProlog& prolog, bool isGrant)
{
    QV_LOG_SET_CATEGORY("NuvrelSessionNegotiator::readOptions");
    for (OptionIterator it = prolog.begin(); it != prolog.endOptions(); ++it) {
        const int valueLength = it.numWords() * 4;
        if (it.type() == OptionType::PROTOCOL_OPTION_SERVICE_KEY) {
            // A full service key is 32 bytes, 8 words of value, and 8 + 1 = 9. Another size is
            // only logged; the value is parsed all the same, bounded by its own length.
            if (it.numWords() + 1 != 9) {
                QV_LOG_TRACE << "Unexpected size of service key: " << valueLength;
            }
            // An empty value stays empty: a length of 0 would make the
            // parser look for a terminator past the option.
            parseVersionText(d_sessionInfo.applicationVersion().data(),
                             valueLength > 0 ? reinterpret_cast<const char*>(it.value()) : nullptr,
                             valueLength);
        }
        else if (it.type() == OptionType::PROTOCOL_OPTION_SUPPORTED_ENCODINGS) {
            // The mask sits in the second word, so a shorter value cannot be read; it is logged
            // and the stored mask keeps its previous value.
            if (it.numWords() >= 2) {
                const std::uint32_t mask = loadBigEndian<std::uint32_t>(it.value() + 4);
                // The same option type travels in both directions, and the message that carries it
                // decides its meaning: the schemes offered in a CONNECTASK, the one chosen in a
                // CONNECTGRANT.
                if (isGrant) {
                    d_sessionInfo.compressionSchemesGranted() = mask;
                    QV_LOG_DEBUG << "Got compression option on CONNECTGRANT " << mask;
                }
                else {
                    d_sessionInfo.compressionSchemesAsked() = mask;
                    QV_LOG_DEBUG << "Got compression option on CONNECTASK " << mask;
                }
            }
            else {
                QV_LOG_WARN << "Invalid PROTOCOL_OPTION_SUPPORTED_ENCODINGS "
                            << "len = " << valueLength << " prolog: " << prolog
                            << " session: " << InfoText{d_sessionInfo};
            }
        }
    }
}

int NuvrelSessionNegotiator::handleConnectGrant(ReadState* state, const MessageProlog& prolog,
                                                int prologLength, std::uint32_t packetLength,
                                                const foundation::DataMsg& data)
{
    QV_LOG_SET_CATEGORY("NuvrelSessionNegotiator::handleConnectGrant");
    const foundation::IPv4Address& peer = d_sessionInfo.peerAddress();
    QV_LOG_DEBUG << "received CONNECTGRANT from " << peer;
    if (this->state() != CONNECTGRANT_WAIT) {
        QV_LOG_DEBUG << " CONNECTGRANT not expected "
                     << " from " << peer;
        *state->d_numConsumed_p = state->d_available;
        *state->d_numNeeded_p = 0;
        return e_PROTOCOL_ERROR;
    }
    readConnectMsg(prolog, prologLength, packetLength, data);
    readOptions(prolog, true);

    SessionInfo::VersionBytes& protocolVersion = d_sessionInfo.protocolVersion();
    const int major = prolog.majorVersion();
    const int minor = prolog.minorVersion();
    // The version in the grant's prolog takes precedence over the one announced in the ALIVE:
    // after an ALIVE with 1.2, a grant with 1.1 leaves the session at 1.1.0.0.
    if (major != protocolVersion[0] || minor != protocolVersion[1]) {
        QV_LOG_DEBUG << "Updating protocol version to " << major << "." << minor << " for "
                     << peer;
        protocolVersion = {static_cast<std::uint8_t>(major), static_cast<std::uint8_t>(minor), 0,
                           0};
    }

    const std::uint32_t asked = d_sessionInfo.compressionSchemesAsked();
    const std::uint32_t granted = d_sessionInfo.compressionSchemesGranted();
    // A grant without compression is a success even if schemes were asked for; the session then
    // simply runs uncompressed.
    if (granted == 0) {
        QV_LOG_DEBUG << "No compression granted for session with  " << peer;
        QV_LOG_INFO << "negotiation successful with " << InfoText{d_sessionInfo};
        return e_SUCCESS;
    }
    if (asked == 0) {
        QV_LOG_ERROR << "Negotiation failure, unexpected compression scheme on Grant"
                     << " from " << peer << " asked: " << HexMask{asked}
                     << ", granted: " << HexMask{granted};
        return e_PROTOCOL_ERROR;
    }
    // The serving side has to settle on one scheme. A mask of 0x8 has one bit and passes, 0xA has
    // two and is refused.
    if (std::bitset<32>(granted).count() > 1) {
        QV_LOG_ERROR << "Negotiation failure, multiple compression schemes"
                     << "on GRANT from " << peer << ", asked: " << HexMask{asked}
                     << ", granted: " << HexMask{granted};
        return e_PROTOCOL_ERROR;
    }
    if (granted & asked) {
        std::int32_t scheme = CompressionScheme::e_NONE;
        // Turns the single granted bit back into a scheme code. With schemes 1 and 3 asked (0xA)
        // and 0x8 granted, the loop stops at code 3. Since the asked mask was built from this same
        // list, a bit common to both masks has its code here.
        for (const std::int32_t code : d_compressionSchemes) {
            if (schemeBit(code) & granted & asked) {
                scheme = code;
                break;
            }
        }
        d_sessionInfo.compressionUsed() = scheme;
        d_sessionInfo.compressionUsedName() = CompressionScheme::toString(scheme);
        QV_LOG_DEBUG << "GRANTED compression " << d_sessionInfo.compressionUsedName() << " from "
                     << peer << ", asked: " << HexMask{asked} << ", granted: " << HexMask{granted};
        QV_LOG_INFO << "negotiation successful with " << InfoText{d_sessionInfo};
        return e_SUCCESS;
    }
    // Reached when the one granted bit was not asked for, for instance 0x4 against 0xA, whose
    // common bits are 0.
    QV_LOG_ERROR << "Negotiation failure, unrelated compression scheme on Grant from " << peer
                 << " asked: " << HexMask{asked} << ", granted: " << HexMask{granted};
    return e_PROTOCOL_ERROR;
}

int NuvrelSessionNegotiator::readConnectMsg(const MessageProlog& prolog, int prologLength,
                                            std::uint32_t packetLength,
                                            const foundation::DataMsg& data)
{
    QV_LOG_SET_CATEGORY("NuvrelSessionNegotiator::readConnectMsg");
    const foundation::IPv4Address& peer = d_sessionInfo.peerAddress();
    // The payload's length as the prolog counts it, which for a short form
    // equals the wire's; it starts after the prolog as it lies on the wire.
    const std::uint32_t payloadLength = prolog.payloadNumBytes();
    // A payload too short for the fixed fields is turned away before anything is copied, so the
    // session information and `d_connectPacket_p` keep their earlier values.
    if (payloadLength < std::uint32_t(ConnectMsg::k_FIXED_NUM_BYTES)) {
        QV_LOG_WARN << "received a message smaller than "
                    << "ConnectMsg";
        return -1;
    }
    // The whole packet is copied, prolog included, because `d_connectPacket_p` covers the message
    // as received; the payload is then addressed at `prologLength` within the copy.
    char* copy = static_cast<char*>(d_arena.allocate(packetLength));
    data.data()->copyOut(copy, static_cast<int>(packetLength), 0);
    d_connectPacket_p = copy;
    d_connectPacketLength = static_cast<int>(packetLength);
    QV_LOG_TRACE << "BUF Length: " << packetLength << " TOTAL DATAMSG Length: " << data.length();

    ConnectMsg message(d_allocator_p);
    const int rc = message.load(copy + prologLength, static_cast<int>(payloadLength));
    if (rc != 0) {
        QV_LOG_WARN << "payload is invalid - "
                    << " payloadLen=" << payloadLength << " load rc=" << rc << " from " << peer;
        return rc;
    }
    // The session information is changed only after the load has succeeded. Here the product type
    // is taken from a grant as well, since `sendConnectMsg` fills that field for both message
    // kinds.
    d_sessionInfo.processId() = message.processId();
    d_sessionInfo.productType() = message.productType();
    d_sessionInfo.isSdk() = isSdkProduct(message.productType());
    d_sessionInfo.rawFeatureText() = message.featureText();
    const int textLength = static_cast<int>(message.featureText().size());
    // `String` keeps its text zero-terminated, as the feature parser needs.
    const int count = SessionInfoUtil::addFeatures(&d_sessionInfo, message.featureText().c_str(),
                                                   textLength, d_allocator_p);
    QV_LOG_DEBUG << "Client: " << peer << ", Unparsed Features Length: " << textLength
                 << ", Unparsed Features: " << message.featureText()
                 << ", Parsed Tokens: " << count;
    return 0;
}

// Requires that the caller has won `complete` and has read the peer's options. Every path through
// it reports exactly one result with `notify`.
void NuvrelSessionNegotiator::sendConnectGrant(ReadState* state)
{
    QV_LOG_SET_CATEGORY("NuvrelSessionNegotiator::readCallbackNew");
    const foundation::IPv4Address& peer = d_sessionInfo.peerAddress();
    MessageProlog grant(d_protocolVersion[0], d_protocolVersion[1], MessageType::CONNECTGRANT,
                        k_SERVICE_CODE, d_allocator_p);
    const std::uint32_t asked = d_sessionInfo.compressionSchemesAsked();
    if (asked != 0) {
        std::int32_t scheme = CompressionScheme::e_NONE;
        // This side's order of preference decides, not the peer's: with the list 3, 1 and an asked
        // mask of 0xA, scheme 3 is taken and 0x8 goes back as the granted mask.
        for (const std::int32_t code : d_compressionSchemes) {
            if (schemeBit(code) & asked) {
                scheme = code;
                break;
            }
        }
        if (scheme != CompressionScheme::e_NONE) {
            d_sessionInfo.compressionSchemesGranted() = schemeBit(scheme);
            d_sessionInfo.compressionUsed() = scheme;
            d_sessionInfo.compressionUsedName() = CompressionScheme::toString(scheme);
            unsigned char option[8] = {};
            storeBigEndian<std::uint32_t>(option + 4, schemeBit(scheme));
            grant.addOption(OptionType::PROTOCOL_OPTION_SUPPORTED_ENCODINGS, option, 2);
            QV_LOG_DEBUG << "GRANT compression " << d_sessionInfo.compressionUsedName() << " to "
                         << peer;
        }
        else {
            // Without a common scheme the grant goes out with no compression option. The peer then
            // sees a granted mask of 0 and the session succeeds uncompressed.
            QV_LOG_DEBUG << "Could not negotiate compression for session with  " << peer
                         << " asked: " << HexMask{asked};
        }
    }
    else {
        QV_LOG_DEBUG << "No compression asked for session with  " << peer;
    }
    if (sendConnectMsg(&grant) != 0) {
        *state->d_numConsumed_p = state->d_available;
        *state->d_numNeeded_p = 0;
        notify(e_IO_ERROR);
        return;
    }
    if (d_flags & e_SEND_ALIVE_AFTER_GRANT) {
        const MessageProlog alive(1, 0, MessageType::ALIVE, k_SERVICE_CODE, d_allocator_p);
        QV_LOG_DEBUG << "sending ALIVE to " << peer;
        // The ALIVE consists of a prolog alone, without payload. A failed write here turns the
        // result into an I/O error even though the grant has already been sent.
        const int rc = writeMessageNew(alive, nullptr, 0);
        if (rc != 0) {
            QV_LOG_DEBUG << " writeMessageNew failed with rc: " << rc << " from " << peer;
            notify(e_IO_ERROR);
            return;
        }
    }
    QV_LOG_INFO << "negotiation successful with " << InfoText{d_sessionInfo};
    notify(e_SUCCESS);
}

int NuvrelSessionNegotiator::sendConnectMsg(MessageProlog* prolog)
{
    QV_LOG_SET_CATEGORY("NuvrelSessionNegotiator::sendConnectMsg");
    const VersionField version(d_applicationVersion);
    // Added after any compression option of the caller. As each call adds this option and sets the
    // payload length, a prolog should pass through here once, before it is written.
    prolog->addOption(OptionType::PROTOCOL_OPTION_SERVICE_KEY, version.d_text,
                      k_VERSION_TEXT_NUM_BYTES / 4);

    // Small connect messages are built in this stack buffer, and larger needs go to
    // `d_allocator_p`. All of it is released on return, so `message` and `buffer` must not be used
    // beyond this call.
    alignas(16) char arenaBuffer[128];
    foundation::BufferedSequentialAllocator arena(arenaBuffer, sizeof arenaBuffer, d_allocator_p);
    ConnectMsg message(&arena);
    message.setProcessId(static_cast<std::uint32_t>(foundation::platform::currentProcessId()));
    message.setMessageKind(prolog->messageType() == MessageType::CONNECTASK
                               ? ConnectMsg::e_CONNECTASK
                               : ConnectMsg::e_CONNECTGRANT);
    message.setSerialNumber(d_sessionInfo.serialNumber());
    message.setProductType(d_sessionInfo.productType());
    message.setFeatureText(d_features);

    const int length = message.encodedLength();
    // Rounds up to a whole word: a length of 30 needs 2 bytes, 33 needs 3, and 32 needs none
    // because the outer remainder turns 4 into 0.
    const int padding = (4 - length % 4) % 4;
    // The length without padding, so that the receiver can tell the text from the zero bytes
    // behind it.
    prolog->setPayloadNumBytes(static_cast<std::uint32_t>(length));
    char* buffer = static_cast<char*>(arena.allocate(static_cast<std::uint64_t>(length + padding)));
    message.write(buffer, length + padding);
    std::memset(buffer + length, 0, static_cast<std::size_t>(padding));

    const int rc = writeMessageNew(*prolog, buffer, length);
    if (rc != 0) {
        QV_LOG_DEBUG << "writeMessageNew failed with rc: " << rc << " from "
                     << d_sessionInfo.peerAddress();
    }
    return rc;
}

int NuvrelSessionNegotiator::writeMessageNew(const MessageProlog& prolog, const void* payload,
                                             int length)
{
    QV_LOG_SET_CATEGORY("NuvrelSessionNegotiator::writeMessageNew");
    const std::shared_ptr<foundation::PooledBufferChain> chain = d_bufferFactory_p->allocate(0);
    // The prolog, the payload and zero bytes up to the payload's last word.
    writeFramedMessage(chain.get(), prolog, payload, length);
    QV_LOG_TRACE << "\n" << ChainDump(*chain);
    // The channel's own result is passed on: 0 for success, and any other value is treated by the
    // callers as an I/O error.
    return d_channel_p->write(foundation::DataMsg(chain, 0));
}

void NuvrelSessionNegotiator::notify(int result)
{
    // The owner may destroy this negotiator (and with it `d_callback`) from
    // inside the call: a copy runs, and nothing is touched afterwards.
    const Callback callback(d_callback);
    // Every path to this call has first won `complete`, which keeps the owner's callback to a
    // single result for each negotiation.
    callback(result, d_sessionInfo);
}

}  // namespace qvlink::api
