#ifndef SRC_QVLINK_USERHANDLEIMPL_H
#define SRC_QVLINK_USERHANDLEIMPL_H

// An identity (a user, an application or both) as the platform proxy and
// the routing use it: before a request is handed to a connection, the
// identity rewrites the request's authorization options for that
// connection; routing asks on which connections it is authorized.

#include "groups/api/wire/messageprolog.h"
#include "src/qvlink_connectioncontext.h"

namespace qvlink {

class UserHandleImpl {
  public:
    virtual ~UserHandleImpl();

    // Removes every user-info option (13) and encrypted authorization
    // option (4) from `prolog` and, when the identity holds authorization
    // data for `context`, appends its own options of these types: 0 when
    // found, 1 otherwise.
    virtual int setAuthorizationOptions(api::MessageProlog* prolog,
                                        const ConnectionContext& context) const = 0;

    // True when the identity needs no per-connection authorization or has
    // been authorized at least once.
    virtual bool isAuthorized() const = 0;

    // True when the identity needs no per-connection authorization or has
    // been authorized on `context` (compared by platform id and number).
    virtual bool isAuthorizedOn(const ConnectionContext& context) const = 0;
};

}  // namespace qvlink

#endif
