// The exported functions of identities: references, the service rule
// (may the identity use a service), entitlement checks and the seat type.
//
// The release here is the release of every counted handle handed out
// without a result code: identities, message iterators, subscription
// iterators (one address under every name, since it reports nothing); the
// UserHandle functions are these functions under their older names, each
// an export of its own whose refusals name it.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "src/capi/capi.h"
#include "src/common/errorutil.h"
#include "src/common/exportalias.h"
#include "src/common/sharedhandle.h"
#include "src/common/userhandleimpl.h"
#include "src/elements/ielement.h"
#include "src/schema/datatype.h"
#include "src/services/serviceimpl.h"

namespace qvlink {
namespace identityFunctions {
namespace {

const UserHandleImpl& identityOf(const qvlink_Identity* handle)
{
    return *objectOf<UserHandleImpl>(handle);
}

// Whether `identity` may use `service`: by its requested service id when
// the service has one and the identity holds authorized requested service
// ids, otherwise by its service id.
bool mayUse(const UserHandleImpl& identity, const ServiceImpl& service)
{
    const std::optional<std::int32_t> requestedServiceId = service.requestedServiceId();
    if (requestedServiceId && identity.hasAuthorizedRequestedServiceIds()) {
        return identity.mayUseRequestedServiceId(*requestedServiceId);
    }
    return identity.mayUseServiceId(service.serviceId());
}

// The operations exported under an Identity and a UserHandle name: each
// export passes its own name, which its refusals carry.

int addRef(const char* function, qvlink_Identity* handle)
{
    QVLINK_REQUIRE_ARGUMENT_OF(function, handle, QVLINK_ERROR_ILLEGAL_ARG);
    return objectOf<UserHandleImpl>(handle)->addReference();
}

int hasEntitlements(const char* function, const qvlink_Identity* handle,
                    const qvlink_Service* service, const qvlink_Element* entitlements,
                    const int* entitlementIds, int numEntitlements, int* failedEntitlements,
                    int* failedEntitlementsCount)
{
    QVLINK_REQUIRE_ARGUMENT_OF(function, handle, {});
    QVLINK_REQUIRE_ARGUMENT_OF(function, service, {});
    // Without an element the ids are read from the array, up to its count;
    // a list of failed ids needs the place that gives its capacity.
    if (!entitlements && numEntitlements > 0) {
        QVLINK_REQUIRE_ARGUMENT_OF(function, entitlementIds, {});
    }
    if (failedEntitlements) {
        QVLINK_REQUIRE_ARGUMENT_OF(function, failedEntitlementsCount, {});
    }
    std::vector<std::int32_t> fromElement;
    const std::int32_t* ids = entitlementIds;
    int count = numEntitlements;
    if (entitlements) {
        // The element's values replace the array.
        const IElement& element = *reinterpret_cast<const IElement*>(entitlements);
        if (element.datatype() != DataType::INT32) {
            return 0;
        }
        count = static_cast<int>(element.numValues());
        fromElement.resize(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            element.getValueAsInt32(&fromElement[static_cast<std::size_t>(i)],
                                    static_cast<std::uint32_t>(i));
        }
        ids = fromElement.data();
    }
    const UserHandleImpl& identity = identityOf(handle);
    if (!mayUse(identity, *reinterpret_cast<const ServiceImpl*>(service))) {
        return 0;
    }
    return identity.holdsEntitlementIds(ids, count, failedEntitlements, failedEntitlementsCount)
               ? 1
               : 0;
}

}  // namespace

// C linkage inside the namespace: the functions are the exported ones
// declared in include/qvlink/qvlink.h.
extern "C" {

int qvlink_Identity_addRef(qvlink_Identity* handle)
{
    return addRef(__func__, handle);
}

int qvlink_UserHandle_addRef(qvlink_Identity* handle)
{
    return addRef(__func__, handle);
}

void qvlink_Identity_release(qvlink_Identity* handle)
{
    if (handle) {
        objectOf<SharedHandle>(handle)->releaseReference();
    }
}

int qvlink_Identity_isAuthorized(const qvlink_Identity* handle, const qvlink_Service* service)
{
    QVLINK_REQUIRE_ARGUMENT(handle, {});
    QVLINK_REQUIRE_ARGUMENT(service, {});
    return mayUse(identityOf(handle), *reinterpret_cast<const ServiceImpl*>(service)) ? 1 : 0;
}

int qvlink_Identity_hasEntitlements(const qvlink_Identity* handle, const qvlink_Service* service,
                                    const qvlink_Element* entitlements, const int* entitlementIds,
                                    int numEntitlements, int* failedEntitlements,
                                    int* failedEntitlementsCount)
{
    return hasEntitlements(__func__, handle, service, entitlements, entitlementIds,
                           numEntitlements, failedEntitlements, failedEntitlementsCount);
}

int qvlink_UserHandle_hasEntitlements(const qvlink_Identity* handle,
                                      const qvlink_Service* service,
                                      const qvlink_Element* entitlements,
                                      const int* entitlementIds, int numEntitlements,
                                      int* failedEntitlements, int* failedEntitlementsCount)
{
    return hasEntitlements(__func__, handle, service, entitlements, entitlementIds,
                           numEntitlements, failedEntitlements, failedEntitlementsCount);
}

int qvlink_Identity_getSeatType(const qvlink_Identity* handle, int* seatType)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(handle, "Invalid Identity handle");
    QVLINK_REQUIRE_ARGUMENT_TEXT(seatType, "seatType ptr is NULL");
    *seatType = identityOf(handle).seatType();
    return 0;
}

}  // extern "C"

}  // namespace identityFunctions
}  // namespace qvlink

// Releases that report nothing, under their other names.
QVLINK_EXPORT_ALIAS(qvlink_UserHandle_release, qvlink_Identity_release)
QVLINK_EXPORT_ALIAS(qvlink_MessageIterator_destroy, qvlink_Identity_release)
QVLINK_EXPORT_ALIAS(qvlink_SubscriptionItr_destroy, qvlink_Identity_release)
