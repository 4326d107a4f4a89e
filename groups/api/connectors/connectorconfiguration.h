#ifndef GROUPS_API_CONNECTORS_CONNECTORCONFIGURATION_H
#define GROUPS_API_CONNECTORS_CONNECTORCONFIGURATION_H

// The socket-connector settings that the connector factory copies and hands
// to the TCP and SOCKS5 connectors: the source-port range, the proxy
// time-outs and the connection time-out. Both records present their
// members to the generic codecs (attribute names "MinSourcePort",
// "MaxSourcePort", "ProxyTimeoutSeconds", "TotalTimeoutSeconds", and
// "Socks5", "ConnectionTimeout"); every value defaults to 0.

#include "foundation/codec/formattingmode.h"
#include "foundation/codec/typecontract.h"
#include "foundation/memory/allocator.h"
#include "groups/api/types/generatedsequence.h"

namespace qvlink::api {

class Socks5Configuration : public foundation::SequenceContract<Socks5Configuration> {
  public:
    static constexpr char TYPE_NAME[] = "Socks5Configuration";

    enum {
        ATTRIBUTE_ID_MIN_SOURCE_PORT = 0,
        ATTRIBUTE_ID_MAX_SOURCE_PORT = 1,
        ATTRIBUTE_ID_PROXY_TIMEOUT_SECONDS = 2,
        ATTRIBUTE_ID_TOTAL_TIMEOUT_SECONDS = 3,
    };

    static constexpr int NUM_MEMBERS = 4;
    static constexpr foundation::MemberInfo MEMBER_INFO[NUM_MEMBERS] = {
        {ATTRIBUTE_ID_MIN_SOURCE_PORT, "MinSourcePort", 13, "", foundation::FormattingMode::DEC},
        {ATTRIBUTE_ID_MAX_SOURCE_PORT, "MaxSourcePort", 13, "", foundation::FormattingMode::DEC},
        {ATTRIBUTE_ID_PROXY_TIMEOUT_SECONDS, "ProxyTimeoutSeconds", 19, "",
         foundation::FormattingMode::DEC},
        {ATTRIBUTE_ID_TOTAL_TIMEOUT_SECONDS, "TotalTimeoutSeconds", 19, "",
         foundation::FormattingMode::DEC},
    };

    // All zero; holds no memory, so the allocator is not kept.
    explicit Socks5Configuration(foundation::Allocator* allocator = nullptr) { (void)allocator; }

    void reset() { *this = Socks5Configuration(); }

    // First and last local port of the source-port range.
    int& minSourcePort() { return d_minSourcePort; }
    int minSourcePort() const { return d_minSourcePort; }
    int& maxSourcePort() { return d_maxSourcePort; }
    int maxSourcePort() const { return d_maxSourcePort; }
    // Time-out of one proxy connection and negotiation, whole seconds.
    int& proxyTimeoutSeconds() { return d_proxyTimeoutSeconds; }
    int proxyTimeoutSeconds() const { return d_proxyTimeoutSeconds; }
    // Time-out of the whole proxy-chain attempt, whole seconds.
    int& totalTimeoutSeconds() { return d_totalTimeoutSeconds; }
    int totalTimeoutSeconds() const { return d_totalTimeoutSeconds; }

    template <class Self, class F>
    static int forEachMember(Self& self, F&& f)
    {
        return walkMembers(f, MEMBER_INFO, self.d_minSourcePort, self.d_maxSourcePort,
                           self.d_proxyTimeoutSeconds, self.d_totalTimeoutSeconds);
    }

    friend bool operator==(const Socks5Configuration&, const Socks5Configuration&) = default;

  private:
    int d_minSourcePort = 0;
    int d_maxSourcePort = 0;
    int d_proxyTimeoutSeconds = 0;
    int d_totalTimeoutSeconds = 0;
};

class ConnectorConfiguration : public foundation::SequenceContract<ConnectorConfiguration> {
  public:
    static constexpr char TYPE_NAME[] = "ConnectorConfiguration";

    enum {
        ATTRIBUTE_ID_SOCKS5 = 0,
        ATTRIBUTE_ID_CONNECTION_TIMEOUT = 1,
    };

    static constexpr int NUM_MEMBERS = 2;
    static constexpr foundation::MemberInfo MEMBER_INFO[NUM_MEMBERS] = {
        {ATTRIBUTE_ID_SOCKS5, "Socks5", 6, "", foundation::FormattingMode::DEFAULT},
        {ATTRIBUTE_ID_CONNECTION_TIMEOUT, "ConnectionTimeout", 17, "",
         foundation::FormattingMode::DEC},
    };

    // All five values zero; holds no memory, so the allocator is not kept.
    explicit ConnectorConfiguration(foundation::Allocator* allocator = nullptr)
    {
        (void)allocator;
    }

    void reset() { *this = ConnectorConfiguration(); }

    // Proxy settings.
    Socks5Configuration& socks5() { return d_socks5; }
    const Socks5Configuration& socks5() const { return d_socks5; }
    // Connection time-out, whole seconds.
    int& connectionTimeout() { return d_connectionTimeout; }
    int connectionTimeout() const { return d_connectionTimeout; }

    template <class Self, class F>
    static int forEachMember(Self& self, F&& f)
    {
        return walkMembers(f, MEMBER_INFO, self.d_socks5, self.d_connectionTimeout);
    }

    friend bool operator==(const ConnectorConfiguration&, const ConnectorConfiguration&) = default;

  private:
    Socks5Configuration d_socks5;
    int d_connectionTimeout = 0;
};

}  // namespace qvlink::api

#endif
