// The leased-line options function: checks its arguments, builds the
// configuration hosts from the setting QVLINK_QLX_CONFIG_HOSTS (rotated by
// the real-time clock's nanoseconds), an internal session over them, and
// lets `QlxUtilImpl` fill the caller's options; everything it makes is
// destroyed before it returns.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "foundation/time/systemtime.h"
#include "src/capi/capi.h"
#include "src/leasedline/pellixadapter.h"
#include "src/leasedline/qlxsessionimpl.h"
#include "src/leasedline/qlxutilimpl.h"
#include "src/platform/tlsoptionsimpl.h"
#include "src/session/sessionimpl.h"
#include "src/session/sessionparametersimpl.h"

extern "C" {

int qvlink_QlxUtil_getOptionsForLeasedLines(qvlink_SessionOptions* options,
                                            const qvlink_TlsOptions* tlsOptions, int remote)
{
    using namespace qvlink;
    QVLINK_REQUIRE_ARGUMENT_TEXT(options, "Null SessionOptions");
    QVLINK_REQUIRE_ARGUMENT_TEXT(tlsOptions, "Null TlsOptions");
    if (remote != QlxUtil::REMOTE_8194 && remote != QlxUtil::REMOTE_8196) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG, "Invalid remote (%d)", remote);
    }
    const auto qlxRemote = static_cast<QlxUtil::Remote>(remote);
    auto& parameters = *reinterpret_cast<SessionParametersImpl*>(options);
    const auto& tls = *reinterpret_cast<const TlsOptionsImpl*>(tlsOptions);

    std::vector<std::string> hosts;
    const auto nanoseconds = static_cast<std::uint32_t>(
        foundation::SystemTime::now(foundation::e_REALTIME).nanoseconds());
    const int hostsResult = QlxHosts::configurationHosts(
        &hosts, std::getenv("QVLINK_QLX_CONFIG_HOSTS"), nanoseconds);
    if (hostsResult != 0) {
        return hostsResult;
    }

    SessionParametersImpl internalOptions;
    QlxUtilImpl::setupPlaylistSessionOptions(&internalOptions, qlxRemote, tls, hosts);
    int result = 0;
    {
        auto session = std::make_shared<SessionImpl>(internalOptions, nullptr, nullptr);
        {
            QlxUtilImpl util(std::make_shared<QlxSessionImpl>(session.get()),
                             std::make_shared<PellixAdapterImpl>());
            result = util.getOptionsForLeasedLines(&parameters, tls, qlxRemote);
        }
        session.reset();
    }
    return result;
}

}  // extern "C"
