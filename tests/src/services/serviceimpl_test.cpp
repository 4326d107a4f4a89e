/*
 * Tests drive the service model from three sides: a list that creates and finds services, a
 * service that holds operations and events, and an operation that resolves its request, response
 * and pivot against a schema dictionary. Each test builds its own Schema and hands that dictionary
 * to the list, service or operation under test. Refusals are checked by exact return code together
 * with the state they leave behind, so many later steps depend on earlier refusals having stored
 * nothing. Operations, service id lists and response selections are compared by position, which
 * makes the order of the calls part of what is tested.
 */
#include "src/services/serviceimpl.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/memory/allocator.h"
#include "src/common/userhandleimpl.h"
#include "src/schema/datadictionaryimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "testing/childprocess.h"
#include "testing/countingallocator.h"
#include "testing/logcapture.h"

namespace qvlink::serviceImplTest {
namespace {

// A small schema:
//   SvcModel.Request  (sequence): symbol (String), fields (String, unbounded),
//                                 pair (Int32, 2 values), inner (SvcModel.Inner)
//   SvcModel.Inner    (sequence): ids (Int32, unbounded), flag (Boolean)
//   SvcModel.Response (choice):   data (SvcModel.Inner), error (String)
struct Schema {
    // Shared so that services, operations and this fixture hold the same dictionary; several tests
    // compare the pointer itself to prove that no copy was made.
    std::shared_ptr<DataDictionaryImpl> d_dictionary = std::make_shared<DataDictionaryImpl>();
    std::shared_ptr<SchemaTypeDefImpl> d_request;
    std::shared_ptr<SchemaTypeDefImpl> d_inner;
    std::shared_ptr<SchemaTypeDefImpl> d_response;

    // Types are added in dependency order, because addElement looks up the element's type by name
    // straight away: SvcModel.Inner must be inserted before Request and Response can use it.
    // String, Int32 and Boolean are never added here, so the dictionary has to supply them itself.
    Schema()
    {
        d_inner = addType(DataType::SEQUENCE, "SvcModel.Inner");
        addElement(d_inner, "ids", 1, "Int32", SchemaFieldDefImpl::k_UNBOUNDED);
        addElement(d_inner, "flag", 2, "Boolean", 1);

        d_request = addType(DataType::SEQUENCE, "SvcModel.Request");
        addElement(d_request, "symbol", 1, "String", 1);
        addElement(d_request, "fields", 2, "String", SchemaFieldDefImpl::k_UNBOUNDED);
        // Two values make the smallest possible array. The pivot test uses this element to show
        // that a bounded array qualifies as well as an unbounded one.
        addElement(d_request, "pair", 3, "Int32", 2);
        addElement(d_request, "inner", 4, "SvcModel.Inner", 1);

        d_response = addType(DataType::CHOICE, "SvcModel.Response");
        addElement(d_response, "data", 1, "SvcModel.Inner", 1);
        addElement(d_response, "error", 2, "String", 1);
    }

    // The type is inserted under the same name it carries. The check is an EXPECT because a gtest
    // ASSERT returns without a value and would not compile in a function that returns one.
    std::shared_ptr<SchemaTypeDefImpl> addType(int datatype, const char* name)
    {
        auto type = std::make_shared<SchemaTypeDefImpl>(datatype, Name(name), "", 0);
        EXPECT_EQ(0, d_dictionary->insert(Name(name), type));
        return type;
    }

