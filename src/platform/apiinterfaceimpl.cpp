/*
 * Makes the API session of one connection and carries its messages to a callback that can be
 * replaced. The factory's `allocate` reads the settings and the server's features, picks one of
 * the two constructors and places the object in memory from its allocator; `deallocate` undoes
 * this by hand, so a session must go back to a factory using the same allocator. The session is
 * handed plain pointers to the buffer factories, blob pool and scheduler, which the factory keeps
 * alive and which must last as long as the session uses them. `onMessage` and `setMessageCallback`
 * share the callback pointer under one mutex.
 */
#include "src/platform/apiinterfaceimpl.h"

#include <charconv>
#include <climits>
#include <functional>
#include <new>
#include <sstream>
#include <string_view>

#include "foundation/logging/logmessage.h"
#include "foundation/socket/channelpoolchannel.h"

namespace qvlink {
namespace {

const char k_API_INTERFACE_CATEGORY[] = "qvlink.session.apiinterfaceimpl";

// Three times the decimal `text`; false when it is not wholly a
// non-negative decimal whose triple fits an `int`.
bool tripledInterval(std::string_view text, int* result)
{
    int value = 0;
    const char* end = text.data() + text.size();
    const std::from_chars_result parsed = std::from_chars(text.data(), end, value);
    // "20000" gives 60000. "20s" parses as 20 but stops before the end, so it is refused, as are
    // "" and "-5". INT_MAX / 3 is 715827882, whose triple 2147483646 still fits; 715827883 would
    // overflow, so the range is checked before multiplying.
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end || value < 0 ||
        value > INT_MAX / 3) {
        return false;
    }
    *result = value * 3;
    return true;
}

}  // namespace

// --- ApiInterfaceImpl --------------------------------------------------------

ApiInterfaceImpl::ApiInterfaceImpl(foundation::TransportAsyncChannel* channel,
                                   const api::SessionInfo& sessionInfo,
                                   foundation::PooledBufferChainFactory* bufferChainFactory,
                                   foundation::BlobBufferFactory* blobBufferFactory,
                                   api::ApiSessionBlobPool* blobPool,
                                   const api::AliveCheckConfig& aliveCheck,
                                   foundation::TimerEventScheduler* scheduler, int instanceNumber,
                                   foundation::Allocator* allocator)
: api::ApiSession(channel, sessionInfo, bufferChainFactory, blobBufferFactory, blobPool,
                  aliveCheck, aliveCheck.d_rttSamplingIntervalMS, scheduler, allocator)
, d_allocator_p(allocator)
, d_logHolder(k_API_INTERFACE_CATEGORY, instanceNumber)
, d_usesAliveRequests(true)
, d_keepAliveMode(0)
, d_sendInterval(0)
, d_receiveTimeout(0)
{
}

// The base class gets the mode and both intervals to run the keep-alive; the copies kept here
// serve the accessors.
ApiInterfaceImpl::ApiInterfaceImpl(foundation::TransportAsyncChannel* channel,
                                   const api::SessionInfo& sessionInfo,
                                   foundation::PooledBufferChainFactory* bufferChainFactory,
                                   foundation::BlobBufferFactory* blobBufferFactory,
                                   api::ApiSessionBlobPool* blobPool, int keepAliveMode,
                                   int sendInterval, int receiveTimeout,
                                   foundation::TimerEventScheduler* scheduler, int instanceNumber,
                                   foundation::Allocator* allocator)
: api::ApiSession(channel, sessionInfo, bufferChainFactory, blobBufferFactory, blobPool,
                  keepAliveMode, sendInterval, receiveTimeout, scheduler, allocator)
, d_allocator_p(allocator)
, d_logHolder(k_API_INTERFACE_CATEGORY, instanceNumber)
, d_usesAliveRequests(false)
, d_keepAliveMode(keepAliveMode)
, d_sendInterval(sendInterval)
, d_receiveTimeout(receiveTimeout)
{
}

ApiInterfaceImpl::~ApiInterfaceImpl()
{
    // Has to happen in this body: once it ends, the callback and its mutex are destroyed, and a
    // message arriving in the base class would no longer reach this class's `onMessage`.
    stop();
}

