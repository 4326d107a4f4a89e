#ifndef TESTS_SRC_MESSAGEBUILDING_WRITABLEEVENTTESTUTIL_H
#define TESTS_SRC_MESSAGEBUILDING_WRITABLEEVENTTESTUTIL_H

// A publishing service for the writable event tests and its topics.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/name.h"
#include "src/messagebuilding/topicimpl.h"
#include "src/schema/datadictionaryimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/services/serviceimpl.h"

namespace qvlink::writableEventTestUtil {

// The service `name` with the event types:
//  - Trade (5), Recap (9999), ForcedRecap (10000): Tick { Long: Int32 (1),
//    Text: String (4) }, flat;
//  - Book (6): Nested { Long: Int32 (1), Inner: Tick (2) };
//  - Pick (7): Picked { Long: Int32 (1), Alt: Either (2) }, Either a
//    choice { Long: Int32 (1), Text: String (4) };
//  - Levels (8): Many { Long: Int32 (1), Prices: Int32 [0..unbounded] (3) };
// with the recap names set unless `withRecaps` is false (then Recap and
// ForcedRecap are not defined either).
struct PublishingService {
    std::shared_ptr<DataDictionaryImpl> d_dictionary = std::make_shared<DataDictionaryImpl>();
    std::shared_ptr<ServiceImpl> d_service;

    explicit PublishingService(const char* name = "//ns/svc", bool withRecaps = true)
    {
        auto tick = type(DataType::SEQUENCE, "Tick");
        add(tick, "Long", 1, "Int32");
        add(tick, "Text", 4, "String");
        auto nested = type(DataType::SEQUENCE, "Nested");
        add(nested, "Long", 1, "Int32");
        add(nested, "Inner", 2, "Tick");
        auto either = type(DataType::CHOICE, "Either");
        add(either, "Long", 1, "Int32");
        add(either, "Text", 4, "String");
        auto picked = type(DataType::SEQUENCE, "Picked");
        add(picked, "Long", 1, "Int32");
        add(picked, "Alt", 2, "Either");
        auto many = type(DataType::SEQUENCE, "Many");
        add(many, "Long", 1, "Int32");
        add(many, "Prices", 3, "Int32", SchemaFieldDefImpl::k_UNBOUNDED);

        d_service = std::make_shared<ServiceImpl>(name, "", VersionNumber(1, 0, 0, 0),
                                                  d_dictionary, Name(""), 77);
        std::vector<std::pair<const char*, std::pair<const char*, std::int64_t>>> events = {
            {"Trade", {"Tick", 5}},
            {"Book", {"Nested", 6}},
            {"Pick", {"Picked", 7}},
            {"Levels", {"Many", 8}}};
        if (withRecaps) {
            events.push_back({"Recap", {"Tick", 9999}});
            events.push_back({"ForcedRecap", {"Tick", 10000}});
            d_service->setSolicitedRecapEventName("Recap");
            d_service->setUnsolicitedRecapEventName("ForcedRecap");
        }
        for (const auto& [event, typeAndId] : events) {
            EXPECT_EQ(0, d_service->addEvent(event, typeAndId.first, "", &typeAndId.second, 1))
                << event;
        }
    }

    std::shared_ptr<SchemaTypeDefImpl> type(int datatype, const char* name)
    {
        auto result = std::make_shared<SchemaTypeDefImpl>(datatype, Name(name), "", 0);
        EXPECT_EQ(0, d_dictionary->insert(Name(name), result));
        return result;
    }

    void add(const std::shared_ptr<SchemaTypeDefImpl>& parent, const char* name, int id,
             const char* typeName, std::uint64_t maxValues = 1)
    {
        std::string error;
        ASSERT_EQ(0, parent->addElementDefinition(
                         std::make_shared<SchemaFieldDefImpl>(
                             Name(name), id, parent->numElements(),
                             d_dictionary->find(Name(typeName)).get(), "", 0, maxValues, 0,
                             false, nullptr, nullptr),
                         &error))
            << error;
    }

    // A fresh topic "<service>/<suffix>" of the service.
    std::shared_ptr<TopicImpl> topic(const std::string& suffix, std::int64_t id = -1) const
    {
        auto text = std::make_shared<const std::string>(std::string(d_service->name().view()) +
                                                        "/" + suffix);
        return std::make_shared<TopicImpl>(text, text, id, d_service);
    }
};

}  // namespace qvlink::writableEventTestUtil

#endif
