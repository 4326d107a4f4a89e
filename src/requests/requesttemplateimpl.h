#ifndef SRC_REQUESTS_REQUESTTEMPLATEIMPL_H
#define SRC_REQUESTS_REQUESTTEMPLATEIMPL_H

// `RequestTemplateImpl`: a prepared request that an application sends
// again and again (a snapshot request template); the object behind request
// template handles. The subscription subsystem makes them.

#include "src/common/sharedhandle.h"

namespace qvlink {

class RequestTemplateImpl : public SharedHandle {
  public:
    virtual ~RequestTemplateImpl();
};

}  // namespace qvlink

#endif
