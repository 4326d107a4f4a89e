// The admin service that a holder builds from the embedded definition: the
// service's attributes, its 49 event definitions with ids and properties,
// the categories and sequence types of its dictionary with their elements
// and occurrences, every admin message number resolved over it (31 and the
// numbers outside the table with their ERROR texts), holders that cannot
// build a service, and the lifetime of what a holder hands out.

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "groups/api/messages/servicedefinition.h"
#include "src/schema/datadictionaryimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/services/admindictionaryutil.h"
#include "src/services/adminserviceholder.h"
#include "src/services/serviceimpl.h"
#include "testing/childprocess.h"
#include "testing/countingallocator.h"
#include "testing/logcapture.h"
#include "tests/src/services/adminservicetables.h"

namespace qvlink::adminserviceholderTest {
namespace {

namespace tables = adminservicetables;

// One holder for the read-only checks of this file.
const AdminServiceHolder& sharedHolder()
{
    // The static is built on the first call and then shared, so the tests that use it must only
    // read. Those that replace the service, count log lines, destroy a holder or pass an allocator
    // build their own.
    static const AdminServiceHolder holder;
    return holder;
}

// "name[/alternate...]:type:min..max" for each element of `type`, joined
// by commas; max -1 is written "unbounded".
std::string elementsOf(const SchemaTypeDefImpl& type)
{
    // The result is compared as a whole string with table text, so element order, separators and
    // the spelling of the bounds all matter. A type without elements gives an empty string.
    std::string text;
    for (const std::shared_ptr<SchemaFieldDefImpl>& element : type.elements()) {
        if (!text.empty()) {
            text += ",";
        }
        text += element->name().string();
        // Alternate names go between the name and the first colon, so an element "a" with
        // alternate "b" starts as "a/b:".
        for (Name alternate : element->alternateNames()) {
            text += "/" + std::string(alternate.view());
        }
        // The maximum is tested against k_UNBOUNDED before it is printed, so that an open list
        // reads "0..unbounded", the same spelling that modelElements() produces.
        text += ":" + std::string(element->typeDefinition()->name().view()) + ":" +
                std::to_string(element->minValues()) + ".." +
                (element->maxValues() == SchemaFieldDefImpl::k_UNBOUNDED
                     ? std::string("unbounded")
                     : std::to_string(element->maxValues()));
    }
    return text;
}

// The table's "name:type:occurs" list as the model holds it: an element
// without occurrence attributes, like an optional one, takes 0..1.
std::string modelElements(const std::string& table)
{
    // "once" and "optional" map to the same range, so a comparison through this function cannot
    // tell them apart. The definition text test, which reads the raw minOccurs and maxOccurs
    // attributes, can.
    static const std::map<std::string, std::string> k_OCCURS = {
        {"once", "0..1"}, {"optional", "0..1"}, {"list", "0..unbounded"}, {"more", "1..unbounded"}};
    std::string text;
    std::stringstream entries(table);
    std::string entry;
    // An empty table yields no entry at all, so the result is empty and matches a sequence type
    // without elements.
    while (std::getline(entries, entry, ',')) {
        // The last colon is the split point, because the name and type before it are separated by
        // a colon too. For "a:String:list" it is at index 8: "a:String:" is kept and "list"
        // becomes "0..unbounded".
        const std::size_t occurs = entry.rfind(':');
        if (!text.empty()) {
            text += ",";
        }
        // Lookup with at() throws std::out_of_range for an occurrence word that is not in the map,
        // so a misspelt table entry fails the test instead of comparing as an empty range.
        text += entry.substr(0, occurs + 1) + k_OCCURS.at(entry.substr(occurs + 1));
    }
    return text;
}

TEST(AdminServiceHolderTest, BuildsTheAdminServiceOfTheEmbeddedDefinition)
{
    const AdminServiceHolder& holder = sharedHolder();
    const std::shared_ptr<ServiceImpl>& service = holder.adminService();
    ASSERT_NE(nullptr, service);
    // The shared holder is built without an argument, and it then reports a null allocator.
    EXPECT_EQ(nullptr, holder.allocator());
    EXPECT_STREQ("//kvr/admin", AdminServiceHolder::k_ADMIN_SERVICE_NAME);
    EXPECT_EQ(Name("//kvr/admin"), service->name());
    EXPECT_EQ("1.0.5.17", service->version().toString());
    EXPECT_EQ(0, service->serviceId());
    EXPECT_EQ(0, service->numOperations());
    EXPECT_FALSE(service->publisherSupportsRecap());
    EXPECT_TRUE(service->serviceRecord().authoritativeSourceSupportsRecap());
    EXPECT_EQ("admin", service->definitionName());
    EXPECT_EQ("1.0.5.17", service->definitionVersion());
    // This must come before the comparison below, where two null dictionaries would count as
    // equal. The comparison is by pointer: the holder and its service share one dictionary object.
    ASSERT_NE(nullptr, holder.adminDictionary());
    EXPECT_EQ(service->dataDictionary(), holder.adminDictionary());
}

TEST(AdminServiceHolderTest, EventDefinitionsWithTheirIdsAndProperties)
{
    const std::shared_ptr<ServiceImpl>& service = sharedHolder().adminService();
    ASSERT_NE(nullptr, service);
    // The loop below looks up only the names in the table and would pass over an additional event.
    // The total catches that.
    EXPECT_EQ(49u, service->numEventDefinitions());
    for (const tables::EventDefinition& expected : tables::k_EVENTS) {
        const EventDefinitionEntry* entry = service->eventDefinitions().find(Name(expected.name));
        ASSERT_NE(nullptr, entry) << expected.name;
        EXPECT_EQ(expected.id, entry->definition()->id()) << expected.name;
        // Comparing with a one-element vector checks both the value and that the event carries
        // exactly one id.
        EXPECT_EQ(std::vector<std::int64_t>{expected.id}, entry->eventIds()) << expected.name;
        EXPECT_EQ(Name(expected.name), entry->definition()->typeDefinition()->name());
        std::string properties;
        // Each pair is written with a leading space, as " name=value", which is the form the table
        // uses. An event without properties gives an empty string. The pairs are joined in
        // iteration order, so the order is checked as well.
        for (const auto& [name, value] : entry->properties()) {
            properties += " " + name + "=" + value;
        }
        EXPECT_EQ(expected.properties, properties) << expected.name;
    }
    // A type of the schema, and an admin message, but no event definition.
    EXPECT_EQ(nullptr, service->eventDefinition(Name("ServiceDeregisterFailure")));
    // Number 14 is resolved through the dictionary and not through the service's event
    // definitions, which is why it succeeds although the lookup by event name just returned null.
    const std::shared_ptr<const SchemaFieldDefImpl> deregisterFailure =
        AdminDictionaryUtil::findMessageDefinition(sharedHolder().adminDictionary(), 14);
    ASSERT_NE(nullptr, deregisterFailure);
    EXPECT_EQ(Name("ServiceDeregisterFailure"), deregisterFailure->name());
}

TEST(AdminServiceHolderTest, DictionaryHoldsTheCategoriesAndSequenceTypes)
{
    const std::shared_ptr<DataDictionaryImpl>& dictionary = sharedHolder().adminDictionary();
    ASSERT_NE(nullptr, dictionary);
    int sequences = 0;
    int choices = 0;
    // A type that is neither a sequence nor a choice adds to neither counter. Such types show up
    // only in the total below, where 88 types less 63 and 10 leave 15.
    for (const auto& [name, type] : dictionary->types()) {
        sequences += type->datatype() == DataType::SEQUENCE ? 1 : 0;
        choices += type->datatype() == DataType::CHOICE ? 1 : 0;
    }
    EXPECT_EQ(63, sequences);
    EXPECT_EQ(10, choices);
    EXPECT_EQ(15u + 63u + 10u, dictionary->types().size());  // with the built-in types

    for (const tables::Category& category : tables::k_CATEGORIES) {
        const std::shared_ptr<SchemaTypeDefImpl> type = dictionary->find(Name(category.name));
        ASSERT_NE(nullptr, type) << category.name;
        EXPECT_EQ(DataType::CHOICE, type->datatype()) << category.name;
        std::string alternatives;
        for (const std::shared_ptr<SchemaFieldDefImpl>& element : type->elements()) {
            alternatives += (alternatives.empty() ? "" : " ") + std::string(element->name().view());
            // This compares addresses, not names: the alternative must point at the very type
            // object that the dictionary holds under the alternative's name.
            EXPECT_EQ(dictionary->find(element->name()).get(), element->typeDefinition())
                << element->name().string();
        }
        EXPECT_EQ(category.alternatives, alternatives);
    }

    // Each line has the form "name=elements", where the elements part uses the table's occurrence
    // words. It is cut at the first equals sign, and modelElements() translates the rest before
    // the comparison.
    const std::vector<std::string> lines = tables::sequenceTypeLines();
    EXPECT_EQ(63u, lines.size());
    for (const std::string& line : lines) {
        const std::size_t equals = line.find('=');
        const std::string name = line.substr(0, equals);
        const std::shared_ptr<SchemaTypeDefImpl> type = dictionary->find(Name(name));
        ASSERT_NE(nullptr, type) << name;
        EXPECT_EQ(DataType::SEQUENCE, type->datatype()) << name;
        EXPECT_EQ(modelElements(line.substr(equals + 1)), elementsOf(*type)) << name;
    }

    // The one alternate name finds its element.
    const std::shared_ptr<SchemaTypeDefImpl> permission = dictionary->find(Name("TopicPermission"));
    ASSERT_NE(nullptr, permission);
    EXPECT_EQ(permission->findElementDefinition(Name("topic")),
              permission->findElementDefinition(Name("originalTopic")));
    // The comparison above would also hold if both lookups returned null, so one of them is
    // checked for a result.
    EXPECT_NE(nullptr, permission->findElementDefinition(Name("topic")));
}

TEST(AdminServiceHolderTest, EveryMessageNumberResolvesToItsMessageType)
{
    const std::shared_ptr<DataDictionaryImpl>& dictionary = sharedHolder().adminDictionary();
    for (const tables::AdminMessage& expected : tables::k_MESSAGES) {
        // A null element list marks a number that has no message type in the schema, so there is
        // nothing to resolve or compare.
        if (!expected.elements) {
            continue;  // number 31, below
        }
        const std::shared_ptr<const SchemaFieldDefImpl> definition =
            AdminDictionaryUtil::findMessageDefinition(dictionary, expected.number);
        ASSERT_NE(nullptr, definition) << expected.number;
        EXPECT_EQ(Name(expected.messageType), definition->name()) << expected.number;
        // The definition found by number must be the same object as the element inside the
        // category's choice type, not merely one with an equal name.
        EXPECT_EQ(dictionary->find(Name(expected.category))
                      ->findElementDefinition(Name(expected.messageType)),
                  definition.get())
            << expected.number;
        ASSERT_EQ(dictionary->find(Name(expected.messageType)).get(),
                  definition->typeDefinition())
            << expected.number;
        EXPECT_EQ(modelElements(expected.elements), elementsOf(*definition->typeDefinition()))
            << expected.number;
    }
}

TEST(AdminServiceHolderTest, NumbersWithoutAMessageLogTheirErrorText)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        const AdminServiceHolder holder;
        // The numbers 0 and 46 are rejected as unknown. Number 31 gets further: it leads to an
        // event name and a category, and fails only when the schema is searched for them, hence
        // the different text.
        const struct {
            int number;
            const char* logged;
        } k_CASES[] = {
            {0, "ERROR Unknown admin message type: 0"},
            {46, "ERROR Unknown admin message type: 46"},
            {31,
             "ERROR The admin schema does not contain eventName=TopicFailoverError "
             "categoryName=TopicStatusEvents"},
        };
        for (const auto& entry : k_CASES) {
            // Clearing before each lookup drops what building the holder and the previous case
            // logged, so that ElementsAre can demand exactly one message.
            capture.observer().clear();
            EXPECT_EQ(nullptr,
                      AdminDictionaryUtil::findMessageDefinition(holder.adminDictionary(),
                                                                 entry.number));
            EXPECT_THAT(capture.observer().namedMessagesOf("admindictionaryutil"),
                        ::testing::ElementsAre(entry.logged));
        }
    });
}

