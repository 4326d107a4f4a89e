// The exported functions of services: reference counting, the service's
// name, description and authorization service, its operations and event
// definitions, request creation, the service's print and the writable
// events made for a service (publish, admin and response events).

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "src/capi/capi.h"
#include "src/common/requestguid.h"
#include "src/common/sharedhandle.h"
#include "src/messagebuilding/outresponseeventimpl.h"
#include "src/messagebuilding/writablecontributionevent.h"
#include "src/messagebuilding/writablesubscriptionevent.h"
#include "src/requests/requestimpl.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/services/adminserviceholder.h"
#include "src/services/servicehandleutil.h"
#include "src/services/serviceimpl.h"

namespace qvlink {
namespace serviceFunctions {
namespace {

// Operations are handed out as plain addresses, with no reference added for the caller, unlike the
// events made by `handOut`.
qvlink_Operation* operationHandle(const ServiceImplOperation* operation)
{
    return reinterpret_cast<qvlink_Operation*>(const_cast<ServiceImplOperation*>(operation));
}

// The result is the same kind of handle that the schema element functions take, which is how
// `ServicePrinter` can pass it to their print.
qvlink_SchemaElementDefinition* definitionHandle(const SchemaFieldDefImpl* definition)
{
    return reinterpret_cast<qvlink_SchemaElementDefinition*>(
        const_cast<SchemaFieldDefImpl*>(definition));
}

// The refusal text of a null service.
constexpr const char* k_NULL_SERVICE = "Null service handle";

// The shared owner of `service`; one that owns nothing when the service is
// not owned by a shared pointer.
std::shared_ptr<ServiceImpl> ownerOf(ServiceImpl* service)
{
    // `weak_from_this` is used because it gives an empty pointer for an object no shared pointer
    // owns, where `shared_from_this` would throw.
    std::shared_ptr<ServiceImpl> owner = service->weak_from_this().lock();
    // The aliasing constructor with an empty owner: the result points at the service and can be
    // used like any other, but its use count is 0 and it does not extend the service's life. In
    // that case whoever owns the service must keep it alive.
    return owner ? owner : std::shared_ptr<ServiceImpl>(std::shared_ptr<ServiceImpl>(), service);
}

// Hands `event` out through `*result` with one reference for the caller.
template <class EVENT>
int handOut(qvlink_Event** result, const std::shared_ptr<EVENT>& event)
{
    *result = handleOf<qvlink_Event>(SharedHandle::share(event, true));
    // Always success, so that the event functions can return this call's result directly.
    return 0;
}

// What differs between plain and authorization requests, so that `createRequest` can serve both.
// Each text is a format with two `%s`, the operation name first and the service name second; a new
// text must keep that order, because the arguments are passed so at each use.
struct RequestKind {
    const char* notFound;
    const char* wrongKind;
    const char* initFailed;
    // The answer that the operation's `isAuthorizationRequest` has to give. It also decides
    // whether the request gets an id.
    bool authorization;
};

// For `qvlink_Service_createRequest`: refuses operations that are marked as authorization
// requests.
constexpr RequestKind k_REQUEST = {
    "Operation '%s' was not found on service '%s.'",
    "Attempt to create non-authorization request for authorization operation '%s' on service "
    "'%s'.",
    "Failed to initialize request for operation '%s' on service '%s'.",
    false,
};

// For `qvlink_Service_createAuthorizationRequest`: refuses operations that are not so marked.
constexpr RequestKind k_AUTHORIZATION_REQUEST = {
    "Authorization operation '%s' was not found on service '%s.'",
    "Attempt to create authorization request for non-authorization operation '%s' on service "
    "'%s'.",
    "Failed to initialize authorization request for operation '%s' on service '%s'.",
    true,
};

// The steps run from cheap to costly: arguments, lookup of the operation, test of its kind, then
// construction and `init`. `*request` is written only after all have succeeded, so a caller's
// variable keeps its value on failure. The caller must have checked `request` itself.
int createRequest(const char* function, qvlink_Service* handle, qvlink_Request** request,
                  const char* operationName, const RequestKind& kind)
{
    // `function` is the exported function's name. `__func__` in this helper would give the
    // helper's name, which the application never called.
    QVLINK_REQUIRE_ARGUMENT_TEXT_OF(function, handle, k_NULL_SERVICE);
    // Only a plain request can get here without a name.
    QVLINK_REQUIRE_ARGUMENT_TEXT_OF(function, operationName, "Null operation name");
    ServiceImpl* service = ServiceHandleUtil::serviceOf(handle);
    const char* serviceName = service->name().string();
    const ServiceImplOperation* operation = service->findOperation(std::string_view(operationName));
    if (!operation) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ITEM_NOT_FOUND, kind.notFound, operationName,
                                         serviceName);
    }
    // Works in both directions: an authorization operation is refused for a plain request, and a
    // plain operation for an authorization request.
    if (operation->isAuthorizationRequest() != kind.authorization) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG, kind.wrongKind, operationName,
                                         serviceName);
    }
    // Left empty for an authorization request, which is thus created without an id.
    std::optional<RequestGuid> requestId;
    if (!kind.authorization) {
        requestId.emplace();  // a fresh random GUID
    }
    // Held by a unique pointer so that the early return after a failed `init` deletes the request.
    // Plain `new` is required here, since `qvlink_Request_destroy` ends the request with plain
    // `delete`; `release` below passes that duty to the caller.
    std::unique_ptr<RequestImpl> made(
        new RequestImpl(ownerOf(service), operationName, requestId, nullptr));
    if (made->init() != 0) {
        return ErrorUtil::setErrorFormat(QVLINK_ERROR_UNKNOWN, kind.initFailed, operationName,
                                         serviceName);
    }
    *request = reinterpret_cast<qvlink_Request*>(made.release());
    return 0;
}

