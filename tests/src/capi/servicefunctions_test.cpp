// The exported functions of services, operations and requests, over
// services built from service definitions: lookups and their refusals,
// request creation, request ids and routes, reference counting and the
// service's print.

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "groups/api/messages/servicedefinition.h"
#include "src/capi/capi.h"
#include "src/elements/fieldimpl.h"
#include "src/requests/requestimpl.h"
#include "src/services/dictionaryutil.h"
#include "src/services/servicehandleutil.h"
#include "src/services/serviceimpl.h"
#include "testing/countedpointerid.h"
#include "testing/servicedefinitionsamples.h"

namespace qvlink::serviceFunctionsTest {
namespace {

namespace sd = qvlink::api::servicedef;
namespace samples = testing_support::servicedefinitionsamples;

// The description goes in through the reference that samples::addElement returns. It matters
// beyond documentation, since the print test compares these descriptions word for word.
void addElement(api::List<sd::Element>* list, const char* name, const char* type,
                const char* description)
{
    samples::addElement(list, name, type).description() = description;
}

// A null selection or response leaves that part of the operation unset instead of storing an empty
// text. Without a selection the request definition becomes the whole request type, which
// RequestAndResponseDefinitions relies on for Lookup. The result refers to the item inside the
// service's list, so a caller can set further properties on it, as definition() does for the
// authorization flag.
sd::Operation& addOperation(sd::Service* service, const char* name, const char* request,
                            const char* selection, const char* response,
                            std::vector<const char*> responses)
{
    sd::Operation& operation = service->operation().emplace_back();
    operation.name() = name;
    operation.request() = request;
    if (selection) {
        samples::setText(&operation.requestSelection(), selection);
    }
    if (response) {
        samples::setText(&operation.response(), response);
    }
    for (const char* selected : responses) {
        operation.responseSelection().emplace_back(selected);
    }
    return operation;
}

// The event ids form a list in the schema, and each event here gets one. The ids 1, 2 and 3 used
// by definition() differ across both services, so no two events share one.
sd::Event& addEvent(sd::Service* service, const char* name, const char* type,
                    const char* description, std::int64_t id)
{
    sd::Event& event = service->event().emplace_back();
    event.name() = name;
    event.eventType() = type;
    samples::setText(&event.description(), description);
    event.eventId().push_back(id);
    return event;
}

// Types: Quote {price Float64}, Status {reason String}, Request (choice)
// {quote Quote, status Status}, Reply (choice) {ok Boolean, failure
// String}, Token {token String}.
// "//fix/one": Query (Request/quote, Reply: ok, failure), AuthorizationRequest
// (Token, an authorization operation), Lookup (Quote, no responses); the
// events Quote and Status.
// "//fix/print": Query (Quote, Reply: ok); the event Status.
sd::ServiceDefinition definition()
{
    sd::ServiceDefinition definition;
    definition.name() = "fixture-definitions";
    definition.version() = "1.0";
    sd::Schema& schema = definition.schema();
    // The references into the type lists are each finished with before the next emplace_back on
    // the same list. Keep that order when adding types, because a list that moves its items as it
    // grows would leave an earlier reference dangling.
    sd::SequenceType& quote = schema.sequenceType().emplace_back();
    quote.name() = "Quote";
    quote.description() = "a quote";
    addElement(&quote.element(), "price", "Float64", "the price");
    sd::SequenceType& status = schema.sequenceType().emplace_back();
    status.name() = "Status";
    status.description() = "a status";
    addElement(&status.element(), "reason", "String", "why");
    sd::SequenceType& token = schema.sequenceType().emplace_back();
    token.name() = "Token";
    token.description() = "a token";
    addElement(&token.element(), "token", "String", "the token");
    // The elements of a choice are what operations select by name: a request selection picks one
    // of these, and a response selection picks from Reply. The lowercase "quote" here and the type
    // "Quote" differ in case, which lets the tests tell a selected element from a whole type.
    sd::ChoiceType& request = schema.choiceType().emplace_back();
    request.name() = "Request";
    request.description() = "a request";
    addElement(&request.element(), "quote", "Quote", "ask for a quote");
    addElement(&request.element(), "status", "Status", "ask for a status");
    sd::ChoiceType& reply = schema.choiceType().emplace_back();
    reply.name() = "Reply";
    reply.description() = "a reply";
    addElement(&reply.element(), "ok", "Boolean", "it worked");
    addElement(&reply.element(), "failure", "String", "it failed");

    sd::Service& one = definition.service().emplace_back();
    one.name() = "//fix/one";
    samples::setText(&one.version(), "1.0");
    samples::setText(&one.description(), "the first");
    samples::setText(&one.authorizationService(), "//fix/auth");
    one.defaultServiceId().makeValue(1);
    // The order of the selected responses is the order of their positions: "ok" is at 0 and
    // "failure" at 1. RequestAndResponseDefinitions asks for position 1 and expects "failure".
    addOperation(&one, "Query", "Request", "quote", "Reply", {"ok", "failure"});
    // The name matters as much as the flag. qvlink_Service_createAuthorizationRequest looks for
    // "AuthorizationRequest" when it gets a null name, and the flag decides which of the two
    // create functions accepts the operation.
    addOperation(&one, "AuthorizationRequest", "Token", nullptr, nullptr, {})
        .isAuthorizationRequest()
        .makeValue(true);
    addOperation(&one, "Lookup", "Quote", nullptr, nullptr, {});
    addEvent(&one, "Quote", "Quote", "quotes", 1);
    addEvent(&one, "Status", "Status", "statuses", 2);

    // This service leaves out the authorization service and any authorization operation, so it
    // covers the empty authorization name and the refusal of an authorization request. With a
    // single operation and a single event, its whole print can be compared as one text.
    sd::Service& print = definition.service().emplace_back();
    print.name() = "//fix/print";
    samples::setText(&print.version(), "1.0");
    samples::setText(&print.description(), "printed");
    print.defaultServiceId().makeValue(2);
    addOperation(&print, "Query", "Quote", nullptr, "Reply", {"ok"});
    addEvent(&print, "Status", "Status", "statuses", 3);
    return definition;
}

// Google Test builds a new fixture for each test, so a test may add operations or drop services
// without affecting the others. Each service has two owners here, the list and a shared pointer,
// and a test about lifetimes has to reset both before it can learn who else keeps the service.
class ServiceFunctionsTest : public ::testing::Test {
  protected:
    ServiceFunctionsTest()
    {
        // The checks are EXPECT and not ASSERT because a fatal assertion returns from the
        // function, which a constructor does not permit. The definition is a temporary that ends
        // with this statement, so the loaded services have to stand without it.
        EXPECT_EQ(DictionaryUtil::loadServices(&d_list, definition(), {}), 0);
        d_one = d_list.findService("//fix/one");
        d_print = d_list.findService("//fix/print");
        EXPECT_TRUE(d_one && d_print);
    }