void ApiInterfaceImpl::onMessage(const api::MessageProlog& prolog, const foundation::Blob& payload)
{
    // The lock covers only the copying of the shared pointer. The callback then runs unlocked, so
    // it may call `setMessageCallback` itself, and a replacement made meanwhile cannot destroy the
    // function while it runs.
    std::shared_ptr<const MessageCallback> callback;
    {
        foundation::LockGuard guard(&d_callbackMutex);
        callback = d_messageCallback;
    }
    if (!callback) {
        throw std::bad_function_call();
    }
    (*callback)(prolog, payload);
}

int ApiInterfaceImpl::sendMessageNoLimit(const api::MessageProlog& prolog,
                                         const foundation::Blob& payload)
{
    // INT_MAX takes the place of the high-water mark.
    return sendMessageWithProlog(prolog, payload, INT_MAX);
}

void ApiInterfaceImpl::setMessageCallback(const MessageCallback& callback)
{
    // Copying the function and allocating happen before the lock is taken. An empty callback
    // becomes a null pointer, which is the state `onMessage` tests for.
    std::shared_ptr<const MessageCallback> copy =
        callback ? std::allocate_shared<MessageCallback>(
                       foundation::StlAllocator<MessageCallback>(d_allocator_p), callback)
                 : nullptr;
    foundation::LockGuard guard(&d_callbackMutex);
    // After the swap `copy` holds the previous callback. The guard was declared later and so is
    // released first; the old function is destroyed outside the mutex.
    d_messageCallback.swap(copy);
}

void ApiInterfaceImpl::enableNoDelay()
{
    // TCP_NODELAY (1) at level IPPROTO_TCP (6).
    const int result = setSocketOption(1, 6, 1);
    if (result != 0) {
        QV_LOG_SET_HOLDER(d_logHolder);
        foundation::LogMessage message;
        std::ostringstream info;
        sessionInformation().print(info);
        message << "setSocketOption failed for " << info.str()
                << foundation::resultCodeAttribute(result);
        QV_LOG_WARN << message;
    }
}

int ApiInterfaceImpl::writeCacheSize() const
{
    // The cast away from const only serves to reach `channel()`. A channel of another kind makes
    // the dynamic_cast null and the result 0.
    auto* poolChannel =
        dynamic_cast<foundation::ChannelPoolChannel*>(const_cast<ApiInterfaceImpl*>(this)->channel());
    if (!poolChannel || !poolChannel->channelPool()) {
        return 0;
    }
    int maxQueued = 0;
    int currentQueued = 0;
    if (poolChannel->channelPool()->channelWriteQueueSizes(&maxQueued, &currentQueued,
                                                           poolChannel->channelId()) != 0) {
        return 0;
    }
    // Added in 64 bits, since two large counts can exceed an `int`: 2000000000 + 1000000000 is
    // reported as 2147483647 instead of overflowing.
    const long long sum = static_cast<long long>(maxQueued) + currentQueued;
    return sum > INT_MAX ? INT_MAX : static_cast<int>(sum);
}

// --- ApiInterfaceImplFactory -------------------------------------------------