    // The element's index is the number of elements already present, so indexes follow call order:
    // "pair" is the third call for its type and gets id 3 but index 2. A failed ASSERT leaves only
    // this helper; the constructor carries on with the next element.
    void addElement(const std::shared_ptr<SchemaTypeDefImpl>& type, const char* name, int id,
                    const char* typeName, std::uint64_t maxValues)
    {
        std::string error;
        ASSERT_EQ(0, type->addElementDefinition(
                         std::make_shared<SchemaFieldDefImpl>(
                             Name(name), id, type->numElements(),
                             d_dictionary->find(Name(typeName)).get(), "", 1, maxValues, 0,
                             false, nullptr, nullptr),
                         &error))
            << error;
    }
};

// The derived-service test expects this description and version literally, and operations added
// with id 0 report the service id given here, so changing a default changes expectations
// elsewhere.
std::shared_ptr<ServiceImpl> makeService(const Schema& schema, int serviceId = 10)
{
    return std::make_shared<ServiceImpl>("//svc/model", "a service", VersionNumber(1, 2, 3, 4),
                                         schema.d_dictionary, Name(""), serviceId);
}

// Only the name is filled in. Description, version and service id reach createService as separate
// arguments.
api::servicedef::Service serviceElement(const char* name)
{
    api::servicedef::Service element;
    element.name() = name;
    return element;
}

api::servicedef::Operation operationElement(const char* name)
{
    api::servicedef::Operation element;
    element.name() = name;
    return element;
}

// Gives a brace list a concrete type for passing and comparing. The call's parentheses also keep
// the commas inside from being read as separate macro arguments in EXPECT_EQ. The values are 64
// bits wide so that ids above the 32-bit range survive.
std::vector<std::int64_t> ids(std::initializer_list<std::int64_t> values)
{
    return std::vector<std::int64_t>(values);
}

// Passes the ids as pointer and count. An empty vector gives a count of 0, and its data pointer
// may then be null, which is how the event without ids is added.
int addEvent(ServiceImpl& service, const char* name, const char* type,
             const std::vector<std::int64_t>& eventIds)
{
    return service.addEvent(name, type, "an event", eventIds.data(), eventIds.size());
}

// Supplies just enough to be instantiated. The tests only compare the pointer to see that an
// identity is carried over, so the refusing answers are not relied on.
class FakeIdentity : public UserHandleImpl {
  public:
    int setAuthorizationOptions(api::MessageProlog*, const ConnectionContext&) const override
    {
        return 1;
    }
    bool isAuthorized() const override { return false; }
    bool isAuthorizedOn(const ConnectionContext&) const override { return false; }
};

// The name is picked for its range edges: '@' is 0x40 and '[' is 0x5B, one step outside 'A' (0x41)
// to 'Z' (0x5A). A range one too wide would add 0x20 and turn them into 0x60 and 0x7B, the very
// characters used in the first lookup that must miss.
TEST(ServiceListTest, CreatesLowerCasedServicesAndFindsThemIgnoringAsciiCase)
{
    Schema schema;
    ServiceList list(schema.d_dictionary);

    const std::shared_ptr<ServiceImpl> service =
        list.createService(serviceElement("//Svc/Mkt@[Z]"), "market data",
                           VersionNumber(3, 1, 0, 0), 77);
    ASSERT_TRUE(service);
    // Only 'A' to 'Z' are lowered: '@' and '[' sit right beside them.
    EXPECT_EQ("//svc/mkt@[z]", service->name().view());
    EXPECT_EQ("market data", service->description());
    EXPECT_EQ(VersionNumber(3, 1, 0, 0), service->version());
    EXPECT_EQ(77, service->serviceId());
    EXPECT_EQ(schema.d_dictionary, service->dataDictionary());
    EXPECT_EQ(Name(""), service->authorizationServiceName());
    EXPECT_TRUE(service->resolutionServiceName().isNull());
    EXPECT_FALSE(service->subscriberResolutionServiceId());
    EXPECT_FALSE(service->publisherResolutionServiceId());
    // This is an optional, so false means that no id was requested, which differs from a requested
    // id of 0.
    EXPECT_FALSE(service->requestedServiceId());
    EXPECT_FALSE(service->isRegistered());
    EXPECT_FALSE(service->publisherSupportsRecap());
    EXPECT_FALSE(service->isTestService());
    EXPECT_EQ(0, service->contributorType());
    // With no allocator passed, the list falls back to the default one and gives it to the service
    // for events as well. A derived service differs here: its event allocator starts out null.
    EXPECT_EQ(foundation::AllocatorDefaults::defaultAllocator(), service->eventAllocator());
    EXPECT_EQ(0, service->numOperations());
    EXPECT_EQ(0u, service->numEventDefinitions());

    // A new service's registration options are the defaults.
    const auto options = service->registrationOptions();
    ASSERT_TRUE(options);
    EXPECT_EQ("", options->groupId());
    // The default priority is the largest signed 32-bit value.
    EXPECT_EQ(2147483647, options->servicePriority());
    EXPECT_EQ(1, options->partsToRegister());

    // A case variant is refused and creates nothing.
    EXPECT_FALSE(list.createService(serviceElement("//SVC/mkt@[z]"), "", VersionNumber(), 78));
    EXPECT_EQ(1u, list.size());

    EXPECT_EQ(service, list.findService("//SVC/MKT@[Z]"));
    EXPECT_EQ(service, list.findService("//svc/mkt@[z]"));
    // '`' and '{' are the lower-case neighbours of '@' and '['.
    EXPECT_FALSE(list.findService("//svc/mkt`{z]"));
    // One lookup is a character short and the next a character long, so a match on a prefix in
    // either direction would be caught.
    EXPECT_FALSE(list.findService("//svc/mkt@[z"));
    EXPECT_FALSE(list.findService("//svc/mkt@[z]x"));

    const auto second = list.createService(serviceElement("//svc/other"), "", VersionNumber(), 5);
    ASSERT_TRUE(second);
    EXPECT_EQ(2u, list.size());
    // Services stay in creation order, not id order: this one has id 5 and still follows the one
    // with id 77. The refused duplicate left no gap between them.
    EXPECT_EQ(second, list.services()[1]);
    EXPECT_EQ(schema.d_dictionary, second->dataDictionary());
}

TEST(ServiceListTest, ServicesAndTheirPartsComeFromTheListsAllocator)
{
    // Lives outside the inner block so that the list, the service and the schema are all destroyed
    // before the outstanding count is read.
    testing_support::CountingAllocator allocator;
    {
        Schema schema;
        ServiceList list(schema.d_dictionary, &allocator);
        const auto service =
            list.createService(serviceElement("//svc/counted"), "", VersionNumber(), 3);
        ASSERT_TRUE(service);
        EXPECT_TRUE(allocator.owns(service.get(), sizeof(ServiceImpl)));
        EXPECT_EQ(&allocator, service->allocator());
        EXPECT_EQ(&allocator, service->eventAllocator());

        ServiceImplOperation* operation =
            service->addOperation(operationElement("Op"), 0, false, "");
        ASSERT_NE(nullptr, operation);
        EXPECT_TRUE(allocator.owns(operation, sizeof(ServiceImplOperation)));
        // The operation builds its request and response definitions itself, so the ownership
        // checks below show that the list's allocator was passed down through the service to the
        // operation.
        ASSERT_EQ(0, operation->setRequestDefinition("SvcModel.Request", ""));
        ASSERT_EQ(0, operation->setResponseDefinition("SvcModel.Response"));
        EXPECT_TRUE(allocator.owns(operation->requestDefinition(), sizeof(SchemaFieldDefImpl)));
        EXPECT_TRUE(allocator.owns(operation->responseDefinition(), sizeof(SchemaFieldDefImpl)));

        ASSERT_EQ(0, addEvent(*service, "Counted", "SvcModel.Inner", ids({1})));
        EXPECT_TRUE(
            allocator.owns(service->eventDefinition(Name("Counted")), sizeof(SchemaFieldDefImpl)));
    }
    // Reading the count any earlier would include the live service and its parts. Anything still
    // held here was taken from the allocator and not given back.
    EXPECT_EQ(0u, allocator.outstanding());
    EXPECT_EQ(0, allocator.foreignFrees());
}

TEST(ServiceImplTest, OperationsAreAddedOnceAndFoundByExactName)
{
    Schema schema;
    const auto service = makeService(schema, 77);

    ServiceImplOperation* getData =
        service->addOperation(operationElement("GetData"), 0, false, "get some data");
    ASSERT_NE(nullptr, getData);
    EXPECT_EQ("GetData", getData->name());
    EXPECT_EQ("get some data", getData->description());
    EXPECT_EQ(77, getData->serviceId());  // 0 takes the service's id
    EXPECT_FALSE(getData->isAuthorizationRequest());
    EXPECT_EQ(schema.d_dictionary, getData->dataDictionary());
    // Adding an operation resolves no types; both definitions stay null until they are set by
    // name.
    EXPECT_EQ(nullptr, getData->requestDefinition());
    EXPECT_EQ(nullptr, getData->responseDefinition());
    EXPECT_EQ(0, getData->maxPivotElementsPerRequest());
    EXPECT_EQ(0, getData->timeout());

    ServiceImplOperation* authorize =
        service->addOperation(operationElement("Authorize"), 5, true, "");
    ASSERT_NE(nullptr, authorize);
    EXPECT_EQ(5, authorize->serviceId());
    EXPECT_TRUE(authorize->isAuthorizationRequest());

    // The name alone decides: a different id and description do not make this a new operation, and
    // the first one stays in place as the lookups below confirm.
    EXPECT_EQ(nullptr, service->addOperation(operationElement("GetData"), 9, false, "again"));
    EXPECT_EQ(2, service->numOperations());

    EXPECT_EQ(getData, service->findOperation("GetData"));
    EXPECT_EQ(getData, service->findOperation(Name("GetData")));
    EXPECT_EQ(authorize, service->findOperation("Authorize"));
    // Covers another case, one character short, one character long and empty. Unlike services in a
    // list, operations are matched with case.
    for (const char* miss : {"getdata", "GetDat", "GetDataX", ""}) {
        EXPECT_EQ(nullptr, service->findOperation(miss)) << miss;
    }

    EXPECT_EQ(getData, service->operationAt(0));
    EXPECT_EQ(authorize, service->operationAt(1));
    // An index one past the end gives null, so callers can walk positions until the first null.
    EXPECT_EQ(nullptr, service->operationAt(2));
}

TEST(ServiceImplTest, ServiceIdLists)
{
    Schema schema;
    const auto service = makeService(schema, 10);

    // The vector starts with a value of its own to show that a service without operations leaves
    // the caller's content alone.
    std::vector<int> operationIds{99};
    service->collectOperationServiceIds(operationIds);
    EXPECT_EQ(std::vector<int>({99}), operationIds);

    service->addOperation(operationElement("A"), 3, false, "");
    service->addOperation(operationElement("B"), 3, false, "");
    service->addOperation(operationElement("C"), 4, false, "");
    service->addOperation(operationElement("D"), 0, false, "");
    // Cleared so that the 99 does not reach the next comparison. A and B share id 3, C has 4 and D
    // takes 10 from the service, so 3, 3, 4, 10 is reported as 3, 4, 10 with the repeat dropped.
    operationIds.clear();
    service->collectOperationServiceIds(operationIds);
    EXPECT_EQ(std::vector<int>({3, 4, 10}), operationIds);

    std::vector<int> subscriptionIds;
    service->appendServiceIds(subscriptionIds);
    EXPECT_EQ(std::vector<int>({10}), subscriptionIds);

    service->setSubscriberResolutionServiceId(12);
    service->setPublisherResolutionServiceId(13);
    // The existing 1 is kept, followed by the service's own id and then the subscriber resolution
    // id. The publisher resolution id 13 is set but left out.
    subscriptionIds = {1};
    service->appendServiceIds(subscriptionIds);
    EXPECT_EQ(std::vector<int>({1, 10, 12}), subscriptionIds);

    struct Row {
        int d_id;
        bool d_has;
    };
    // hasServiceId agrees with the appended list: the own id and the subscriber resolution id
    // count, the publisher's 13 does not. Id 3 belongs to operations A and B and does not count
    // either.
    for (const Row& row : {Row{10, true}, Row{12, true}, Row{13, false}, Row{3, false}}) {
        EXPECT_EQ(row.d_has, service->hasServiceId(row.d_id)) << row.d_id;
    }

    // Once registered, a service appends no ids at all, although its own id and the subscriber
    // resolution id are still set.
    service->setIsRegistered(true);
    subscriptionIds.clear();
    service->appendServiceIds(subscriptionIds);
    EXPECT_TRUE(subscriptionIds.empty());
}

TEST(ServiceImplTest, AddEventRefusalsAreLoggedAndChangeNothing)
{
    testing_support::runInChild([] {
        // Created before the service so that messages from the very first refusal on would be
        // recorded.
        testing_support::LogCapture capture;
        Schema schema;
        const auto service = makeService(schema);
        const std::string before = "never interned as anything: service model test type";

        // -1 means the type name was never interned as a Name, -2 that the name is known but the
        // dictionary has no such type. The lookup itself must not intern the text.
        EXPECT_EQ(-1, addEvent(*service, "E0", before.c_str(), ids({1})));
        // The temporary is made only for its side effect of interning the text. Without it the
        // next call would give -1 instead of -2.
        Name("SvcModel.NoSuchType");
        EXPECT_EQ(-2, addEvent(*service, "E0", "SvcModel.NoSuchType", ids({1})));

        EXPECT_EQ(0, addEvent(*service, "Trade", "SvcModel.Inner", ids({7})));
        // Id 1 is free, so this refusal comes from the event name alone. A taken name and a taken
        // id share the code -3.
        EXPECT_EQ(-3, addEvent(*service, "Trade", "SvcModel.Response", ids({1})));
        // 5 is free, 7 is taken: the event is refused and 5 stays free.
        EXPECT_EQ(-3, addEvent(*service, "Quote", "SvcModel.Inner", ids({5, 7})));
        // An event repeating its own id.
        EXPECT_EQ(-3, addEvent(*service, "Twice", "SvcModel.Inner", ids({8, 8})));
        EXPECT_EQ(1u, service->numEventDefinitions());
        EXPECT_EQ(nullptr, service->eventDefinition(Name("Quote")));
        EXPECT_EQ(nullptr, service->eventDefinition(Name("Twice")));
        EXPECT_EQ(nullptr, service->eventDefinitions().findById(5));
        EXPECT_EQ(Name("Trade"), service->eventDefinitions().findById(7)->definition()->name());

        // The same names with their free ids now succeed, which would fail if the refused attempts
        // had left a name or id behind.
        EXPECT_EQ(0, addEvent(*service, "Quote", "SvcModel.Inner", ids({5})));
        EXPECT_EQ(0, addEvent(*service, "Twice", "SvcModel.Inner", ids({8})));
        EXPECT_EQ(3u, service->numEventDefinitions());
        // Each id still finds the event that declared it.
        for (const auto& [id, name] : std::vector<std::pair<std::int64_t, const char*>>{
                 {7, "Trade"}, {5, "Quote"}, {8, "Twice"}}) {
            const EventDefinitionEntry* entry = service->eventDefinitions().findById(id);
            ASSERT_NE(nullptr, entry) << id;
            EXPECT_EQ(Name(name), entry->definition()->name()) << id;
        }
        // Id 1 was offered three times, twice for E0 and once for the second Trade, and each of
        // those calls was refused.
        EXPECT_EQ(nullptr, service->eventDefinitions().findById(1));

        // Only the three -3 refusals are logged; the unknown type names leave no line in this
        // category. The number at the end matches the count of ids passed: one for Trade, two each
        // for Quote and Twice.
        EXPECT_EQ(std::vector<std::string>({"ERROR fail to add event Trade : 1",
                                            "ERROR fail to add event Quote : 2",
                                            "ERROR fail to add event Twice : 2"}),
                  capture.observer().namedMessagesOf("qvlink.ServiceImpl"));
    });
}

TEST(ServiceImplTest, EventDefinitions)
{
    Schema schema;
    const auto service = makeService(schema);

    EXPECT_EQ(0, addEvent(*service, "NoIds", "SvcModel.Inner", {}));
    EXPECT_EQ(0, addEvent(*service, "Wide", "SvcModel.Response", ids({0x100000005, 9})));

    const SchemaFieldDefImpl* noIds = service->eventDefinition(Name("NoIds"));
    ASSERT_NE(nullptr, noIds);
    // An event without ids is accepted and its definition reports 0. That is not a declared id, so
    // looking up 0 in the map finds nothing further down.
    EXPECT_EQ(0, noIds->id());

    const SchemaFieldDefImpl* wide = service->eventDefinition(Name("Wide"));
    ASSERT_NE(nullptr, wide);
    EXPECT_EQ(Name("Wide"), wide->name());
    EXPECT_EQ(5, wide->id());  // the low 32 bits of the first id
    EXPECT_EQ(schema.d_response.get(), wide->typeDefinition());
    EXPECT_EQ("an event", wide->description());
    EXPECT_EQ(0, wide->index());
    EXPECT_EQ(1u, wide->minValues());
    EXPECT_EQ(1u, wide->maxValues());
    EXPECT_EQ(0, wide->status());
    EXPECT_FALSE(wide->nillable());
    // The map is keyed by the full 64-bit id, while the definition keeps only the low half:
    // 0x100000005 is 2^32 + 5, so the definition says 5 but 5 finds no event.
    EXPECT_TRUE(service->eventDefinitions().hasId(0x100000005));
    EXPECT_FALSE(service->eventDefinitions().hasId(5));
    // Every id of an event finds it, and a copy of the map finds it too.
    for (const std::int64_t id : {std::int64_t(0x100000005), std::int64_t(9)}) {
        const EventDefinitionEntry* byId = service->eventDefinitions().findById(id);
        ASSERT_NE(nullptr, byId) << id;
        EXPECT_EQ(wide, byId->definition().get()) << id;
        const EventDefinitionMap copy(service->eventDefinitions());
        ASSERT_NE(nullptr, copy.findById(id)) << id;
        // Comparing two lookups within the copy shows that its id index points at its own entries.
        // An index copied as plain pointers would still lead into the source map.
        EXPECT_EQ(copy.find(Name("Wide")), copy.findById(id)) << id;
    }
    EXPECT_EQ(nullptr, service->eventDefinitions().findById(5));
    EXPECT_EQ(nullptr, service->eventDefinitions().findById(0));

    // Positions walk the map's order, which holds both events once.
    const SchemaFieldDefImpl* first = service->eventDefinitionAt(0);
    const SchemaFieldDefImpl* second = service->eventDefinitionAt(1);
    // Either order is accepted because the map does not promise one, but the same event at both
    // positions would fail.
    EXPECT_TRUE((first == noIds && second == wide) || (first == wide && second == noIds));
    EXPECT_EQ(nullptr, service->eventDefinitionAt(2));

    EventDefinitionEntry* entry = service->findEventDefinitionEntry(Name("Wide"));
    ASSERT_NE(nullptr, entry);
    // The entry keeps the ids at full width and in the order they were given.
    EXPECT_EQ(ids({0x100000005, 9}), entry->eventIds());
    EXPECT_TRUE(entry->addProperty("Logging.Enabled", "true"));
    // The first value wins: adding an existing key returns false and leaves "true" in place. Keys
    // are matched with case.
    EXPECT_FALSE(entry->addProperty("Logging.Enabled", "false"));
    std::string value;
    EXPECT_TRUE(entry->findProperty("Logging.Enabled", &value));
    EXPECT_EQ("true", value);
    EXPECT_FALSE(entry->findProperty("logging.enabled", &value));
}

TEST(ServiceImplOperationTest, RequestAndResponseDefinitions)
{
    Schema schema;
    const std::string neverInterned = "never interned as anything: service model test request";
    ServiceImplOperation operation("Op", "", 10, false, schema.d_dictionary);
    // Interns the name without defining a type, so that the lookups below reach the dictionary and
    // give -2 rather than -1.
    Name("SvcModel.NotAType");

    struct Row {
        const char* d_type;
        const char* d_selection;
        int d_result;
    };
    // The codes separate three stages: -1 for text never interned, whether type or selection, -2
    // for a name without a type, -3 for a name that is no element of the type. "error" reaches the
    // last stage because the schema interned it for SvcModel.Response.
    const Row failures[] = {
        {neverInterned.c_str(), "", -1},
        {"SvcModel.NotAType", "", -2},
        {"SvcModel.Request", neverInterned.c_str(), -1},
        {"SvcModel.Request", "error", -3},  // an element of another type
    };
    for (const Row& row : failures) {
        EXPECT_EQ(row.d_result, operation.setRequestDefinition(row.d_type, row.d_selection))
            << row.d_type << " " << row.d_selection;
        // In the last two rows the type itself is valid, so this also shows that a bad selection
        // does not leave a half-set request behind.
        EXPECT_EQ(nullptr, operation.requestDefinition());
    }

    // Without a selection the request is the whole type, named after it.
    ASSERT_EQ(0, operation.setRequestDefinition("SvcModel.Request", ""));
    const SchemaFieldDefImpl* request = operation.requestDefinition();
    ASSERT_NE(nullptr, request);
    EXPECT_EQ(operation.requestDefinitionHolder(), request);
    EXPECT_EQ(Name("SvcModel.Request"), request->name());
    EXPECT_EQ(schema.d_request.get(), request->typeDefinition());
    EXPECT_EQ(0, request->id());
    EXPECT_EQ(1u, request->minValues());
    EXPECT_EQ(1u, request->maxValues());
    EXPECT_EQ("", request->description());
    EXPECT_TRUE(operation.requestSelection().isNull());

    // With a selection the request is that element of the type.
    ServiceImplOperation selected("Sel", "", 10, false, schema.d_dictionary);
    ASSERT_EQ(0, selected.setRequestDefinition("SvcModel.Request", "inner"));
    // The selected definition is the schema's own element, not a copy. The holder still describes
    // the whole type, so both levels remain reachable.
    EXPECT_EQ(schema.d_request->findElementDefinition(Name("inner")),
              selected.requestDefinition());
    EXPECT_EQ(Name("inner"), selected.requestSelection());
    ASSERT_NE(nullptr, selected.requestDefinitionHolder());
    EXPECT_EQ(Name("SvcModel.Request"), selected.requestDefinitionHolder()->name());

    // Responses.
    EXPECT_EQ(-2, operation.addResponseSelection("data"));
    EXPECT_EQ(-1, operation.setResponseDefinition(neverInterned));
    EXPECT_EQ(-2, operation.setResponseDefinition("SvcModel.NotAType"));
    ASSERT_EQ(0, operation.setResponseDefinition("SvcModel.Response"));
    ASSERT_NE(nullptr, operation.responseDefinition());
    EXPECT_EQ(Name("SvcModel.Response"), operation.responseDefinition()->name());
    EXPECT_EQ(schema.d_response.get(), operation.responseDefinition()->typeDefinition());

    EXPECT_EQ(-1, operation.addResponseSelection(neverInterned));
    EXPECT_EQ(-3, operation.addResponseSelection("symbol"));  // the request's element
    // Selections keep the order in which they were added: "error" comes first here although the
    // schema lists "data" first.
    EXPECT_EQ(0, operation.addResponseSelection("error"));
    EXPECT_EQ(0, operation.addResponseSelection("data"));
    ASSERT_EQ(2u, operation.numResponseSelections());
    EXPECT_EQ(schema.d_response->findElementDefinition(Name("error")),
              operation.responseDefinitionAt(0));
    EXPECT_EQ(schema.d_response->findElementDefinition(Name("data")),
              operation.responseDefinitionAt(1));
    EXPECT_EQ(nullptr, operation.responseDefinitionAt(2));

    // A simple response type has no elements to select.
    ServiceImplOperation simple("Simple", "", 10, false, schema.d_dictionary);
    // A simple type is a valid response by itself; only selecting from it fails. "data" is already
    // interned by the schema, so the code is -3 and not -1.
    ASSERT_EQ(0, simple.setResponseDefinition("String"));
    EXPECT_EQ(-3, simple.addResponseSelection("data"));
    EXPECT_EQ(0u, simple.numResponseSelections());
}

TEST(ServiceImplOperationTest, PivotMustBeAnArrayOfTheRequest)
{
    Schema schema;
    ServiceImplOperation whole("Whole", "", 10, false, schema.d_dictionary);
    ASSERT_EQ(0, whole.setRequestDefinition("SvcModel.Request", ""));

    struct Row {
        const char* d_pivot;
        std::int32_t d_max;
        int d_result;
    };
    // A maximum below 1 gives -1, and an element that is absent or holds a single value gives -3.
    // Text that was never interned also gives -3 here, where setRequestDefinition would give -1.
    const Row rows[] = {
        {"fields", 0, -1},
        // A negative maximum would split a request into no parts at all.
        {"fields", -1, -1},
        {"fields", std::numeric_limits<std::int32_t>::min(), -1},
        {"symbol", 10, -3},                            // scalar
        {"inner", 10, -3},                             // scalar of a complex type
        {"ids", 10, -3},                               // an element of another type
        {"not an element of any type: pivot", 10, -3},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.d_result, whole.setPivot(row.d_pivot, row.d_max)) << row.d_pivot;
        // The null pivot and zero maximum can be checked on each row only because no call has
        // succeeded yet.
        EXPECT_TRUE(whole.pivotElementName().isNull());
        EXPECT_EQ(0, whole.maxPivotElementsPerRequest());
    }
    EXPECT_EQ(0, whole.setPivot("fields", 100));  // unbounded
    EXPECT_EQ(Name("fields"), whole.pivotElementName());
    EXPECT_EQ(100, whole.maxPivotElementsPerRequest());
    // A second successful call replaces the earlier pivot rather than adding another.
    EXPECT_EQ(0, whole.setPivot("pair", 2));  // two values
    EXPECT_EQ(Name("pair"), whole.pivotElementName());

