#ifndef SRC_SERVICES_ISUBSCRIPTIONMESSAGERECEIVER_H
#define SRC_SERVICES_ISUBSCRIPTIONMESSAGERECEIVER_H

// What receives the session's subscription messages: the subscription
// manager and the cluster service handler are each handed every received
// subscription-data, subscription-lost and update-streams message, and the
// loss of each connection, as the session receives them.

#include "foundation/buffers/blob.h"
#include "groups/api/wire/messageprolog.h"
#include "src/common/connectioncontext.h"

namespace qvlink {

class ISubscriptionMessageReceiver {
  public:
    virtual ~ISubscriptionMessageReceiver();

    // Received subscription-data (1213), subscription-lost (1212) and
    // update-streams (1293) messages, as the session received them.
    virtual void processSubscriptionDataMessage(const ConnectionContext& context,
                                                const api::MessageProlog& prolog,
                                                const foundation::Blob& payload) = 0;
    virtual void processSubscriptionLostMessage(const ConnectionContext& context,
                                                const api::MessageProlog& prolog,
                                                const foundation::Blob& payload) = 0;
    virtual void processUpdateStreams(const ConnectionContext& context,
                                      const api::MessageProlog& prolog,
                                      const foundation::Blob& payload) = 0;

    // The loss of the connection of `context`.
    virtual void connectionDown(const ConnectionContext& context) = 0;
};

}  // namespace qvlink

#endif