TEST(AdminServiceHolderTest, HoldersAreDistinctAndWhatTheyHandOutOutlivesThem)
{
    // Held through a pointer so that it can be destroyed in the middle of the test while the
    // second holder lives on.
    auto first = std::make_unique<AdminServiceHolder>();
    const AdminServiceHolder second;
    EXPECT_NE(first->adminService(), second.adminService());
    EXPECT_NE(first->adminDictionary(), second.adminDictionary());

    std::shared_ptr<const SchemaFieldDefImpl> opened =
        AdminDictionaryUtil::findMessageDefinition(first->adminDictionary(), 9);
    std::shared_ptr<ServiceImpl> service = first->adminService();
    // Both shared pointers were taken before this reset. The checks after it read through them,
    // down to an element of the message's type, with the holder already gone.
    first.reset();
    ASSERT_NE(nullptr, opened);
    EXPECT_EQ(Name("serviceName"), opened->typeDefinition()->elementDefinitionAt(0)->name());
    EXPECT_EQ(Name("//kvr/admin"), service->name());
    EXPECT_EQ(49u, service->numEventDefinitions());
}

TEST(AdminServiceHolderTest, SetAdminServiceReplacesBothPointers)
{
    AdminServiceHolder holder;
    const AdminServiceHolder other;
    // The pointers are shared, not moved: the other holder still has the same service and
    // dictionary afterwards, which the next two checks rely on.
    holder.setAdminService(other.adminService(), other.adminDictionary());
    EXPECT_EQ(other.adminService(), holder.adminService());
    EXPECT_EQ(other.adminDictionary(), holder.adminDictionary());
    // Null is accepted for both arguments and leaves the holder empty.
    holder.setAdminService(nullptr, nullptr);
    EXPECT_EQ(nullptr, holder.adminService());
    EXPECT_EQ(nullptr, holder.adminDictionary());
}

