// The tick service definition of the test data (one element of every tick
// field type, an enumeration of INT32 and one of STRING constants, an
// array, the update event 1 and the recap events 9999 and 10000): xmllint
// validates it against the service-definition schema, and the client loads
// it by the road of a downloaded definition into the service the tick
// tests read events over.

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/schema/constantimpl.h"
#include "src/schema/constantlistimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/services/serviceimpl.h"
#include "src/services/testutil.h"
#include "testing/judge.h"

namespace qvlink::tickServiceDefinitionTest {

std::string definitionPath()
{
    return std::string(QV_TESTING_DIR) + "/servicedefinitions/ticks/zelqor_ticks.xml";
}

std::shared_ptr<ServiceImpl> loadTickService()
{
    std::ifstream file(definitionPath(), std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    const std::string document = text.str();
    std::shared_ptr<ServiceImpl> service;
    EXPECT_EQ(0, TestUtil::deserializeService(&service, document.data(), document.size()));
    return service;
}

TEST(TickServiceDefinitionTest, XmllintValidatesIt)
{
    int status = -1;
    const std::string verdict = testing_support::runCommand(
        "xmllint --noout --schema '" + std::string(QV_API_SCHEMA_DIR) +
            "/servicedefinition.xsd' '" + definitionPath() + "' 2>&1",
        &status);
    EXPECT_EQ(0, status) << verdict;
}

TEST(TickServiceDefinitionTest, LoadsEveryTickElementEnumerationArrayAndEvent)
{
    const std::shared_ptr<ServiceImpl> service = loadTickService();
    ASSERT_NE(nullptr, service);
    EXPECT_EQ("//zelqor/ticks", std::string(service->name().string()));

    // Events: 1 the updates, 9999 and 10000 the recaps, all of type Ticks.
    ASSERT_EQ(2u, service->numEventDefinitions());
    const struct {
        const char* name;
        std::vector<std::int64_t> ids;
    } k_EVENTS[] = {{"Ticks", {1}}, {"RecapTicks", {9999, 10000}}};
    const SchemaTypeDefImpl* ticks = nullptr;
    for (const auto& e : k_EVENTS) {
        const EventDefinitionEntry* entry = service->eventDefinitions().find(Name(e.name));
        ASSERT_NE(nullptr, entry) << e.name;
        EXPECT_EQ(e.ids, entry->eventIds()) << e.name;
        EXPECT_EQ("Ticks", std::string(entry->definition()->typeDefinition()->name().string()))
            << e.name;
        ticks = entry->definition()->typeDefinition();
    }

    // Elements by id: the element type each tick type code is read into.
    const struct {
        int id;
        const char* name;
        int datatype;
    } k_ELEMENTS[] = {
        {1, "charValue", DataType::CHAR},       {2, "ucharValue", DataType::CHAR},
        {3, "shortValue", DataType::INT32},     {4, "ushortValue", DataType::INT32},
        {5, "longValue", DataType::INT32},      {6, "ulongValue", DataType::INT64},
        {7, "floatValue", DataType::FLOAT32},   {8, "doubleValue", DataType::FLOAT64},
        {9, "dateValue", DataType::DATE},       {10, "timeValue", DataType::TIME},
        {11, "dateOrTime", DataType::DATETIME}, {12, "text", DataType::STRING},
        {13, "complexValue", DataType::STRING}, {14, "flag", DataType::BOOL},
        {15, "long64Value", DataType::INT64},   {16, "ulong64Value", DataType::INT64},
        {17, "stamp", DataType::DATETIME},      {18, "rawValue", DataType::STRING},
        {19, "hpTime", DataType::TIME},         {20, "level", DataType::ENUMERATION},
        {21, "side", DataType::ENUMERATION},    {22, "sizes", DataType::INT32},
        {65536, "classicValue", DataType::FLOAT64}, {65537, "classicSize", DataType::INT32},
        {65538, "classicTime", DataType::TIME},
    };
    ASSERT_EQ(int(std::size(k_ELEMENTS)), ticks->numElements());
    for (const auto& e : k_ELEMENTS) {
        const SchemaFieldDefImpl* element = ticks->findElementDefinition(Name(e.name));
        ASSERT_NE(nullptr, element) << e.name;
        EXPECT_EQ(e.id, element->id()) << e.name;
        EXPECT_EQ(e.datatype, element->typeDefinition()->datatype()) << e.name;
        EXPECT_EQ(std::string(e.name) == "sizes", element->isArray()) << e.name;
    }

    // Level: INT32 constants found by value; Side: STRING constants in
    // their order (a tick selects them by position).
    const ConstantListImpl* level =
        ticks->findElementDefinition(Name("level"))->typeDefinition()->enumeration();
    ASSERT_NE(nullptr, level);
    EXPECT_EQ(DataType::INT32, level->datatype());
    ASSERT_NE(nullptr, level->findConstantByValue(std::int32_t(9)));
    EXPECT_EQ("HIGH", std::string(level->findConstantByValue(std::int32_t(9))->name().string()));
    EXPECT_EQ("LOW", std::string(level->findConstantByValue(std::int32_t(5))->name().string()));
    const ConstantListImpl* side =
        ticks->findElementDefinition(Name("side"))->typeDefinition()->enumeration();
    ASSERT_NE(nullptr, side);
    EXPECT_EQ(DataType::STRING, side->datatype());
    ASSERT_EQ(3u, side->numConstants());
    EXPECT_EQ("BID", std::string(side->constantAt(0)->name().string()));
    EXPECT_EQ("ASK", std::string(side->constantAt(1)->name().string()));
    EXPECT_EQ("MID", std::string(side->constantAt(2)->name().string()));
}

}  // namespace qvlink::tickServiceDefinitionTest
