#ifndef SRC_REQUESTS_REQUESTTEMPLATEIMPL_H
#define SRC_REQUESTS_REQUESTTEMPLATEIMPL_H

// `RequestTemplateImpl`: a prepared request that an application sends
// again and again (a snapshot request template); the object behind request
// template handles. The session makes them over the snapshot context that
// it shares with the template's snapshot subscription.
//
// The template owns its context and a release function. When the last
// handle (and so the template) goes, the release function runs once: the
// session's, which ends the snapshot subscription unless a request still
// waits on it or the template is already terminated. The release function
// reaches the session weakly, so a template that outlives its session
// releases nothing.

#include <functional>
#include <memory>
#include <utility>

#include "src/common/sharedhandle.h"

namespace qvlink {

class SnapshotContext;

class RequestTemplateImpl : public SharedHandle {
  public:
    using ReleaseFunction = std::function<void()>;

    // A template with neither context nor release function.
    RequestTemplateImpl() = default;

    RequestTemplateImpl(std::shared_ptr<SnapshotContext> snapshotContext,
                        ReleaseFunction releaseFunction)
    : d_snapshotContext(std::move(snapshotContext))
    , d_releaseFunction(std::move(releaseFunction))
    {
    }

    // Runs the release function, when there is one.
    virtual ~RequestTemplateImpl();

    RequestTemplateImpl(const RequestTemplateImpl&) = delete;
    RequestTemplateImpl& operator=(const RequestTemplateImpl&) = delete;

    const std::shared_ptr<SnapshotContext>& snapshotContext() const { return d_snapshotContext; }

  private:
    std::shared_ptr<SnapshotContext> d_snapshotContext;
    ReleaseFunction d_releaseFunction;
};

}  // namespace qvlink

#endif
