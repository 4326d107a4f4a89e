// The exported functions of identities: the seat type and its checks,
// references, the service rule and the entitlement checks, also under the
// older UserHandle names.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/capi/capi.h"
#include "src/common/errorutil.h"
#include "src/common/sharedhandle.h"
#include "src/common/userhandleimpl.h"
#include "src/elements/fieldimpl.h"
#include "src/schema/datatype.h"
#include "src/services/serviceimpl.h"
#include "testing/elementtrees.h"

namespace qvlink::identityFunctionsTest {
namespace {

// An identity handed out as the C functions hand identities out: one
// reference for the caller, which the fixture gives back.
struct Identity {
    Identity() : object(std::make_shared<UserHandleImpl>())
    {
        // The handle carries its own reference, apart from the `object` pointer, so a test may
        // drop one and keep the other.
        handle = handleOf<qvlink_Identity>(SharedHandle::share(object, true));
    }
    // Gives back the one reference from the constructor. A test that adds references has to
    // release exactly those itself, or the identity is freed too early or not at all.
    ~Identity() { qvlink_Identity_release(handle); }

    // Tests set seat types, marks and entitlements through this pointer and read the result
    // through `handle`; both refer to the same object.
    std::shared_ptr<UserHandleImpl> object;
    qvlink_Identity* handle;
};

// Lends the address of a service as a C handle and counts no reference, so the service has to
// outlive each call that uses the handle.
const qvlink_Service* serviceHandle(const ServiceImpl& service)
{
    return reinterpret_cast<const qvlink_Service*>(&service);
}

// The copy into a std::string makes EXPECT_EQ compare the characters of the message and not two
// pointers.
std::string lastErrorText(int code)
{
    return qvlink_getLastErrorDescription(code);
}

TEST(IdentityFunctions, SeatTypeAndItsChecks)
{
    Identity identity;
    // 7 is neither the initial seat type (-1) nor the one set later (2), so finding it unchanged
    // shows that the failing calls wrote nothing.
    int seatType = 7;
    EXPECT_EQ(qvlink_Identity_getSeatType(nullptr, &seatType), QVLINK_ERROR_ILLEGAL_ARG);
    EXPECT_EQ(lastErrorText(QVLINK_ERROR_ILLEGAL_ARG),
              "qvlink_Identity_getSeatType: Invalid Identity handle");
    EXPECT_EQ(qvlink_Identity_getSeatType(identity.handle, nullptr), QVLINK_ERROR_ILLEGAL_ARG);
    EXPECT_EQ(lastErrorText(QVLINK_ERROR_ILLEGAL_ARG),
              "qvlink_Identity_getSeatType: seatType ptr is NULL");
    EXPECT_EQ(seatType, 7);

    EXPECT_EQ(qvlink_Identity_getSeatType(identity.handle, &seatType), 0);
    // An identity that was never given a seat type reports -1, and the call still succeeds.
    EXPECT_EQ(seatType, -1);
    identity.object->setSeatType(2);
    EXPECT_EQ(qvlink_Identity_getSeatType(identity.handle, &seatType), 0);
    EXPECT_EQ(seatType, 2);
}

TEST(IdentityFunctions, ReferencesKeepTheIdentityAlive)
{
    // A weak pointer sees the object without holding it, so it can tell when the last reference
    // has gone.
    std::weak_ptr<UserHandleImpl> watched;
    qvlink_Identity* handle = nullptr;
    {
        Identity identity;
        watched = identity.object;
        handle = identity.handle;
        identity.object.reset();  // the caller's reference alone holds it
        // The fixture holds one reference, so adding one gives 2. The older name then gives 3 on
        // the same handle: both names work on one count. The two releases below take it back to 1.
        EXPECT_EQ(qvlink_Identity_addRef(handle), 2);
        EXPECT_EQ(qvlink_UserHandle_addRef(handle), 3);
        qvlink_UserHandle_release(handle);
        qvlink_Identity_release(handle);
    }  // the fixture's release: the last one
    EXPECT_TRUE(watched.expired());
    // Releasing a null handle has to be harmless.
    qvlink_Identity_release(nullptr);
}

// One row of the service rule: the identity's marks and sets, the
// service's ids, and whether the identity may use the service.
struct RuleRow {
    // Printed when a row fails, since all rows share the same two expectations.
    const char* name;
    // Passes the service rule even when `authorized` is false, but does not by itself pass the
    // entitlement check.
    bool everything;
    // Set through setValidOnAllConnections. With neither this mark nor `everything`, holding the
    // requested id does not help.
    bool authorized;
    std::vector<int> serviceIds;           // authorized service ids
    std::vector<int> requestedServiceIds;  // authorized requested service ids
    std::int32_t serviceId;
    // Without a value the service id decides. With one, the requested ids decide, provided the
    // identity holds at least one.
    std::optional<std::int32_t> requestedServiceId;
    int expected;
};

// A service id with this bit has to be among the identity's service ids; one without it passes for
// any authorized identity. So 5 passes with an empty list, while k_BIT_27 | 5 needs an entry of
// that same value.
constexpr std::int32_t k_BIT_27 = 1 << 27;

TEST(IdentityFunctions, ServiceRule)
{
    const std::vector<RuleRow> rows = {
        {"unauthorized", false, false, {}, {}, 5, std::nullopt, 0},
        {"everything without authorization", true, false, {}, {}, k_BIT_27 | 5, std::nullopt, 1},
        {"bit 27 clear", false, true, {}, {}, 5, std::nullopt, 1},
        {"bit 27 set, not held", false, true, {5}, {}, k_BIT_27 | 5, std::nullopt, 0},
        {"bit 27 set, held", false, true, {k_BIT_27 | 5}, {}, k_BIT_27 | 5, std::nullopt, 1},
        {"requested id decides", false, true, {}, {77}, 5, 78, 0},
        {"requested id held", false, true, {}, {77}, k_BIT_27 | 5, 77, 1},
        {"requested id, unauthorized", false, false, {}, {77}, 5, 77, 0},
        {"requested id, everything", true, false, {}, {77}, 5, 78, 1},
        // Without requested ids the service id decides.
        {"no requested ids held", false, true, {}, {}, 5, 78, 1},
    };
    for (const RuleRow& row : rows) {
        // A new identity for each row, so that no mark or id set carries over from the row before.
        Identity identity;
        identity.object->setAuthorizedForEverything(row.everything);
        identity.object->setValidOnAllConnections(row.authorized);
        // The first of the six lists takes the service ids. The ids that hasEntitlements looks up
        // go into the third, as the next test shows.
        identity.object->setEntitlements({row.serviceIds, {}, {}, {}, {}, {}});
        identity.object->setAuthorizedRequestedServiceIds(row.requestedServiceIds);
        ServiceImpl service("//zelqor/mktdata", row.serviceId);
        service.setRequestedServiceId(row.requestedServiceId);
        EXPECT_EQ(qvlink_Identity_isAuthorized(identity.handle, serviceHandle(service)),
                  row.expected)
            << row.name;
        // The entitlement check applies the same rule first (no ids).
        EXPECT_EQ(qvlink_Identity_hasEntitlements(identity.handle, serviceHandle(service),
                                                  nullptr, nullptr, 0, nullptr, nullptr),
                  row.expected != 0 && row.authorized ? 1 : 0)
            << row.name;
    }
    ServiceImpl service("//zelqor/mktdata", 5);
    Identity identity;
    // A null identity or a null service counts as not authorized.
    EXPECT_EQ(qvlink_Identity_isAuthorized(nullptr, serviceHandle(service)), 0);
    EXPECT_EQ(qvlink_Identity_isAuthorized(identity.handle, nullptr), 0);
}

TEST(IdentityFunctions, EntitlementIdsWithAndWithoutAFailedList)
{
    ServiceImpl service("//zelqor/mktdata", 5);
    Identity identity;
    identity.object->setValidOnAllConnections(true);
    identity.object->setEntitlements({{}, {}, {2}, {}, {}, {}});
    const int ids[] = {1, 2, 3};

    // Only 2 held, room for one failed id: the first missing one.
    int failed[1] = {0};
    // The count works both ways: going in it is the room in `failed`, coming out it is the number
    // of ids written.
    int failedCount = 1;
    EXPECT_EQ(qvlink_Identity_hasEntitlements(identity.handle, serviceHandle(service), nullptr,
                                              ids, 3, failed, &failedCount),
              0);
    // Ids 1 and 3 are both missing, but there is room for one, so 1 is written and the count stays
    // at 1 rather than 2.
    EXPECT_EQ(failed[0], 1);
    EXPECT_EQ(failedCount, 1);

    int roomy[3] = {0, 0, 0};
    failedCount = 3;
    EXPECT_EQ(qvlink_UserHandle_hasEntitlements(identity.handle, serviceHandle(service), nullptr,
                                                ids, 3, roomy, &failedCount),
              0);
    // Compares just the entries that the call reports as written; the third slot of `roomy` is not
    // looked at.
    EXPECT_EQ((std::vector<int>(roomy, roomy + failedCount)), (std::vector<int>{1, 3}));

    // The caller may leave out the failed list and its count and take the result alone.
    EXPECT_EQ(qvlink_Identity_hasEntitlements(identity.handle, serviceHandle(service), nullptr,
                                              ids, 3, nullptr, nullptr),
              0);
    // The earlier call left 2 in the count, so the room is set again. `ids + 1` with a count of 1
    // passes the held id 2 alone, and success brings the count to 0.
    failedCount = 3;
    EXPECT_EQ(qvlink_Identity_hasEntitlements(identity.handle, serviceHandle(service), nullptr,
                                              ids + 1, 1, roomy, &failedCount),
              1);
    EXPECT_EQ(failedCount, 0);
    // No ids at all: held.
    EXPECT_EQ(qvlink_Identity_hasEntitlements(identity.handle, serviceHandle(service), nullptr,
                                              ids, -1, nullptr, nullptr),
              1);

    // Authorized for everything but without the authorized mark: the
    // service rule passes, the entitlement lookup writes nothing.
    Identity everything;
    everything.object->setAuthorizedForEverything(true);
    // 9 is not among the ids asked for, so any write to the list would show.
    failed[0] = 9;
    failedCount = 1;
    EXPECT_EQ(qvlink_Identity_hasEntitlements(everything.handle, serviceHandle(service), nullptr,
                                              ids, 3, failed, &failedCount),
              0);
    EXPECT_EQ(failed[0], 9);
    EXPECT_EQ(failedCount, 1);
}

TEST(IdentityFunctions, AnEntitlementElementReplacesTheIds)
{
    auto schema = std::make_shared<testing_support::ElementSchema>();
    const std::shared_ptr<FieldImpl> int32s = testing_support::makeRoot(
        schema, schema->root("eids", schema->simple(DataType::INT32), true));
    const std::shared_ptr<FieldImpl> float64s = testing_support::makeRoot(
        schema, schema->root("eids", schema->simple(DataType::FLOAT64), true));
    // The static_cast comes first because reinterpret_cast does not adjust a pointer: it alone
    // would give a wrong address if IElement were not at the start of FieldImpl.
    auto* int32Handle = reinterpret_cast<qvlink_Element*>(static_cast<IElement*>(int32s.get()));
    auto* float64Handle =
        reinterpret_cast<qvlink_Element*>(static_cast<IElement*>(float64s.get()));
    for (std::int32_t value : {2, 4}) {
        ASSERT_EQ(qvlink_Element_setValueInt32(int32Handle, value, 0xFFFFFFFFu), 0);
    }
    // The value equals the held id 2, so the refusal below comes from the element's type and not
    // from its value.
    ASSERT_EQ(qvlink_Element_setValueFloat64(float64Handle, 2.0, 0xFFFFFFFFu), 0);

    ServiceImpl service("//zelqor/mktdata", 5);
    Identity identity;
    identity.object->setValidOnAllConnections(true);
    identity.object->setEntitlements({{}, {}, {2}, {}, {}, {}});
    // This array alone would pass, so a result of 0 with an INT32 element shows that the element
    // was used in its place.
    const int held[] = {2};

    // Not INT32: 0 at once, nothing written.
    int failed[2] = {-1, -1};
    int failedCount = 2;
    EXPECT_EQ(qvlink_Identity_hasEntitlements(identity.handle, serviceHandle(service),
                                              float64Handle, held, 1, failed, &failedCount),
              0);
    // The count keeps its input value 2, which sets this refusal apart from a lookup that found
    // ids missing.
    EXPECT_EQ(failedCount, 2);
    EXPECT_EQ(failed[0], -1);

    // The element's values (2, 4), not the array (2).
    EXPECT_EQ(qvlink_Identity_hasEntitlements(identity.handle, serviceHandle(service),
                                              int32Handle, held, 1, failed, &failedCount),
              0);
    // 2 is held and 4 is not, so one id is reported although there is room for two.
    EXPECT_EQ(failedCount, 1);
    EXPECT_EQ(failed[0], 4);
}

}  // namespace
}  // namespace qvlink::identityFunctionsTest