    // The handle is borrowed and adds no reference: after two calls of addRef the count is 2, not
    // 3. It comes from the shared pointer at the time of the call, so a test that resets d_one
    // must take the handle first.
    qvlink_Service* one() { return ServiceHandleUtil::handleOf(d_one.get()); }
    qvlink_Service* printed() { return ServiceHandleUtil::handleOf(d_print.get()); }

    // A failed lookup marks the test as failed, with the name in the message, but still returns
    // null, so the caller carries on with a null operation.
    qvlink_Operation* operation(const char* name)
    {
        qvlink_Operation* found = nullptr;
        EXPECT_EQ(qvlink_Service_getOperation(one(), &found, name, nullptr), 0) << name;
        return found;
    }

    ServiceList d_list{nullptr};
    std::shared_ptr<ServiceImpl> d_one;
    std::shared_ptr<ServiceImpl> d_print;
};

// The replacement text for null lets a string comparison fail with a readable message instead of
// handing a null definition to the name functions. The result is not a copy, so EventDefinitions
// puts it into std::string to keep it.
const char* nameOf(qvlink_SchemaElementDefinition* definition)
{
    return definition ? qvlink_Name_string(qvlink_SchemaElementDefinition_name(definition))
                      : "(null)";
}

// A call that must fail with `code` and `text`.
struct Refusal {
    // The call is stored and not yet made, so that expectRefusals can run it directly before
    // reading the error text. The lambdas capture the test's locals by reference, which works
    // because the list is used up within the statement that builds it.
    std::function<int()> call;
    int code;
    const char* text;
};

void expectRefusals(const std::vector<Refusal>& refusals)
{
    // Each call is followed at once by the reading of its text, before the next call can replace
    // the last error. The trace names the expected text, which tells the entries apart when one
    // fails.
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.text);
        EXPECT_EQ(refusal.call(), refusal.code);
        EXPECT_STREQ(qvlink_getLastErrorDescription(refusal.code), refusal.text);
    }
}

// An authorization service that was not set is told as an empty string, not as null, so a caller
// can use the result as text without a check.
TEST_F(ServiceFunctionsTest, WhatTheServiceTells)
{
    EXPECT_STREQ(qvlink_Service_name(one()), "//fix/one");
    EXPECT_STREQ(qvlink_Service_description(one()), "the first");
    EXPECT_STREQ(qvlink_Service_authorizationServiceName(one()), "//fix/auth");
    EXPECT_EQ(qvlink_Service_numOperations(one()), 3);
    EXPECT_EQ(qvlink_Service_numEventDefinitions(one()), 2);
    EXPECT_STREQ(qvlink_Service_authorizationServiceName(printed()), "");
}

