/*
 * Supplies the do-nothing default; the channel variant forwards virtually, so overriding
 * overrideFeatures alone changes both.
 */
#include "groups/api/connectors/featureoverrider.h"

namespace qvlink::api {

FeatureOverrider::~FeatureOverrider() = default;

void FeatureOverrider::overrideFeatures(String*, AsyncChannel*)
{
}

void FeatureOverrider::overrideChannelFeatures(String* features, AsyncChannel* channel)
{
    overrideFeatures(features, channel);
}

}  // namespace qvlink::api