// Appends what a print function hands its writer to the string at `stream`.
int appendToString(const char* data, int length, void* stream)
{
    // `length` decides how much is taken, so the data needs no closing zero byte. `stream` must be
    // the address of a `std::string`, as `ServicePrinter::definition` passes it.
    static_cast<std::string*>(stream)->append(data, std::size_t(length));
    return 0;
}

// Collects the service print. Its own lines follow other rules than the schema print it embeds:
// they end in a newline whatever the spacing, and their indentation is capped and never empty.
class ServicePrinter {
  public:
    explicit ServicePrinter(int spacesPerLevel) : d_spacesPerLevel(spacesPerLevel) {}

    // Nesting level `level`: min(level x S, 39) blanks, or one blank when
    // the level or S is not above 0.
    void indent(int level)
    {
        // With 4 spaces, level 2 gives 8 blanks and level 10 gives 39 instead of 40. Level 0 gives
        // one blank, so even the outermost line does not start at the margin.
        if (level > 0 && d_spacesPerLevel > 0) {
            // Multiplied in 64 bits before the cap is applied; an int product could overflow first
            // and make the minimum meaningless.
            const std::int64_t width =
                std::min<std::int64_t>(std::int64_t(level) * d_spacesPerLevel, 39);
            d_text.append(std::size_t(width), ' ');
        }
        else {
            d_text += ' ';
        }
    }

    // With no spacing, an embedded element ends in a blank and not a newline, so the next line
    // continues behind it: `}  } // End Request`, one blank from the element and one from
    // `indent`.
    void line(int level, std::string_view text)
    {
        indent(level);
        d_text += text;
        d_text += '\n';
    }

    void definition(qvlink_SchemaElementDefinition* definition, int level)
    {
        // A null definition adds nothing, and the heading and closing lines around it still
        // appear.
        if (definition) {
            // The element print builds its text in a string of its own and calls the writer once
            // at the end, so `d_text` can be the target while this printer is in use. Element
            // lines are indented without the cap of 39, so at deep levels they can stand further
            // right than the service's lines.
            qvlink_SchemaElementDefinition_print(definition, &appendToString, &d_text, level,
                                                 d_spacesPerLevel);
        }
    }