TEST_F(ServiceFunctionsTest, NullServiceHandles)
{
    qvlink_Operation* operation = nullptr;
    qvlink_SchemaElementDefinition* definition = nullptr;
    qvlink_Request* request = nullptr;
    // Each call with the function's name, which the refusal's text gives
    // first.
    using Call = std::pair<const char*, std::function<int()>>;
// The macro takes the function's name once and uses it twice: as text through #FUNCTION and as the
// call inside the lambda. So QV_CALL(qvlink_Service_addRef, nullptr) pairs "qvlink_Service_addRef"
// with a lambda calling it with nullptr, and the expected text cannot drift from the function
// called.
#define QV_CALL(FUNCTION, ...) Call(#FUNCTION, [&] { return FUNCTION(__VA_ARGS__); })
    // Several entries have more than one bad argument, such as getOperation without text or name,
    // or print without a writer. They must still report the null service, which fixes that check
    // as the first one made.
    const std::vector<Call> calls = {
        QV_CALL(qvlink_Service_addRef, nullptr),
        QV_CALL(qvlink_Service_getOperation, nullptr, &operation, "Query", nullptr),
        QV_CALL(qvlink_Service_getOperation, nullptr, &operation, nullptr, nullptr),
        QV_CALL(qvlink_Service_getOperationAt, nullptr, &operation, 0),
        QV_CALL(qvlink_Service_getEventDefinition, nullptr, &definition, "Quote", nullptr),
        QV_CALL(qvlink_Service_getEventDefinitionAt, nullptr, &definition, 0),
        QV_CALL(qvlink_Service_createRequest, nullptr, &request, "Query"),
        QV_CALL(qvlink_Service_createAuthorizationRequest, nullptr, &request, nullptr),
        QV_CALL(qvlink_Service_print, nullptr, nullptr, nullptr, 0, 4),
    };
#undef QV_CALL
    for (const auto& [function, call] : calls) {
        SCOPED_TRACE(function);
        // The last error is overwritten before each call so that a text left by the previous entry
        // cannot satisfy this one. The two entries for getOperation expect the same text, so the
        // second could otherwise pass without setting any error.
        qvlink::ErrorUtil::setError(0, "");
        EXPECT_EQ(call(), QVLINK_ERROR_ILLEGAL_ARG);
        // The std::string on the right makes this a comparison of characters; two plain pointers
        // would be compared by address.
        EXPECT_EQ(qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_ARG),
                  std::string(function) + ": Null service handle");
    }
    // The three results are shared by all entries, so one check after the loop shows that no
    // refused call wrote to its output.
    EXPECT_EQ(operation, nullptr);
    EXPECT_EQ(definition, nullptr);
    EXPECT_EQ(request, nullptr);
    qvlink_Service_release(nullptr);  // does nothing
}

TEST_F(ServiceFunctionsTest, Operations)
{
    qvlink_Operation* found = nullptr;
    // By text, by name; the name wins over the text.
    ASSERT_EQ(qvlink_Service_getOperation(one(), &found, "Lookup", nullptr), 0);
    EXPECT_STREQ(qvlink_Operation_name(found), "Lookup");
    // The temporary Name lives until the end of the full expression, so its handle is valid
    // throughout the call.
    ASSERT_EQ(qvlink_Service_getOperation(one(), &found, "Lookup", Name("Query").handle()), 0);
    EXPECT_STREQ(qvlink_Operation_name(found), "Query");
    // addOperation gives the operation no description of its own, and the text told here is that
    // of the service.
    EXPECT_STREQ(qvlink_Operation_description(found), "the first");
    ASSERT_EQ(qvlink_Service_getOperationAt(one(), &found, 1), 0);
    EXPECT_STREQ(qvlink_Operation_name(found), "AuthorizationRequest");

    // One variable serves every refusal below and is checked once at the end, so a refused call
    // that stored anything would show there.
    qvlink_Operation* untouched = nullptr;
    // The lookup distinguishes case, so "query" does not find "Query". In the third entry the text
    // alone would have matched, but the name "Nope" decides and is also the one reported. Index 3
    // is the first past the three operations, which stand at 0 to 2.
    expectRefusals({
        {[&] { return qvlink_Service_getOperation(one(), &untouched, nullptr, nullptr); },
         QVLINK_ERROR_ILLEGAL_ARG, "Either operation nameString or name should be provided"},
        {[&] { return qvlink_Service_getOperation(one(), &untouched, "query", nullptr); },
         QVLINK_ERROR_ITEM_NOT_FOUND, "Operation 'query' not found"},
        {[&] {
             return qvlink_Service_getOperation(one(), &untouched, "Query", Name("Nope").handle());
         },
         QVLINK_ERROR_ITEM_NOT_FOUND, "Operation 'Nope' not found"},
        {[&] { return qvlink_Service_getOperationAt(one(), &untouched, 3); },
         QVLINK_ERROR_INDEX_OUT_OF_RANGE, "Invalid operation index"},
    });
    EXPECT_EQ(untouched, nullptr);
}

