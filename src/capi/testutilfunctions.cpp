// The exported test utilities: a service written as its XML
// service-definition document and read back as a test service, the
// definitions of admin messages, test events, test topics and test
// messages with the formatter that fills each of them.

#include <memory>

#include "foundation/memory/allocator.h"
#include "foundation/selfdesc/schema.h"

#include "src/capi/capi.h"
#include "src/common/sharedhandle.h"
#include "src/elements/messageproperties.h"
#include "src/messagebuilding/messageformatterimpl.h"
#include "src/messagebuilding/schemarecordutil.h"
#include "src/messagebuilding/topicimpl.h"
#include "src/messagebuilding/writablegenericevent.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/services/adminserviceholder.h"
#include "src/services/servicehandleutil.h"
#include "src/services/serviceimpl.h"
#include "src/services/testutil.h"
#include "src/subscriptions/topicstringutil.h"

namespace qvlink {
namespace testUtilFunctions {
namespace {

// The refusal text of a null service.
constexpr const char* k_NULL_SERVICE = "Null Service.";

// The handle is the definition's own address. The const is cast away only because the C out
// parameter is a pointer to non-const; qvlink_TestUtil_appendMessage casts such a handle back to a
// const definition. No reference is taken here, so the definition's owner has to outlive the
// handle's use.
qvlink_SchemaElementDefinition* definitionHandle(const SchemaFieldDefImpl* definition)
{
    return reinterpret_cast<qvlink_SchemaElementDefinition*>(
        const_cast<SchemaFieldDefImpl*>(definition));
}

}  // namespace
}  // namespace testUtilFunctions
}  // namespace qvlink

extern "C" {

int qvlink_TestUtil_serializeService(qvlink_StreamWriter writer, void* stream,
                                     const qvlink_Service* service)
{
    // The arguments are checked in the order writer, stream, service, so a call with several nulls
    // reports the first of them. The stream is only passed through with the writer, yet a null one
    // is refused too.
    QVLINK_REQUIRE_ARGUMENT_TEXT(writer, "Null StreamWriter");
    QVLINK_REQUIRE_ARGUMENT_TEXT(stream, "Null Stream");
    QVLINK_REQUIRE_ARGUMENT_TEXT(service, qvlink::testUtilFunctions::k_NULL_SERVICE);
    const qvlink::ServiceImpl* impl = qvlink::ServiceHandleUtil::serviceOf(service);
    // Held for the call when the service is shared; a borrowed handle is
    // valid for the call anyway.
    const std::shared_ptr<const qvlink::ServiceImpl> owner = impl->weak_from_this().lock();
    return qvlink::TestUtil::serializeService(*impl, writer, stream);
}

// Stores a handle in `service` only on success: a non-zero code from the reader is returned as it
// is, with the caller's variable untouched.
int qvlink_TestUtil_deserializeService(const char* schema, std::size_t schemaLength,
                                       qvlink_Service** service)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(schema, "Null Schema");
    QVLINK_REQUIRE_ARGUMENT_TEXT(service, qvlink::testUtilFunctions::k_NULL_SERVICE);
    // This pointer goes when the call returns, so the handle given out has to rest on a reference
    // of its own.
    std::shared_ptr<qvlink::ServiceImpl> made;
    const int rc = qvlink::TestUtil::deserializeService(&made, schema, schemaLength);
    if (rc != 0) {
        return rc;
    }
    *service = qvlink::ServiceHandleUtil::addReference(made);
    return 0;
}

// Looks the name up in the process-wide admin service, so the caller needs no service of its own.
// An unknown name is an illegal argument and also sets `definition` to null, whereas a null
// argument leaves it as it was.
int qvlink_TestUtil_getAdminMessageDefinition(qvlink_SchemaElementDefinition** definition,
                                              const qvlink_Name* messageName)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(messageName, "Null Message name.");
    QVLINK_REQUIRE_ARGUMENT_TEXT(definition, "Null definition ptr.");
    // Names are interned, so the handle is the name itself.
    const qvlink::Name name = qvlink::Name::fromHandle(messageName);
    const std::shared_ptr<qvlink::ServiceImpl>& admin =
        qvlink::AdminServiceHolder::processWide()->adminService();
    const qvlink::SchemaFieldDefImpl* found = admin->eventDefinition(name);
    if (!found) {
        *definition = nullptr;
        return qvlink::ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG,
                                           "Invalid Message name.");
    }
    *definition = qvlink::testUtilFunctions::definitionHandle(found);
    return 0;
}

