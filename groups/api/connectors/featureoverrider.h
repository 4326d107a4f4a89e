#ifndef GROUPS_API_CONNECTORS_FEATUREOVERRIDER_H
#define GROUPS_API_CONNECTORS_FEATUREOVERRIDER_H

// `FeatureOverrider`: the hook through which the owner of the connector
// factory may rewrite the features text of a connection just before its
// session negotiation. The platform connector calls
// `overrideChannelFeatures` once per connection, after the channel exists
// and before the session negotiator is made, and sends whatever text the
// overrider leaves. The base changes nothing.

#include "groups/api/types/membertypes.h"

namespace qvlink::api {

class AsyncChannel;

class FeatureOverrider {
  public:
    virtual ~FeatureOverrider();

    // Does nothing.
    virtual void overrideFeatures(String* features, AsyncChannel* channel);

    // Calls `overrideFeatures` with the same arguments.
    virtual void overrideChannelFeatures(String* features, AsyncChannel* channel);
};

}  // namespace qvlink::api

#endif