// The request definition depends on the selection: Query selects an element of the choice, so its
// definition is named after the element, while Lookup selects nothing and its definition is named
// after the type.
TEST_F(ServiceFunctionsTest, RequestAndResponseDefinitions)
{
    qvlink_Operation* query = operation("Query");
    qvlink_Operation* lookup = operation("Lookup");
    EXPECT_EQ(qvlink_Operation_numResponseDefinitions(query), 2);
    EXPECT_EQ(qvlink_Operation_numResponseDefinitions(lookup), 0);

    qvlink_SchemaElementDefinition* definition = nullptr;
    ASSERT_EQ(qvlink_Operation_requestDefinition(query, &definition), 0);
    EXPECT_STREQ(nameOf(definition), "quote");  // the request selection
    ASSERT_EQ(qvlink_Operation_requestDefinition(lookup, &definition), 0);
    EXPECT_STREQ(nameOf(definition), "Quote");  // the whole request type
    ASSERT_EQ(qvlink_Operation_responseDefinition(query, &definition, 1), 0);
    EXPECT_STREQ(nameOf(definition), "failure");
    ASSERT_EQ(qvlink_Operation_responseDefinitionFromName(query, &definition,
                                                          Name("ok").handle()),
              0);
    EXPECT_STREQ(nameOf(definition), "ok");

    qvlink_SchemaElementDefinition* untouched = nullptr;
    const qvlink_Name* ok = Name("ok").handle();
    // Index 2 is the first past Query's two responses, and Lookup has none, so even 0 is refused
    // there. The lookup by name has two different failures: an operation without responses says
    // "Response not found" whatever the name, and one with responses but no match says "Definition
    // not found". Both give the unknown error code, unlike the item-not-found code of operations
    // and events.
    expectRefusals({
        {[&] { return qvlink_Operation_requestDefinition(nullptr, &untouched); },
         QVLINK_ERROR_ILLEGAL_ARG, "qvlink_Operation_requestDefinition: Null handle"},
        {[&] { return qvlink_Operation_requestDefinition(query, nullptr); },
         QVLINK_ERROR_ILLEGAL_ARG, "qvlink_Operation_requestDefinition: Null handle"},
        {[&] { return qvlink_Operation_responseDefinition(nullptr, &untouched, 0); },
         QVLINK_ERROR_ILLEGAL_ARG, "qvlink_Operation_responseDefinition: Null Operation handle"},
        {[&] { return qvlink_Operation_responseDefinition(query, &untouched, 2); },
         QVLINK_ERROR_INDEX_OUT_OF_RANGE, "Invalid operation index"},
        {[&] { return qvlink_Operation_responseDefinition(lookup, &untouched, 0); },
         QVLINK_ERROR_INDEX_OUT_OF_RANGE, "Invalid operation index"},
        // The checks of a response by name, in order.
        {[&] { return qvlink_Operation_responseDefinitionFromName(nullptr, nullptr, nullptr); },
         QVLINK_ERROR_ILLEGAL_ARG, "qvlink_Operation_responseDefinitionFromName: Null operation"},
        {[&] { return qvlink_Operation_responseDefinitionFromName(query, nullptr, nullptr); },
         QVLINK_ERROR_ILLEGAL_ARG, "qvlink_Operation_responseDefinitionFromName: Null definition"},
        {[&] { return qvlink_Operation_responseDefinitionFromName(query, &untouched, nullptr); },
         QVLINK_ERROR_ILLEGAL_ARG,
         "qvlink_Operation_responseDefinitionFromName: Null response name"},
        {[&] { return qvlink_Operation_responseDefinitionFromName(lookup, &untouched, ok); },
         QVLINK_ERROR_UNKNOWN, "Response not found"},
        {[&] {
             // "price" is a real element, but of the type Quote and not among Query's responses.
             // The search covers the selected responses and does not go down into types.
             return qvlink_Operation_responseDefinitionFromName(query, &untouched,
                                                                Name("price").handle());
         },
         QVLINK_ERROR_UNKNOWN, "Definition not found"},
    });
    EXPECT_EQ(untouched, nullptr);
}

