#ifndef SRC_PLATFORM_CLIENTSESSIONFACTORY_H
#define SRC_PLATFORM_CLIENTSESSIONFACTORY_H

// Platform sessions for channels that the session pool connected itself:
// the factory first runs the session negotiation over the new channel (as
// the connecting side, protocol 1.0, within the time left of the time-out
// set by `setTimeout`), announcing "HOSTIPPORT: <local address>:<port>\r\n"
// and "HOSTNAME: <host name>\r\n" after the extra feature text, then has its
// `api::ApiSessionFactory` make the session. The allocation callback is
// called once, with (0, session) or (-1, null); a negotiation begun after the
// time-out ran out (or without `setTimeout`) fails at once, without traffic.
//
// The session pool must have stopped using the factory (no negotiation
// completion running) before it is destroyed; negotiations still pending
// then are cancelled.
//
// Logging: the category "ClientSessionFactory".

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "foundation/buffers/pooledbufferchain.h"
#include "foundation/memory/allocator.h"
#include "foundation/socket/ipv4address.h"
#include "foundation/socket/transportasyncchannel.h"
#include "foundation/socket/transportsession.h"
#include "foundation/threads/mutex.h"
#include "foundation/time/timeinterval.h"
#include "groups/api/wire/apipreestablishedsessionfactory.h"
#include "groups/api/wire/nuvrelsessionnegotiator.h"

namespace qvlink {

class ClientSessionFactory : public foundation::TransportSessionFactory {
  public:
    using foundation::TransportSessionFactory::allocate;

    // Stores the current time into its argument.
    using Clock = std::function<void(foundation::TimeInterval* now)>;

    // The size of the negotiations' buffers.
    static constexpr int k_NEGOTIATION_BUFFER_SIZE = 256;

    // A `clock` that is empty means the monotonic clock.
    ClientSessionFactory(const std::shared_ptr<api::ApiSessionFactory>& apiSessionFactory,
                         int clientType, const std::string& extraFeatureText,
                         const Clock& clock = Clock(),
                         foundation::Allocator* allocator = nullptr);

    ~ClientSessionFactory() override;

    ClientSessionFactory(const ClientSessionFactory&) = delete;
    ClientSessionFactory& operator=(const ClientSessionFactory&) = delete;

    // The time-out of the negotiations that follow, counted from now.
    void setTimeout(const foundation::TimeInterval& timeout);

    void allocate(foundation::TransportAsyncChannel* channel,
                  const AllocationCallback& callback) override;

    // The client library's version as the four bytes major, minor, patch
    // and build, as the connect message carries it.
    static void libraryVersion(std::uint8_t* bytes);

    void deallocate(foundation::TransportSession* session) override;

    // Tells the local host's name: 0, or non-zero when it is not known.
    using HostNameSource = std::function<int(std::string* name)>;

    // The feature text sent over `channel`: the extra text, then the
    // HOSTIPPORT and HOSTNAME lines.
    std::string featureText(foundation::TransportAsyncChannel* channel) const;

    // "HOSTIPPORT: <local address>:<port>\r\nHOSTNAME: <host name>\r\n", the
    // host name being the local address without port when `hostName` (by
    // default the system's) cannot tell it, which is logged at INFO.
    static std::string localEndpointFeatures(const foundation::IPv4Address& local,
                                             const HostNameSource& hostName = HostNameSource());

  private:
    void negotiationCallback(int result, const api::SessionInfo& sessionInfo,
                             api::NuvrelSessionNegotiator* negotiator,
                             foundation::TransportAsyncChannel* channel,
                             const AllocationCallback& callback);

    // Destroys `negotiator` and gives its block back.
    void release(api::NuvrelSessionNegotiator* negotiator);

    // Destroys `negotiator` and frees its aligned block.
    static void destroyNegotiator(api::NuvrelSessionNegotiator* negotiator);

    foundation::Allocator* d_allocator_p;
    Clock d_clock;
    std::uint8_t d_protocolVersion[4] = {1, 0, 0, 0};
    int d_clientType;
    std::string d_extraFeatureText;
    std::shared_ptr<api::ApiSessionFactory> d_apiSessionFactory;
    foundation::PooledBufferChainFactory d_bufferChainFactory;
    mutable foundation::Mutex d_mutex;
    foundation::TimeInterval d_timeout;    // under the mutex
    foundation::TimeInterval d_startTime;  // under the mutex
    std::set<api::NuvrelSessionNegotiator*> d_pending;  // under the mutex
};

}  // namespace qvlink

#endif
