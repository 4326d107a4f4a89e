// Subscribing end to end through the C functions alone, against the
// platform simulator serving the tick service as the session's default
// subscription service: a list of a completed and a full topic opens the
// service and goes out as one subscription request with the label's
// feature usage, each subscription starts, and the subscription data the
// simulator then sends of both streams (one message written from a JSON
// event list) reaches each subscription with the JSON's values, read
// through the element functions; the service is resolved once; a
// resubscription with an id goes out on the old stream's handle and starts
// with that id; a reserved topic is refused before the simulator sees
// anything. What the simulator read is taken from its record through
// Python's json.

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/capi/capi.h"
#include "src/common/correlationid.h"
#include "testing/childprocess.h"
#include "testing/judge.h"
#include "testing/platformsim/platformsimprocess.h"

#ifndef QV_TESTING_DIR
#error "QV_TESTING_DIR names the testing folder"
#endif

namespace qvlink::subscriptionSubscribeSimTest {

constexpr const char k_SERVICE[] = "//zelqor/ticks";

// How a value is read back: the getter of the element functions that
// matches the element's type.
enum class Getter { INT64, FLOAT64, TEXT, BOOL, DATE, NAME };

// One field of the scripted subscription data: the subscription (its
// correlation id) whose stream carries it, the element and the tick's
// field id and type code, the value as the JSON writes it, and the value
// read back as text.
struct Tick {
    std::uint64_t d_id;
    const char* d_element;
    int d_field;
    int d_type;
    const char* d_json;
    Getter d_getter;
    const char* d_expected;
};

// The simulator answers the subscription with MSFT (id 2) on stream 1001
// and IBM (id 1) on stream 1002. The two streams carry the same element
// with different values, so that values handed to the wrong subscription
// show.
const Tick k_TICKS[] = {
    {1, "longValue", 5, 4, "-123456", Getter::INT64, "-123456"},
    {1, "doubleValue", 8, 7, "0.1", Getter::FLOAT64, "0.1"},
    {1, "text", 12, 11, "\"IBM last\"", Getter::TEXT, "IBM last"},
    {1, "level", 20, 4, "9", Getter::NAME, "HIGH"},
    {2, "longValue", 5, 4, "42", Getter::INT64, "42"},
    {2, "flag", 14, 13, "true", Getter::BOOL, "true"},
    {2, "dateValue", 9, 8, "\"2024-02-29\"", Getter::DATE, "2024-02-29"},
    {2, "side", 21, 4, "2", Getter::NAME, "MID"},
};

std::uint64_t streamOf(std::uint64_t id)
{
    return id == 1 ? 1002 : 1001;
}

// One subscription-data message of two self-describing events of the tick
// service (event id 1), one per stream, each with its rows of k_TICKS.
std::string eventsDocument()
{
    std::string events;
    for (std::uint64_t id : {1, 2}) {
        std::string fields;
        for (const Tick& tick : k_TICKS) {
            if (tick.d_id == id) {
                fields += std::string(fields.empty() ? "" : ", ") +
                          "{\"id\": " + std::to_string(tick.d_field) +
                          ", \"type\": " + std::to_string(tick.d_type) +
                          ", \"value\": " + tick.d_json + "}";
            }
        }
        events += std::string(events.empty() ? "" : ",\n ") +
                  "{\"format\": 0, \"streamId\": " + std::to_string(streamOf(id)) +
                  ", \"eventId\": 1, \"fields\": [" + fields + "]}";
    }
    return "{\"events\": [" + events + "]}";
}

// The value of a message's element as text, read by `getter`; the error
// code when the element is absent or does not read.
std::string valueOf(qvlink_Message* message, const char* name, Getter getter)
{
    qvlink_Element* element = nullptr;
    int rc = qvlink_Element_getElement(qvlink_Message_elements(message), &element, name,
                                       nullptr);
    if (rc != 0) {
        return "absent: " + std::to_string(rc);
    }
    std::string text;
    switch (getter) {
      case Getter::INT64: {
        std::int64_t value = 0;
        rc = qvlink_Element_getValueAsInt64(element, &value, 0);
        text = std::to_string(value);
      } break;
      case Getter::FLOAT64: {
        double value = 0;
        rc = qvlink_Element_getValueAsFloat64(element, &value, 0);
        char digits[64];
        const auto result = std::to_chars(digits, digits + sizeof digits, value);
        text.assign(digits, result.ptr);
      } break;
      case Getter::TEXT: {
        const char* value = nullptr;
        rc = qvlink_Element_getValueAsString(element, &value, 0);
        text = value ? value : "";
      } break;
      case Getter::BOOL: {
        int value = -1;
        rc = qvlink_Element_getValueAsBool(element, &value, 0);
        text = value == 1 ? "true" : value == 0 ? "false" : "?";
      } break;
      case Getter::DATE: {
        qvlink_Datetime value{};
        rc = qvlink_Element_getValueAsDatetime(element, &value, 0);
        char date[32];
        std::snprintf(date, sizeof date, "%04d-%02d-%02d", int(value.year), int(value.month),
                      int(value.day));
        text = date;
      } break;
      case Getter::NAME: {
        qvlink_Name* value = nullptr;
        rc = qvlink_Element_getValueAsName(element, &value, 0);
        text = value ? qvlink_Name_string(value) : "";
      } break;
    }
    return rc == 0 ? text : "error: " + std::to_string(rc);
}

// One message seen by the application: its type ("data" for a
// subscription-data message), its first correlation id's value, its
// "resubscriptionId" text ("" when none) and, for data, the values of the
// elements k_TICKS names for its subscription.
struct Seen {
    std::string d_type;
    std::uint64_t d_id;
    std::string d_resubscriptionId;
    std::map<std::string, std::string> d_values;
};

using testing_support::fromJsonRecord;

// Takes the session's events until `done` holds for what was seen or 20
// seconds pass; every message of a status event is kept.
template <class Predicate>
bool takeEventsUntil(qvlink_Session* session, std::vector<Seen>* seen, Predicate done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done(*seen)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        qvlink_Event* event = nullptr;
        if (qvlink_Session_nextEvent(session, &event, 200) != 0 || !event) {
            continue;
        }
        const int type = qvlink_Event_eventType(event);
        if (type == QVLINK_EVENTTYPE_SUBSCRIPTION_DATA) {
            qvlink_MessageIterator* iterator = qvlink_MessageIterator_create(event);
            qvlink_Message* message = nullptr;
            while (qvlink_MessageIterator_next(iterator, &message) == 0) {
                Seen item;
                item.d_type = "data";
                item.d_id = CorrelationId(qvlink_Message_correlationId(message, 0)).asInteger();
                for (const Tick& tick : k_TICKS) {
                    if (tick.d_id == item.d_id) {
                        item.d_values[tick.d_element] =
                            valueOf(message, tick.d_element, tick.d_getter);
                    }
                }
                seen->push_back(item);
            }
            qvlink_MessageIterator_destroy(iterator);
        }
        if (type == QVLINK_EVENTTYPE_SUBSCRIPTION_STATUS) {
            qvlink_MessageIterator* iterator = qvlink_MessageIterator_create(event);
            qvlink_Message* message = nullptr;
            while (qvlink_MessageIterator_next(iterator, &message) == 0) {
                Seen item;
                item.d_type = qvlink_Name_string(qvlink_Message_messageType(message));
                item.d_id = CorrelationId(qvlink_Message_correlationId(message, 0)).asInteger();
                qvlink_Element* child = nullptr;
                const char* text = nullptr;
                if (qvlink_Element_getElement(qvlink_Message_elements(message), &child,
                                              "resubscriptionId", nullptr) == 0 &&
                    qvlink_Element_getValueAsString(child, &text, 0) == 0) {
                    item.d_resubscriptionId = text;
                }
                seen->push_back(item);
            }
            qvlink_MessageIterator_destroy(iterator);
        }
        qvlink_Event_release(event);
    }
    return true;
}

