/*
 * Builds a small service in memory for tests: a type goes into a dictionary, gets its one field,
 * and is then referred to by name from the service's events. Failed steps are reported as test
 * expectations, and the service is returned regardless.
 */
#ifndef TESTS_SRC_SUBSCRIPTIONS_QUOTESSERVICE_TESTUTIL_H
#define TESTS_SRC_SUBSCRIPTIONS_QUOTESSERVICE_TESTUTIL_H

// The service the subscription data tests deliver from.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/name.h"
#include "src/common/versionnumber.h"
#include "src/schema/datadictionaryimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/services/serviceimpl.h"

namespace qvlink::subscriptionManagerTest {

// The service "//tk/quotes": events Quote (5), Recap (9999) and
// ForcedRecap (10000), all of the type Tick { Long: Int32 (1) }.
inline std::shared_ptr<ServiceImpl> makeQuotesService()
{
    auto dictionary = std::make_shared<DataDictionaryImpl>();
    auto tick = std::make_shared<SchemaTypeDefImpl>(DataType::SEQUENCE, Name("Tick"), "", 0);
    EXPECT_EQ(0, dictionary->insert(Name("Tick"), tick));
    std::string error;
    // Adding the field after the insertion works because the dictionary shares this same type
    // object. Int32 is found without having been inserted here, and is passed as a raw pointer.
    EXPECT_EQ(0, tick->addElementDefinition(
                     std::make_shared<SchemaFieldDefImpl>(
                         Name("Long"), 1, 0, dictionary->find(Name("Int32")).get(), "", 1, 1, 0,
                         false, nullptr, nullptr),
                     &error))
        << error;
    auto service = std::make_shared<ServiceImpl>("//tk/quotes", "", VersionNumber(1, 0, 0, 0),
                                                 dictionary, Name(""), 77);
    for (const auto& [name, id] : std::vector<std::pair<const char*, std::int64_t>>{
             {"Quote", 5}, {"Recap", 9999}, {"ForcedRecap", 10000}}) {
        // The id is passed as an array of length 1; its address points into the loop's vector,
        // which lives until the loop ends.
        EXPECT_EQ(0, service->addEvent(name, "Tick", "", &id, 1));
    }
    return service;
}

}  // namespace qvlink::subscriptionManagerTest

#endif
