/*
 * Builds the user-agent text and the host name in one pass and serves both from a single cached
 * `Values`. `buildValues` collects the library's entries and the given defaults, encodes them
 * through the supplied encoder and pads the result. `values` keeps one such build for the process,
 * and both accessors go through it, so whichever is called first pays for the build.
 */
#include "src/platform/useragentinfo.h"

#include <sstream>

#include "foundation/logging/log.h"
#include "src/common/logging.h"

namespace qvlink {

UserAgentUtil::Values UserAgentUtil::buildValues(const api::UserAgentDefaults& defaults,
                                                 const Encoder& encoder)
{
    api::UserAgentInfo info;
    info.add("Library", "C++", "UserAgent");

    int major = 0;
    int minor = 0;
    int patch = 0;
    int build = 0;
    qvlink_getVersionInfo(&major, &minor, &patch, &build);
    std::ostringstream version;
    version << major << '.' << minor << '.' << patch << '.' << build;
    info.add("Version", version.str(), "UserAgent");

    info.addDefaults(defaults);

    std::ostringstream out;
    std::ostringstream errors;
    if (encoder(info, out, errors) != 0) {
        QV_LOG_SET_CATEGORY("qvlink.UserAgentInfo");
        QV_LOG_INFO << "Failed to encode UserAgent String. Error: " << errors.str();
    }

    Values values;
    values.d_userAgent = out.str();
    // The integer division rounds the length up: 13 bytes give 16 / 4 * 4 = 16, 16 bytes give 19 /
    // 4 * 4 = 16, and an empty text stays empty.
    values.d_userAgent.resize((values.d_userAgent.size() + 3) / 4 * 4, '\0');
    // `addDefaults` writes the only "Hostname" entry, from this fact.
    values.d_hostName = defaults.d_hostName;
    return values;
}

const UserAgentUtil::Values& UserAgentUtil::values()
{
    static const Values s_values = buildValues(
        api::UserAgentDefaults::collect(),
        [](const api::UserAgentInfo& info, std::ostream& out, std::ostream& errorStream) {
            return info.encode(out, errorStream, true);
        });
    return s_values;
}

const std::string& UserAgentUtil::userAgent()
{
    return values().d_userAgent;
}

const std::string& UserAgentUtil::hostName()
{
    return values().d_hostName;
}

}  // namespace qvlink
