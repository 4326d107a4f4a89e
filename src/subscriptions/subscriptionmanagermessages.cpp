// The subscription manager's admin messages: the RequestTemplateAvailable
// of a snapshot request template, the termination of a template with its
// RequestFailure and RequestTemplateTerminated messages, and the fillers
// of SubscriptionStarted and of the stream notices.

#include <sstream>
#include <string>

#include "foundation/codec/nullablevalue.h"
#include "foundation/logging/logmessage.h"
#include "src/common/logattributes.h"
#include "src/common/name.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventpublisher.h"
#include "src/events/simpleevent.h"
#include "src/platform/platformproxy.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/services/admindictionaryutil.h"
#include "src/services/adminserviceholder.h"
#include "src/subscriptions/subscriptionmanager.h"

namespace qvlink {

namespace {

// Message ids for AdminDictionaryUtil. They are numbered separately from the event types below, so
// the 4 that appears in both groups does not mean the same thing.
constexpr int k_REQUEST_FAILURE = 4;
constexpr int k_REQUEST_TEMPLATE_AVAILABLE = 39;
constexpr int k_REQUEST_TEMPLATE_TERMINATED = 41;

// Event types, given to SimpleEventList::create() and to the SimpleEvent constructor.
constexpr int k_REQUEST_STATUS_EVENT = 4;
constexpr int k_ADMIN_EVENT = 1;

// " <request id>" when there is one.
std::string requestIdText(const std::optional<RequestGuid>& requestGuid)
{
    // The blank belongs to the result, so log lines can append the text directly and end cleanly
    // when there is no id.
    if (!requestGuid) {
        return std::string();
    }
    std::ostringstream stream;
    stream << ' ' << *requestGuid;
    return stream.str();
}

// Converts the optional to the nullable type that requestIdAttribute() takes; without an id the
// value stays null.
foundation::LogAttribute requestIdOf(const std::optional<RequestGuid>& requestGuid)
{
    foundation::NullableValue<RequestGuid> id;
    if (requestGuid) {
        id = *requestGuid;
    }
    return requestIdAttribute(id);
}

// Sets the simple element `element` to `text`; false when refused.
bool setText(FieldImpl* element, const std::string& text)
{
    // A null element counts as refused, so callers can pass the result of findChild() directly and
    // handle a missing field and a rejected value in one test.
    return element && element->setValueString(text.c_str(), 0) == 0;
}

// Appends `text` to the simple array `array`; false when refused.
bool appendText(FieldImpl* array, const std::string& text)
{
    if (!array || !array->isArray()) {
        return false;
    }
    // The old length is the index of the new slot: with two values present the array is resized to
    // 3 and the text is written at index 2.
    const std::uint32_t index = array->numValues();
    return array->resize(index + 1) == 0 && array->setValueString(text.c_str(), index) == 0;
}

// The name of the message's root definition ("" without a root).
std::string definitionName(const MessageImpl& message)
{
    return std::string(message.messageType().view());
}

}  // namespace

// Looks a child up by name, asking the type definition first so that a field unknown to the schema
// gives null before the element itself is touched. A null or array parent also gives null, so
// lookups can be nested without a check at each level. The child itself may be an array.
FieldImpl* SubscriptionManager::findChild(FieldImpl* element, const char* name)
{
    if (!element || element->isArray() || !element->definition()) {
        return nullptr;
    }
    const SchemaTypeDefImpl* type = element->definition()->typeDefinition();
    const Name key(name);
    if (!type || !type->findElementDefinition(key)) {
        return nullptr;
    }
    FieldImpl* child = nullptr;
    return element->getElement(&child, key) == 0 ? child : nullptr;
}

// Builds the message and fills in the one path boundTo, dataConnection[0], address. Each level is
// checked before the next is entered. When the schema lacks a level, the function logs it and
// returns, and the message keeps what it had up to that point.
void SubscriptionManager::createRequestTemplateAvailableMessage(
    std::shared_ptr<MessageImpl>* message, const SnapshotContext& snapshotContext,
    const ConnectionContext& connection, const std::optional<RequestGuid>& requestGuid)
{
    QV_LOG_SET_HOLDER(d_logger);
    const CorrelationId statusCorrelationId = snapshotContext.statusCorrelationId();
    QV_LOG_DEBUG << "createRequestTemplateAvailableMessage is called with parameters: "
                 << statusCorrelationId << ' ' << connection << requestIdText(requestGuid);

    *message = AdminDictionaryUtil::createMessage(
        d_adminServiceHolder->adminDictionary(), d_adminServiceHolder->allocator(),
        k_REQUEST_TEMPLATE_AVAILABLE, statusCorrelationId, requestGuid);
    // The field pointers used from here on are borrowed from the message, so they are valid only
    // as long as *message keeps it alive.
    FieldImpl* root = *message ? (*message)->fieldImpl().get() : nullptr;
    if (!root) {
        QV_LOG_ERROR << "Failed to create RequestTemplateAvailable. Probably received wrong "
                        "version of the admin schema.";
        return;
    }
    const auto missing = [&](const char* name) {
        QV_LOG_ERROR << "RequestTemplateAvailable schema does not contain '" << name
                     << "' field. Probably received wrong version of the admin schema.";
    };
    FieldImpl* boundTo = findChild(root, "boundTo");
    if (!boundTo) {
        missing("boundTo");
        return;
    }
    // An array element is found through its parent, so ask the type first.
    const SchemaTypeDefImpl* boundType =
        boundTo->definition() ? boundTo->definition()->typeDefinition() : nullptr;
    // Asking the type separates a schema without this field from an element that cannot be
    // fetched, which the next check covers.
    if (!boundType || !boundType->findElementDefinition(Name("dataConnection"))) {
        missing("dataConnection");
        return;
    }
    FieldImpl* dataConnection = nullptr;
    if (boundTo->getElement(&dataConnection, Name("dataConnection")) != 0 || !dataConnection) {
        missing("dataConnection");
        return;
    }
    // An item can be appended only to an array, so a schema that declares the field as a single
    // value is turned away here.
    if (!dataConnection->isArray()) {
        QV_LOG_ERROR << "dataConnection"
                     << "in NonEmptyConnectionList is not an array. 'Probably received wrong "
                        "version of the admin schema.";
        return;
    }
    FieldImpl* item = nullptr;
    // The template is bound to the one connection passed in, so exactly one item is appended.
    if (dataConnection->appendElement(&item) != 0 || !item) {
        missing("dataConnection");
        return;
    }
    FieldImpl* address = findChild(item, "address");
    if (!address) {
        missing("address");
        return;
    }
    setText(address, d_platformProxy->endpointDescription(connection));
}

// Ends a request template. Its outstanding requests are told first, each with a failure, and then
// the template's own status id gets the termination message, so no request is left open once the
// template is reported gone. The subscription must be a snapshot one, because its snapshot context
// is dereferenced unchecked.
void SubscriptionManager::terminateSnapshotSubscription(
    const SubscriptionInfo& subscription, const char* source, const char* category,
    const char* subcategory, int errorCode, const char* description,
    const std::optional<RequestGuid>& requestGuid)
{
    QV_LOG_SET_HOLDER(d_logger);
    SnapshotContext& context = *subscription.d_snapshotContext;
    const CorrelationId statusCorrelationId = context.statusCorrelationId();
    QV_LOG_DEBUG << "Snapshot subscription is terminated for status CID: " << statusCorrelationId
                 << requestIdText(requestGuid);

    // Terminating the context also yields the ids still waiting for an answer. They are taken
    // before anything is published and kept in a local copy.
    const SnapshotContext::Ids ids = context.terminate();
    // Three outstanding requests give one event with three messages, which share the reason but
    // carry their own correlation ids. With none outstanding no failure event is published.
    if (!ids.empty()) {
        const std::shared_ptr<SimpleEventList> list =
            SimpleEventList::create(k_REQUEST_STATUS_EVENT, d_allocator_p);
        for (const CorrelationId& id : ids) {
            list->appendMessage(AdminDictionaryUtil::createMessageWithReason(
                d_adminServiceHolder->adminDictionary(), d_adminServiceHolder->allocator(),
                k_REQUEST_FAILURE, source, category, subcategory, errorCode, description, id,
                std::nullopt, requestGuid));
        }
        d_eventPublisher->publish(list);
        QV_LOG_DEBUG << "Published REQUEST_FAILURE_MESSAGE for " << ids.size()
                     << " outstanding requests." << requestIdText(requestGuid);
    }

    // Uses the same reason as the failures above but the status correlation id, which stands for
    // the template and not for one of its requests.
    const std::shared_ptr<MessageImpl> terminated = AdminDictionaryUtil::createMessageWithReason(
        d_adminServiceHolder->adminDictionary(), d_adminServiceHolder->allocator(),
        k_REQUEST_TEMPLATE_TERMINATED, source, category, subcategory, errorCode, description,
        statusCorrelationId, std::nullopt, requestGuid);
    // By now the failures have been published, so a schema without this message costs the
    // application the template's termination notice but not the answers to its requests.
    if (!terminated || !terminated->fieldImpl()) {
        QV_LOG_ERROR << "Failed to create RequestTemplateTerminated. Probably received wrong "
                        "version of the admin schema."
                     << requestIdText(requestGuid);
        return;
    }
    d_eventPublisher->publish(std::allocate_shared<SimpleEvent>(
        foundation::StlAllocator<SimpleEvent>(d_allocator_p), k_ADMIN_EVENT, terminated,
        SimpleEvent::Callback(), d_allocator_p));
    QV_LOG_DEBUG << "Published RequestTemplateTerminated for status CID: " << statusCorrelationId
                 << requestIdText(requestGuid);
}

// Fills four fields independently of one another: a missing one is logged and the rest are still
// set. A null message has no root, so each lookup fails and the result is four warnings and no
// change.
void SubscriptionManager::fillSubscriptionStarted(
    MessageImpl* message, const StartedExceptions& exceptions,
    const std::vector<std::shared_ptr<DataSetInfo>>& dataSets, const std::string& address,
    const std::string& reason)
{
    QV_LOG_SET_HOLDER(d_logger);
    FieldImpl* root = message ? message->fieldImpl().get() : nullptr;
    const auto missing = [&](const char* name) {
        QV_LOG_WARN << "SubscriptionStarted schema does not contain '" << name << "' field";
    };

    if (FieldImpl* array = findChild(root, "exceptions")) {
        // Resolution notes and field exceptions share one array, notes first. Either source may be
        // absent, and with both absent the array is left as it is.
        if (exceptions.d_notes) {
            AdminDictionaryUtil::fillResolutionNotes(array, *exceptions.d_notes);
        }
        if (exceptions.d_resultCode) {
            AdminDictionaryUtil::fillFieldExceptions(array, *exceptions.d_resultCode);
        }
    }
    else {
        missing("exceptions");
    }

    if (FieldImpl* streamIds = findChild(root, "streamIds")) {
        // Adds one id per data set, in the order of the vector.
        for (const std::shared_ptr<DataSetInfo>& dataSet : dataSets) {
            appendText(streamIds, dataSet->d_clientStreamId);
        }
    }
    else {
        missing("streamIds");
    }

    if (FieldImpl* receivedFrom = findChild(root, "receivedFrom")) {
        // A missing address and a refused one are reported alike. The warning names the Endpoint
        // schema, because receivedFrom itself was found.
        if (!setText(findChild(receivedFrom, "address"), address)) {
            QV_LOG_WARN << "Endpoint schema does not contain '" << "address" << "' field";
        }
    }
    else {
        missing("receivedFrom");
    }

    if (!setText(findChild(root, "reason"), reason)) {
        missing("reason");
    }
}

// Adds one element per data set to the streams array, holding the stream's id and the address of
// its endpoint, and then sets the reason. The two parts do not depend on each other, so the reason
// is filled in even when the streams could not be.
void SubscriptionManager::fillStreamsElements(
    MessageImpl* message, const std::vector<std::shared_ptr<DataSetInfo>>& dataSets,
    const std::string& reason, const std::optional<RequestGuid>& requestGuid)
{
    QV_LOG_SET_HOLDER(d_logger);
    FieldImpl* root = message ? message->fieldImpl().get() : nullptr;
    // Read from the message so that the warnings name the notice being filled, as this function
    // does not know which one it was given. It is empty for a null message.
    const std::string name = message ? definitionName(*message) : std::string();

    FieldImpl* streams = nullptr;
    if (root) {
        const SchemaTypeDefImpl* type =
            root->definition() ? root->definition()->typeDefinition() : nullptr;
        // Leaves the pointer null when the type does not know the field, which leads to the
        // warning below.
        if (type && type->findElementDefinition(Name("streams"))) {
            root->getElement(&streams, Name("streams"));
        }
    }
    if (!streams) {
        foundation::LogMessage text;
        text << name << " schema does not contain '" << "streams" << "' field."
             << requestIdOf(requestGuid);
        QV_LOG_WARN << text;
    }
    else {
        for (const std::shared_ptr<DataSetInfo>& dataSet : dataSets) {
            // The prefix ends with the opening quote and this helper adds the closing one: "Stream
            // schema does not contain '" with "id" becomes "Stream schema does not contain 'id'
            // field.", followed by the request id.
            const auto fail = [&](const char* prefix, const char* element) {
                foundation::LogMessage text;
                text << prefix << element << "' field." << requestIdOf(requestGuid);
                QV_LOG_WARN << text;
            };
            FieldImpl* stream = nullptr;
            if (streams->appendElement(&stream) != 0 || !stream) {
                fail("Fail to append element to '", "streams");
                // The loop stops at the first failure. The data sets share one schema, so a field
                // missing for one is missing for the others: five data sets and no id field give
                // one warning instead of five.
                break;
            }
            if (!setText(findChild(stream, "id"), dataSet->d_clientStreamId)) {
                fail("Stream schema does not contain '", "id");
                break;
            }
            FieldImpl* endpoint = findChild(stream, "endpoint");
            if (!endpoint) {
                fail("Stream schema does not contain '", "endpoint");
                break;
            }
            // The address is taken from each data set's own connection, since the streams of one
            // notice may lie on different ones. fillSubscriptionStarted() instead receives a
            // single address for the whole message.
            if (!setText(findChild(endpoint, "address"),
                         d_platformProxy->endpointDescription(dataSet->d_connectionContext))) {
                fail("Endpoint schema does not contain '", "address");
                break;
            }
        }
    }

    // With a null root findChild() returns null and setText() reports false, so a null message
    // ends in this warning without being dereferenced.
    if (!setText(findChild(root, "reason"), reason)) {
        foundation::LogMessage text;
        text << name << " schema does not contain '" << "reason" << "' field."
             << requestIdOf(requestGuid);
        QV_LOG_WARN << text;
    }
}

}  // namespace qvlink
