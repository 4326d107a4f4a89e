#ifndef SRC_PROVIDER_RECAPREQUESTCONTEXT_H
#define SRC_PROVIDER_RECAPREQUESTCONTEXT_H

// `RecapRequestContext`: one recap that the publisher asked the application
// for, filed in the session's `PendingRecapRequestsMap` under the key of
// the recap correlation id the application received it with: the topic to
// recap, whether the recap was forced (1: a new subscriber could not be
// served from the tick buffer cache, or the topic became available while it
// had subscribers; 0: asked for by a resubscription), whether a start
// fragment of a fragmented answer was accepted, and the only connection
// that receives the recap.

#include <memory>

#include "src/common/connectioncontext.h"

namespace qvlink {

class TopicImpl;

struct RecapRequestContext {
    std::shared_ptr<TopicImpl> topic;
    int isForced = 0;
    bool isResponseStarted = false;
    ConnectionContext connection = ConnectionContext::invalidContext();
};

}  // namespace qvlink

#endif
