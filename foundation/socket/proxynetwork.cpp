/*
 * Builds and copies proxy records so that one allocator is handed down through the nested vectors
 * and strings. Copying runs from the top: a network creates its levels, each level copies its
 * entries, and an entry passes the allocator on to its endpoint and credentials. To fill a
 * network, call addLevel first, then addProxy with an index below the level count.
 */
#include "foundation/socket/proxynetwork.h"

#include "foundation/system/assert.h"

namespace qvlink::foundation {

// ----------------------------------------------------------------------------
// ProxyCredentials

ProxyCredentials::ProxyCredentials(Allocator* allocator)
: d_username(StlAllocator<char>(allocator))
, d_password(StlAllocator<char>(allocator))
{
}

// Pointer and size are passed together, so the views need no terminating null.
ProxyCredentials::ProxyCredentials(std::string_view username, std::string_view password,
                                   Allocator* allocator)
: d_username(username.data(), username.size(), StlAllocator<char>(allocator))
, d_password(password.data(), password.size(), StlAllocator<char>(allocator))
{
}

ProxyCredentials::ProxyCredentials(const ProxyCredentials& other, Allocator* allocator)
: d_username(other.d_username, StlAllocator<char>(allocator))
, d_password(other.d_password, StlAllocator<char>(allocator))
{
}

ProxyCredentials& ProxyCredentials::operator=(const ProxyCredentials& other)
{
    d_username = other.d_username;
    d_password = other.d_password;
    return *this;
}

// ----------------------------------------------------------------------------
// ProxyEntry

ProxyEntry::ProxyEntry(const Endpoint& address, const ProxyCredentials& credentials,
                       Allocator* allocator)
: d_address(address, allocator)
, d_credentials(credentials, allocator)
{
}

ProxyEntry::ProxyEntry(const ProxyEntry& other, Allocator* allocator)
: d_address(other.d_address, allocator)
, d_credentials(other.d_credentials, allocator)
{
}

// ----------------------------------------------------------------------------
// ProxyNetwork

ProxyNetwork::ProxyNetwork(Allocator* allocator)
: d_levels(StlAllocator<Level>(allocator))
{
}

ProxyNetwork::ProxyNetwork(const ProxyNetwork& other, Allocator* allocator)
: d_levels(StlAllocator<Level>(allocator))
{
    // The argument may be null, so the allocator is read back from the vector that was built with
    // it.
    Allocator* const chosen = this->allocator();
    d_levels.reserve(other.d_levels.size());
    for (const Level& source : other.d_levels) {
        Level& copy = d_levels.emplace_back(StlAllocator<ProxyEntry>(chosen));
        copy.reserve(source.size());
        for (const ProxyEntry& entry : source) {
            // The allocator is named explicitly because the entry's copy constructor otherwise
            // falls back to the default one.
            copy.emplace_back(entry, chosen);
        }
    }
}

int ProxyNetwork::addLevel()
{
    d_levels.emplace_back(StlAllocator<ProxyEntry>(allocator()));
    return numLevels() - 1;
}

void ProxyNetwork::addProxy(int level, const ProxyEntry& entry)
{
    QV_ASSERT_OPT(level >= 0 && level < numLevels());
    d_levels[static_cast<std::size_t>(level)].emplace_back(entry, allocator());
}

// The reference is into the vector of levels, so a later addLevel that reallocates invalidates it.
const ProxyNetwork::Level& ProxyNetwork::level(int level) const
{
    QV_ASSERT_OPT(level >= 0 && level < numLevels());
    return d_levels[static_cast<std::size_t>(level)];
}

}  // namespace qvlink::foundation