    // Not const, so that `printService` can swap the finished text out without copying it.
    std::string& text() { return d_text; }

  private:
    int d_spacesPerLevel;
    std::string d_text;
};

// The print's text in `*text`: 0, or the failure of a response definition
// lookup, which ends the print.
int printService(std::string* text, qvlink_Service* service, int level, int spacesPerLevel)
{
    // Goes through the exported functions, as an application would. The levels are fixed: sections
    // at +1, operations at +2, their request and response parts at +3, and the definitions in
    // those at +4.
    ServicePrinter printer(spacesPerLevel);
    const char* name = qvlink_Service_name(service);
    // A service without a name yields null, from which a `std::string` cannot be built, so an
    // empty text takes its place.
    printer.line(level, std::string("Service ") + (name ? name : ""));
    const int numOperations = qvlink_Service_numOperations(service);
    // A section with nothing in it is left out together with its heading and closing line; the
    // same holds for responses and events below.
    if (numOperations > 0) {
        printer.line(level + 1, "Operations = {");
        for (int i = 0; i < numOperations; ++i) {
            qvlink_Operation* operation = nullptr;
            qvlink_Service_getOperationAt(service, &operation, std::size_t(i));
            printer.line(level + 2,
                         std::string("OPERATION ") + qvlink_Operation_name(operation) + " = {");
            printer.line(level + 3, "Request = {");
            // Starts as null for each operation, so a request definition that is not filled in
            // prints nothing. The response loop reuses the variable.
            qvlink_SchemaElementDefinition* definition = nullptr;
            qvlink_Operation_requestDefinition(operation, &definition);
            printer.definition(definition, level + 4);
            printer.line(level + 3, "} // End Request");
            const int numResponses = qvlink_Operation_numResponseDefinitions(operation);
            if (numResponses > 0) {
                printer.line(level + 3, "Responses = {");
                for (int j = 0; j < numResponses; ++j) {
                    const int rc =
                        qvlink_Operation_responseDefinition(operation, &definition, std::size_t(j));
                    if (rc != 0) {
                        // Leaves before the swap at the end, so `*text` is unchanged and the part
                        // printed so far is dropped with the printer.
                        return rc;
                    }
                    printer.definition(definition, level + 4);
                }
                printer.line(level + 3, "} // End Responses");
            }
            printer.line(level + 2, "} // End OPERATION");
        }
        printer.line(level + 1, "} // End Operations");
    }
    const int numEvents = qvlink_Service_numEventDefinitions(service);
    if (numEvents > 0) {
        printer.line(level + 1, "Events = {");
        for (int i = 0; i < numEvents; ++i) {
            // Declared inside the loop, so an event cannot show the definition of the one before
            // it.
            qvlink_SchemaElementDefinition* definition = nullptr;
            qvlink_Service_getEventDefinitionAt(service, &definition, std::size_t(i));
            printer.definition(definition, level + 2);
        }
        printer.line(level + 1, "} // End Events");
    }
    printer.line(level, "} // End Service");
    // The only write to `*text`, made once the print is complete.
    text->swap(printer.text());
    return 0;
}

}  // namespace
}  // namespace serviceFunctions
}  // namespace qvlink

// The helpers above, for the exported functions below.
namespace qvlink_svcf = qvlink::serviceFunctions;

extern "C" {

// Each reference added here is to be given back by one call of `qvlink_Service_release`.
int qvlink_Service_addRef(const qvlink_Service* service)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(service, qvlink_svcf::k_NULL_SERVICE);
    return qvlink::ServiceHandleUtil::addRef(service);
}

void qvlink_Service_release(const qvlink_Service* service)
{
    qvlink::ServiceHandleUtil::release(service);
}

const char* qvlink_Service_name(qvlink_Service* service)
{
    QVLINK_REQUIRE_ARGUMENT(service, {});
    const qvlink::Name name = qvlink::ServiceHandleUtil::serviceOf(service)->name();
    // An empty name becomes null and not an empty text; callers such as `printService` have to be
    // ready for that.
    return name ? name.string() : nullptr;
}

