// Subscribing end to end through the C functions alone, against the
// platform simulator serving the tick service as the session's default
// subscription service: a list of a completed and a full topic opens the
// service and goes out as one subscription request with the label's
// feature usage, each subscription starts, and the recap the simulator
// sends of each stream reaches its own subscription as subscription data;
// a resubscription with an id
// goes out on the old stream's handle and starts with that id; a reserved
// topic is refused before the simulator sees anything. What the simulator
// read is taken from its record through Python's json.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/capi/capi.h"
#include "src/common/correlationid.h"
#include "src/common/sharedhandle.h"
#include "src/session/sessionimpl.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "testing/childprocess.h"
#include "testing/judge.h"
#include "testing/platformsim/platformsimprocess.h"

#ifndef QV_TESTING_DIR
#error "QV_TESTING_DIR names the testing folder"
#endif

namespace qvlink::subscriptionSubscribeSimTest {

constexpr const char k_SERVICE[] = "//zelqor/ticks";

// One message seen by the application: its type ("data" for a
// subscription-data message), its first correlation id's value and its
// "resubscriptionId" text ("" when none).
struct Seen {
    std::string d_type;
    std::uint64_t d_id;
    std::string d_resubscriptionId;
};

std::string fromRecord(const std::string& path, const std::string& expression)
{
    std::string output;
    if (!testing_support::runPython("import json\n"
                                    "r = json.load(open('" + path + "'))\n"
                                    "print(json.dumps(" + expression +
                                        ", separators=(',', ':')))\n",
                                    &output)) {
        return "<python failed: " + output + ">";
    }
    while (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    return output;
}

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
        testing_support::PlatformSimProcess sim(
            {"--lifetime", "60", "--definitions",
             std::string(QV_TESTING_DIR) + "/servicedefinitions/ticks", "--routable-record",
             routable, "--recap", "ok", "--recap-events", "whole", "--recap-stream", "5001=1001",
             "--recap-stream", "5002=1002"});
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
        EXPECT_EQ("[1208]", fromRecord(routable, "[q['type'] for q in r['requests']]"));
        EXPECT_EQ("[\"//zelqor/ticks/MSFT\",\"//zelqor/ticks/ticker/IBM\"]",
                  fromRecord(routable, "r['requests'][0]['entries']"));
        EXPECT_EQ("\"ab\"", fromRecord(routable, "r['requests'][0]['feature_usage']"));
        qvlink_SubscriptionList_destroy(list);

        // The recap of each stream (MSFT: stream 1001, handle 5001; IBM:
        // 1002, 5002) reaches its own subscription, once.
        const auto manager = std::dynamic_pointer_cast<SubscriptionManager>(
            objectOf<SessionImpl>(session)->subscriptionManager());
        ASSERT_NE(nullptr, manager);
        EXPECT_EQ(0, manager->requestRecap(CorrelationId(1)));
        EXPECT_EQ(0, manager->requestRecap(CorrelationId(2)));
        EXPECT_TRUE(takeEventsUntil(session, &seen, [](const std::vector<Seen>& s) {
            return countOf(s, "data") == 2;
        }));
        std::map<std::uint64_t, int> data;
        for (const Seen& item : seen) {
            if (item.d_type == "data") {
                ++data[item.d_id];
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
        EXPECT_EQ("[1208,1216]", fromRecord(routable, "[q['type'] for q in r['requests']]"));
        EXPECT_EQ("[[\"//zelqor/ticks/GOOG\",5001]]",
                  fromRecord(routable, "r['requests'][1]['entries']"));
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
        EXPECT_EQ("[1208,1216]", fromRecord(routable, "[q['type'] for q in r['requests']]"));
        for (const Seen& item : seen) {
            EXPECT_NE("SubscriptionFailure", item.d_type) << item.d_id;
            EXPECT_NE("SubscriptionTerminated", item.d_type) << item.d_id;
        }
        qvlink_Session_destroy(session);
        qvlink_SessionOptions_destroy(options);
    });
}

}  // namespace qvlink::subscriptionSubscribeSimTest
