/*
 * Answers the response manager's calls without processing a request: the three request handlers
 * log a warning, sendResponse hands back a refusal code, and the notices of a lost connection or a
 * removed service pass silently. No call stores anything, so none depends on an earlier one.
 */
#include "src/provider/providermanagers.h"

#include "src/common/errorutil.h"
#include "src/provider/topicimplregistry.h"
#include "src/session/sessionmanagers.h"

namespace qvlink {

namespace {

// The stand-ins' refusal of a request from the platform: WARN under the
// manager's category.
void warnProviderUnsupported(const foundation::ComponentCategoryHolder& logger, const char* operation)
{
    // Selects the logger for the statement below, so it must come first in the scope.
    QV_LOG_SET_HOLDER(logger);
    QV_LOG_WARN << operation << " not supported";
}

}  // namespace

// Takes only the instance number from the collaborators, for the log category.
ResponseManager::ResponseManager(const ProviderCollaborators& collaborators)
: d_logger("qvlink.responsemanager", collaborators.d_instanceNumber)
{
}

ResponseManager::~ResponseManager() = default;

// With no request kept, a lost connection leaves nothing to drop.
void ResponseManager::handleConnectionDown(const ConnectionContext&) {}

void ResponseManager::handlePermissionRequest(const api::protocol::ResolveRequest&,
                                              const ResolveIdentity&, const RequestCredentials&,
                                              std::uint32_t, const ContextIds&,
                                              const std::optional<RequestGuid>&,
                                              const ConnectionContext&)
{
    // The warning is the sole effect: no reply is sent from here, and the void return tells the
    // caller nothing.
    warnProviderUnsupported(d_logger, "handlePermissionRequest");
}

void ResponseManager::handleServiceRequest(const std::shared_ptr<FieldImpl>&,
                                           const std::shared_ptr<ServiceImpl>&,
                                           const ServiceImplOperation&, const ContextIds&,
                                           const std::optional<RequestGuid>&,
                                           const std::optional<std::vector<unsigned char>>&,
                                           const RequestCredentials&, const ConnectionContext&)
{
    warnProviderUnsupported(d_logger, "handleServiceRequest");
}

void ResponseManager::handleRequestCancelled(const ContextIds&, const ConnectionContext&)
{
    warnProviderUnsupported(d_logger, "handleRequestCancelled");
}

// Reads neither argument. The code from refuseUnsupported is the caller's only sign that the
// response was not sent.
int ResponseManager::sendResponse(const std::shared_ptr<OutResponseEventImpl>&, bool)
{
    return refuseUnsupported("sendResponse");
}

void ResponseManager::removeService(const std::shared_ptr<ServiceImpl>&) {}

}  // namespace qvlink
