#ifndef GROUPS_API_CONNECTORS_SOCKS5NEGOTIATOR_H
#define GROUPS_API_CONNECTORS_SOCKS5NEGOTIATOR_H

// The client side of one SOCKS5 negotiation over a stream socket that is
// already connected to a proxy: offer no authentication (and
// username/password when a user name is given), authenticate when the proxy
// asks for it, and ask the proxy to CONNECT to a destination. One
// negotiation ends once, with success (0) or failure (-2), reported with a
// `DetailedStatus` through its callback unless it was aborted or failed to
// start. A time-out, when not zero, bounds the whole exchange.
//
// Every step after the launch runs in a read handler or timer on the
// dispatcher thread of the event manager; handlers and the timer hold the
// negotiation by shared pointer. After success the socket carries the
// tunnel and no event stays registered for it.

#include <atomic>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/memory/allocator.h"
#include "foundation/socket/endpoint.h"
#include "foundation/socket/proxynetwork.h"
#include "foundation/socket/streamsocket.h"
#include "foundation/socket/timereventmanager.h"
#include "foundation/time/timeinterval.h"

namespace qvlink::api {

// The detail of an outcome: a text and, when its port is not 0, the
// endpoint it concerns.
class DetailedStatus {
  public:
    using String = std::basic_string<char, std::char_traits<char>, foundation::StlAllocator<char>>;

    // Empty text, no address.
    explicit DetailedStatus(foundation::Allocator* allocator = nullptr);

    explicit DetailedStatus(std::string_view description,
                            foundation::Allocator* allocator = nullptr);

    DetailedStatus(std::string_view description, const foundation::Endpoint& address,
                   foundation::Allocator* allocator = nullptr);

    DetailedStatus(const DetailedStatus& other, foundation::Allocator* allocator = nullptr);

    DetailedStatus& operator=(const DetailedStatus& other) = default;

    const String& description() const { return d_description; }
    const foundation::Endpoint& address() const { return d_address; }

    // Whether the address is set (its port is not 0).
    bool hasAddress() const { return d_address.port() != 0; }

    // The structured print: the description in double quotes and, when
    // set, the address with its host name and port; on one line with
    // spacesPerLevel < 0:
    //   [ description = "..." address = [ hostname = "..." port = 1080 ] ]
    std::ostream& print(std::ostream& stream, int level = 0, int spacesPerLevel = 4) const;

    // The one-line print.
    std::string printed() const;

  private:
    String d_description;
    foundation::Endpoint d_address;
};

// The one-line print.
std::ostream& operator<<(std::ostream& stream, const DetailedStatus& status);

struct NegotiationStatus {
    enum Value { SUCCESS = 0, FAILURE = -2 };
};

class Negotiator_Negotiation;

class Negotiator {
  public:
    // (NegotiationStatus, detail).
    using Callback = std::function<void(int status, const DetailedStatus& detail)>;

    // (severity 1 fatal .. 6 trace, text).
    using LogCallback = std::function<void(int severity, const std::string& text)>;

    // Works on `eventManager`, which must outlive every negotiation.
    explicit Negotiator(foundation::TimerEventManager* eventManager,
                        foundation::Allocator* allocator = nullptr);

    // A new, idle negotiation over `socket` (not owned; it must outlive the
    // negotiation's end) to `destination`, bounded by `timeout` (zero:
    // none); nothing is sent yet. The second form authenticates with
    // `credentials` when their user name is not empty.
    std::shared_ptr<Negotiator_Negotiation> createNegotiation(
        foundation::StreamSocket* socket, const foundation::Endpoint& destination,
        const Callback& callback, const foundation::TimeInterval& timeout);
    std::shared_ptr<Negotiator_Negotiation> createNegotiation(
        foundation::StreamSocket* socket, const foundation::Endpoint& destination,
        const foundation::ProxyCredentials& credentials, const Callback& callback,
        const foundation::TimeInterval& timeout);

    // Installs `logCallback` and sends the method request: 0 when the
    // negotiation runs and will end through its callback; -2 when it could
    // not start (a user name, password or destination name longer than 255
    // bytes is refused before anything is sent, and logged as "<field>
    // longer than 255 bytes"): it has then ended without calling its
    // callback.
    int launchNegotiation(const std::shared_ptr<Negotiator_Negotiation>& negotiation,
                          const LogCallback& logCallback);

    // Ends the negotiation with -2 without calling its callback.
    void abortNegotiation(const std::shared_ptr<Negotiator_Negotiation>& negotiation);

  private:
    foundation::TimerEventManager* d_eventManager_p;
    foundation::Allocator* d_allocator_p;
};

}  // namespace qvlink::api

#endif
