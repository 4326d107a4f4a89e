#include "groups/api/connectors/featureoverrider.h"

namespace api {

FeatureOverrider::~FeatureOverrider() = default;

void FeatureOverrider::overrideFeatures(String*, AsyncChannel*)
{
}

void FeatureOverrider::overrideChannelFeatures(String* features, AsyncChannel* channel)
{
    overrideFeatures(features, channel);
}

}  // namespace api
