#ifndef GROUPS_API_CONNECTORS_SOCKETCONNECTOR_H
#define GROUPS_API_CONNECTORS_SOCKETCONNECTOR_H

// `SocketConnector`: one asynchronous TCP connect to a host and port,
// reported exactly once through a `ConnectCallback`:
//   (0, 0, handle)  connected; the receiver owns the connected,
//                   non-blocking socket handle from then on;
//   (1, code, 0)    failed; `errorName(code)` is the connector's text;
//   (2, 0, 0)       timed out.
// An empty callback object is a programming error: invoking it raises
// `std::bad_function_call`.

#include <functional>
#include <string_view>

#include "foundation/socket/ipv4address.h"
#include "foundation/socket/socketimputil.h"

namespace qvlink::api {

// The status argument of a `ConnectCallback`.
struct ConnectStatus {
    enum Value { CONNECTED = 0, FAILED = 1, TIMED_OUT = 2 };
};

class SocketConnector {
  public:
    // (status, code, socket handle).
    using ConnectCallback = std::function<void(int status, int code, foundation::SocketHandle handle)>;

    virtual ~SocketConnector();

    // Connects to `port` of `host` (a dotted IPv4 address or a name).
    virtual void connect(const ConnectCallback& callback, std::string_view host, int port) = 0;

    // Connects to `address`.
    virtual void connect(const ConnectCallback& callback,
                         const foundation::IPv4Address& address) = 0;

    // The text of one of this connector's failure codes.
    virtual const char* errorName(int code) const = 0;
};

using ConnectCallback = SocketConnector::ConnectCallback;

}  // namespace qvlink::api

#endif