TEST(AdminServiceHolderTest, BuildsWithTheGivenAllocatorAndReturnsItsMemory)
{
    // Declared outside the inner scope because it must outlive the holder that allocates from it.
    // The scope ends before the final check so that the holder's destructor has returned its
    // memory by then.
    testing_support::CountingAllocator allocator;
    {
        const AdminServiceHolder holder(&allocator);
        EXPECT_EQ(&allocator, holder.allocator());
        ASSERT_NE(nullptr, holder.adminService());
        EXPECT_EQ(&allocator, holder.adminService()->allocator());
        // Without this, the balance check at the end would also pass with zero allocations and
        // zero deallocations.
        EXPECT_GT(allocator.allocations(), 0u);
    }
    EXPECT_EQ(allocator.allocations(), allocator.deallocations());
}

// A holder over a text that does not decode, or that yields no
// "//kvr/admin" service, fails at construction.
TEST(AdminServiceHolderTest, ConstructionFailsWithoutAnAdminService)
{
    // This closes the service element, so each text that uses it supplies only the opening tag
    // with the name under test and then the schema.
    const std::string k_SERVICE_TAIL =
        "<publisherSupportsRecap>false</publisherSupportsRecap>"
        "<authoritativeSourceSupportsRecap>true</authoritativeSourceSupportsRecap>"
        "<isInfrastructureService>false</isInfrastructureService><isMetered>false</isMetered>"
        "<appendMtrId>false</appendMtrId><persistentLastValueCache>false</persistentLastValueCache>"
        "</service>";
    const std::string k_ELEMENT_TAIL =
        "<cacheable>true</cacheable><cachedOnlyOnInitialPaint>false</cachedOnlyOnInitialPaint>";
    // The first two texts fail as XML, the second because it stops after 2000 characters with its
    // root still open. The others are well formed and fail on content: a wrong service name, no
    // service, or a type name that nothing defines.
    const struct {
        const char* what;
        std::string text;
    } k_CASES[] = {
        {"not XML", "this is no definition"},
        {"cut short", std::string(g_adminServiceDefinitionText, 2000)},
        {"another service",
         "<ServiceDefinition name=\"admin\" version=\"1\"><service name=\"//kvr/other\">" +
             k_SERVICE_TAIL + "<schema/></ServiceDefinition>"},
        {"no service", "<ServiceDefinition name=\"admin\" version=\"1\"><schema/></ServiceDefinition>"},
        {"an element of an unknown type",
         "<ServiceDefinition name=\"admin\" version=\"1\"><service name=\"//kvr/admin\">" +
             k_SERVICE_TAIL +
             "<schema><sequenceType name=\"S\"><description/>"
             "<element name=\"e\" type=\"Missing\"><description/>" +
             k_ELEMENT_TAIL + "</element></sequenceType></schema></ServiceDefinition>"},
    };
    for (const auto& entry : k_CASES) {
        EXPECT_THROW(AdminServiceHolder(entry.text, nullptr), std::runtime_error) << entry.what;
    }
    // The same minimal text with a known type builds.
    const std::string good =
        "<ServiceDefinition name=\"admin\" version=\"1\"><service name=\"//kvr/admin\">" +
        k_SERVICE_TAIL +
        "<schema><sequenceType name=\"S\"><description/>"
        "<element name=\"e\" type=\"String\"><description/>" +
        k_ELEMENT_TAIL + "</element></sequenceType></schema></ServiceDefinition>";
    // Apart from the element's type, this text equals the last failing case. Its success shows
    // that the unknown type caused that failure, not the shortened markup.
    const AdminServiceHolder holder(good, nullptr);
    ASSERT_NE(nullptr, holder.adminService());
    EXPECT_NE(nullptr, holder.adminDictionary()->find(Name("S")));
}

}  // namespace
}  // namespace qvlink::adminserviceholderTest