TEST_F(ServiceFunctionsTest, EventDefinitions)
{
    qvlink_SchemaElementDefinition* definition = nullptr;
    // The description that comes back is the event's own "statuses", not "a status", which belongs
    // to the type the event is made from.
    ASSERT_EQ(qvlink_Service_getEventDefinition(one(), &definition, "Status", nullptr), 0);
    EXPECT_STREQ(nameOf(definition), "Status");
    EXPECT_STREQ(qvlink_SchemaElementDefinition_description(definition), "statuses");
    ASSERT_EQ(qvlink_Service_getEventDefinition(one(), &definition, "Status",
                                                Name("Quote").handle()),
              0);
    EXPECT_STREQ(nameOf(definition), "Quote");

    // Both positions, in the service's order, give both events.
    std::set<std::string> atPositions;
    // Collecting into a set leaves open which event comes first, but the same event at both
    // positions would leave a single entry and fail the comparison.
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(qvlink_Service_getEventDefinitionAt(one(), &definition, i), 0);
        atPositions.insert(nameOf(definition));
    }
    EXPECT_EQ(atPositions, (std::set<std::string>{"Quote", "Status"}));

    qvlink_SchemaElementDefinition* untouched = nullptr;
    EXPECT_EQ(qvlink_Service_getEventDefinitionAt(one(), &untouched, 2),
              QVLINK_ERROR_INDEX_OUT_OF_RANGE);
    EXPECT_STREQ(qvlink_getLastErrorDescription(QVLINK_ERROR_INDEX_OUT_OF_RANGE),
                 "Max num of events is 2");
    EXPECT_EQ(qvlink_Service_getEventDefinition(one(), &untouched, nullptr, nullptr),
              QVLINK_ERROR_ILLEGAL_ARG);
    EXPECT_STREQ(qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_ARG),
                 "Either event nameString or name should be provided");
    // The expected text has its full stop inside the quotes, after the service name. Code that
    // reads these messages sees exactly this form, so the comparison keeps it.
    EXPECT_EQ(qvlink_Service_getEventDefinition(one(), &untouched, nullptr, Name("ok").handle()),
              QVLINK_ERROR_ITEM_NOT_FOUND);
    EXPECT_STREQ(qvlink_getLastErrorDescription(QVLINK_ERROR_ITEM_NOT_FOUND),
                 "Event definition 'ok' was not found on service '//fix/one.'");

    // A text never interned finds nothing and is not interned by the call.
    const char* never = "serviceFunctionsTest: never interned";
    // The expected message is put together from plain strings. Building a Name from this text
    // anywhere before the check below would intern it and defeat the test.
    EXPECT_EQ(qvlink_Service_getEventDefinition(one(), &untouched, never, nullptr),
              QVLINK_ERROR_ITEM_NOT_FOUND);
    EXPECT_EQ(qvlink_getLastErrorDescription(QVLINK_ERROR_ITEM_NOT_FOUND),
              std::string("Event definition '") + never + "' was not found on service "
                                                          "'//fix/one.'");
    EXPECT_EQ(qvlink_Name_findName(never), nullptr);
    EXPECT_EQ(untouched, nullptr);
}

TEST_F(ServiceFunctionsTest, RequestsAndAuthorizationRequests)
{
    qvlink_Request* first = nullptr;
    qvlink_Request* second = nullptr;
    // Two requests for the same operation are made so that their ids can be compared: the id has
    // to belong to the request, not to the operation.
    ASSERT_EQ(qvlink_Service_createRequest(one(), &first, "Query"), 0);
    ASSERT_EQ(qvlink_Service_createRequest(one(), &second, "Query"), 0);
    const char* firstId = nullptr;
    const char* secondId = nullptr;
    EXPECT_EQ(qvlink_Request_getRequestId(first, &firstId), 0);
    EXPECT_EQ(qvlink_Request_getRequestId(second, &secondId), 0);
    ASSERT_NE(firstId, nullptr);
    ASSERT_NE(secondId, nullptr);
    // The length and the difference of the ids are checked, not their format.
    EXPECT_EQ(std::strlen(firstId), 36u);
    EXPECT_STRNE(firstId, secondId);

    // The application fills the request selection.
    qvlink_Element* elements = qvlink_Request_elements(first);
    ASSERT_NE(elements, nullptr);
    EXPECT_STREQ(qvlink_Element_nameString(elements), "quote");

    // The authorization operation by its default name; it has no request
    // id.
    qvlink_Request* authorization = nullptr;
    ASSERT_EQ(qvlink_Service_createAuthorizationRequest(one(), &authorization, nullptr), 0);
    // The variable starts with a text and not with null, so the null found afterwards must have
    // been written by the call. A missing id is thus a success with a null result, not an error.
    const char* noId = "untouched";
    EXPECT_EQ(qvlink_Request_getRequestId(authorization, &noId), 0);
    EXPECT_EQ(noId, nullptr);
    EXPECT_STREQ(qvlink_Element_nameString(qvlink_Request_elements(authorization)), "Token");

    // The caller owns each created request and has to destroy it. The ids and elements obtained
    // above belong to these requests and are not released separately. The last call shows that
    // destroying null is allowed.
    qvlink_Request_destroy(first);
    qvlink_Request_destroy(second);
    qvlink_Request_destroy(authorization);
    qvlink_Request_destroy(nullptr);
}

