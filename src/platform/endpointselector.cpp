/*
 * Keeps, for each handle number, a cached list of candidate domains with the names and ids struck
 * out of it, and answers selections by walking that list. Each state sits in two tables, by handle
 * number and by service code, which must be changed together. Selections and eliminations fetch
 * the list from the routing layer when it is absent; connection and service events discard it, so
 * that the next use asks again. Waking gathers handle numbers under the mutex and hands them to
 * the callback once it is released.
 */
#include "src/platform/endpointselector.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "foundation/logging/log.h"

namespace qvlink {

// The selection state of one handle.
struct EndpointSelectorImpl_PerHandleData {
    using Names = std::vector<std::string, foundation::StlAllocator<std::string>>;

    explicit EndpointSelectorImpl_PerHandleData(foundation::Allocator* allocator)
    : d_eliminatedDomains(allocator)
    , d_eliminatedEndpoints(allocator)
    {
    }

    // A copy of every field of `other`, its lists in `allocator`.
    EndpointSelectorImpl_PerHandleData(const EndpointSelectorImpl_PerHandleData& other,
                                       foundation::Allocator* allocator)
    : d_eliminatedDomains(other.d_eliminatedDomains, allocator)
    , d_eliminatedEndpoints(other.d_eliminatedEndpoints, allocator)
    , d_identity(other.d_identity)
    , d_layer(other.d_layer)
    , d_serviceCode(other.d_serviceCode)
    , d_handle(other.d_handle)
    , d_available(other.d_available)
    , d_endpointsRemovedBelow(other.d_endpointsRemovedBelow)
    , d_waiting(other.d_waiting)
    {
    }

    Names d_eliminatedDomains;    // names of struck-out routing domains
    Names d_eliminatedEndpoints;  // point-of-presence ids of struck-out endpoints
    // Shared with copies of the handle and kept alive here, because the layer may be asked again
    // with it long after creation.
    std::shared_ptr<const UserHandleImpl> d_identity;
    std::shared_ptr<ServiceAvailabilityMap> d_layer;
    // Must not change once the state is entered in the tables: releaseHandle() uses it to find the
    // set holding the state.
    int d_serviceCode = 0;
    int d_handle = 0;
    std::optional<HostLayer::DomainList> d_available;  // empty: not computed yet
    // Belongs to the last list obtained. reset() leaves it alone, since the next available()
    // overwrites it before it is read.
    bool d_endpointsRemovedBelow = false;
    // Set when selectConnection() finds nothing and cleared by wake(). A copied handle inherits
    // it, so a copy of a waiting handle is woken too.
    bool d_waiting = false;

    // Forgets the eliminations and the list.
    void reset()
    {
        d_eliminatedDomains.clear();
        d_eliminatedEndpoints.clear();
        d_available.reset();
    }

    // Obtains the list from the top layer unless it is there.
    const HostLayer::DomainList& available()
    {
        // A list that was obtained but came back empty still counts as present, so the layer is
        // not asked again until an event discards it.
        if (!d_available) {
            d_available.emplace();
            d_endpointsRemovedBelow = d_layer->getDomains(
                &*d_available, static_cast<std::uint32_t>(d_serviceCode), d_identity);
        }
        return *d_available;
    }

    // Strike-outs are kept by name rather than by pointer or position, so they still apply after
    // the list has been discarded and obtained again.
    bool isDomainEliminated(const std::string& name) const
    {
        return std::find(d_eliminatedDomains.begin(), d_eliminatedDomains.end(), name) !=
               d_eliminatedDomains.end();
    }

    bool isEndpointEliminated(const std::string& id) const
    {
        return std::find(d_eliminatedEndpoints.begin(), d_eliminatedEndpoints.end(), id) !=
               d_eliminatedEndpoints.end();
    }

    // Calls `visit(endpoint)` for every endpoint still selectable, in
    // selection order, until it returns false.
    template <class Visit>
    void walkSelectable(Visit&& visit)
    {
        // With domain A holding e1 and e2, and B holding e3, striking out e1 leaves e2 then e3;
        // striking out A leaves only e3.
        for (const HostLayer::Domain& domain : available()) {
            if (isDomainEliminated(domain.d_name)) {
                continue;
            }
            for (const RoutingEndpoint& endpoint : domain.d_endpoints) {
                // An id struck out is skipped in whichever domain it appears. A false from the
                // visitor ends the whole walk, not just the current domain.
                if (!isEndpointEliminated(endpoint.d_pointOfPresenceId) && !visit(endpoint)) {
                    return;
                }
            }
        }
    }

    // The first domain holding an endpoint reached through `context`, and
    // that endpoint, eliminated or not; null when there is none.
    std::pair<const HostLayer::Domain*, const RoutingEndpoint*> findByConnection(
        const ConnectionContext& context)
    {
        // May itself fetch the list, for instance when an elimination follows a connectionDown().
        // The returned pointers lead into that list and hold only until it is discarded.
        for (const HostLayer::Domain& domain : available()) {
            for (const RoutingEndpoint& endpoint : domain.d_endpoints) {
                if (endpoint.d_connection == context) {
                    return {&domain, &endpoint};
                }
            }
        }
        return {nullptr, nullptr};
    }