ApiInterfaceImplFactory::ApiInterfaceImplFactory(
    const std::shared_ptr<foundation::PooledBufferChainFactory>& chains,
    const std::shared_ptr<foundation::BlobBufferFactory>& blobs,
    const std::shared_ptr<foundation::TimerEventScheduler>& scheduler,
    const KeepAliveSettings& keepAliveSettings, int instanceNumber,
    foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_chains(chains)
, d_blobs(blobs)
, d_blobPool(std::make_shared<api::ApiSessionBlobPool>(api::ApiSessionBlobCreator{blobs.get()},
                                                       1, allocator))
, d_scheduler(scheduler)
, d_keepAliveSettings(keepAliveSettings)
, d_instanceNumber(instanceNumber)
, d_logHolder(k_API_INTERFACE_CATEGORY, instanceNumber)
{
}

// Members are destroyed in reverse order of declaration, so the blob pool, whose creator holds a
// plain pointer to the blob factory, goes before this object's share of that factory.
ApiInterfaceImplFactory::~ApiInterfaceImplFactory() = default;

api::ApiSession* ApiInterfaceImplFactory::allocate(foundation::TransportAsyncChannel* channel,
                                                   const api::SessionInfo& sessionInfo)
{
    QV_LOG_SET_HOLDER(d_logHolder);
    const KeepAliveSettings& settings = d_keepAliveSettings;
    const auto& features = sessionInfo.features();
    // Both keep-alive forms build the same type, so one block serves either branch. A null result
    // is what `ClientSessionFactory::negotiationCallback` reports as a failed allocation.
    void* memory = d_allocator_p->allocate(sizeof(ApiInterfaceImpl));
    if (!memory) {
        return nullptr;
    }

    // Only the presence of the feature counts, not its value. With keep-alive disabled the feature
    // is ignored and the legacy constructor below is used with mode 0.
    if (settings.d_enabled && features.find(std::string_view("ALIVE_REQUEST_SUPPORTED")) !=
                                  features.end()) {
        QV_LOG_DEBUG << "Creating session with KeepAlive Request:"
                     << " InactivityInterval: " << settings.d_inactivityInterval
                     << " AliveResponseTimeout: " << settings.d_aliveResponseTimeout
                     << " InactivityRetries: " << settings.d_inactivityRetries;
        api::AliveCheckConfig request;
        request.d_inactivityIntervalMS = settings.d_inactivityInterval;
        request.d_aliveResponseTimeoutMS = settings.d_aliveResponseTimeout;
        // The target is unsigned: a configured -1 converted directly would become a huge retry
        // count, so zero and negative values give 0.
        request.d_inactivityRetries =
            settings.d_inactivityRetries > 0 ? static_cast<unsigned>(settings.d_inactivityRetries)
                                             : 0U;
        request.d_rttSamplingIntervalMS = 0;
        return new (memory)
            ApiInterfaceImpl(channel, sessionInfo, d_chains.get(), d_blobs.get(),
                             d_blobPool.get(), request, d_scheduler.get(), d_instanceNumber,
                             d_allocator_p);
    }

    int mode = 0;
    int sendInterval = 0;
    int receiveTimeout = 0;
    if (settings.d_enabled) {
        sendInterval = settings.d_sendInterval;
        receiveTimeout = settings.d_receiveTimeout;
        const auto feature = features.find(std::string_view("KEEPALIVE_SEND_INTERVAL"));
        if (feature != features.end()) {
            const std::string_view value(feature->second.data(), feature->second.size());
            // The server's figure replaces the configured receive time-out: an announced "20000"
            // gives 60000 whatever the setting was.
            if (!tripledInterval(value, &receiveTimeout)) {
                // `tripledInterval` leaves its result alone on failure, so without this reset the
                // configured time-out would stay in force.
                receiveTimeout = 0;
                QV_LOG_WARN << "Failed to parse feature " << "KEEPALIVE_SEND_INTERVAL"
                            << " value: '" << value << "'.";
            }
        }
        // An interval of 0 leaves its bit out: send 5000 with receive 0 gives only the send bit,
        // and both non-zero give both bits. An announced "0" parses well and so switches the
        // receive check off without a warning.
        mode = (sendInterval != 0 ? api::ApiSession::e_KEEPALIVE_SEND : 0) |
               (receiveTimeout != 0 ? api::ApiSession::e_KEEPALIVE_RECEIVE : 0);
        QV_LOG_DEBUG << "Creating session with keepalive:" << " Send: " << sendInterval
                     << " Recv: " << receiveTimeout;
    }
    else {
        QV_LOG_DEBUG << "Creating session with keepalive disabled.";
    }
    return new (memory) ApiInterfaceImpl(channel, sessionInfo, d_chains.get(), d_blobs.get(),
                                         d_blobPool.get(), mode, sendInterval, receiveTimeout,
                                         d_scheduler.get(), d_instanceNumber, d_allocator_p);
}

void ApiInterfaceImplFactory::deallocate(foundation::TransportSession* session)
{
    if (!session) {
        return;
    }
    // Casting to `void*` yields the start of the complete object, which is the address `allocate`
    // got, even if the base part lies elsewhere in it. It must come before the destructor call,
    // after which the dynamic type is gone.
    void* memory = dynamic_cast<void*>(session);
    session->~TransportSession();
    d_allocator_p->deallocate(memory);
}

}  // namespace qvlink
