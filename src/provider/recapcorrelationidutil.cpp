/*
 * Hides a shared reference inside the raw user-data words of a correlation id, so that copying and
 * releasing the id counts references to the value behind it. makeCorrelationId builds the
 * reference in a temporary ManagedPtr, lets the id copy it through recapManager and then drops the
 * temporary's own. recapValue compares the manager function before it reads those words as a
 * reference, and pendingRecapRequestsMap goes through it to reach the map.
 */
#include "src/provider/recapcorrelationidutil.h"

#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace qvlink {
namespace {

using Value = RecapCorrelationIdUtil_RecapCidValue;
using ValueReference = std::shared_ptr<Value>;

// The reference sits in user-data words 0 and 1 (the value's address and
// its shared representation).
static_assert(sizeof(ValueReference) <= 2 * sizeof(ManagedPtr::userData[0]));
static_assert(alignof(ValueReference) <= alignof(ManagedPtr));

void* referenceSlot(ManagedPtr* pointer)
{
    return &pointer->userData[0];
}

const ValueReference* referenceIn(const ManagedPtr* pointer)
{
    // The reference was made by placement new in storage declared as words, so a plain cast of the
    // word's address would not be a valid pointer to it; launder makes it one.
    return std::launder(reinterpret_cast<const ValueReference*>(&pointer->userData[0]));
}

ValueReference* referenceIn(ManagedPtr* pointer)
{
    return std::launder(reinterpret_cast<ValueReference*>(&pointer->userData[0]));
}

}  // namespace

RecapCorrelationIdUtil_RecapCidValue::RecapCorrelationIdUtil_RecapCidValue(
    Callback callback, std::weak_ptr<PendingRecapRequestsMap> pendingRequests)
: d_callback(std::move(callback))
, d_pendingRequests(std::move(pendingRequests))
{
}

RecapCorrelationIdUtil_RecapCidValue::~RecapCorrelationIdUtil_RecapCidValue()
{
    // A value made without a callback has nobody to tell; calling an empty
    // function here would end the process.
    if (d_callback) {
        d_callback(d_key);
    }
}

CorrelationId RecapCorrelationIdUtil::makeCorrelationId(
    const Callback& callback, const std::shared_ptr<PendingRecapRequestsMap>& pendingRequests,
    foundation::Allocator* allocator)
{
    ValueReference value = std::allocate_shared<Value>(foundation::StlAllocator<Value>(allocator),
                                                       callback, pendingRequests);
    // The address exists only now, so the constructor leaves the key null.
    value->d_key = value.get();

    ManagedPtr made;
    std::memset(&made, 0, sizeof made);
    made.pointer.pointer = value.get();
    made.manager.function = &recapManager;
    new (referenceSlot(&made)) ValueReference(std::move(value));

    CorrelationId id(made, 0);      // takes a reference of its own
    std::destroy_at(referenceIn(&made));  // so the id holds the only one
    return id;
}

std::shared_ptr<RecapCorrelationIdUtil_RecapCidValue> RecapCorrelationIdUtil::recapValue(
    const CorrelationId& id)
{
    // The function address is the tag: without a match the words may hold something else, and
    // reading them as a reference would be undefined.
    if (id.valueType() != CorrelationId::e_POINTER ||
        id.asManagedPtr().manager.function != &recapManager) {
        return {};
    }
    return *referenceIn(&id.asManagedPtr());
}

std::shared_ptr<PendingRecapRequestsMap> RecapCorrelationIdUtil::pendingRecapRequestsMap(
    const CorrelationId& id)
{
    const std::shared_ptr<Value> value = recapValue(id);
    return value ? value->pendingRequests().lock() : std::shared_ptr<PendingRecapRequestsMap>();
}

const void* RecapCorrelationIdUtil::pointerValue(const CorrelationId& id)
{
    return id.valueType() == CorrelationId::e_POINTER ? id.asPointer() : nullptr;
}

int RecapCorrelationIdUtil::recapManager(ManagedPtr* destination, const ManagedPtr* source,
                                         int operation)
{
    if (operation == CorrelationId::k_MANAGER_COPY) {
        destination->pointer = source->pointer;
        destination->manager = source->manager;
        // Builds over whatever the destination's words held, without destroying it, so the
        // destination must not own a live reference on entry.
        new (referenceSlot(destination)) ValueReference(*referenceIn(source));
    }
    else if (operation == CorrelationId::k_MANAGER_RELEASE) {
        std::destroy_at(referenceIn(destination));
        destination->userData[0].bits = 0;
        destination->userData[1].bits = 0;
    }
    return 0;
}

}  // namespace qvlink