const char* qvlink_Service_description(qvlink_Service* service)
{
    QVLINK_REQUIRE_ARGUMENT(service, {});
    return qvlink::ServiceHandleUtil::serviceOf(service)->description().c_str();
}

const char* qvlink_Service_authorizationServiceName(qvlink_Service* service)
{
    QVLINK_REQUIRE_ARGUMENT(service, {});
    const qvlink::Name name =
        qvlink::ServiceHandleUtil::serviceOf(service)->authorizationServiceName();
    return name ? name.string() : nullptr;
}

int qvlink_Service_numOperations(qvlink_Service* service)
{
    QVLINK_REQUIRE_ARGUMENT(service, {});
    // A refused null service also gives 0, so from the count alone it looks like a service without
    // operations.
    return qvlink::ServiceHandleUtil::serviceOf(service)->numOperations();
}

int qvlink_Service_numEventDefinitions(qvlink_Service* service)
{
    QVLINK_REQUIRE_ARGUMENT(service, {});
    return int(qvlink::ServiceHandleUtil::serviceOf(service)->numEventDefinitions());
}

int qvlink_Service_getOperation(qvlink_Service* service, qvlink_Operation** operation,
                                const char* nameString, const qvlink_Name* name)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(service, qvlink_svcf::k_NULL_SERVICE);
    QVLINK_REQUIRE_ARGUMENT(operation, QVLINK_ERROR_ILLEGAL_ARG);
    // Needed before the lookup: a `std::string_view` must not be made from a null pointer.
    if (!nameString && !name) {
        return qvlink::ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG,
                                           "Either operation nameString or name should be "
                                           "provided");
    }
    // The name wins when both are given. Operations are searched by text, so a name is turned into
    // its string first, and the same text then serves the error message.
    const char* lookedFor = name ? qvlink_Name_string(name) : nameString;
    const qvlink::ServiceImplOperation* found =
        qvlink::ServiceHandleUtil::serviceOf(service)->findOperation(std::string_view(lookedFor));
    if (!found) {
        return qvlink::ErrorUtil::setErrorFormat(QVLINK_ERROR_ITEM_NOT_FOUND,
                                                 "Operation '%s' not found", lookedFor);
    }
    *operation = qvlink_svcf::operationHandle(found);
    return 0;
}

int qvlink_Service_getOperationAt(qvlink_Service* service, qvlink_Operation** operation,
                                  std::size_t index)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(service, qvlink_svcf::k_NULL_SERVICE);
    QVLINK_REQUIRE_ARGUMENT(operation, QVLINK_ERROR_ILLEGAL_ARG);
    const qvlink::ServiceImplOperation* found =
        qvlink::ServiceHandleUtil::serviceOf(service)->operationAt(index);
    // The range test is left to `operationAt`, whose null answer stands for an index out of range.
    // `*operation` is not touched then.
    if (!found) {
        return qvlink::ErrorUtil::setError(QVLINK_ERROR_INDEX_OUT_OF_RANGE,
                                           "Invalid operation index");
    }
    *operation = qvlink_svcf::operationHandle(found);
    return 0;
}

