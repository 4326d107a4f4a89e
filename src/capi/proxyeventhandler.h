#ifndef SRC_CAPI_PROXYEVENTHANDLER_H
#define SRC_CAPI_PROXYEVENTHANDLER_H

// `ProxyEventHandler`: delivers a session's events to the application's
// handler function with the session's own handle and the user data given
// at creation. One form serves the consumer session (`qvlink_Session`) and
// the provider session (`qvlink_ProviderSession`).

#include <memory>

#include "include/qvlink/qvlink.h"
#include "src/common/sharedhandle.h"
#include "src/events/eventhandlerimpl.h"
#include "src/events/eventimpl.h"

namespace qvlink {

template <class SESSION>
class ProxyEventHandler : public EventHandlerImpl {
  public:
    using Handler = void (*)(qvlink_Event* event, SESSION* session, void* userData);

    ProxyEventHandler(Handler handler, void* userData)
    : d_handler(handler)
    , d_userData_p(userData)
    {
    }

    // Written once, before the session can deliver anything.
    void setSession(SESSION* session) { d_session_p = session; }

    void processEvent(const std::shared_ptr<EventImpl>& event) override
    {
        // The handler owns the reference added here and gives it back with
        // qvlink_Event_release.
        SharedHandle* handle = SharedHandle::share(event, true);
        d_handler(handleOf<qvlink_Event>(handle), d_session_p, d_userData_p);
    }

  private:
    Handler d_handler;
    SESSION* d_session_p = nullptr;  // not counted
    void* d_userData_p;
};

}  // namespace qvlink

#endif
