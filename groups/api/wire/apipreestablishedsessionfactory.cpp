/*
 * Hands out sessions for channels whose session information was registered beforehand.
 * Registration stores a copy in a map keyed by the address pair; allocation finds the entry, lets
 * the inner factory build the session from it, writes the greeting and erases the entry.
 * Registration therefore has to come before allocation. Lookup, building and erasing happen under
 * one lock, while the callback runs outside it.
 */
#include "groups/api/wire/apipreestablishedsessionfactory.h"

#include "groups/api/wire/legacymessage.h"

namespace qvlink::api {

namespace {

constexpr std::uint32_t k_ALIVE = 984;

// An address as (network-order address, port) for ordering.
std::pair<std::uint32_t, int> key(const foundation::IPv4Address& address)
{
    return {address.ipAddress(), address.portNumber()};
}

}  // namespace

ApiSessionFactory::~ApiSessionFactory() = default;

bool ApiPreEstablishedSessionFactory::AddressPairLess::operator()(const AddressPair& lhs,
                                                                  const AddressPair& rhs) const
{
    // Orders by peer first and by local address second, each by address and then port, so two
    // channels to one peer from different local ports have separate entries.
    return std::make_pair(key(lhs.first), key(lhs.second)) <
           std::make_pair(key(rhs.first), key(rhs.second));
}

ApiPreEstablishedSessionFactory::ApiPreEstablishedSessionFactory(ApiSessionFactory* innerFactory,
                                                                 foundation::Allocator* allocator)
: d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
, d_innerFactory_p(innerFactory)
, d_registry(foundation::StlAllocator<std::pair<const AddressPair, SessionInfo>>(d_allocator_p))
, d_chainFactory(1024, d_allocator_p)
{
}

ApiPreEstablishedSessionFactory::~ApiPreEstablishedSessionFactory() = default;

int ApiPreEstablishedSessionFactory::registerSessionInfo(const foundation::IPv4Address& peer,
                                                         const foundation::IPv4Address& local,
                                                         const SessionInfo& sessionInfo)
{
    foundation::LockGuard guard(&d_mutex);
    const auto it = d_registry.find(AddressPair(peer, local));
    if (it != d_registry.end()) {
        it->second = sessionInfo;
    }
    else {
        // Builds the `SessionInfo` in place inside the map node, so that it receives this
        // factory's allocator.
        d_registry.emplace(std::piecewise_construct, std::forward_as_tuple(peer, local),
                           std::forward_as_tuple(sessionInfo, d_allocator_p));
    }
    return 0;
}

void ApiPreEstablishedSessionFactory::allocate(foundation::TransportAsyncChannel* channel,
                                               const AllocationCallback& callback)
{
    ApiSession* session = nullptr;
    {
        foundation::LockGuard guard(&d_mutex);
        const auto it = d_registry.find(AddressPair(channel->peerAddress(), channel->localAddress()));
        if (it == d_registry.end()) {
            // The guard gives up the mutex before the callback, which may then call back into this
            // factory without deadlock.
            guard.release()->unlock();
            callback(-1, nullptr);
            return;
        }
        // The inner factory gets a reference into the map, so the entry has to stay until this
        // call returns.
        session = d_innerFactory_p->allocate(channel, it->second);
        if (session) {
            // The greeting is written before the callback hands the session over, so it goes ahead
            // of whatever the receiver of the session sends.
            LegacyMessageView greeting = LegacyMessageView::makeShortHeader(d_chainFactory.allocate(0));
            greeting.setMessageType(k_ALIVE);
            channel->write(foundation::DataMsg(greeting.chain(), 0));
        }
        // The entry goes even when the inner factory returned null; another attempt for the pair
        // needs a new registration.
        d_registry.erase(it);
    }
    if (!session) {
        callback(-1, nullptr);
        return;
    }
    callback(0, session);
}

void ApiPreEstablishedSessionFactory::deallocate(foundation::TransportSession* session)
{
    d_innerFactory_p->deallocate(session);
}

}  // namespace qvlink::api
