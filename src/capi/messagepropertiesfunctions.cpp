// The exported functions of message properties: the record that a test
// message takes its correlation ids, recap and fragment kind, receive time,
// service and request id from.

#include <memory>
#include <new>

#include "src/capi/capi.h"
#include "src/elements/messageproperties.h"
#include "src/services/servicehandleutil.h"
#include "src/services/serviceimpl.h"
#include "src/services/testutil.h"

namespace qvlink {
namespace messagePropertiesFunctions {
namespace {

// Builds, copies, fills and destroys the records behind qvlink_MessageProperties handles for C
// callers. Each function that returns a code checks its arguments before it touches a record, so a
// refused call leaves the record as it was. New records, default or copied, come from
// makeProperties, which turns a failed allocation into null so that the exported function can
// report it as a code. The setters validate or convert the caller's value first and pass it to the
// object behind the handle last.
constexpr unsigned k_MAX_RECAP_TYPE = MessageProperties::e_UNSOLICITED;
// Both limits are the highest values setRecapType accepts, kept unsigned to match the casts there.
// An enumerator added after the one named here is refused until the limit is moved to it.
constexpr unsigned k_MAX_FRAGMENT_TYPE = MessageProperties::e_FRAGMENT_END;

// The refusal text of null properties.
constexpr const char* k_NULL_PROPERTIES = "Null MessageProperties.";

// Create and copy share this, so a failed allocation gives the same code and text from either.
int constructionFailed()
{
    return ErrorUtil::setError(QVLINK_ERROR_UNKNOWN, "Failed to construct MessageProperties");
}

// A new record: the defaults, or a copy of `*source`; null when it cannot
// be made.
MessageProperties* makeProperties(const MessageProperties* source)
{
    try {
        // A null source means defaults here, so a caller that wants a copy has to refuse a null
        // source itself, as the copy function does.
        return source ? new MessageProperties(*source) : new MessageProperties();
    }
    catch (const std::bad_alloc&) {
        // The exception ends here as a null result, because the exported callers report failure to
        // C code by return value.
        return nullptr;
    }
}

}  // namespace
}  // namespace messagePropertiesFunctions
}  // namespace qvlink

extern "C" {

// The caller's variable is written only once the record exists, so a failure leaves its old value
// in place. The new record belongs to the caller until qvlink_MessageProperties_destroy.
int qvlink_MessageProperties_create(qvlink_MessageProperties** properties)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(properties, qvlink::messagePropertiesFunctions::k_NULL_PROPERTIES);
    qvlink::MessageProperties* made = qvlink::messagePropertiesFunctions::makeProperties(nullptr);
    if (!made) {
        return qvlink::messagePropertiesFunctions::constructionFailed();
    }
    *properties = made->handle();
    return 0;
}

void qvlink_MessageProperties_destroy(qvlink_MessageProperties* properties)
{
    // The service reference, the correlation ids (through their managers)
    // and the request id go with the record.
    delete qvlink::MessageProperties::fromHandle(properties);
}

// The source is checked first, so a call with two nulls reports "Null source."; the destination is
// written only on success.
int qvlink_MessageProperties_copy(qvlink_MessageProperties** destination,
                                  const qvlink_MessageProperties* source)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(source, "Null source.");
    QVLINK_REQUIRE_ARGUMENT_TEXT(destination, "Null destination.");
    qvlink::MessageProperties* made = qvlink::messagePropertiesFunctions::makeProperties(
        qvlink::MessageProperties::fromHandle(source));
    if (!made) {
        return qvlink::messagePropertiesFunctions::constructionFailed();
    }
    *destination = made->handle();
    return 0;
}

int qvlink_MessageProperties_assign(qvlink_MessageProperties* lhs,
                                    const qvlink_MessageProperties* rhs)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(lhs, "Null lhs.");
    QVLINK_REQUIRE_ARGUMENT_TEXT(rhs, "Null rhs.");
    qvlink::MessageProperties* target = qvlink::MessageProperties::fromHandle(lhs);
    const qvlink::MessageProperties* value = qvlink::MessageProperties::fromHandle(rhs);
    // Assigning a record to itself is a successful no-op. Otherwise the value changes inside the
    // existing object, so the lhs handle stays valid.
    if (target != value) {
        *target = *value;
    }
    return 0;
}

