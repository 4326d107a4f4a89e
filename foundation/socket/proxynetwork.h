#ifndef FOUNDATION_SOCKET_PROXYNETWORK_H
#define FOUNDATION_SOCKET_PROXYNETWORK_H

// The SOCKS5 proxies of a connection: the credentials for one proxy, one
// proxy (its endpoint and credentials), and all proxies as an ordered list
// of levels. Level 0 holds the proxies the client reaches over TCP; a proxy
// of level n + 1 is reached through the one chosen at level n, and the
// destination through the one chosen at the last level. The entries of a
// level are alternatives, tried in order. A network without levels means a
// direct connection.
//
// Credentials have no print form, so a user name or password is never
// printed; logs name a proxy by its endpoint alone. No value is checked.
//
// Every record takes its memory from the allocator given at construction
// (null means the default allocator, never the source's when copying);
// within a network one allocator serves the levels, the entries and every
// string.

#include <string>
#include <string_view>
#include <vector>

#include "foundation/memory/allocator.h"
#include "foundation/socket/endpoint.h"

namespace qvlink::foundation {

class ProxyCredentials {
  public:
    using String = std::basic_string<char, std::char_traits<char>, StlAllocator<char>>;

    // Both empty.
    explicit ProxyCredentials(Allocator* allocator = nullptr);

    ProxyCredentials(std::string_view username, std::string_view password,
                     Allocator* allocator = nullptr);

    // Copies the user name, then the password, with `allocator`.
    ProxyCredentials(const ProxyCredentials& other, Allocator* allocator = nullptr);

    ProxyCredentials(ProxyCredentials&& other) noexcept = default;

    // Assigns the user name, then the password; the target keeps its
    // allocator.
    ProxyCredentials& operator=(const ProxyCredentials& other);
    ProxyCredentials& operator=(ProxyCredentials&& other) = default;

    // An empty user name means the proxy is used without username/password
    // authentication, whatever the password holds.
    const String& username() const { return d_username; }
    const String& password() const { return d_password; }

    Allocator* allocator() const { return d_username.get_allocator().allocator(); }

  private:
    String d_username;
    String d_password;
};

class ProxyEntry {
  public:
    ProxyEntry(const Endpoint& address, const ProxyCredentials& credentials,
               Allocator* allocator = nullptr);

    // Copies the address, then the credentials, with `allocator`.
    ProxyEntry(const ProxyEntry& other, Allocator* allocator = nullptr);

    ProxyEntry(ProxyEntry&& other) noexcept = default;

    ProxyEntry& operator=(const ProxyEntry& other) = default;
    ProxyEntry& operator=(ProxyEntry&& other) = default;

    const Endpoint& address() const { return d_address; }
    const ProxyCredentials& credentials() const { return d_credentials; }

  private:
    Endpoint d_address;
    ProxyCredentials d_credentials;
};

class ProxyNetwork {
  public:
    using Level = std::vector<ProxyEntry, StlAllocator<ProxyEntry>>;

    // No levels; allocates nothing.
    explicit ProxyNetwork(Allocator* allocator = nullptr);

    // The same levels and entries in the same order, all built with
    // `allocator`.
    ProxyNetwork(const ProxyNetwork& other, Allocator* allocator = nullptr);

    ProxyNetwork& operator=(const ProxyNetwork&) = delete;

    // Appends an empty level and returns its index.
    int addLevel();

    // Appends a copy of `entry` to level `level` (below numLevels()).
    void addProxy(int level, const ProxyEntry& entry);

    int numLevels() const { return static_cast<int>(d_levels.size()); }

    // The entries of level `level` (below numLevels()), in order.
    const Level& level(int level) const;
    int numProxies(int level) const { return static_cast<int>(this->level(level).size()); }

    Allocator* allocator() const { return d_levels.get_allocator().allocator(); }

  private:
    using Levels = std::vector<Level, StlAllocator<Level>>;

    Levels d_levels;
};

}  // namespace qvlink::foundation

#endif
