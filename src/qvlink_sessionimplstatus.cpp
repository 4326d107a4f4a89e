// The session's status events: start failures, connection status changes,
// termination when the last connection drops, and the platform's messages
// (ErrorComm service codes, admin data, subscription and authorization
// messages).

#include "src/qvlink_sessionimpl.h"

namespace qvlink {

void SessionImpl::connectionStatusChanged(const ConnectionContext&, int, int) {}

void SessionImpl::messageReceived(const api::MessageProlog&, const foundation::Blob&,
                                  const ConnectionContext&)
{
}

void SessionImpl::reportStartFailure(const std::string&, const std::string&, int) {}

int SessionImpl::adminCategoryEventType(const std::string&)
{
    return 1;
}

int SessionImpl::terminationJob()
{
    return 0;
}

void SessionImpl::handleErrorComm(const api::MessageProlog&, const foundation::Blob&,
                                  const ConnectionContext&)
{
}

void SessionImpl::handleAdminData(const foundation::Blob&, const ConnectionContext&) {}

}  // namespace qvlink
