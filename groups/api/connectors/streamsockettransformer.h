#ifndef GROUPS_API_CONNECTORS_STREAMSOCKETTRANSFORMER_H
#define GROUPS_API_CONNECTORS_STREAMSOCKETTRANSFORMER_H

// The last step of a connection attempt: a transformer may replace the
// connected socket by another socket that works over it (for example a
// compressing one). It reports exactly one result with the socket the
// connection continues on.
//
// `StreamSocketTransformerFactory` makes one transformer per connection.

#include <functional>
#include <memory>

#include "foundation/socket/managedstreamsocket.h"

namespace qvlink::api {

class SessionInfo;

// The results of a transformer, and their names in log texts.
struct TransformerResult {
    enum Value { SUCCESS = 0, TIMEOUT = 1, FAILED = 2, INTERNAL_ERROR = 3, CANCELLED = 4 };

    // "SUCCESS", "TIMEOUT", "FAILED", "INTERNAL_ERROR", "CANCELLED";
    // "<unknown resultcode>" for any other value.
    static const char* toString(int value);
};

class StreamSocketTransformer {
  public:
    // (result, socket): the socket the connection continues on, which the
    // receiver takes out of `*socket`.
    using ResultCallback = std::function<void(int result, foundation::ManagedStreamSocket* socket)>;

    virtual ~StreamSocketTransformer();

    // 0 when the transformation was started; -1 when it had been started
    // before (nothing else happens then).
    virtual int startSocketTransformation() = 0;

    // Marks the transformer cancelled; a transformation already scheduled
    // then reports CANCELLED.
    virtual void cancel() = 0;
};

using ManagedStreamSocketTransformer = std::shared_ptr<StreamSocketTransformer>;

class StreamSocketTransformerFactory {
  public:
    virtual ~StreamSocketTransformerFactory();

    // Fills `*result` with a new transformer made from the factory's
    // allocator; the transformer takes the socket out of `*socket` and
    // copies `sessionInfo`.
    virtual void allocate(ManagedStreamSocketTransformer* result,
                          foundation::ManagedStreamSocket* socket, const SessionInfo& sessionInfo,
                          const StreamSocketTransformer::ResultCallback& callback) = 0;
};

}  // namespace qvlink::api

#endif