    // With a selection the pivot is looked up in the selected element's type.
    ServiceImplOperation selected("Selected", "", 10, false, schema.d_dictionary);
    ASSERT_EQ(0, selected.setRequestDefinition("SvcModel.Request", "inner"));
    // "fields" is an array of the outer request type, but the selection narrows the lookup to
    // SvcModel.Inner, where only "ids" is one.
    EXPECT_EQ(-3, selected.setPivot("fields", 5));
    EXPECT_EQ(0, selected.setPivot("ids", 5));
    EXPECT_EQ(Name("ids"), selected.pivotElementName());
    EXPECT_EQ(5, selected.maxPivotElementsPerRequest());
}

TEST(ServiceImplTest, DerivedServiceSharesTheSchemaAndResetsTheRest)
{
    Schema schema;
    const auto source = makeService(schema, 10);
    ServiceImplOperation* operation = source->addOperation(operationElement("Op"), 0, false, "");
    ASSERT_EQ(0, addEvent(*source, "Trade", "SvcModel.Inner", ids({7, 9999})));
    source->findEventDefinitionEntry(Name("Trade"))->addProperty("p", "1");
    // The settings from here on are given values that differ from the defaults, so that the checks
    // below can tell a copied value from a reset one.
    source->setAuthorizationServiceName(Name("//svc/auth"));
    source->setResolutionServiceName(Name("//svc/resolve"));
    source->setSubscriberResolutionServiceId(12);
    source->setPublisherResolutionServiceId(13);
    source->setPublisherSupportsRecap(true);
    source->setContributorType(2);
    source->setContributionPricingSource("pricing");
    source->setSolicitedRecapEventName("Trade");
    source->setUnsolicitedRecapEventName("Other");
    source->setIsRegistered(true);
    source->setRequestedServiceId(42);
    const auto identity = std::make_shared<FakeIdentity>();
    source->setRegisteredIdentity(identity);
    auto options = std::make_shared<ServiceRegistrationOptionsImpl>();
    options->setGroupId("group");
    source->setRegistrationOptions(options);
    source->setServiceRecord(serviceElement("//svc/model"));
    source->setSchema(std::make_shared<api::servicedef::Schema>());
    source->setDefinitionName("definition");
    source->setDefinitionVersion("1.2");
    source->setIsTestService(true);
    foundation::NewDeleteAllocator& eventAllocator = foundation::NewDeleteAllocator::singleton();
    source->setEventAllocator(&eventAllocator);

    ServiceImpl derived(*source, "//Derived/Svc", 20);

    // New name (interned unchanged) and id.
    EXPECT_EQ("//Derived/Svc", derived.name().view());
    EXPECT_EQ(20, derived.serviceId());

    // Shared or copied.
    EXPECT_EQ("a service", derived.description());
    EXPECT_EQ(VersionNumber(1, 2, 3, 4), derived.version());
    EXPECT_EQ(Name("//svc/auth"), derived.authorizationServiceName());
    EXPECT_EQ(Name("//svc/resolve"), derived.resolutionServiceName());
    EXPECT_EQ(schema.d_dictionary, derived.dataDictionary());
    ASSERT_EQ(1, derived.numOperations());
    // Both services hold the same operation object, so a change made through one is seen through
    // the other.
    EXPECT_EQ(operation, derived.operationAt(0));
    // The definition object is shared even though the map entry around it is copied, so events and
    // their properties can diverge while the definition stays common.
    EXPECT_EQ(source->eventDefinition(Name("Trade")), derived.eventDefinition(Name("Trade")));
    EXPECT_EQ("pricing", derived.contributionPricingSource());
    EXPECT_EQ("Trade", derived.solicitedRecapEventName());
    EXPECT_EQ("Other", derived.unsolicitedRecapEventName());
    EXPECT_TRUE(derived.isRegistered());
    EXPECT_EQ(std::optional<std::int32_t>(42), derived.requestedServiceId());
    EXPECT_EQ(identity, derived.registeredIdentity());

    // The event map is a copy: properties and ids came along, later
    // changes stay apart.
    EventDefinitionEntry* copied = derived.findEventDefinitionEntry(Name("Trade"));
    ASSERT_NE(nullptr, copied);
    std::string value;
    EXPECT_TRUE(copied->findProperty("p", &value));
    EXPECT_EQ("1", value);
    EXPECT_TRUE(copied->addProperty("q", "2"));
    EXPECT_FALSE(source->findEventDefinitionEntry(Name("Trade"))->findProperty("q", &value));
    // Refused with -3 because id 9999, the second id of Trade, came along with the copied map. New
    // ids such as 11 go into the derived map only, which leaves one event in the source and two
    // here.
    EXPECT_EQ(-3, addEvent(derived, "Again", "SvcModel.Inner", ids({9999})));
    EXPECT_EQ(0, addEvent(derived, "OnlyDerived", "SvcModel.Inner", ids({11})));
    EXPECT_EQ(1u, source->numEventDefinitions());
    EXPECT_EQ(2u, derived.numEventDefinitions());

    // Reset.
    EXPECT_FALSE(derived.subscriberResolutionServiceId());
    EXPECT_FALSE(derived.publisherResolutionServiceId());
    EXPECT_FALSE(derived.publisherSupportsRecap());
    EXPECT_EQ(0, derived.contributorType());
    // Null rather than the default allocator a list would set. Adding an event above worked all
    // the same, so addEvent does not depend on it.
    EXPECT_EQ(nullptr, derived.eventAllocator());
    EXPECT_EQ("", derived.serviceRecord().name());
    EXPECT_FALSE(derived.schema());
    EXPECT_EQ("", derived.definitionName());
    EXPECT_EQ("", derived.definitionVersion());
    EXPECT_FALSE(derived.isTestService());

    // A derived service starts with the default registration options.
    const auto derivedOptions = derived.registrationOptions();
    ASSERT_TRUE(derivedOptions);
    EXPECT_EQ("", derivedOptions->groupId());
    EXPECT_EQ(2147483647, derivedOptions->servicePriority());
    EXPECT_EQ(1, derivedOptions->partsToRegister());
    // The derived service has its own options object, and the source keeps the group it was given.
    EXPECT_EQ("group", source->registrationOptions()->groupId());

    // Its ids are its own.
    std::vector<int> subscriptionIds;
    // The registered flag was copied as true, and a registered service appends no ids, so it has
    // to be cleared first. The result is 20 alone, since the source's id 10 and subscriber
    // resolution id 12 were not taken over.
    derived.setIsRegistered(false);
    derived.appendServiceIds(subscriptionIds);
    EXPECT_EQ(std::vector<int>({20}), subscriptionIds);
}

}  // namespace
}  // namespace qvlink::serviceImplTest
