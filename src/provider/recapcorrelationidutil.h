#ifndef SRC_PROVIDER_RECAPCORRELATIONIDUTIL_H
#define SRC_PROVIDER_RECAPCORRELATIONIDUTIL_H

// Recap correlation ids: the correlation ids with which the application
// receives a subscriber's recap request. Such an id is a POINTER id (class
// id 0) whose pointer is the key of the pending recap request, whose
// manager function is this component's, and whose user-data words 0 and 1
// hold a shared reference to a `RecapCorrelationIdUtil_RecapCidValue`
// (words 2 and 3 are zero). Every copy of the id holds one such reference,
// so the value lives until the application and the library have released
// every copy; its destruction calls the callback given at creation with the
// key, on whichever thread released the last copy, and outside any lock of
// this component.
//
// The value holds the session's `PendingRecapRequestsMap` only weakly, so
// ids the application keeps do not keep the map, and an id whose session is
// gone finds no map.

#include <functional>
#include <memory>

#include "foundation/memory/allocator.h"
#include "src/common/correlationid.h"

namespace qvlink {

class PendingRecapRequestsMap;

class RecapCorrelationIdUtil_RecapCidValue {
  public:
    // What the value calls with its key when the last copy of its id goes.
    using Callback = std::function<void(const void* key)>;

    RecapCorrelationIdUtil_RecapCidValue(Callback callback,
                                         std::weak_ptr<PendingRecapRequestsMap> pendingRequests);

    // Calls the callback (when one is set) with the key.
    ~RecapCorrelationIdUtil_RecapCidValue();

    RecapCorrelationIdUtil_RecapCidValue(const RecapCorrelationIdUtil_RecapCidValue&) = delete;
    RecapCorrelationIdUtil_RecapCidValue& operator=(const RecapCorrelationIdUtil_RecapCidValue&) =
        delete;

    // The value's own address: the id's pointer and the pending request's
    // key.
    const void* key() const { return d_key; }

    const std::weak_ptr<PendingRecapRequestsMap>& pendingRequests() const
    {
        return d_pendingRequests;
    }

  private:
    friend struct RecapCorrelationIdUtil;

    // Destroyed in reverse order: the weak reference goes before the
    // callback.
    Callback d_callback;
    std::weak_ptr<PendingRecapRequestsMap> d_pendingRequests;
    const void* d_key = nullptr;
};

struct RecapCorrelationIdUtil {
    using Callback = RecapCorrelationIdUtil_RecapCidValue::Callback;

    // A new recap correlation id whose value (allocated from `allocator`,
    // null: the default allocator) calls `callback` and refers weakly to
    // `pendingRequests`. The id returned holds the only reference to the
    // value.
    static CorrelationId makeCorrelationId(
        const Callback& callback, const std::shared_ptr<PendingRecapRequestsMap>& pendingRequests,
        foundation::Allocator* allocator = nullptr);

    // The value of a recap correlation id; empty unless `id` is a POINTER id
    // whose manager function is the recap manager function.
    static std::shared_ptr<RecapCorrelationIdUtil_RecapCidValue> recapValue(
        const CorrelationId& id);

    // The map of a recap correlation id; empty when `id` is no recap
    // correlation id or the map is gone.
    static std::shared_ptr<PendingRecapRequestsMap> pendingRecapRequestsMap(
        const CorrelationId& id);

    // The pointer of a POINTER id (the key of a pending recap request); null
    // for an id of any other kind.
    static const void* pointerValue(const CorrelationId& id);

    // The manager function of recap correlation ids: operation 1 copies the
    // source's pointer, manager and value reference into the destination,
    // -1 releases the destination's reference; both return 0. Other
    // operations do nothing and return 0.
    static int recapManager(ManagedPtr* destination, const ManagedPtr* source, int operation);
};

}  // namespace qvlink

#endif