int qvlink_MessageProperties_setCorrelationIds(qvlink_MessageProperties* properties,
                                               const qvlink_CorrelationId* correlationIds,
                                               std::size_t correlationIdsCount)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(properties, qvlink::messagePropertiesFunctions::k_NULL_PROPERTIES);
    // A null array is refused even when the count is 0.
    QVLINK_REQUIRE_ARGUMENT_TEXT(correlationIds, "Null CorrelationIds.");
    qvlink::MessageProperties::fromHandle(properties)->setCorrelationIds(correlationIds,
                                                                 correlationIdsCount);
    return 0;
}

// Both values are checked before either is stored, so a good recap with a bad fragment changes
// nothing. When both are bad, the recap is the one reported.
int qvlink_MessageProperties_setRecapType(qvlink_MessageProperties* properties, int recap,
                                          int fragment)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(properties, qvlink::messagePropertiesFunctions::k_NULL_PROPERTIES);
    // Read as unsigned, so negative values are out of range too.
    if (static_cast<unsigned>(recap) > qvlink::messagePropertiesFunctions::k_MAX_RECAP_TYPE) {
        return qvlink::ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG, "Invalid recap (%d)",
                                         recap);
    }
    if (static_cast<unsigned>(fragment) >
        qvlink::messagePropertiesFunctions::k_MAX_FRAGMENT_TYPE) {
        return qvlink::ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG,
                                         "Invalid fragment (%d)", fragment);
    }
    qvlink::MessageProperties::fromHandle(properties)->setRecapType(recap, fragment);
    return 0;
}

int qvlink_MessageProperties_setTimeReceived(qvlink_MessageProperties* properties,
                                             const qvlink::HighPrecisionDatetime* timestamp)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(properties, qvlink::messagePropertiesFunctions::k_NULL_PROPERTIES);
    QVLINK_REQUIRE_ARGUMENT_TEXT(timestamp, "Null TimeReceived.");
    std::int64_t timePoint = 0;
    // The conversion writes to a local, which keeps a half-converted time out of the record.
    const int rc = qvlink::TestUtil::timePointFromDatetime(*timestamp, &timePoint);
    if (rc != 0) {
        return rc;  // the text is stored; the earlier time stays
    }
    qvlink::MessageProperties::fromHandle(properties)->setTimeReceived(timePoint);
    return 0;
}

int qvlink_MessageProperties_setService(qvlink_MessageProperties* properties,
                                        const qvlink_Service* service)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(properties, qvlink::messagePropertiesFunctions::k_NULL_PROPERTIES);
    QVLINK_REQUIRE_ARGUMENT_TEXT(service, "Null Service.");
    qvlink::ServiceImpl* impl = qvlink::ServiceHandleUtil::serviceOf(service);
    // The lock yields an owning reference only if a shared_ptr already manages the service;
    // otherwise it is empty and the call is refused below. The record needs that reference to
    // share ownership of the service.
    std::shared_ptr<qvlink::ServiceImpl> owner = impl->weak_from_this().lock();
    // Test services are made by deserialisation and always shared.
    if (!impl->isTestService() || !owner) {
        return qvlink::ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG,
                                   "Non-test Service object used for mocking.");
    }
    qvlink::MessageProperties::fromHandle(properties)->setService(std::move(owner));
    return 0;
}

int qvlink_MessageProperties_setRequestId(qvlink_MessageProperties* properties,
                                          const char* requestId)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(properties, qvlink::messagePropertiesFunctions::k_NULL_PROPERTIES);
    QVLINK_REQUIRE_ARGUMENT_TEXT(requestId, "Null requestId.");
    // The null check has to come first, since this reads the first character. An empty id is
    // refused and the earlier one stays.
    if (*requestId == '\0') {
        return qvlink::ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Empty requestId.");
    }
    qvlink::MessageProperties::fromHandle(properties)->setRequestId(requestId);
    return 0;
}

}  // extern "C"
