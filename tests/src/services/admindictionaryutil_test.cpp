// The admin message numbers: the table from number to category and message
// type, and the three steps that find a message's definition in a
// dictionary, each failure with its ERROR text, over a small dictionary
// that lacks a category and an alternative.

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/schema/datadictionaryimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/services/admindictionaryutil.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"
#include "tests/src/services/adminservicetables.h"

namespace qvlink::admindictionaryutilTest {
namespace {

namespace tables = adminservicetables;

// Compares each entry of the shared table with messageType(), then tries numbers outside the
// table, for which the lookup must return null instead of some neighbouring entry.
TEST(AdminDictionaryUtilTest, NumbersOneToFortyFiveNameTheirCategoryAndMessageType)
{
    // Pins the table's size first, since the loop would also pass over a table that had lost
    // entries.
    ASSERT_EQ(45u, std::size(tables::k_MESSAGES));
    for (const tables::AdminMessage& expected : tables::k_MESSAGES) {
        const AdminDictionaryUtil::MessageType* type =
            AdminDictionaryUtil::messageType(expected.number);
        // Fatal, because the next two checks dereference the pointer.
        ASSERT_NE(nullptr, type) << expected.number;
        EXPECT_EQ(Name(expected.category), type->category) << expected.number;
        EXPECT_EQ(Name(expected.messageType), type->messageType) << expected.number;
    }
    // 0 and 46 sit right beside the valid range of 1 to 45. INT_MIN would overflow if an index
    // such as number - 1 were computed before the range check.
    for (int outside : {0, 46, -1, INT_MIN, INT_MAX}) {
        EXPECT_EQ(nullptr, AdminDictionaryUtil::messageType(outside)) << outside;
    }
}

// A dictionary whose only category is ServiceStatusEvents with the one
// alternative ServiceOpened {serviceName String}.
std::shared_ptr<DataDictionaryImpl> smallDictionary()
{
    auto dictionary = std::make_shared<DataDictionaryImpl>();
    auto opened =
        std::make_shared<SchemaTypeDefImpl>(int(DataType::SEQUENCE), Name("ServiceOpened"), "", 0);
    std::string error;
    // EXPECT and not ASSERT: a fatal assertion can only be used in a function that returns void,
    // and this one returns the dictionary.
    EXPECT_EQ(0, opened->addElementDefinition(
                     std::make_shared<SchemaFieldDefImpl>(
                         Name("serviceName"), 0, 0, dictionary->find(Name("String")).get(), "", 0,
                         1, 0, false, nullptr, nullptr),
                     &error));
    auto category = std::make_shared<SchemaTypeDefImpl>(int(DataType::CHOICE),
                                                        Name("ServiceStatusEvents"), "", 0);
    // The field definition gets a plain pointer to the type of its alternative, so that type has
    // to outlive it. Inserting `opened` into the dictionary below is what keeps it available after
    // this function returns.
    EXPECT_EQ(0, category->addElementDefinition(
                     std::make_shared<SchemaFieldDefImpl>(Name("ServiceOpened"), 0, 0,
                                                          opened.get(), "", 0, 1, 0, false,
                                                          nullptr, nullptr),
                     &error));
    EXPECT_EQ(0, dictionary->insert(opened->name(), opened));
    EXPECT_EQ(0, dictionary->insert(category->name(), category));
    return dictionary;
}

// Number 9 stands for ServiceOpened in ServiceStatusEvents, the one pair the small dictionary
// holds, so all three lookup steps succeed.
TEST(AdminDictionaryUtilTest, FindsTheAlternativeOfItsCategory)
{
    std::shared_ptr<DataDictionaryImpl> dictionary = smallDictionary();
    std::shared_ptr<const SchemaFieldDefImpl> definition =
        AdminDictionaryUtil::findMessageDefinition(dictionary, 9);
    ASSERT_NE(nullptr, definition);
    EXPECT_EQ(Name("ServiceOpened"), definition->name());
    // Compares addresses: the result must be the category's own element definition, not an equal
    // copy of it.
    EXPECT_EQ(dictionary->find(Name("ServiceStatusEvents"))->findElementDefinition(
                  Name("ServiceOpened")),
              definition.get());

    // The definition keeps the dictionary, and so its types, alive.
    std::weak_ptr<DataDictionaryImpl> watch = dictionary;
    // From here on `definition` is the only strong reference left in the test, so the weak pointer
    // shows whether it holds the dictionary by itself.
    dictionary.reset();
    ASSERT_FALSE(watch.expired());
    ASSERT_NE(nullptr, definition->typeDefinition());
    EXPECT_EQ(Name("serviceName"), definition->typeDefinition()->elementDefinitionAt(0)->name());
    // Dropping the last holder must free the dictionary. This would fail if the dictionary and its
    // definitions owned each other in a cycle.
    definition.reset();
    EXPECT_TRUE(watch.expired());
}

// Each failing step logs its own text under "admindictionaryutil" and
// finds nothing (the logger manager is process-wide: a child process).
TEST(AdminDictionaryUtilTest, EachFailingStepLogsItsErrorText)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        const std::shared_ptr<DataDictionaryImpl> dictionary = smallDictionary();
        // The cases fail at successive steps: 0, 46 and -7 have no table entry, 1 has an entry but
        // its category is missing, and 10 finds the category but not the alternative. A null
        // dictionary is reported as a missing category, even for 9, which the small dictionary can
        // resolve.
        const struct {
            int number;
            std::shared_ptr<DataDictionaryImpl> dictionary;
            const char* logged;
        } k_CASES[] = {
            {0, dictionary, "ERROR Unknown admin message type: 0"},
            {46, dictionary, "ERROR Unknown admin message type: 46"},
            {-7, dictionary, "ERROR Unknown admin message type: -7"},
            {1, dictionary, "ERROR The admin schema does not contain categoryName=SessionStatusEvents"},
            {10, dictionary,
             "ERROR The admin schema does not contain eventName=ServiceOpenFailure "
             "categoryName=ServiceStatusEvents"},
            {9, nullptr, "ERROR The admin schema does not contain categoryName=ServiceStatusEvents"},
        };
        for (const auto& entry : k_CASES) {
            // Without this, the exact match below would also see the text logged by the previous
            // case.
            capture.observer().clear();
            EXPECT_EQ(nullptr, AdminDictionaryUtil::findMessageDefinition(entry.dictionary,
                                                                          entry.number))
                << entry.number;
            // ElementsAre demands exactly one message, so a failed step must end the search and
            // not let a later step log as well.
            EXPECT_THAT(capture.observer().namedMessagesOf("admindictionaryutil"),
                        ::testing::ElementsAre(entry.logged))
                << entry.number;
        }
        // The counterpart of the failures: a lookup that succeeds must log nothing.
        capture.observer().clear();
        EXPECT_NE(nullptr, AdminDictionaryUtil::findMessageDefinition(dictionary, 9));
        EXPECT_THAT(capture.observer().lines(), ::testing::IsEmpty());
    });
}

}  // namespace
}  // namespace qvlink::admindictionaryutilTest
