/*
 * Turns a connected channel into a session by way of a negotiation. `setTimeout` starts the time
 * budget, `allocate` spends what is left of it on a negotiator, and the negotiator's completion
 * leads to `negotiationCallback`, which makes the session and reports to the caller. The set of
 * pending negotiators, guarded by the mutex, settles ownership: whoever takes a pointer out of it
 * destroys that negotiator, be it `release` or the destructor.
 */
#include "src/platform/clientsessionfactory.h"

#include <new>

#include "foundation/logging/log.h"
#include "foundation/socket/ipv4address.h"
#include "foundation/socket/socketimputil.h"
#include "foundation/time/systemtime.h"
#include "src/common/logging.h"

namespace qvlink {

ClientSessionFactory::ClientSessionFactory(
    const std::shared_ptr<api::ApiSessionFactory>& apiSessionFactory, int clientType,
    const std::string& extraFeatureText, const Clock& clock, foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_clock(clock)
, d_clientType(clientType)
, d_extraFeatureText(extraFeatureText)
, d_apiSessionFactory(apiSessionFactory)
, d_bufferChainFactory(k_NEGOTIATION_BUFFER_SIZE, allocator)
{
    if (!d_clock) {
        d_clock = [](foundation::TimeInterval* now) {
            *now = foundation::SystemTime::monotonicNow();
        };
    }
}

ClientSessionFactory::~ClientSessionFactory()
{
    // Emptying the set under the lock claims every pending negotiator. Cancelling then runs
    // without the mutex, so a completion that reaches `release` meanwhile can lock it, finds its
    // pointer gone and leaves the destruction to this loop.
    std::set<api::NuvrelSessionNegotiator*> pending;
    {
        foundation::LockGuard guard(&d_mutex);
        pending.swap(d_pending);
    }
    for (api::NuvrelSessionNegotiator* negotiator : pending) {
        negotiator->cancel();
        destroyNegotiator(negotiator);
    }
}

void ClientSessionFactory::setTimeout(const foundation::TimeInterval& timeout)
{
    foundation::TimeInterval now;
    // The clock may be the caller's own function, so it is called before the mutex is taken.
    d_clock(&now);
    foundation::LockGuard guard(&d_mutex);
    d_timeout = timeout;
    d_startTime = now;
}

std::string ClientSessionFactory::localEndpointFeatures(const foundation::IPv4Address& local,
                                                       const HostNameSource& hostName)
{
    QV_LOG_SET_CATEGORY("ClientSessionFactory");
    char address[foundation::IPv4Address::k_MAX_ADDRESS_AND_PORT_TEXT];
    local.formatAddressAndPort(address);
    std::string text = "HOSTIPPORT: ";
    text += address;
    text += "\r\n";
    std::string name;
    const int result =
        hostName ? hostName(&name) : foundation::SocketImpUtil::getHostName(&name);
    if (result != 0) {
        QV_LOG_INFO << "Unable to determine local hostname";
        char dotted[foundation::IPv4Address::k_MAX_IP_TEXT];
        local.formatIpAddress(dotted);
        name = dotted;
    }
    text += "HOSTNAME: ";
    text += name;
    text += "\r\n";
    return text;
}

std::string ClientSessionFactory::featureText(foundation::TransportAsyncChannel* channel) const
{
    // Nothing is put between the two parts, so extra text that is not empty has to bring its own
    // line end.
    return d_extraFeatureText + localEndpointFeatures(channel->localAddress());
}

void ClientSessionFactory::libraryVersion(std::uint8_t* bytes)
{
    int major = 0;
    int minor = 0;
    int patch = 0;
    int build = 0;
    qvlink_getVersionInfo(&major, &minor, &patch, &build);
    // Each cast keeps the low eight bits, so a number above 255 wraps: 300 would be stored as 44.
    // `bytes` must have room for four.
    bytes[0] = static_cast<std::uint8_t>(major);
    bytes[1] = static_cast<std::uint8_t>(minor);
    bytes[2] = static_cast<std::uint8_t>(patch);
    bytes[3] = static_cast<std::uint8_t>(build);
}

void ClientSessionFactory::allocate(foundation::TransportAsyncChannel* channel,
                                    const AllocationCallback& callback)
{
    foundation::TimeInterval now;
    d_clock(&now);
    foundation::TimeInterval remaining;
    {
        foundation::LockGuard guard(&d_mutex);
        // Time left is start + time-out - now: started at 100 s with 10 s allowed, a call at 103.4
        // s has 6.6 s left.
        remaining = d_startTime;
        remaining.addInterval(d_timeout.seconds(), d_timeout.nanoseconds());
    }
    remaining.addInterval(-now.seconds(), -static_cast<std::int64_t>(now.nanoseconds()));
    if (remaining <= foundation::TimeInterval()) {
        callback(-1, nullptr);
        return;
    }
    const std::int64_t seconds = remaining.seconds();
    // The negotiator takes whole seconds: 6.6 s becomes 6, while 0.4 s is raised to 1 and may thus
    // run slightly past the deadline. The upper bound keeps the conversion to `int` in range.
    const int timeoutSeconds = seconds < 1 ? 1 : seconds > 0x7fffffff ? 0x7fffffff
                                                                      : static_cast<int>(seconds);

    const std::string features = featureText(channel);
    std::uint8_t version[4];
    ClientSessionFactory::libraryVersion(version);

    // The negotiator's buffers ask for more than the 8-byte alignment of
    // the memory pools, so its block comes from aligned operator new.
    void* block = ::operator new(sizeof(api::NuvrelSessionNegotiator),
                                 std::align_val_t(alignof(api::NuvrelSessionNegotiator)));
    // The completion is a constructor argument and has to capture the negotiator's address, so the
    // pointer is taken from the raw block before the object exists. It must not be used until the
    // construction below is done.
    api::NuvrelSessionNegotiator* negotiator = static_cast<api::NuvrelSessionNegotiator*>(block);
    api::NuvrelSessionNegotiator::Callback completion =
        [this, negotiator, channel, callback](int result, const api::SessionInfo& info) {
            negotiationCallback(result, info, negotiator, channel, callback);
        };
    new (block) api::NuvrelSessionNegotiator(
        channel, api::NuvrelSessionNegotiator::e_CONNECTING, completion, &d_bufferChainFactory,
        static_cast<std::uint32_t>(d_clientType), version, d_protocolVersion, 0,
        features.c_str(), timeoutSeconds, 1, d_allocator_p);
    {
        foundation::LockGuard guard(&d_mutex);
        // Must come before `start`: a completion that ran first would find nothing to erase in
        // `release`, and the negotiator would never be destroyed. After `start` the pointer is not
        // touched again, since the completion may already have freed it.
        d_pending.insert(negotiator);
    }
    negotiator->start();
}

void ClientSessionFactory::negotiationCallback(int result, const api::SessionInfo& sessionInfo,
                                               api::NuvrelSessionNegotiator* negotiator,
                                               foundation::TransportAsyncChannel* channel,
                                               const AllocationCallback& callback)
{
    api::ApiSession* session = nullptr;
    if (result == 0) {
        // Made while the negotiator still lives, as `sessionInfo` is a reference handed in by its
        // completion. A null session counts as failure even though the negotiation succeeded.
        session = d_apiSessionFactory->allocate(channel, sessionInfo);
    }
    // The caller's callback is a copy held by the negotiator: keep one of
    // our own, since the negotiator goes first.
    const AllocationCallback report = callback;
    release(negotiator);
    if (session) {
        report(0, session);
    }
    else {
        report(-1, nullptr);
    }
}

void ClientSessionFactory::destroyNegotiator(api::NuvrelSessionNegotiator* negotiator)
{
    // The block came from aligned operator new, so a plain delete would not match; the object is
    // ended explicitly and the block freed with the same alignment.
    negotiator->~NuvrelSessionNegotiator();
    ::operator delete(negotiator, std::align_val_t(alignof(api::NuvrelSessionNegotiator)));
}

void ClientSessionFactory::release(api::NuvrelSessionNegotiator* negotiator)
{
    {
        foundation::LockGuard guard(&d_mutex);
        if (d_pending.erase(negotiator) == 0) {
            return;  // the destructor took it
        }
    }
    destroyNegotiator(negotiator);
}

void ClientSessionFactory::deallocate(foundation::TransportSession* session)
{
    // The session goes back to the factory that made it in `negotiationCallback`, since that one
    // knows where its memory came from.
    d_apiSessionFactory->deallocate(session);
}

}  // namespace qvlink