TEST_F(ServiceFunctionsTest, RequestRefusals)
{
    // Calling the implementation directly gives an operation that has a name but no definition
    // behind it. The lookup finds it, and creation then fails at the later step of setting up the
    // request.
    d_one->addOperation("Routed", 5);  // known for routing only: no request to fill
    // This type hides the one of the same name in the namespace. Its call takes the output as a
    // parameter, so that the loop can hand each entry a request of its own.
    struct Refusal {
        std::function<int(qvlink_Request**)> call;
        int code;
        const char* text;
    };
    // The entries follow a request through its checks: the operation must exist, its authorization
    // flag must fit the function called, and its request must be possible to set up. A null name
    // is treated differently by the two functions: createRequest refuses it as an illegal
    // argument, while createAuthorizationRequest falls back on the default name.
    const Refusal refusals[] = {
        {[&](qvlink_Request** r) { return qvlink_Service_createRequest(one(), r, "Nope"); },
         QVLINK_ERROR_ITEM_NOT_FOUND, "Operation 'Nope' was not found on service '//fix/one.'"},
        {[&](qvlink_Request** r) {
             return qvlink_Service_createRequest(one(), r, "AuthorizationRequest");
         },
         QVLINK_ERROR_ILLEGAL_ARG,
         "Attempt to create non-authorization request for authorization operation "
         "'AuthorizationRequest' on service '//fix/one'."},
        {[&](qvlink_Request** r) {
             return qvlink_Service_createAuthorizationRequest(one(), r, "Query");
         },
         QVLINK_ERROR_ILLEGAL_ARG,
         "Attempt to create authorization request for non-authorization operation 'Query' on "
         "service '//fix/one'."},
        {[&](qvlink_Request** r) {
             // The null name is not itself the fault here. It stands for "AuthorizationRequest",
             // which this service does not have, so the refusal is item-not-found and names the
             // default.
             return qvlink_Service_createAuthorizationRequest(printed(), r, nullptr);
         },
         QVLINK_ERROR_ITEM_NOT_FOUND,
         "Authorization operation 'AuthorizationRequest' was not found on service "
         "'//fix/print.'"},
        {[&](qvlink_Request** r) { return qvlink_Service_createRequest(one(), r, "Routed"); },
         QVLINK_ERROR_UNKNOWN,
         "Failed to initialize request for operation 'Routed' on service '//fix/one'."},
        {[&](qvlink_Request** r) { return qvlink_Service_createRequest(one(), r, nullptr); },
         QVLINK_ERROR_ILLEGAL_ARG, "qvlink_Service_createRequest: Null operation name"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.text);
        // A fresh null for each entry shows which call, if any, stored a request despite its
        // refusal.
        qvlink_Request* request = nullptr;
        EXPECT_EQ(refusal.call(&request), refusal.code);
        EXPECT_STREQ(qvlink_getLastErrorDescription(refusal.code), refusal.text);
        EXPECT_EQ(request, nullptr);
    }
}

TEST_F(ServiceFunctionsTest, ARequestKeepsItsServiceAndItsRoute)
{
    qvlink_Request* request = nullptr;
    ASSERT_EQ(qvlink_Service_createRequest(one(), &request, "Lookup"), 0);
    // A weak pointer observes the service without owning it. Once the fixture's pointer and the
    // list have let go, the service can be alive just because the request holds it.
    const std::weak_ptr<ServiceImpl> watched = d_one;
    d_one.reset();
    d_list.reset(nullptr);
    EXPECT_FALSE(watched.expired());

    // The target counts the references to itself and is declared outside the block, because the
    // request still refers to it after the local route is gone.
    testing_support::CountedTarget target;
    {
        const CorrelationId route(testing_support::countedPointer(&target));
        // The plain data adds no reference. The count goes from 1 for the route to 2 once the
        // request has made its copy, falls to 1 when the route leaves the block, and reaches 0
        // when the request is destroyed.
        qvlink_CorrelationId data = route.data();
        qvlink_Request_setPreferredRoute(request, &data);
        EXPECT_EQ(target.references, 2);  // the route and the request's copy
        EXPECT_TRUE(reinterpret_cast<RequestImpl*>(request)->preferredRoute() == route);
    }
    EXPECT_EQ(target.references, 1);
    qvlink_Request_destroy(request);
    EXPECT_EQ(target.references, 0);
    // Destroying the request has released the service as well, so the request was its last owner.
    EXPECT_TRUE(watched.expired());
}

