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

constexpr unsigned k_MAX_RECAP_TYPE = MessageProperties::e_UNSOLICITED;
constexpr unsigned k_MAX_FRAGMENT_TYPE = MessageProperties::e_FRAGMENT_END;

// The refusal of null properties by `function`, the C function called.
int nullProperties(const char* function)
{
    return ErrorUtil::setNullArgumentText(function, "Null MessageProperties.");
}

int constructionFailed()
{
    return ErrorUtil::setError(QVLINK_ERROR_UNKNOWN, "Failed to construct MessageProperties");
}

// A new record: the defaults, or a copy of `*source`; null when it cannot
// be made.
MessageProperties* makeProperties(const MessageProperties* source)
{
    try {
        return source ? new MessageProperties(*source) : new MessageProperties();
    }
    catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace
}  // namespace messagePropertiesFunctions
}  // namespace qvlink

extern "C" {

int qvlink_MessageProperties_create(qvlink_MessageProperties** properties)
{
    if (!properties) {
        return qvlink::messagePropertiesFunctions::nullProperties(__func__);
    }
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

int qvlink_MessageProperties_copy(qvlink_MessageProperties** destination,
                                  const qvlink_MessageProperties* source)
{
    if (!source) {
        return qvlink::ErrorUtil::setNullArgumentText(__func__, "Null source.");
    }
    if (!destination) {
        return qvlink::ErrorUtil::setNullArgumentText(__func__, "Null destination.");
    }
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
    if (!lhs) {
        return qvlink::ErrorUtil::setNullArgumentText(__func__, "Null lhs.");
    }
    if (!rhs) {
        return qvlink::ErrorUtil::setNullArgumentText(__func__, "Null rhs.");
    }
    qvlink::MessageProperties* target = qvlink::MessageProperties::fromHandle(lhs);
    const qvlink::MessageProperties* value = qvlink::MessageProperties::fromHandle(rhs);
    if (target != value) {
        *target = *value;
    }
    return 0;
}

int qvlink_MessageProperties_setCorrelationIds(qvlink_MessageProperties* properties,
                                               const qvlink_CorrelationId* correlationIds,
                                               std::size_t correlationIdsCount)
{
    if (!properties) {
        return qvlink::messagePropertiesFunctions::nullProperties(__func__);
    }
    if (!correlationIds) {
        return qvlink::ErrorUtil::setNullArgumentText(__func__, "Null CorrelationIds.");
    }
    qvlink::MessageProperties::fromHandle(properties)->setCorrelationIds(correlationIds,
                                                                 correlationIdsCount);
    return 0;
}

int qvlink_MessageProperties_setRecapType(qvlink_MessageProperties* properties, int recap,
                                          int fragment)
{
    if (!properties) {
        return qvlink::messagePropertiesFunctions::nullProperties(__func__);
    }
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
    if (!properties) {
        return qvlink::messagePropertiesFunctions::nullProperties(__func__);
    }
    if (!timestamp) {
        return qvlink::ErrorUtil::setNullArgumentText(__func__, "Null TimeReceived.");
    }
    std::int64_t timePoint = 0;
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
    if (!properties) {
        return qvlink::messagePropertiesFunctions::nullProperties(__func__);
    }
    if (!service) {
        return qvlink::ErrorUtil::setNullArgumentText(__func__, "Null Service.");
    }
    qvlink::ServiceImpl* impl = qvlink::ServiceHandleUtil::serviceOf(service);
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
    if (!properties) {
        return qvlink::messagePropertiesFunctions::nullProperties(__func__);
    }
    if (!requestId) {
        return qvlink::ErrorUtil::setNullArgumentText(__func__, "Null requestId.");
    }
    if (*requestId == '\0') {
        return qvlink::ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, "Empty requestId.");
    }
    qvlink::MessageProperties::fromHandle(properties)->setRequestId(requestId);
    return 0;
}

}  // extern "C"
