/*
 * Keeps the in-memory bookkeeping for user authorization, so that a handle, a user request or a
 * token count can be found again when a connection changes or an answer arrives. The handle
 * registry groups handles into one pool per identity, and within a pool a handle moves between a
 * waiting list and a map keyed by connection. The request registry shares one record per identity
 * between two indexes, one by identity and one by correlation id, and that record tracks which
 * connections still owe an answer. The clone token registry holds running totals that follow its
 * pending entries. Nothing here takes a lock or sends anything; results are returned for the
 * caller to act on.
 */
#include "src/auth/authorizationmanagerrecords.h"

#include <algorithm>
#include <cstring>

#include "src/common/userhandleimpl.h"
#include "src/platform/platformproxy.h"

namespace qvlink {

namespace {

// The size the registries' hash maps are prepared for.
constexpr std::size_t k_EXPECTED_ENTRIES = 100;

// Compares object identity, not content: two handles with equal fields are still different entries
// in the pools.
bool sameHandle(const AuthorizationManager_HandleRegistry::HandlePtr& lhs,
                const AuthorizationManager_HandleRegistry::HandlePtr& rhs)
{
    return lhs.get() == rhs.get();
}

}  // namespace

// Reads through the pointer, so an identity used as a key must stay alive as long as the container
// may hash it. A null key hashes to 0.
std::size_t AuthorizationIdentityHash::operator()(const UserHandleImpl* identity) const noexcept
{
    // The step through uint32 prevents sign extension: a sequence number of -1 hashes to
    // 4294967295 rather than to the largest 64-bit value.
    return identity ? static_cast<std::size_t>(static_cast<std::uint32_t>(identity->sequenceNumber()))
                    : 0;
}

// Gives a consistent order for sorted containers, but not a numeric one. On a little-endian
// machine the integer 256 (bytes 00 01) sorts before 1 (bytes 01 00).
bool AuthorizationCorrelationIdBytesLess::operator()(const CorrelationId& lhs,
                                                     const CorrelationId& rhs) const noexcept
{
    return std::memcmp(&lhs.data(), &rhs.data(), sizeof(CorrelationIdData)) < 0;
}

// ---- AuthorizationManager_HandleRegistry ----

AuthorizationManager_HandleRegistry::AuthorizationManager_HandleRegistry(
    foundation::Allocator* allocator)
: d_allocator_p(allocator)
{
    d_handles.reserve(k_EXPECTED_ENTRIES);
    d_identitiesBySequence.reserve(k_EXPECTED_ENTRIES);
    d_pools.reserve(k_EXPECTED_ENTRIES);
}

// Shared first step of assign() and addWaiting(): enters the handle in the lookup maps and in its
// identity's pool, creating the pool on first use. It does not place the handle on a connection or
// in the waiting list; the callers do that. The handle must carry a non-null identity.
AuthorizationManager_HandleRegistry::HandlePool&
AuthorizationManager_HandleRegistry::registerHandle(const HandlePtr& handle)
{
    UserHandleImpl* identity = handle->d_identity.get();
    d_handles.insert_or_assign(handle->d_requestId, handle);
    // This map stores an owning pointer, while d_pools is keyed by the raw one. The entry
    // therefore also helps to keep the identity behind the pool's key alive.
    d_identitiesBySequence.insert_or_assign(identity->sequenceNumber(), handle->d_identity);
    std::shared_ptr<HandlePool>& pool = d_pools[identity];
    // operator[] leaves a null pointer for an identity seen for the first time, so a null here
    // means that the pool has yet to be made.
    if (!pool) {
        pool = std::make_shared<HandlePool>();
    }
    // Registering the same handle again must not list it twice, because allHandles() returns this
    // list as it is.
    if (std::none_of(pool->d_allHandles.begin(), pool->d_allHandles.end(),
                     [&](const HandlePtr& each) { return sameHandle(each, handle); })) {
        pool->d_allHandles.push_back(handle);
    }
    return *pool;
}

// Places the handle on the first known connection where its identity has no handle yet, or else
// queues it. The bool is true when the handle has to wait, and the connection is then just the
// default context. With two connections up and an empty pool, the first two handles get {false,
// connection} and a third gets {true, default}.
std::pair<bool, ConnectionContext>
AuthorizationManager_HandleRegistry::assign(const HandlePtr& handle)
{
    HandlePool& pool = registerHandle(handle);
    for (const ConnectionContext& connection : d_connections) {
        if (pool.d_handlesByConnection.count(connection) == 0) {
            pool.d_handlesByConnection.emplace(connection, handle);
            handle->d_state = AuthorizationHandle::e_SENT;
            return {false, connection};
        }
    }
    // Waiting handles are added and taken at the front, so the one queued last is handed out
    // first.
    pool.d_waitingHandles.push_front(handle);
    handle->d_state = AuthorizationHandle::e_WAITING;
    return {true, ConnectionContext::defaultContext()};
}

void AuthorizationManager_HandleRegistry::addWaiting(const HandleList& handles)
{
    for (const HandlePtr& handle : handles) {
        HandlePool& pool = registerHandle(handle);
        pool.d_waitingHandles.push_front(handle);
        handle->d_state = AuthorizationHandle::e_WAITING;
    }
}

// Gives the new connection at most one waiting handle from each pool and returns those handles,
// already marked e_SENT, for the caller to send. A pool waiting with h2, h1 gives up h2 and keeps
// h1 as a spare. Pools with nothing waiting are skipped.
AuthorizationManager_HandleRegistry::HandleList
AuthorizationManager_HandleRegistry::connectionUp(const ConnectionContext& connection)
{
    d_connections.insert(connection);
    HandleList assigned;
    for (auto& [identity, pool] : d_pools) {
        if (pool->d_waitingHandles.empty()) {
            continue;
        }
        HandlePtr handle = pool->d_waitingHandles.front();
        pool->d_waitingHandles.pop_front();
        handle->d_state = AuthorizationHandle::e_SENT;
        pool->d_handlesByConnection.insert_or_assign(connection, handle);
        assigned.push_back(std::move(handle));
    }
    return assigned;
}

// Turns each handle that was assigned to the lost connection back into a waiting one, at the front
// of its pool, so it is the next to be given out by connectionUp(). Pools without a handle on this
// connection are left alone.
void AuthorizationManager_HandleRegistry::connectionDown(const ConnectionContext& connection)
{
    d_connections.erase(connection);
    for (auto& [identity, pool] : d_pools) {
        const auto found = pool->d_handlesByConnection.find(connection);
        if (found == pool->d_handlesByConnection.end()) {
            continue;
        }
        // Takes its own reference, since the map entry is erased below while the handle is still
        // being moved to the waiting list.
        HandlePtr handle = found->second;
        handle->d_identity->removeAuthorizedConnection(connection);
        handle->d_state = AuthorizationHandle::e_WAITING;
        handle->d_retryStrategy.reset();
        pool->d_waitingHandles.push_front(handle);
        pool->d_handlesByConnection.erase(found);
    }
}

// Takes the handle out of all the maps and reports where it was: e_WAS_WAITING, e_WAS_ASSIGNED
// together with its connection, or e_NOT_FOUND. The connection is meaningful only in the assigned
// case. The handle's retry strategy and state are reset whatever the outcome.
std::pair<int, ConnectionContext>
AuthorizationManager_HandleRegistry::remove(const HandlePtr& handle)
{
    std::pair<int, ConnectionContext> result(e_NOT_FOUND, ConnectionContext::defaultContext());
    const auto byId = d_handles.find(handle->d_requestId);
    // A later registration under the same request id may have replaced this entry with another
    // handle, which must then stay.
    if (byId != d_handles.end() && sameHandle(byId->second, handle)) {
        d_handles.erase(byId);
    }
    const UserHandleImpl* identity = handle->d_identity.get();
    const auto found = d_pools.find(identity);
    if (found != d_pools.end()) {
        HandlePool& pool = *found->second;
        const auto waiting = std::find_if(pool.d_waitingHandles.begin(),
                                          pool.d_waitingHandles.end(),
                                          [&](const HandlePtr& each) { return sameHandle(each, handle); });
        if (waiting != pool.d_waitingHandles.end()) {
            pool.d_waitingHandles.erase(waiting);
            result.first = e_WAS_WAITING;
        }
        else {
            for (auto entry = pool.d_handlesByConnection.begin();
                 entry != pool.d_handlesByConnection.end(); ++entry) {
                if (sameHandle(entry->second, handle)) {
                    // The connection is copied out before the erase, which destroys the key. The
                    // loop must then stop, because the iterator is no longer valid.
                    result = {e_WAS_ASSIGNED, entry->first};
                    pool.d_handlesByConnection.erase(entry);
                    break;
                }
            }
        }
        pool.d_allHandles.remove_if([&](const HandlePtr& each) { return sameHandle(each, handle); });
        // Must come last in this block: it may destroy the pool that the local reference points
        // to.
        dropPoolIfEmpty(identity);
    }
    handle->d_retryStrategy.reset();
    handle->d_state = AuthorizationHandle::e_WAITING;
    return result;
}

// Puts a handle back in the waiting list without unregistering it, so unlike remove() it keeps the
// pool and the request id entry. The connection entry is looked up through handle->d_connection,
// which neither assign() nor connectionUp() writes, so the caller must have set it beforehand.
void AuthorizationManager_HandleRegistry::release(const HandlePtr& handle)
{
    const auto found = d_pools.find(handle->d_identity.get());
    if (found != d_pools.end()) {
        HandlePool& pool = *found->second;
        pool.d_handlesByConnection.erase(handle->d_connection);
        // The handle may already be waiting, and a second entry would let it be handed to two
        // connections.
        if (std::none_of(pool.d_waitingHandles.begin(), pool.d_waitingHandles.end(),
                         [&](const HandlePtr& each) { return sameHandle(each, handle); })) {
            pool.d_waitingHandles.push_front(handle);
        }
    }
    handle->d_retryStrategy.reset();
    handle->d_state = AuthorizationHandle::e_WAITING;
}

// Forgets an identity once its pool has neither waiting nor assigned handles. The caller must hold
// its own reference to the identity, as remove() does through the handle, because the erased
// entries may include the registry's last ones.
void AuthorizationManager_HandleRegistry::dropPoolIfEmpty(const UserHandleImpl* identity)
{
    const auto found = d_pools.find(identity);
    if (found == d_pools.end() || !found->second->d_waitingHandles.empty() ||
        !found->second->d_handlesByConnection.empty()) {
        return;
    }
    d_pools.erase(found);
    d_identitiesBySequence.erase(identity->sequenceNumber());
}

// Lists identities that have a handle in use but no spare waiting, so the next connection to come
// up would find nothing to take. A pool with one assigned and no waiting handle is listed; with
// one of each it is not.
std::vector<std::shared_ptr<UserHandleImpl>>
AuthorizationManager_HandleRegistry::identitiesNeedingHandle() const
{
    std::vector<std::shared_ptr<UserHandleImpl>> identities;
    for (const auto& [identity, pool] : d_pools) {
        if (pool->d_waitingHandles.empty() && !pool->d_handlesByConnection.empty()) {
            // The map key is a raw pointer, so the owning pointer is taken from one of the
            // assigned handles.
            identities.push_back(pool->d_handlesByConnection.begin()->second->d_identity);
        }
    }
    return identities;
}

// Goes from sequence number to identity, then to its pool, then to the handle assigned to the
// connection. A miss at any step gives a null pointer, and so does a handle that is still waiting.
AuthorizationManager_HandleRegistry::HandlePtr
AuthorizationManager_HandleRegistry::find(std::int32_t sequenceNumber,
                                          const ConnectionContext& connection) const
{
    const auto identity = d_identitiesBySequence.find(sequenceNumber);
    if (identity == d_identitiesBySequence.end()) {
        return {};
    }
    const auto pool = d_pools.find(identity->second.get());
    if (pool == d_pools.end()) {
        return {};
    }
    const auto handle = pool->second->d_handlesByConnection.find(connection);
    return handle == pool->second->d_handlesByConnection.end() ? HandlePtr() : handle->second;
}

// Searches by request id alone, so the result can be a different object from the argument if that
// id was registered again.
AuthorizationManager_HandleRegistry::HandlePtr
AuthorizationManager_HandleRegistry::findHandle(const HandlePtr& handle) const
{
    const auto found = d_handles.find(handle->d_requestId);
    return found == d_handles.end() ? HandlePtr() : found->second;
}

// The pool stays owned by the registry; the pointer must not be kept across a remove(), which may
// destroy it.
const AuthorizationManager_HandleRegistry::HandlePool*
AuthorizationManager_HandleRegistry::pool(const UserHandleImpl* identity) const
{
    const auto found = d_pools.find(identity);
    return found == d_pools.end() ? nullptr : found->second.get();
}

// Returns a copy, so a caller can remove handles while walking through the result.
AuthorizationManager_HandleRegistry::HandleList
AuthorizationManager_HandleRegistry::allHandles(const UserHandleImpl* identity) const
{
    const HandlePool* found = pool(identity);
    return found ? HandleList(found->d_allHandles.begin(), found->d_allHandles.end())
                 : HandleList();
}

// ---- AuthorizationManager_UserVisibleRequests ----

AuthorizationManager_UserVisibleRequests::RequestPtr
AuthorizationManager_UserVisibleRequests::findRequest(const CorrelationId& correlationId) const
{
    for (const RequestPtr& request : d_requests) {
        if (request->d_correlationId == correlationId) {
            return request;
        }
    }
    return {};
}

// Null both when no request is active and when the active id no longer matches a stored request.
AuthorizationManager_UserVisibleRequests::RequestPtr
AuthorizationManager_UserVisibleRequests::activeRequest() const
{
    return d_activeCorrelationId ? findRequest(*d_activeCorrelationId) : RequestPtr();
}

bool AuthorizationManager_UserVisibleRequests::hasAuthorizedRequest() const
{
    return std::any_of(d_requests.begin(), d_requests.end(), [](const RequestPtr& request) {
        return request->d_state == AuthorizationManager_Request::e_AUTHORIZED;
    });
}

// Returns 0 when something was removed and 1 when the id was unknown. The active id is left as it
// is; dropRequest() clears it separately.
int AuthorizationManager_UserVisibleRequests::removeRequest(const CorrelationId& correlationId)
{
    const std::size_t before = d_requests.size();
    d_requests.erase(std::remove_if(d_requests.begin(), d_requests.end(),
                                    [&](const RequestPtr& request) {
                                        return request->d_correlationId == correlationId;
                                    }),
                     d_requests.end());
    return d_requests.size() == before ? 1 : 0;
}

// The entry is kept and set to false rather than erased. Connections that the record never waited
// for are ignored.
void AuthorizationManager_UserVisibleRequests::markConnectionDone(
    const ConnectionContext& connection)
{
    const auto found = d_pendingConnections.find(connection);
    if (found != d_pendingConnections.end()) {
        found->second = false;
    }
}

// Also true when the map is empty, as for a record created with no connection started.
bool AuthorizationManager_UserVisibleRequests::nothingPending() const
{
    return std::none_of(d_pendingConnections.begin(), d_pendingConnections.end(),
                        [](const auto& entry) { return entry.second; });
}

// ---- AuthorizationManager_UserRequestRegistry ----

AuthorizationManager_UserRequestRegistry::AuthorizationManager_UserRequestRegistry(
    const std::shared_ptr<PlatformProxy>& platformProxy, foundation::Allocator* allocator)
: d_allocator_p(allocator)
, d_platformProxy(platformProxy)
{
}

// Attaches a request to its identity's record, creating the record if needed. Returns 0 when the
// request becomes the active one and 1 when another is already active or the same one is added
// again. For a new identity, a first request yields 0 and a second one, added while the first is
// active, yields 1.
int AuthorizationManager_UserRequestRegistry::add(const std::shared_ptr<UserHandleImpl>& identity,
                                                  const RequestPtr& request)
{
    RecordPtr& record = d_byIdentity[identity.get()];
    // The set of connections to wait for is captured once, when the record is created; later
    // requests of the same identity share it.
    if (!record) {
        record = std::make_shared<AuthorizationManager_UserVisibleRequests>();
        record->d_identity = identity;
        if (d_platformProxy) {
            for (const int platformId : d_platformProxy->platformIds(nullptr)) {
                // A connection keeps its last context after it goes down;
                // only a started one has an answer to wait for.
                const ConnectionContext context = d_platformProxy->connectionContext(platformId);
                if (context != ConnectionContext::invalidContext() &&
                    d_platformProxy->isConnected(context)) {
                    record->d_pendingConnections.emplace(context, true);
                }
            }
        }
    }
    int result = 1;
    if (!record->d_activeCorrelationId) {
        record->d_activeCorrelationId = request->d_correlationId;
        // The kind follows the request that becomes active; requests added while one is active do
        // not change it.
        record->d_kind = request->d_request.d_token ? AuthorizationManager_UserVisibleRequests::e_TOKEN
                                                    : AuthorizationManager_UserVisibleRequests::e_CLONABLE;
        result = 0;
    }
    if (!record->findRequest(request->d_correlationId)) {
        record->d_requests.push_back(request);
    }
    d_byCorrelationId.insert_or_assign(request->d_correlationId, record);
    return result;
}

AuthorizationManager_UserRequestRegistry::RecordPtr
AuthorizationManager_UserRequestRegistry::findByIdentity(const UserHandleImpl* identity) const
{
    const auto found = d_byIdentity.find(identity);
    return found == d_byIdentity.end() ? RecordPtr() : found->second;
}

AuthorizationManager_UserRequestRegistry::RecordPtr
AuthorizationManager_UserRequestRegistry::findByCorrelationId(
    const CorrelationId& correlationId) const
{
    const auto found = d_byCorrelationId.find(correlationId);
    return found == d_byCorrelationId.end() ? RecordPtr() : found->second;
}

// Stops waiting for the lost connection and returns the identities for which it was the last one
// outstanding. If A and B are both pending, losing A returns nothing for that identity, and losing
// B afterwards returns it. A connection that had already answered does not settle the identity a
// second time.
std::vector<std::shared_ptr<UserHandleImpl>>
AuthorizationManager_UserRequestRegistry::connectionDown(const ConnectionContext& connection)
{
    std::vector<std::shared_ptr<UserHandleImpl>> settled;
    for (auto& [identity, record] : d_byIdentity) {
        const auto found = record->d_pendingConnections.find(connection);
        if (found == record->d_pendingConnections.end()) {
            continue;
        }
        if (found->second) {
            const bool othersPending =
                std::any_of(record->d_pendingConnections.begin(),
                            record->d_pendingConnections.end(), [&](const auto& entry) {
                                // The lost connection is still marked pending at this point, so it
                                // has to be left out of the check.
                                return entry.second && entry.first != connection;
                            });
            if (!othersPending) {
                settled.push_back(record->d_identity);
            }
        }
        found->second = false;
    }
    return settled;
}

// Any one of the identity's correlation ids selects the record, and all its stored requests are
// then dropped with it. The emptied record stays reachable by identity, so a later add() reuses it
// and its request becomes active.
void AuthorizationManager_UserRequestRegistry::dropIdentity(const CorrelationId& correlationId)
{
    const RecordPtr record = findByCorrelationId(correlationId);
    if (!record) {
        return;
    }
    for (const RequestPtr& request : record->d_requests) {
        request->d_state = AuthorizationManager_Request::e_DROPPED;
        // The ids are read from the requests, so this has to happen before the list is cleared.
        d_byCorrelationId.erase(request->d_correlationId);
    }
    record->d_requests.clear();
    record->d_activeCorrelationId.reset();
}

// Drops a single request and leaves the others in the record. The correlation id still leads to
// the record afterwards, until forget() removes that link.
void AuthorizationManager_UserRequestRegistry::dropRequest(const CorrelationId& correlationId)
{
    const RecordPtr record = findByCorrelationId(correlationId);
    if (!record) {
        return;
    }
    // The state is set before removal, so anyone still holding the request sees e_DROPPED.
    if (const RequestPtr request = record->findRequest(correlationId)) {
        request->d_state = AuthorizationManager_Request::e_DROPPED;
    }
    record->d_activeCorrelationId.reset();
    record->removeRequest(correlationId);
}

void AuthorizationManager_UserRequestRegistry::forget(const CorrelationId& correlationId)
{
    d_byCorrelationId.erase(correlationId);
}

// Requests are appended as they are added, so the front is the oldest one still stored. Null if
// the identity is unknown or has no requests left.
AuthorizationManager_UserRequestRegistry::RequestPtr
AuthorizationManager_UserRequestRegistry::firstRequest(const UserHandleImpl* identity) const
{
    const RecordPtr record = findByIdentity(identity);
    return record && !record->d_requests.empty() ? record->d_requests.front() : RequestPtr();
}

// ---- AuthorizationManager_CloneTokenRegistry ----

void AuthorizationManager_CloneTokenRegistry::add(const CorrelationId& cloneCorrelationId,
                                                  std::int64_t count)
{
    if (d_pendingRequests.empty()) {
        d_pendingRequests.reserve(k_EXPECTED_ENTRIES);
    }
    d_pendingRequests[cloneCorrelationId] = count;
    d_pendingCount += count;
}

// Moves the recorded amount from pending to cloned. With 3 and 2 pending, completing the 3 leaves
// 2 pending and 3 cloned. Erasing the entry makes a repeated call for the same id do nothing, so
// it is not counted twice.
void AuthorizationManager_CloneTokenRegistry::complete(const CorrelationId& cloneCorrelationId)
{
    const auto found = d_pendingRequests.find(cloneCorrelationId);
    if (found == d_pendingRequests.end()) {
        return;
    }
    d_pendingCount -= found->second;
    d_clonedCount += found->second;
    d_pendingRequests.erase(found);
}

// Takes the amount out of the pending total without adding it to the cloned one, for a request
// that yields no tokens.
void AuthorizationManager_CloneTokenRegistry::withdraw(const CorrelationId& cloneCorrelationId)
{
    const auto found = d_pendingRequests.find(cloneCorrelationId);
    if (found == d_pendingRequests.end()) {
        return;
    }
    d_pendingCount -= found->second;
    d_pendingRequests.erase(found);
}

// Returns 0 for an unknown id, which a caller cannot tell apart from an entry recorded with a
// count of 0.
std::int64_t
AuthorizationManager_CloneTokenRegistry::pendingCount(const CorrelationId& cloneCorrelationId) const
{
    const auto found = d_pendingRequests.find(cloneCorrelationId);
    return found == d_pendingRequests.end() ? 0 : found->second;
}

}  // namespace qvlink
