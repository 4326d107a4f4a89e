#ifndef SRC_SERVICES_ADMINMESSAGEFACTORY_H
#define SRC_SERVICES_ADMINMESSAGEFACTORY_H

// Making the admin messages and list events that the routing components
// publish: service status (`ServiceDown`, `ServiceUp`, category
// `ServiceStatusEvents`, with an unset correlation id) and cluster status
// (`SessionClusterInfo`, `SessionClusterUpdate`, category
// `SessionStatusEvents`, with the cluster subscription's correlation id).
// The implementation over the session's admin service comes with the
// admin service.

#include <memory>

#include "src/common/correlationid.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventimpl.h"
#include "src/events/simpleevent.h"

namespace qvlink {

class IAdminMessageFactory {
  public:
    // Admin message numbers.
    enum AdminMessage {
        SERVICE_DOWN = 15,
        SERVICE_UP = 16,
        SESSION_CLUSTER_INFO = 44,
        SESSION_CLUSTER_UPDATE = 45
    };

    virtual ~IAdminMessageFactory();

    // A new admin message of `number` carrying `correlationId`; null when
    // it cannot be made.
    virtual std::shared_ptr<MessageImpl> createMessage(int number,
                                                       const CorrelationId& correlationId) = 0;

    // A new list event of `eventType` (`EventImpl::EventType`) without
    // messages.
    virtual std::shared_ptr<SimpleEventList> createEventList(int eventType) = 0;
};

class AdminServiceHolder;

// The factory over an admin service holder: messages made by the holder
// (read-only roots, time received set), a message whose number or schema
// fails (logged by the holder) given as null; list events made with the
// factory's allocator (null: the process default).
class AdminMessageFactory : public IAdminMessageFactory {
  public:
    explicit AdminMessageFactory(std::shared_ptr<const AdminServiceHolder> holder,
                                 foundation::Allocator* allocator = nullptr);
    ~AdminMessageFactory() override;

    std::shared_ptr<MessageImpl> createMessage(int number,
                                               const CorrelationId& correlationId) override;
    std::shared_ptr<SimpleEventList> createEventList(int eventType) override;

  private:
    std::shared_ptr<const AdminServiceHolder> d_holder;
    foundation::Allocator* d_allocator_p;
};

}  // namespace qvlink

#endif
