// The ServiceRegistrationOptions functions of the C interface over the
// record `ServiceRegistrationOptionsImpl`.
//
// A handle is a plain pointer to one record made with the global `new`; it
// carries no reference count. Failed checks store 0x20002 with their text:
// `duplicate`, `copy`, `getGroupId`, `setServicePriority`,
// `addActiveSubServiceCodeRange` and `removeAllActiveSubServiceCodeRanges`
// refuse a null record with "Null ServiceRegistrationOptions" after the
// function's name; every other null argument goes through the null-argument
// check. `setServicePriority`
// answers a negative priority with -1 and stores 0x20002 "Invalid service
// priority specified".

#include <algorithm>
#include <cstring>
#include <new>

#include "src/capi/capi.h"
#include "src/services/serviceregistrationoptionsimpl.h"

namespace qvlink {
namespace serviceRegistrationOptionsFunctionsDetail {
namespace {

constexpr const char* k_NULL_OPTIONS = "Null ServiceRegistrationOptions";
constexpr const char* k_INVALID_PRIORITY = "Invalid service priority specified";
// Longest group id that `setGroupId` passes on; a longer one is cut to this many bytes, not
// refused.
constexpr unsigned int k_MAX_GROUP_ID_LENGTH = 64;
// 16777215, the largest 24-bit value. It bounds the end of a range inclusively.
constexpr int k_MAX_SUB_SERVICE_CODE = 0xFFFFFF;

// Handle and record share one address, so the cast is valid only for pointers that `create` or
// `duplicate` returned. Null passes through unchanged: callers that dereference the result must
// test the handle first.
ServiceRegistrationOptionsImpl* optionsOf(qvlink_ServiceRegistrationOptions* handle)
{
    return reinterpret_cast<ServiceRegistrationOptionsImpl*>(handle);
}

// Picked by the constness of the handle; it serves the read-only sources of `duplicate` and
// `copy`.
const ServiceRegistrationOptionsImpl* optionsOf(const qvlink_ServiceRegistrationOptions* handle)
{
    return reinterpret_cast<const ServiceRegistrationOptionsImpl*>(handle);
}

}  // namespace
}  // namespace serviceRegistrationOptionsFunctionsDetail
}  // namespace qvlink

using qvlink::ServiceRegistrationOptionsImpl;
using qvlink::serviceRegistrationOptionsFunctionsDetail::k_INVALID_PRIORITY;
using qvlink::serviceRegistrationOptionsFunctionsDetail::k_MAX_GROUP_ID_LENGTH;
using qvlink::serviceRegistrationOptionsFunctionsDetail::k_MAX_SUB_SERVICE_CODE;
using qvlink::serviceRegistrationOptionsFunctionsDetail::k_NULL_OPTIONS;
using qvlink::serviceRegistrationOptionsFunctionsDetail::optionsOf;

