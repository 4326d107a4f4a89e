#ifndef SRC_PLATFORM_ENDPOINTSELECTOR_H
#define SRC_PLATFORM_ENDPOINTSELECTOR_H

// Choosing the platform connection for a routable request.
//
// A handle names one selection state: an identity, a service code, the
// routing domain list last obtained for them from the top routing layer,
// and the endpoints and domains struck out so far for it. The list is
// obtained lazily (on the first selection after the handle was made or
// invalidated) and then reused; a copy of a handle takes the list and the
// eliminations with it, so that a retry after a failure on one connection
// strikes that connection out for the retry only.
//
// Selection walks the domains in list order (most preferred first) and
// each domain's endpoints in order, skipping eliminated domains (by name)
// and endpoints (by point-of-presence id): the first endpoint left wins.
// When nothing is left the result tells whether a routing layer left out
// endpoints that may come back (2) or there is no candidate at all (3),
// and the handle waits: the next `connectionUp`, or a service-up for its
// service code, clears its eliminations and hands its number to the
// wake-up callback.
//
// Handle numbers come from one process-wide counter, the first being 1,
// whichever selector makes them. After the largest int they start again at
// 1, and a selector passes over the numbers of its handles still in use.
//
// Every operation runs under the selector's mutex, which is held while the
// top layer is asked (so it comes before the routing layers' locks); the
// wake-up callback is called after the mutex is released, so it may call
// back into the selector.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/memory/allocator.h"
#include "foundation/threads/mutex.h"
#include "src/common/connectioncontext.h"
#include "src/common/userhandleimpl.h"
#include "src/platform/hostlayer.h"
#include "src/platform/pointofpresenceid.h"
#include "src/platform/serviceavailabilitymapimpl.h"

namespace qvlink {

struct EndpointSelectorImpl_PerHandleData;

class EndpointSelector {
  public:
    // Results of `selectConnection` and `fillConnectivity`.
    enum Result {
        UNKNOWN_HANDLE = 0,
        SELECTED = 1,
        NONE_ENDPOINTS_REMOVED_BELOW = 2,  // a layer left out endpoints that may come back
        NONE_AVAILABLE = 3
    };

    virtual ~EndpointSelector();

    // A new handle for `identity` (may be null) and `serviceCode`.
    virtual int createHandle(const std::shared_ptr<const UserHandleImpl>& identity,
                             int serviceCode) = 0;

    // A new handle with a copy of `handle`'s state; `handle` itself when it
    // is unknown (nothing is created then).
    virtual int copyHandle(int handle) = 0;

    // Forgets `handle`; an unknown one is ignored.
    virtual void releaseHandle(int handle) = 0;

    // `SELECTED` with `*out` set to the connection to use; 2 or 3 when no
    // endpoint is left (the handle then waits); 0 for an unknown handle
    // (`*out` untouched).
    virtual int selectConnection(ConnectionContext* out, int handle) = 0;

    // Replaces `*out` with the ids of every endpoint still selectable, in
    // selection order (duplicates kept): `SELECTED` when there is one, 2 or
    // 3 when there is none (the handle does not wait), 0 for an unknown
    // handle.
    virtual int fillConnectivity(std::vector<PointOfPresenceId>* out, int handle) = 0;

    // Strike out, for `handle` only, the first endpoint reached through
    // `context` (platform id and number), or the domain holding it: 0 when
    // the handle is known (whether or not an endpoint matched), else -1.
    virtual int eliminateConnection(int handle, const ConnectionContext& context) = 0;
    virtual int eliminateDomain(int handle, const ConnectionContext& context) = 0;

    virtual bool isValidHandle(int handle) = 0;

    // A connection came up: every handle forgets its list and eliminations;
    // the waiting ones are woken.
    virtual void connectionUp() = 0;

    // A connection went down: every handle forgets its list (the context is
    // not consulted); eliminations stay.
    virtual void connectionDown(const ConnectionContext& context) = 0;

    // For the handles of `serviceCode` only: when `up`, as `connectionUp`;
    // otherwise as `connectionDown`. The context is not consulted.
    virtual void serviceStateChanged(const ConnectionContext& context, int serviceCode,
                                     bool up) = 0;
};

class EndpointSelectorImpl : public EndpointSelector {
  public:
    // Called with the numbers of the woken handles.
    using WakeupCallback = std::function<void(const std::vector<int>& handles)>;

    // `layer` must not be null; a null `allocator` means the default.
    EndpointSelectorImpl(const WakeupCallback& wakeupCallback,
                         const std::shared_ptr<ServiceAvailabilityMap>& layer,
                         foundation::Allocator* allocator = nullptr);
    ~EndpointSelectorImpl() override;

    EndpointSelectorImpl(const EndpointSelectorImpl&) = delete;
    EndpointSelectorImpl& operator=(const EndpointSelectorImpl&) = delete;

    int createHandle(const std::shared_ptr<const UserHandleImpl>& identity, int serviceCode) override;
    int copyHandle(int handle) override;
    void releaseHandle(int handle) override;
    int selectConnection(ConnectionContext* out, int handle) override;
    int fillConnectivity(std::vector<PointOfPresenceId>* out, int handle) override;
    int eliminateConnection(int handle, const ConnectionContext& context) override;
    int eliminateDomain(int handle, const ConnectionContext& context) override;
    bool isValidHandle(int handle) override;
    void connectionUp() override;
    void connectionDown(const ConnectionContext& context) override;
    void serviceStateChanged(const ConnectionContext& context, int serviceCode,
                             bool up) override;

    // Makes `handle` the last number taken from the process-wide counter
    // (tests reach the wrap-around this way).
    static void setLastHandleForTesting(int handle);

  private:
    using PerHandleData = EndpointSelectorImpl_PerHandleData;
    using DataPtr = std::shared_ptr<PerHandleData>;
    using HandleTable =
        std::unordered_map<int, DataPtr, std::hash<int>, std::equal_to<int>,
                           foundation::StlAllocator<std::pair<const int, DataPtr>>>;
    using DataSet = std::unordered_set<DataPtr, std::hash<DataPtr>, std::equal_to<DataPtr>,
                                       foundation::StlAllocator<DataPtr>>;
    using ServiceCodeIndex =
        std::unordered_map<int, DataSet, std::hash<int>, std::equal_to<int>,
                           foundation::StlAllocator<std::pair<const int, DataSet>>>;

    // The data of a registered handle, or null; under the mutex.
    PerHandleData* find(int handle) const;

    // The next number of the process-wide counter that no handle of this
    // selector holds; under the mutex.
    int nextHandle() const;

    // Enters `data` in both tables; under the mutex.
    void enter(const DataPtr& data);

    // Strikes out, for `handle`, the first endpoint reached through
    // `context`, or with `wholeDomain` the domain holding it.
    int eliminate(int handle, const ConnectionContext& context, bool wholeDomain);

    // Resets `data` and appends its number to `woken` when it was waiting;
    // under the mutex.
    static void wake(PerHandleData* data, std::vector<int>* woken);

    // Calls the wake-up callback with `woken` unless it is empty; without
    // the mutex.
    void notify(const std::vector<int>& woken) const;

    HandleTable d_handles;
    ServiceCodeIndex d_byServiceCode;
    std::shared_ptr<ServiceAvailabilityMap> d_layer;
    WakeupCallback d_wakeupCallback;
    mutable foundation::Mutex d_mutex;
    foundation::Allocator* d_allocator_p;
};

}  // namespace qvlink

#endif