int countOf(const std::vector<Seen>& seen, const std::string& type,
            const std::string& resubscriptionId = "")
{
    int count = 0;
    for (const Seen& item : seen) {
        if (item.d_type == type && item.d_resubscriptionId == resubscriptionId) {
            ++count;
        }
    }
    return count;
}

TEST(SubscriptionSubscribeSimTest, SubscribeResubscribeAndReservedThroughTheCFunctions)
{
    testing_support::runInChild([] {
        testing_support::TemporaryDirectory scratch;
        const std::string routable = scratch.file("routable.json");
        const std::string resolved = scratch.file("resolved.txt");
        const std::string events = scratch.file("events.json");
        std::ofstream(events, std::ios::binary) << eventsDocument();
        // The simulator sends the scripted subscription data right behind
        // its answer to the subscription request.
        testing_support::PlatformSimProcess sim(
            {"--lifetime", "60", "--definitions",
             std::string(QV_TESTING_DIR) + "/servicedefinitions/ticks", "--routable-record",
             routable, "--resolved-names", resolved, "--at", "subscribed=events:" + events});
        ASSERT_TRUE(sim.ok()) << sim.error();

        qvlink_SessionOptions* options = qvlink_SessionOptions_create();
        ASSERT_NE(options, nullptr);
        EXPECT_EQ(0, qvlink_SessionOptions_setServerAddress(options, "127.0.0.1",
                                                            sim.port() & 0xffff, 0));
        qvlink_SessionOptions_setAuthenticationOptions(options, "");
        EXPECT_EQ(0, qvlink_SessionOptions_setDefaultSubscriptionService(options, k_SERVICE));
        qvlink_Session* session = qvlink_Session_create(options, nullptr, nullptr, nullptr);
        ASSERT_NE(session, nullptr);
        ASSERT_EQ(0, qvlink_Session_start(session));
        std::vector<Seen> seen;

        // "IBM" completes to the default service's ticker topic; both
        // topics wait for one open of the service and go out together.
        qvlink_SubscriptionList* list = qvlink_SubscriptionList_create();
        qvlink_CorrelationId first = CorrelationId(1).data();
        qvlink_CorrelationId second = CorrelationId(2).data();
        ASSERT_EQ(0, qvlink_SubscriptionList_add(list, "IBM", &first, nullptr, nullptr, 0, 0));
        ASSERT_EQ(0, qvlink_SubscriptionList_add(list, "//zelqor/ticks/MSFT", &second, nullptr,
                                                 nullptr, 0, 0));
        const std::string label = "FeatureUsage//ab";
        ASSERT_EQ(0, qvlink_Session_subscribe(session, list, nullptr, label.c_str(),
                                              static_cast<int>(label.size())));
        EXPECT_TRUE(takeEventsUntil(session, &seen, [](const std::vector<Seen>& s) {
            return countOf(s, "SubscriptionStarted") == 2;
        }));
        EXPECT_EQ("[1208]", fromJsonRecord(routable, "[q['type'] for q in r['requests']]"));
        EXPECT_EQ("[\"//zelqor/ticks/MSFT\",\"//zelqor/ticks/ticker/IBM\"]",
                  fromJsonRecord(routable, "r['requests'][0]['entries']"));
        EXPECT_EQ("\"ab\"", fromJsonRecord(routable, "r['requests'][0]['feature_usage']"));
        qvlink_SubscriptionList_destroy(list);

        // The scripted data of each stream (MSFT: stream 1001, handle 5001;
        // IBM: 1002, 5002) reaches its own subscription, once, with the
        // JSON's values.
        EXPECT_TRUE(takeEventsUntil(session, &seen, [](const std::vector<Seen>& s) {
            return countOf(s, "data") == 2;
        }));
        std::map<std::uint64_t, int> data;
        for (const Seen& item : seen) {
            if (item.d_type != "data") {
                continue;
            }
            ++data[item.d_id];
            for (const Tick& tick : k_TICKS) {
                if (tick.d_id == item.d_id) {
                    const auto found = item.d_values.find(tick.d_element);
                    ASSERT_NE(item.d_values.end(), found) << tick.d_element;
                    EXPECT_EQ(tick.d_expected, found->second)
                        << "id " << tick.d_id << " " << tick.d_element << " " << tick.d_json;
                }
            }
        }
        EXPECT_EQ((std::map<std::uint64_t, int>{{1, 1}, {2, 1}}), data);

        // A resubscription with an id: the new topic on the stream's handle
        // (the simulator's first, 5001, went to MSFT); started with the id.
        qvlink_SubscriptionList* resubscription = qvlink_SubscriptionList_create();
        ASSERT_EQ(0, qvlink_SubscriptionList_add(resubscription, "//zelqor/ticks/GOOG", &second,
                                                 nullptr, nullptr, 0, 0));
        ASSERT_EQ(0, qvlink_Session_resubscribeWithId(session, resubscription, 7, "", 0));
        EXPECT_TRUE(takeEventsUntil(session, &seen, [](const std::vector<Seen>& s) {
            return countOf(s, "SubscriptionStarted", "7") == 1;
        }));
        EXPECT_EQ("[1208,1216]", fromJsonRecord(routable, "[q['type'] for q in r['requests']]"));
        EXPECT_EQ("[[\"//zelqor/ticks/GOOG\",5001]]",
                  fromJsonRecord(routable, "r['requests'][1]['entries']"));
        qvlink_SubscriptionList_destroy(resubscription);

        // A reserved topic: refused, nothing sent.
        qvlink_SubscriptionList* reserved = qvlink_SubscriptionList_create();
        qvlink_CorrelationId third = CorrelationId(3).data();
        ASSERT_EQ(0, qvlink_SubscriptionList_add(reserved, "//zelqor/ticks/KVR:x", &third,
                                                 nullptr, nullptr, 0, 0));
        EXPECT_EQ(0x20002, qvlink_Session_subscribe(session, reserved, nullptr, nullptr, 0));
        EXPECT_STREQ("Trevanix Reserved subscription string: //zelqor/ticks/KVR:x",
                     qvlink_getLastErrorDescription(0x20002));
        qvlink_SubscriptionList_destroy(reserved);

        EXPECT_EQ(0, qvlink_Session_stop(session));
        EXPECT_EQ("[1208,1216]", fromJsonRecord(routable, "[q['type'] for q in r['requests']]"));
        EXPECT_EQ(2, countOf(seen, "data"));
        // Both topics, the resubscription and the refused topic: one open
        // of the service.
        std::ifstream names(resolved, std::ios::binary);
        std::stringstream text;
        text << names.rdbuf();
        EXPECT_EQ(std::string(k_SERVICE) + "\n", text.str());
        for (const Seen& item : seen) {
            EXPECT_NE("SubscriptionFailure", item.d_type) << item.d_id;
            EXPECT_NE("SubscriptionTerminated", item.d_type) << item.d_id;
        }
        qvlink_Session_destroy(session);
        qvlink_SessionOptions_destroy(options);
    });
}

}  // namespace qvlink::subscriptionSubscribeSimTest