int qvlink_Service_getEventDefinition(qvlink_Service* service,
                                      qvlink_SchemaElementDefinition** definition,
                                      const char* nameString, const qvlink_Name* name)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(service, qvlink_svcf::k_NULL_SERVICE);
    QVLINK_REQUIRE_ARGUMENT(definition, QVLINK_ERROR_ILLEGAL_ARG);
    // Event definitions are searched by interned name, not by text as operations are, so the
    // string form takes one step more than the name form.
    const qvlink::ServiceImpl* impl = qvlink::ServiceHandleUtil::serviceOf(service);
    const qvlink::SchemaFieldDefImpl* found = nullptr;
    // Set on both search branches, because the message for a missing event quotes it whichever
    // form the caller used.
    const char* lookedFor = nullptr;
    if (name) {
        lookedFor = qvlink_Name_string(name);
        found = impl->eventDefinition(qvlink::Name::fromHandle(name));
    }
    else if (nameString) {
        // Looked up without interning: a text never interned finds nothing.
        lookedFor = nameString;
        const auto [interned, eventName] = qvlink::NameTable::instance().find(nameString);
        found = interned ? impl->eventDefinition(eventName) : nullptr;
    }
    else {
        return qvlink::ErrorUtil::setError(QVLINK_ERROR_ILLEGAL_ARG,
                                           "Either event nameString or name should be provided");
    }
    // Both forms meet here, so a text that is no interned name and a name this service does not
    // define give the same error.
    if (!found) {
        return qvlink::ErrorUtil::setErrorFormat(QVLINK_ERROR_ITEM_NOT_FOUND,
                                                 "Event definition '%s' was not found on "
                                                 "service '%s.'",
                                                 lookedFor, impl->name().string());
    }
    *definition = qvlink_svcf::definitionHandle(found);
    return 0;
}

int qvlink_Service_getEventDefinitionAt(qvlink_Service* service,
                                        qvlink_SchemaElementDefinition** definition,
                                        std::size_t index)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(service, qvlink_svcf::k_NULL_SERVICE);
    QVLINK_REQUIRE_ARGUMENT(definition, QVLINK_ERROR_ILLEGAL_ARG);
    const qvlink::ServiceImpl* impl = qvlink::ServiceHandleUtil::serviceOf(service);
    // Tested before the access, in contrast to `qvlink_Service_getOperationAt`. With 3 events,
    // indexes 0 to 2 pass and 3 is refused with `Max num of events is 3`; with none, every index
    // is refused.
    if (index >= impl->numEventDefinitions()) {
        return qvlink::ErrorUtil::setErrorFormat(QVLINK_ERROR_INDEX_OUT_OF_RANGE,
                                                 "Max num of events is %d",
                                                 int(impl->numEventDefinitions()));
    }
    *definition = qvlink_svcf::definitionHandle(impl->eventDefinitionAt(index));
    return 0;
}

int qvlink_Service_createRequest(qvlink_Service* service, qvlink_Request** request,
                                 const char* operation)
{
    // Checked here because `createRequest` writes through the pointer without a test. It also
    // means that a null `request` is reported ahead of a null service.
    QVLINK_REQUIRE_ARGUMENT(request, QVLINK_ERROR_ILLEGAL_ARG);
    return qvlink_svcf::createRequest(__func__, service, request, operation,
                                      qvlink_svcf::k_REQUEST);
}

int qvlink_Service_createAuthorizationRequest(qvlink_Service* service, qvlink_Request** request,
                                              const char* operation)
{
    QVLINK_REQUIRE_ARGUMENT(request, QVLINK_ERROR_ILLEGAL_ARG);
    // A null operation name is allowed here and stands for the operation called
    // `AuthorizationRequest`. The service must still have it, or the call ends as not found.
    return qvlink_svcf::createRequest(__func__, service, request,
                                      operation ? operation : "AuthorizationRequest",
                                      qvlink_svcf::k_AUTHORIZATION_REQUEST);
}

int qvlink_Service_print(const qvlink_Service* service, qvlink_StreamWriter writer, void* stream,
                         int level, int spacesPerLevel)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(service, qvlink_svcf::k_NULL_SERVICE);
    QVLINK_REQUIRE_ARGUMENT(writer, QVLINK_ERROR_ILLEGAL_ARG);
    // Held for the duration of the print.
    const std::shared_ptr<qvlink::ServiceImpl> held =
        qvlink_svcf::ownerOf(qvlink::ServiceHandleUtil::serviceOf(service));
    std::string text;
    // The const is dropped only because the reading functions that `printService` calls take a
    // non-const handle.
    const int rc = qvlink_svcf::printService(&text, const_cast<qvlink_Service*>(service), level,
                                             spacesPerLevel);
    // The text is built in full before the writer is involved, so a failed print hands over
    // nothing at all rather than a part.
    if (rc != 0) {
        return rc;
    }
    // One call with the whole text, whose buffer ends with this function. What the writer returns
    // is not looked at.
    writer(text.data(), int(text.size()), stream);
    return 0;
}

