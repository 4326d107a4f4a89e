/*
 * Gives a proxy implementation defaults to inherit: starts, stops and cancels report success
 * without doing anything, and queries answer as if there were no platform. `connectionProperty`
 * holds the only real logic. It turns a property number into a name and asks the virtual
 * `getProperty`, so an implementation that overrides `getProperty` serves both.
 */
#include "src/platform/platformproxy.h"

#include "foundation/logging/log.h"

namespace qvlink {

PlatformProxy::~PlatformProxy() = default;

int PlatformProxy::start()
{
    return 0;
}

int PlatformProxy::startConnection(int, const EventCallback&, const foundation::TimeInterval&)
{
    return 0;
}

void PlatformProxy::stopConnection(int, bool)
{
}

int PlatformProxy::stop(bool)
{
    return 0;
}

void PlatformProxy::setDefaultConnection(const ConnectionContext&)
{
}

int PlatformProxy::cancelRequest(unsigned int, const ConnectionContext&)
{
    return 0;
}

// The invalid context, not the default one, which would select the default connection if it were
// passed back in.
ConnectionContext PlatformProxy::connectionContext(int)
{
    return ConnectionContext::invalidContext();
}

// `out` is cleared as well as the result being empty, so a string reused by the caller keeps no id
// from an earlier call.
std::string PlatformProxy::pointOfPresenceId(std::string* out, const ConnectionContext&)
{
    if (out) {
        out->clear();
    }
    return std::string();
}

int PlatformProxy::connectionKind(const ConnectionContext&)
{
    return 0;
}

int PlatformProxy::getProperty(std::string*, const std::string&, const ConnectionContext&)
{
    return -1;
}

bool PlatformProxy::isConnected(const ConnectionContext&)
{
    return false;
}

std::vector<int> PlatformProxy::platformIds(std::vector<int>* out)
{
    if (out) {
        out->clear();
    }
    return std::vector<int>();
}

int PlatformProxy::numPlatforms()
{
    return 0;
}

int PlatformProxy::numConnected(int* numPlatforms)
{
    if (numPlatforms) {
        *numPlatforms = 0;
    }
    return 0;
}

int PlatformProxy::connectionProperty(std::string* value, int property,
                                      const ConnectionContext& context)
{
    switch (property) {
      case LOCAL_IPADDRESS: return getProperty(value, "LOCAL_IPADDRESS", context);
      case CLUSTER_INFO_SUPPORTED: return getProperty(value, "CLUSTER_INFO_SUPPORTED", context);
      case SUBMGMT_SUPPORTED: return getProperty(value, "SUBMGMT_SUPPORTED", context);
      // An unknown number never reaches `getProperty`, and `value` stays as the caller left it.
      default: {
        QV_LOG_SET_CATEGORY("PlatformProxy");
        QV_LOG_WARN << "Unknown connection property: " << property;
        return -1;
      }
    }
}

}  // namespace qvlink