// Makes the one kind of event that qvlink_TestUtil_appendMessage accepts. The event type is passed
// on unchecked and the event starts without a message from this call.
int qvlink_TestUtil_createEvent(qvlink_Event** event, int eventType)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(event, "Null Event.");
    const auto made = std::make_shared<qvlink::WritableGenericEvent>(eventType);
    *event = qvlink::handleOf<qvlink_Event>(qvlink::SharedHandle::share(made, true));
    return 0;
}

int qvlink_TestUtil_createTopic(qvlink_Topic** topic, qvlink_Service* service, int isActive)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(service, qvlink::testUtilFunctions::k_NULL_SERVICE);
    QVLINK_REQUIRE_ARGUMENT_TEXT(topic, "Null Topic.");
    static constexpr const char* k_TEXT = "//test/testtopic";
    // Locking the weak pointer yields an empty pointer, not an exception, when no shared pointer
    // owns the service; the topic is then made with an empty owner.
    std::shared_ptr<qvlink::ServiceImpl> owner =
        qvlink::ServiceHandleUtil::serviceOf(service)->weak_from_this().lock();
    // One shared string serves both as the text given to the constructor and as the resolved
    // topic.
    const auto text = std::make_shared<const std::string>(k_TEXT);
    auto made = std::make_shared<qvlink::TopicImpl>(
        qvlink::TopicStringUtil::stripQuery(qvlink::TopicStringUtil::make(k_TEXT)), text, 0,
        std::move(owner));
    made->setResolvedTopic(text);
    // Any non-zero value asks for an active topic, so -1 works like 1. The create count is raised
    // together with the active flag; with 0 both keep what the constructor gave them.
    if (isActive != 0) {
        made->setCreateCount(made->createCount() + 1);
        made->setActive(true);
    }
    *topic = qvlink::handleOf<qvlink_Topic>(qvlink::SharedHandle::share(made, true));
    return 0;
}

// Works in a fixed order: check the arguments, build the schema, append the message, then make the
// formatter over it. `formatter` is written only at the end, so each error return leaves it
// unchanged.
int qvlink_TestUtil_appendMessage(qvlink_MessageFormatter** formatter, qvlink_Event* event,
                                  const qvlink_SchemaElementDefinition* definition,
                                  const qvlink_MessageProperties* properties)
{
    using qvlink::ErrorUtil;
    QVLINK_REQUIRE_ARGUMENT_TEXT(event, "Null Event.");
    QVLINK_REQUIRE_ARGUMENT_TEXT(formatter, "Null Message Formatter.");
    QVLINK_REQUIRE_ARGUMENT_TEXT(definition, "Null Message Schema.");
    QVLINK_REQUIRE_ARGUMENT_TEXT(properties, "Null Message Properties.");
    // The handle may stand for any event implementation; the dynamic cast gives null for those not
    // made as writable test events, which are refused before anything is changed.
    auto* testEvent =
        dynamic_cast<qvlink::WritableGenericEvent*>(qvlink::objectOf<qvlink::EventImpl>(event));
    if (!testEvent) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG,
                                   "Attempting to append a test message to a non-test event.");
    }
    const auto* messageDefinition = reinterpret_cast<const qvlink::SchemaFieldDefImpl*>(definition);
    // Built before the append, so that a definition the schema builder refuses with its exception
    // leaves the event without a new message.
    auto schema = std::make_shared<qvlink::foundation::selfdesc::Schema>();
    try {
        qvlink::SchemaRecordUtil::buildTestMessageSchema(schema.get(), *messageDefinition);
    }
    catch (const qvlink::SchemaRecordUtil::Exception& e) {
        return ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG, e.what());
    }
    const int rc = testEvent->appendTestMessage(
        messageDefinition, *qvlink::MessageProperties::fromHandle(properties));
    if (rc != 0) {
        return rc;
    }
    // The formatter is allocated from the allocator chosen for the event, object and reference
    // count in one block, so that allocator must outlive the formatter handle.
    qvlink::foundation::Allocator* allocator =
        qvlink::foundation::AllocatorDefaults::choose(testEvent->allocator());
    // lastMessage() has to be read after the append above, with no other append in between, or the
    // formatter would fill a different message. The schema moves into the formatter as const and
    // is shared from then on.
    const auto made = std::allocate_shared<qvlink::MessageFormatterImpl>(
        qvlink::foundation::StlAllocator<qvlink::MessageFormatterImpl>(allocator),
        testEvent->lastMessage(), messageDefinition,
        std::shared_ptr<const qvlink::foundation::selfdesc::Schema>(std::move(schema)));
    *formatter =
        qvlink::handleOf<qvlink_MessageFormatter>(qvlink::SharedHandle::share(made, true));
    return 0;
}

}  // extern "C"
