#ifndef GROUPS_API_CONNECTORS_CONNECTIONSITE_H
#define GROUPS_API_CONNECTORS_CONNECTIONSITE_H

// Where and how the platform connector connects.
//
// `ConnectionSite` names one target (host, port, site id, priority) and
// carries the `ConnectorConfig` used for it; `ConnectorConfig` holds the
// per-connection negotiation settings with a nested `KeepAliveConfig`.
// The platform connector reads the features, the negotiation time-out,
// `supportSsl` and the keep-alive `disable` flag; every other value is
// carried for the owner of the connection and printed.
//
// All three print in the structured form of `foundation::Printer`; their
// print orders differ from their member orders:
//     ConnectionSite    name, host, port, siteId, priority,
//                       connectionParameters
//     ConnectorConfig   features, keepAlive, direction, negotiationTimeout,
//                       sslHandshakeTimeout, supportSsl
//     KeepAliveConfig   disable, sendAliveTimeout, recvAliveTimeout,
//                       inactivityInterval, aliveResponseTmout,
//                       inactivityRetries
// Texts are quoted, booleans print as true/false, the direction as CLIENT
// or SERVER, and a nested record opens its "[" right after " = ".

#include <iosfwd>

#include "foundation/memory/allocator.h"
#include "groups/api/types/membertypes.h"

namespace qvlink::api {

// The side of a connection; carried and printed only.
struct ConnectorDirection {
    enum Value { CLIENT = 0, SERVER = 1 };

    // "CLIENT", "SERVER"; "(* UNKNOWN *)" for any other value.
    static const char* toAscii(int value);
};

// Writes the printed name of `value`.
std::ostream& operator<<(std::ostream& stream, ConnectorDirection::Value value);

// Keep-alive settings: a plain value, copied member by member.
class KeepAliveConfig {
  public:
    // Keep-alive sending interval.
    int& sendAliveTimeout() { return d_sendAliveTimeout; }
    int sendAliveTimeout() const { return d_sendAliveTimeout; }
    // Keep-alive receiving time-out.
    int& recvAliveTimeout() { return d_recvAliveTimeout; }
    int recvAliveTimeout() const { return d_recvAliveTimeout; }
    int& inactivityInterval() { return d_inactivityInterval; }
    int inactivityInterval() const { return d_inactivityInterval; }
    // Time allowed for the answer to a keep-alive request.
    int& aliveResponseTmout() { return d_aliveResponseTmout; }
    int aliveResponseTmout() const { return d_aliveResponseTmout; }
    // Keep-alive requests allowed to remain unanswered.
    int& inactivityRetries() { return d_inactivityRetries; }
    int inactivityRetries() const { return d_inactivityRetries; }
    // When set, TCP keep-alive is switched off on the connected socket.
    bool& disable() { return d_disable; }
    bool disable() const { return d_disable; }

    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;

    friend bool operator==(const KeepAliveConfig&, const KeepAliveConfig&) = default;

  private:
    int d_sendAliveTimeout = 0;
    int d_recvAliveTimeout = 0;
    int d_inactivityInterval = 10000;
    int d_aliveResponseTmout = 3000;
    int d_inactivityRetries = 0;
    bool d_disable = false;
};

class ConnectorConfig {
  public:
    // Every setting at its default: no features, default keep-alive, 10 s
    // negotiation and handshake time-outs, CLIENT, no TLS.
    explicit ConnectorConfig(foundation::Allocator* allocator = nullptr);

    // A copy whose features text uses `allocator` (null: the default).
    ConnectorConfig(const ConnectorConfig& original, foundation::Allocator* allocator = nullptr);

    // Member-wise; the allocator stays this record's own.
    ConnectorConfig& operator=(const ConnectorConfig& rhs);

    // The feature lines sent in the connect message of the session
    // negotiation.
    String& features() { return d_features; }
    const String& features() const { return d_features; }
    KeepAliveConfig& keepAlive() { return d_keepAlive; }
    const KeepAliveConfig& keepAlive() const { return d_keepAlive; }
    // Whole seconds; the connector's single deadline, counted from the TCP
    // connection.
    int& negotiationTimeout() { return d_negotiationTimeout; }
    int negotiationTimeout() const { return d_negotiationTimeout; }
    // Whole seconds; carried and printed.
    int& sslHandshakeTimeout() { return d_sslHandshakeTimeout; }
    int sslHandshakeTimeout() const { return d_sslHandshakeTimeout; }
    // Carried and printed.
    ConnectorDirection::Value& direction() { return d_direction; }
    ConnectorDirection::Value direction() const { return d_direction; }
    // When set, the TLS negotiation step always runs.
    bool& supportSsl() { return d_supportSsl; }
    bool supportSsl() const { return d_supportSsl; }

    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;

    foundation::Allocator* allocator() const { return d_features.get_allocator().allocator(); }

    friend bool operator==(const ConnectorConfig& lhs, const ConnectorConfig& rhs);

  private:
    String d_features;
    KeepAliveConfig d_keepAlive;
    int d_negotiationTimeout = 10;
    int d_sslHandshakeTimeout = 10;
    ConnectorDirection::Value d_direction = ConnectorDirection::CLIENT;
    bool d_supportSsl = false;
};

class ConnectionSite {
  public:
    // An empty name and host, default parameters, port, site id and
    // priority 0; texts use `allocator` (null: the default).
    explicit ConnectionSite(foundation::Allocator* allocator = nullptr);

    // A copy whose texts use `allocator` (null: the default).
    ConnectionSite(const ConnectionSite& original, foundation::Allocator* allocator = nullptr);

    // Member-wise; the allocator stays this record's own.
    ConnectionSite& operator=(const ConnectionSite& rhs);

    ~ConnectionSite();

    // The connection's name; prefixes the connector's log texts.
    String& name() { return d_name; }
    const String& name() const { return d_name; }
    // Host name or address to connect to.
    String& host() { return d_host; }
    const String& host() const { return d_host; }
    ConnectorConfig& connectionParameters() { return d_connectionParameters; }
    const ConnectorConfig& connectionParameters() const { return d_connectionParameters; }
    int& port() { return d_port; }
    int port() const { return d_port; }
    // Carried and printed.
    int& siteId() { return d_siteId; }
    int siteId() const { return d_siteId; }
    // Carried and printed.
    int& priority() { return d_priority; }
    int priority() const { return d_priority; }

    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;

    foundation::Allocator* allocator() const { return d_name.get_allocator().allocator(); }

    friend bool operator==(const ConnectionSite& lhs, const ConnectionSite& rhs);

  private:
    String d_name;
    String d_host;
    ConnectorConfig d_connectionParameters;
    int d_port = 0;
    int d_siteId = 0;
    int d_priority = 0;
};

}  // namespace qvlink::api

#endif