TEST_F(ServiceFunctionsTest, ReferencesHeldThroughTheHandle)
{
    // The handle is taken while d_one is still set, because one() would have no service to give
    // after the reset below.
    qvlink_Service* handle = one();
    const std::weak_ptr<ServiceImpl> watched = d_one;
    EXPECT_EQ(qvlink_Service_addRef(handle), 0);
    EXPECT_EQ(qvlink_Service_addRef(handle), 0);
    // The count covers the references added through the C functions and not the shared pointers,
    // which still own the service at this point.
    EXPECT_EQ(ServiceHandleUtil::numReferences(handle), 2);
    d_one.reset();
    d_print.reset();
    d_list.reset(nullptr);
    // Every shared owner in the fixture is gone, and the two added references alone keep the
    // service usable. The first release leaves one of them, and the second ends the service.
    EXPECT_FALSE(watched.expired());
    EXPECT_STREQ(qvlink_Service_name(handle), "//fix/one");

    qvlink_Service_release(handle);
    EXPECT_FALSE(watched.expired());
    qvlink_Service_release(handle);
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(ServiceHandleUtil::numReferences(handle), 0);
}

TEST_F(ServiceFunctionsTest, ThePrintedService)
{
    // Each call of the writer is kept as a separate entry, so the test can check that the whole
    // print arrives in one call as well as what it says.
    struct Written {
        std::vector<std::string> calls;
    } written;
    // The lambda captures nothing, so it converts to the plain function pointer a C function
    // takes, and the place to write to travels through the stream argument. The text is built from
    // data and length, so it need not end in a null character.
    auto writer = [](const char* data, int length, void* stream) {
        static_cast<Written*>(stream)->calls.emplace_back(data, std::size_t(length));
        return 0;
    };
    auto line = [](int blanks, const char* text) {
        return std::string(std::size_t(blanks), ' ') + text + "\n";
    };
    ASSERT_EQ(qvlink_Service_print(printed(), writer, &written, 1, 4), 0);
    ASSERT_EQ(written.calls.size(), 1u);
    // At level 1 with 4 spaces per level the service starts at 4 blanks, and each nested level
    // adds 4, up to the request definition at level 5 with 20. The blanks at line ends count too:
    // one follows "DESCRIPTION" where the definition has none, and one follows the brace that
    // closes a whole definition. Reply also has "failure", but it is not printed because the
    // operation selects "ok" alone.
    EXPECT_EQ(written.calls[0],
              line(4, "Service //fix/print") + line(8, "Operations = {") +
                  line(12, "OPERATION Query = {") + line(16, "Request = {") +
                  // The request definition: the whole Quote type, level 5.
                  line(20, "ELEMENT Quote {") + line(24, "DESCRIPTION ") +
                  line(24, "MIN VALUES 1") + line(24, "MAX VALUES 1") +
                  line(24, "TYPE Quote (SEQUENCE) {") + line(28, "DESCRIPTION a quote") +
                  line(28, "ELEMENT price {") + line(32, "DESCRIPTION the price") +
                  line(32, "MIN VALUES 0") + line(32, "MAX VALUES 1") +
                  line(32, "TYPE FLOAT64") + line(28, "}") + line(24, "}") + line(20, "} ") +
                  line(16, "} // End Request") + line(16, "Responses = {") +
                  line(20, "ELEMENT ok {") + line(24, "DESCRIPTION it worked") +
                  line(24, "MIN VALUES 0") + line(24, "MAX VALUES 1") + line(24, "TYPE BOOL") +
                  line(20, "} ") + line(16, "} // End Responses") +
                  line(12, "} // End OPERATION") + line(8, "} // End Operations") +
                  line(8, "Events = {") + line(12, "ELEMENT Status {") +
                  line(16, "DESCRIPTION statuses") + line(16, "MIN VALUES 1") +
                  line(16, "MAX VALUES 1") + line(16, "TYPE Status (SEQUENCE) {") +
                  line(20, "DESCRIPTION a status") + line(20, "ELEMENT reason {") +
                  line(24, "DESCRIPTION why") + line(24, "MIN VALUES 0") +
                  line(24, "MAX VALUES 1") + line(24, "TYPE STRING") + line(20, "}") +
                  line(16, "}") + line(12, "} ") + line(8, "} // End Events") +
                  line(4, "} // End Service"));

    // Level 0 starts with one blank; so does every line without spaces per
    // level, and the definitions then print on one line.
    written.calls.clear();
    ASSERT_EQ(qvlink_Service_print(printed(), writer, &written, 0, 0), 0);
    ASSERT_EQ(written.calls.size(), 1u);
    // The 48 characters are the first line with 21, the second with 16 and the 11 of " OPERATION
    // ". The check below shows that the definition itself starts without the single blank that the
    // service's own lines get.
    EXPECT_EQ(written.calls[0].substr(0, 48),
              " Service //fix/print\n Operations = {\n OPERATION ");
    EXPECT_NE(written.calls[0].find("\n Request = {\nELEMENT Quote { DESCRIPTION  MIN VALUES 1"),
              std::string::npos)
        << written.calls[0];

    // Indentation stops at 39 blanks.
    written.calls.clear();
    // Level 3 with 20 spaces asks for 60 blanks and gets 39. The prefix compared is these 39 and
    // the 20 characters of "Service //fix/print" with its line end, 59 in all.
    ASSERT_EQ(qvlink_Service_print(printed(), writer, &written, 3, 20), 0);
    EXPECT_EQ(written.calls[0].substr(0, 59), std::string(39, ' ') + "Service //fix/print\n");

    // No Responses block for an operation without responses; no Events
    // block for a service without events.
    written.calls.clear();
    // Three operations are printed, but AuthorizationRequest and Lookup have no responses, so the
    // opening of a Responses block must occur once. The text is a reference into the recorded
    // calls and is finished with before they are cleared again.
    ASSERT_EQ(qvlink_Service_print(one(), writer, &written, 0, 2), 0);
    const std::string& text = written.calls[0];
    std::size_t responses = 0;
    // The search goes on one character after each match, so it moves forward and ends. The closing
    // line "} // End Responses" lacks " = {" and is not counted.
    for (std::size_t at = text.find("Responses = {"); at != std::string::npos;
         at = text.find("Responses = {", at + 1)) {
        ++responses;
    }
    EXPECT_EQ(responses, 1u);  // Query's only
    EXPECT_NE(text.find("Events = {"), std::string::npos);
    // This service lives on the stack, without list or shared pointer, and its handle is used
    // while it is in scope. It has neither operations nor events, so just the first and last lines
    // remain.
    ServiceImpl bare("//fix/bare", 9);
    written.calls.clear();
    ASSERT_EQ(qvlink_Service_print(ServiceHandleUtil::handleOf(&bare), writer, &written, 0, 4), 0);
    EXPECT_EQ(written.calls[0], " Service //fix/bare\n } // End Service\n");
}

