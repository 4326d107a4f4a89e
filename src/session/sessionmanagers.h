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
#include "src/requests/requestmanager.h"
#include "src/services/isubscriptionmanager.h"
#include "src/services/metadatamanagerimpl.h"
#include "src/services/probestrategy.h"
#include "src/services/requestprovider.h"
#include "src/services/requestproviderimpl.h"
#include "src/services/servicemanager.h"
#include "src/services/servicemanagerimpl.h"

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

}  // namespace qvlink

#endif