extern "C" {

qvlink_ServiceRegistrationOptions* qvlink_ServiceRegistrationOptions_create(void)
{
    // With the nothrow form a failed allocation of the record yields null, and no error text is
    // stored here. The caller owns the record until it passes it to `destroy`.
    return reinterpret_cast<qvlink_ServiceRegistrationOptions*>(
        new (std::nothrow) ServiceRegistrationOptionsImpl());
}

void qvlink_ServiceRegistrationOptions_destroy(qvlink_ServiceRegistrationOptions* options)
{
    // Deleting a null pointer does nothing, so a null handle needs no check here.
    delete optionsOf(options);
}

qvlink_ServiceRegistrationOptions* qvlink_ServiceRegistrationOptions_duplicate(
    const qvlink_ServiceRegistrationOptions* options)
{
    if (!options) {
        qvlink::ErrorUtil::setNullArgumentText(__func__, k_NULL_OPTIONS);
        return nullptr;
    }
    // The new record is independent of its source and needs a `destroy` of its own.
    return reinterpret_cast<qvlink_ServiceRegistrationOptions*>(
        new (std::nothrow) ServiceRegistrationOptionsImpl(*optionsOf(options)));
}

void qvlink_ServiceRegistrationOptions_copy(qvlink_ServiceRegistrationOptions* destination,
                                            const qvlink_ServiceRegistrationOptions* source)
{
    // One text serves both arguments, so the refusal does not tell which of them was null. The
    // destination keeps its contents.
    if (!destination || !source) {
        qvlink::ErrorUtil::setNullArgumentText(__func__, k_NULL_OPTIONS);
        return;
    }
    *optionsOf(destination) = *optionsOf(source);
}

void qvlink_ServiceRegistrationOptions_setGroupId(qvlink_ServiceRegistrationOptions* options,
                                                  const char* groupId, unsigned int length)
{
    QVLINK_REQUIRE_ARGUMENT(options, );
    QVLINK_REQUIRE_ARGUMENT(groupId, );
    // The view is built from `length`, so the id needs no terminator and may hold null bytes. With
    // a length of 80 the first 64 bytes are passed on; with 5, exactly 5.
    optionsOf(options)->setGroupId(
        std::string_view(groupId, std::min(length, k_MAX_GROUP_ID_LENGTH)));
}

int qvlink_ServiceRegistrationOptions_getGroupId(qvlink_ServiceRegistrationOptions* options,
                                                 char* groupIdBuffer, int* groupIdLength)
{
    // The two outputs are checked before the record: if all three pointers are null, the refusal
    // is about `groupIdBuffer`.
    QVLINK_REQUIRE_ARGUMENT(groupIdBuffer, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT(groupIdLength, QVLINK_ERROR_ILLEGAL_ARG);
    QVLINK_REQUIRE_ARGUMENT_TEXT(options, k_NULL_OPTIONS);
    const std::string& groupId = optionsOf(options)->groupId();
    // Just the id's own bytes are copied, with no terminator after them, so the caller has to take
    // the length from `groupIdLength`.
    std::memcpy(groupIdBuffer, groupId.data(), groupId.size());
    *groupIdLength = static_cast<int>(groupId.size());
    return 0;
}

int qvlink_ServiceRegistrationOptions_setServicePriority(
    qvlink_ServiceRegistrationOptions* options, int priority)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(options, k_NULL_OPTIONS);
    // Zero is accepted. A refused priority leaves the stored one as it was.
    if (priority < 0) {
        // The result stays -1, but the caller also finds why in its
        // last-error record instead of an earlier call's failure.
        qvlink::ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, k_INVALID_PRIORITY);
        return -1;
    }
    optionsOf(options)->setServicePriority(priority);
    return 0;
}

int qvlink_ServiceRegistrationOptions_getServicePriority(
    qvlink_ServiceRegistrationOptions* options)
{
    // A null record answers 0, which is also a valid priority, so the result alone does not tell
    // the two apart.
    QVLINK_REQUIRE_ARGUMENT(options, {});
    return optionsOf(options)->servicePriority();
}

void qvlink_ServiceRegistrationOptions_setPartsToRegister(
    qvlink_ServiceRegistrationOptions* options, int parts)
{
    QVLINK_REQUIRE_ARGUMENT(options, );
    // The value is handed on as it is; no combination of parts is checked here.
    optionsOf(options)->setPartsToRegister(parts);
}

int qvlink_ServiceRegistrationOptions_getPartsToRegister(
    qvlink_ServiceRegistrationOptions* options)
{
    QVLINK_REQUIRE_ARGUMENT(options, {});
    return optionsOf(options)->partsToRegister();
}

int qvlink_ServiceRegistrationOptions_addActiveSubServiceCodeRange(
    qvlink_ServiceRegistrationOptions* options, int begin, int end, int priority)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(options, k_NULL_OPTIONS);
    // Together the three tests keep both ends within 0 to 0xFFFFFF, as `begin` cannot exceed
    // `end`. So 5 to 5 passes and 7 to 3 is refused. The casts to unsigned further down rely on
    // this: a negative number would turn into a huge one.
    if (begin < 0 || end > k_MAX_SUB_SERVICE_CODE || end < begin) {
        return qvlink::ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG,
                                           "Invalid sub-service code range specified");
    }
    // Tested after the range, so a call with both wrong reports the range. Here the caller gets
    // the result of `setError`, not the fixed -1 of `setServicePriority`.
    if (priority < 0) {
        return qvlink::ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG,
                                           "Invalid sub-service code priority specified");
    }
    // The new range is not compared with earlier ones here; overlaps are left to the collection.
    optionsOf(options)->activeSubServiceCodeRanges().add(
        static_cast<std::uint64_t>(begin), static_cast<std::uint64_t>(end), priority);
    return 0;
}

void qvlink_ServiceRegistrationOptions_removeAllActiveSubServiceCodeRanges(
    qvlink_ServiceRegistrationOptions* options)
{
    if (!options) {
        qvlink::ErrorUtil::setNullArgumentText(__func__, k_NULL_OPTIONS);
        return;
    }
    // Drops the ranges alone; group id, priority and parts to register stay set.
    optionsOf(options)->activeSubServiceCodeRanges().clear();
}

}  // extern "C"