int qvlink_Service_createPublishEvent(qvlink_Service* service, qvlink_Event** event)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(service, qvlink_svcf::k_NULL_SERVICE);
    QVLINK_REQUIRE_ARGUMENT(event, QVLINK_ERROR_ILLEGAL_ARG);
    const std::shared_ptr<qvlink::ServiceImpl> owner =
        qvlink_svcf::ownerOf(qvlink::ServiceHandleUtil::serviceOf(service));
    // The service's own event allocator is offered first to `choose`, and the pointer it settles
    // on is used both for the event's memory and inside the event.
    qvlink::foundation::Allocator* allocator =
        qvlink::foundation::AllocatorDefaults::choose(owner->eventAllocator());
    // Type 1 gets a contribution event; any other value falls through to the subscription event
    // below.
    if (owner->contributorType() == 1) {
        // `allocate_shared` places the event and its reference counts in one block and gives the
        // block back through the same allocator when the last reference goes. The allocator
        // therefore has to outlive the event, which may well be released long after this call.
        return qvlink_svcf::handOut(
            event, std::allocate_shared<qvlink::WritableContributionEvent>(
                       qvlink::foundation::StlAllocator<qvlink::WritableContributionEvent>(allocator),
                       owner, allocator));
    }
    return qvlink_svcf::handOut(
        event, std::allocate_shared<qvlink::WritableSubscriptionEvent>(
                   qvlink::foundation::StlAllocator<qvlink::WritableSubscriptionEvent>(allocator),
                   owner, allocator));
}

int qvlink_Service_createAdminEvent(qvlink_Service* service, qvlink_Event** event)
{
    QVLINK_REQUIRE_ARGUMENT_TEXT(service, qvlink_svcf::k_NULL_SERVICE);
    QVLINK_REQUIRE_ARGUMENT(event, QVLINK_ERROR_ILLEGAL_ARG);
    const qvlink::ServiceImpl* impl = qvlink::ServiceHandleUtil::serviceOf(service);
    // Kept in a local shared pointer so that the holder, and what it holds, cannot go away between
    // the test and the construction of the event.
    const std::shared_ptr<const qvlink::AdminServiceHolder> holder = impl->adminServiceHolder();
    // Two separate cases share one refusal: no holder at all, and a holder with no admin service
    // in it.
    if (!holder || !holder->adminService()) {
        return qvlink::ErrorUtil::setErrorFormat(QVLINK_ERROR_ILLEGAL_ARG,
                                                 "Service '%s' has no admin service",
                                                 impl->name().string());
    }
    // The event is made for the admin service and not for the service passed in. It has the
    // subscription form whatever the contributor type is, and comes from the ordinary heap, as no
    // allocator is chosen here.
    return qvlink_svcf::handOut(
        event, std::make_shared<qvlink::WritableSubscriptionEvent>(holder->adminService()));
}

int qvlink_Service_createResponseEvent(qvlink_Service* service,
                                       const qvlink_CorrelationId* correlationId,
                                       qvlink_Event** event)
{
    // The three checks run in this order, so with several null arguments the first of service,
    // correlation id and event is the one reported.
    QVLINK_REQUIRE_ARGUMENT_TEXT(service, qvlink_svcf::k_NULL_SERVICE);
    QVLINK_REQUIRE_ARGUMENT_TEXT(correlationId, "Null correlation id");
    QVLINK_REQUIRE_ARGUMENT(event, QVLINK_ERROR_ILLEGAL_ARG);
    // The id is copied as the application gave it, with no preparation.
    return qvlink_svcf::handOut(
        event, std::make_shared<qvlink::OutResponseEventImpl>(
                   qvlink::CorrelationId(*correlationId),
                   qvlink_svcf::ownerOf(qvlink::ServiceHandleUtil::serviceOf(service)), false));
}

}  // extern "C"