    // The numbers must match NONE_ENDPOINTS_REMOVED_BELOW and NONE_AVAILABLE in
    // EndpointSelector::Result. Meaningful only after available() has run.
    int noneLeft() const { return d_endpointsRemovedBelow ? 2 : 3; }
};

namespace {

// Handle numbers, shared by every selector of the process; the first is 1.
// After the largest int the numbers start again at 1 (never 0 or
// negative).
std::atomic<int> s_handleCounter{0};

int takeNumber()
{
    int last = s_handleCounter.load();
    int next = 0;
    do {
        // A failed exchange reloads `last`, so the number is worked out afresh: if this thread
        // read 7 and another took 8 first, the retry yields 9. Testing for the maximum first
        // avoids signed overflow.
        next = last == std::numeric_limits<int>::max() ? 1 : last + 1;
    } while (!s_handleCounter.compare_exchange_weak(last, next));
    return next;
}

// Logs that `what` found no endpoint, and whether a routing layer left
// endpoints out.
void logNoneLeft(const char* what, bool removedBelow)
{
    QV_LOG_SET_CATEGORY("qvlink.endpointselector");
    // The split word gives either "Endpoints removed" or "No endpoints removed".
    QV_LOG_INFO << what << "no available endpoints, or all have been eliminated. "
                << (removedBelow ? "E" : "No e") << "ndpoints removed in layers below.";
}

}  // namespace

EndpointSelector::~EndpointSelector() = default;

EndpointSelectorImpl::EndpointSelectorImpl(const WakeupCallback& wakeupCallback,
                                           const std::shared_ptr<ServiceAvailabilityMap>& layer,
                                           foundation::Allocator* allocator)
: d_handles(foundation::AllocatorDefaults::choose(allocator))
, d_byServiceCode(foundation::AllocatorDefaults::choose(allocator))
, d_layer(layer)
, d_wakeupCallback(wakeupCallback)
, d_allocator_p(foundation::AllocatorDefaults::choose(allocator))
{
}

EndpointSelectorImpl::~EndpointSelectorImpl() = default;

void EndpointSelectorImpl::setLastHandleForTesting(int handle)
{
    // Storing the largest int makes 1 the next number taken, by whichever selector asks.
    s_handleCounter.store(handle);
}

int EndpointSelectorImpl::nextHandle() const
{
    // Once the numbers have wrapped, one still in use here is passed over;
    // the table holds fewer handles than there are numbers, so one is free.
    int handle = takeNumber();
    // Only this selector's table is checked. If 1 and 2 are in use here after a wrap, the result
    // is 3, even if another selector also holds a 3.
    while (find(handle)) {
        handle = takeNumber();
    }
    return handle;
}

// The raw pointer is good only while the mutex is held, as releaseHandle() may drop the state
// afterwards.
EndpointSelectorImpl::PerHandleData* EndpointSelectorImpl::find(int handle) const
{
    const auto found = d_handles.find(handle);
    return found == d_handles.end() ? nullptr : found->second.get();
}

// The handle number and service code must already be set, because they become the keys.
void EndpointSelectorImpl::enter(const DataPtr& data)
{
    d_handles.emplace(data->d_handle, data);
    auto slot = d_byServiceCode.find(data->d_serviceCode);
    if (slot == d_byServiceCode.end()) {
        slot = d_byServiceCode.emplace(data->d_serviceCode, DataSet(d_allocator_p)).first;
    }
    slot->second.insert(data);
}

// Only records what to ask for; the layer is first consulted when the handle is used.
int EndpointSelectorImpl::createHandle(const std::shared_ptr<const UserHandleImpl>& identity,
                                       int serviceCode)
{
    foundation::LockGuard guard(&d_mutex);
    DataPtr data = std::allocate_shared<PerHandleData>(
        foundation::StlAllocator<PerHandleData>(d_allocator_p), d_allocator_p);
    data->d_identity = identity;
    data->d_layer = d_layer;
    data->d_serviceCode = serviceCode;
    data->d_handle = nextHandle();
    enter(data);
    return data->d_handle;
}

int EndpointSelectorImpl::copyHandle(int handle)
{
    foundation::LockGuard guard(&d_mutex);
    const PerHandleData* source = find(handle);
    if (!source) {
        return handle;
    }
    DataPtr data = std::allocate_shared<PerHandleData>(
        foundation::StlAllocator<PerHandleData>(d_allocator_p), *source, d_allocator_p);
    // The copy carries the source's number, so it needs its own before it is entered.
    data->d_handle = nextHandle();
    enter(data);
    return data->d_handle;
}

void EndpointSelectorImpl::releaseHandle(int handle)
{
    foundation::LockGuard guard(&d_mutex);
    const auto found = d_handles.find(handle);
    if (found == d_handles.end()) {
        return;
    }
    // The index is cleaned up first, while `found` still gives access to the service code and the
    // pointer to erase.
    const auto slot = d_byServiceCode.find(found->second->d_serviceCode);
    if (slot != d_byServiceCode.end()) {
        slot->second.erase(found->second);
        // Removing an emptied set keeps the index limited to service codes that have handles.
        if (slot->second.empty()) {
            d_byServiceCode.erase(slot);
        }
    }
    d_handles.erase(found);
}

int EndpointSelectorImpl::selectConnection(ConnectionContext* out, int handle)
{
    foundation::LockGuard guard(&d_mutex);
    PerHandleData* data = find(handle);
    if (!data) {
        return 0;
    }
    const RoutingEndpoint* chosen = nullptr;
    data->walkSelectable([&chosen](const RoutingEndpoint& endpoint) {
        chosen = &endpoint;
        // Stops at the first endpoint, which is the preferred one. `chosen` points into the cached
        // list, so it is copied out before the mutex is released.
        return false;
    });
    if (chosen) {
        *out = chosen->d_connection;
        return 1;
    }
    logNoneLeft("Unable to select a connection - ", data->d_endpointsRemovedBelow);
    data->d_waiting = true;
    return data->noneLeft();
}

int EndpointSelectorImpl::fillConnectivity(std::vector<PointOfPresenceId>* out, int handle)
{
    foundation::LockGuard guard(&d_mutex);
    PerHandleData* data = find(handle);
    if (!data) {
        return 0;
    }
    // Collected apart and swapped in, so earlier contents of `*out` are replaced even when nothing
    // is selectable, while an unknown handle returns before touching it.
    std::vector<PointOfPresenceId> ids;
    data->walkSelectable([&ids](const RoutingEndpoint& endpoint) {
        ids.emplace_back(endpoint.d_pointOfPresenceId);
        return true;
    });
    out->swap(ids);
    if (!out->empty()) {
        return 1;
    }
    logNoneLeft("Unable to fill the connectivity - ", data->d_endpointsRemovedBelow);
    return data->noneLeft();
}

int EndpointSelectorImpl::eliminate(int handle, const ConnectionContext& context,
                                    bool wholeDomain)
{
    foundation::LockGuard guard(&d_mutex);
    PerHandleData* data = find(handle);
    if (!data) {
        // An unknown handle gives -1 here, not 0 as in the selection methods, because 0 means the
        // handle was known.
        return -1;
    }
    const auto [domain, endpoint] = data->findByConnection(context);
    if (!endpoint) {
        return 0;
    }
    if (!wholeDomain) {
        data->d_eliminatedEndpoints.push_back(endpoint->d_pointOfPresenceId);
    }
    else if (!data->isDomainEliminated(domain->d_name)) {
        data->d_eliminatedDomains.push_back(domain->d_name);
    }
    return 0;
}

int EndpointSelectorImpl::eliminateConnection(int handle, const ConnectionContext& context)
{
    return eliminate(handle, context, false);
}

int EndpointSelectorImpl::eliminateDomain(int handle, const ConnectionContext& context)
{
    return eliminate(handle, context, true);
}

bool EndpointSelectorImpl::isValidHandle(int handle)
{
    foundation::LockGuard guard(&d_mutex);
    return find(handle) != nullptr;
}

void EndpointSelectorImpl::wake(PerHandleData* data, std::vector<int>* woken)
{
    // The state is cleared for waiting and idle handles alike, but only a waiting one is reported.
    // Dropping the flag means it is reported once, until another selection fails.
    data->reset();
    if (data->d_waiting) {
        data->d_waiting = false;
        woken->push_back(data->d_handle);
    }
}

void EndpointSelectorImpl::notify(const std::vector<int>& woken) const
{
    // An unset callback has nobody to tell.
    if (!woken.empty() && d_wakeupCallback) {
        d_wakeupCallback(woken);
    }
}

void EndpointSelectorImpl::connectionUp()
{
    // Numbers are collected rather than pointers, because a handle may be released between the
    // unlock and the callback; selecting with it then simply gives 0.
    std::vector<int> woken;
    {
        foundation::LockGuard guard(&d_mutex);
        for (const auto& entry : d_handles) {
            wake(entry.second.get(), &woken);
        }
    }
    notify(woken);
}

void EndpointSelectorImpl::connectionDown(const ConnectionContext&)
{
    foundation::LockGuard guard(&d_mutex);
    for (const auto& entry : d_handles) {
        // Nobody is woken, as a lost connection opens no new choice. The kept strike-outs apply to
        // the next list as well.
        entry.second->d_available.reset();
    }
}

void EndpointSelectorImpl::serviceStateChanged(const ConnectionContext&, int serviceCode, bool up)
{
    std::vector<int> woken;
    {
        foundation::LockGuard guard(&d_mutex);
        // The index spares a scan of the whole handle table; with no handle for this code there is
        // nothing to reset or wake.
        const auto slot = d_byServiceCode.find(serviceCode);
        if (slot == d_byServiceCode.end()) {
            return;
        }
        for (const DataPtr& data : slot->second) {
            if (up) {
                wake(data.get(), &woken);
            }
            else {
                data->d_available.reset();
            }
        }
    }
    notify(woken);
}

}  // namespace qvlink
