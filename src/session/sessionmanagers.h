#ifndef SRC_SESSION_SESSIONMANAGERS_H
#define SRC_SESSION_SESSIONMANAGERS_H

// The session's managers whose subsystems are not built yet, as the session
// uses them: a subscription manager. It is a stand-in with the
// constructor and the operations the session calls:
//
// - an operation that would do work refuses: it stores
//   QVLINK_ERROR_UNSUPPORTED_OPERATION with "<operation> not supported" in
//   the calling thread's last-error record and returns that code;
// - connection events and stop are ignored;
// - lookups find nothing.
//
// The operations are virtual so that tests can record them and the real
// managers can take the stand-ins' place.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/buffers/blob.h"
#include "foundation/memory/allocator.h"
#include "groups/api/wire/messageprolog.h"
#include "src/auth/tokengenerator.h"
#include "src/common/connectioncontext.h"
#include "src/common/correlationid.h"
#include "src/common/correlationregistry.h"
#include "src/common/failurereason.h"
#include "src/common/requestguid.h"
#include "src/events/apitimereventscheduler.h"
#include "src/events/eventdispatcherint.h"
#include "src/services/metadatamanagerimpl.h"
#include "src/services/probestrategy.h"
#include "src/services/requestprovider.h"
#include "src/services/requestproviderimpl.h"
#include "src/services/servicemanager.h"
#include "src/services/servicemanagerimpl.h"
#include "src/services/subscriptionmanager.h"
#include "src/requests/requestmanager.h"

namespace qvlink {

class AdminServiceHolder;
class AuthOptionsImpl;
class EventPublisher;
class EventQueueImpl;
class IAuthorizationManager;
class PlatformProxy;
class RequestImpl;
class ServiceConnectionView;
class ServiceImpl;
class UserHandleImpl;

// Stores "<operation> not supported" with the unsupported-operation code in
// the calling thread's last-error record and returns that code.
int refuseUnsupported(const char* operation);

// A subscription manager that makes no subscription: subscribe refuses
// ("subscribe not supported"), messages and connection events are ignored,
// and no connection has a cluster instance id.
class StandInSubscriptionManager : public SubscriptionManager {
  public:
    StandInSubscriptionManager();
    ~StandInSubscriptionManager() override;

    int subscribe(OpenedServices* openedServices, const SubscriptionList& list,
                  const std::shared_ptr<const UserHandleImpl>& identity,
                  const std::string& requestLabel, const ConnectionContext& context) override;
    void connectionDown(const ConnectionContext& context) override;
    void processSubscriptionDataMessage(const ConnectionContext& context,
                                        const api::MessageProlog& prolog,
                                        const foundation::Blob& payload) override;
    void processSubscriptionLostMessage(const ConnectionContext& context,
                                        const api::MessageProlog& prolog,
                                        const foundation::Blob& payload) override;
    void processUpdateStreams(const ConnectionContext& context, const api::MessageProlog& prolog,
                              const foundation::Blob& payload) override;
    void failover(int serviceCode) override;
    void serviceUp(const ConnectionContext& context, int serviceCode) override;
    void serviceDown(const ConnectionContext& context, int serviceCode) override;
    void wakeupHandles(const std::vector<int>& handles) override;
    int clusterInstanceId(std::string* out, const ConnectionContext& context) override;
};

}  // namespace qvlink

#endif
