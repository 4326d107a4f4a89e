#ifndef FOUNDATION_SOCKET_CONNECTPARAMETERS_H
#define FOUNDATION_SOCKET_CONNECTPARAMETERS_H

// What a channel pool's `connect` is asked to do: where the server is (an
// address, or a host name and a port), how many attempts it makes and how
// long each attempt's time slot lasts, the flags of the channel it admits,
// and the options, local address and first socket of the attempts.
// Copied member by member, except that a copy never carries the caller's
// socket: `connect` takes that socket out of the caller's pointer itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/memory/allocator.h"
#include "foundation/socket/ipv4address.h"
#include "foundation/socket/managedstreamsocket.h"
#include "foundation/socket/socketoptions.h"
#include "foundation/time/timeinterval.h"

namespace qvlink::foundation {

class ConnectParameters {
  public:
    using String = std::basic_string<char, std::char_traits<char>, StlAllocator<char>>;

    // How the server is given.
    enum ServerKind { e_ADDRESS = 0, e_HOST_NAME = 1 };

    // Server kind 0 with address 0.0.0.0:0, one attempt, a zero interval,
    // reading enabled, every other flag clear, no options, no local
    // address, no socket.
    explicit ConnectParameters(Allocator* allocator = nullptr);

    // Copies every member but the socket, which the copy does not carry.
    ConnectParameters(const ConnectParameters& other, Allocator* allocator = nullptr);
    ConnectParameters& operator=(const ConnectParameters& other);

    // The server by address (kind 0).
    void setServerAddress(const IPv4Address& address)
    {
        d_serverKind = e_ADDRESS;
        d_serverAddress = address;
    }

    // The server by host name and port (kind 1).
    void setServerHostName(std::string_view hostName, std::uint16_t port)
    {
        d_serverKind = e_HOST_NAME;
        d_hostName.assign(hostName.data(), hostName.size());
        d_port = port;
    }

    // How many attempts are made; 0 or less never runs out.
    void setNumAttempts(int value) { d_numAttempts = value; }
    // The length of each attempt's time slot.
    void setAttemptInterval(const TimeInterval& value) { d_attemptInterval = value; }
    void setReadEnabled(bool value) { d_readEnabled = value; }
    void setAllowHalfOpen(bool value) { d_allowHalfOpen = value; }
    void setWriteOnDispatcherOnly(bool value) { d_writeOnDispatcherOnly = value; }
    // Host-name servers only: resolve in every attempt instead of once.
    void setResolveEachAttempt(bool value) { d_resolveEachAttempt = value; }
    void setSocketOptions(const SocketOptions& value) { d_socketOptions = value; }
    void setLocalAddress(const IPv4Address& value) { d_localAddress = value; }
    // The socket of the first attempt; `connect` takes it out of `*socket`
    // (not owned; may be null for none).
    void setSocket(ManagedStreamSocket* socket) { d_socket_p = socket; }

    int serverKind() const { return d_serverKind; }
    const IPv4Address& serverAddress() const { return d_serverAddress; }
    const String& hostName() const { return d_hostName; }
    std::uint16_t port() const { return d_port; }
    int numAttempts() const { return d_numAttempts; }
    const TimeInterval& attemptInterval() const { return d_attemptInterval; }
    bool readEnabled() const { return d_readEnabled; }
    bool allowHalfOpen() const { return d_allowHalfOpen; }
    bool writeOnDispatcherOnly() const { return d_writeOnDispatcherOnly; }
    bool resolveEachAttempt() const { return d_resolveEachAttempt; }
    const std::optional<SocketOptions>& socketOptions() const { return d_socketOptions; }
    const std::optional<IPv4Address>& localAddress() const { return d_localAddress; }
    ManagedStreamSocket* socket() const { return d_socket_p; }

  private:
    int d_serverKind = e_ADDRESS;
    IPv4Address d_serverAddress;
    String d_hostName;
    std::uint16_t d_port = 0;
    int d_numAttempts = 1;
    TimeInterval d_attemptInterval;
    bool d_readEnabled = true;
    bool d_allowHalfOpen = false;
    bool d_writeOnDispatcherOnly = false;
    bool d_resolveEachAttempt = false;
    std::optional<SocketOptions> d_socketOptions;
    std::optional<IPv4Address> d_localAddress;
    ManagedStreamSocket* d_socket_p = nullptr;
};

}  // namespace qvlink::foundation

#endif