// The market data definition is too large to compare as a whole, so this test checks its structure
// instead: the start, the end, and the balance of the blocks in between.
TEST(ServicePrintOfMarketData, EveryBlockOpenedIsClosed)
{
    sd::ServiceDefinition definition;
    definition.name() = samples::k_MARKET_DATA_DEFINITION_NAME;
    definition.version() = samples::k_MARKET_DATA_DEFINITION_VERSION;
    samples::buildMarketData(&definition.service().emplace_back(), &definition.schema());
    ServiceList list(nullptr);
    ASSERT_EQ(DictionaryUtil::loadServices(&list, definition, {}), 0);
    ASSERT_EQ(list.size(), 1u);

    std::vector<std::string> calls;
    auto writer = [](const char* data, int length, void* stream) {
        static_cast<std::vector<std::string>*>(stream)->emplace_back(data, std::size_t(length));
        return 0;
    };
    // The spaces per level must not be 0 here, because the definitions would then print on one
    // line and the count by lines below would not hold.
    ASSERT_EQ(qvlink_Service_print(ServiceHandleUtil::handleOf(list.services()[0].get()), writer,
                                   &calls, 0, 2),
              0);
    ASSERT_EQ(calls.size(), 1u);
    const std::string& text = calls[0];
    // With a start position of 0, rfind can match nowhere but at the beginning, so this tests how
    // the text starts.
    EXPECT_EQ(text.rfind(" Service //zelqor/mktdata\n", 0), 0u);
    EXPECT_EQ(text.substr(text.size() - 18), " } // End Service\n");

    // Lines that open a block end in "{"; lines that close one start with
    // "}" after their indentation.
    int open = 1;  // the service's own block, closed by its last line
    int deepest = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(start, end - start);
        const std::size_t first = line.find_first_not_of(' ');
        ASSERT_NE(first, std::string::npos) << "an empty line at " << start;
        // Closing is handled before opening, and the count must never fall below zero: a block
        // closed too early fails here, even if a later opening would balance the total.
        if (line[first] == '}') {
            --open;
            ASSERT_GE(open, 0) << line;
        }
        if (line.back() == '{') {
            ++open;
            deepest = std::max(deepest, open);
        }
        start = end + 1;
    }
    EXPECT_EQ(open, 0);
    // A balanced count alone would also fit a nearly empty print. Depth 6 is reached by the
    // service, Operations, one OPERATION, its Request, an ELEMENT and the TYPE inside it, so
    // definitions must have been printed in full.
    EXPECT_GE(deepest, 6);
}

}  // namespace
}  // namespace qvlink::serviceFunctionsTest
