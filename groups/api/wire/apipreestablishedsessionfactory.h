#ifndef GROUPS_API_WIRE_APIPREESTABLISHEDSESSIONFACTORY_H
#define GROUPS_API_WIRE_APIPREESTABLISHEDSESSIONFACTORY_H

// Platform sessions for channels that were negotiated before the session
// pool took them over.
//
// The connection layer negotiates a channel itself (the connector), then
// registers the negotiated `SessionInfo` under the channel's (peer, local)
// address pair with `registerSessionInfo` and imports the channel into the
// session pool. When the pool asks this factory for a session over the
// channel, the factory looks the pair up, has the inner `ApiSessionFactory`
// build the session with that information, greets the peer with a 24-byte
// legacy ALIVE
//     00 00 03 D8  00 00 00 18  00 00 00 00  00 00 01 00  00 00 00 00  00 00 00 00
// (type 984, length 24, the short-form bit, every other byte 0) and drops the
// entry: each registration serves one `allocate`. A channel whose pair is not
// registered gets no session (-1). Registering a pair again replaces its
// information.
//
// Thread safety: every operation may be called from any thread; the registry
// and the inner factory's `allocate` are guarded by the factory's mutex, and
// the callback is called after the mutex is released.

#include <map>
#include <memory>
#include <utility>

#include "foundation/buffers/pooledbufferchain.h"
#include "foundation/memory/allocator.h"
#include "foundation/socket/ipv4address.h"
#include "foundation/socket/transportasyncchannel.h"
#include "foundation/socket/transportsession.h"
#include "foundation/threads/mutex.h"
#include "groups/api/wire/apisession.h"
#include "groups/api/wire/sessioninfo.h"

namespace qvlink::api {

// Makes and destroys the platform sessions of the connection layer.
class ApiSessionFactory {
  public:
    virtual ~ApiSessionFactory();

    // A new session over `channel` with the negotiated `sessionInfo`; null
    // when none can be made.
    virtual ApiSession* allocate(foundation::TransportAsyncChannel* channel,
                                 const SessionInfo& sessionInfo) = 0;

    // Destroys a session made by `allocate`.
    virtual void deallocate(foundation::TransportSession* session) = 0;
};

class ApiPreEstablishedSessionFactory : public foundation::TransportSessionFactory {
  public:
    using foundation::TransportSessionFactory::allocate;

    // The greeting's length.
    static constexpr int k_GREETING_NUM_BYTES = 24;

    // `innerFactory` is not owned and must outlive this factory.
    explicit ApiPreEstablishedSessionFactory(ApiSessionFactory* innerFactory,
                                             foundation::Allocator* allocator = nullptr);

    // Drops the remaining registrations.
    ~ApiPreEstablishedSessionFactory() override;

    ApiPreEstablishedSessionFactory(const ApiPreEstablishedSessionFactory&) = delete;
    ApiPreEstablishedSessionFactory& operator=(const ApiPreEstablishedSessionFactory&) = delete;

    // Remembers a copy of `sessionInfo` for the channel between `peer` and
    // `local`, replacing an earlier registration of the pair; 0.
    int registerSessionInfo(const foundation::IPv4Address& peer,
                            const foundation::IPv4Address& local, const SessionInfo& sessionInfo);

    // Calls back (0, the session) when the channel's (peer, local) pair is
    // registered, after greeting the peer and dropping the registration;
    // (-1, null) otherwise, also when the inner factory makes no session.
    void allocate(foundation::TransportAsyncChannel* channel,
                  const AllocationCallback& callback) override;

    // Forwarded to the inner factory.
    void deallocate(foundation::TransportSession* session) override;

  private:
    using AddressPair = std::pair<foundation::IPv4Address, foundation::IPv4Address>;

    struct AddressPairLess {
        bool operator()(const AddressPair& lhs, const AddressPair& rhs) const;
    };

    using Registry =
        std::map<AddressPair, SessionInfo, AddressPairLess,
                 foundation::StlAllocator<std::pair<const AddressPair, SessionInfo>>>;

    foundation::Allocator* d_allocator_p;
    foundation::Mutex d_mutex;
    ApiSessionFactory* d_innerFactory_p;
    Registry d_registry;  // under the mutex
    foundation::PooledBufferChainFactory d_chainFactory;
};

}  // namespace qvlink::api

#endif
