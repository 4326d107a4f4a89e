#ifndef TESTS_SRC_PROVIDER_SUBSCRIBERSIMFIXTURE_H
#define TESTS_SRC_PROVIDER_SUBSCRIBERSIMFIXTURE_H

// A started provider session against a platform simulator that plays the
// platform's subscribers (testing/platformsim/psim/subscribers.py): the
// simulator follows a JSON plan of subscription requests and records what
// the session answers and publishes. Helpers read that record with Python
// and openssl asn1parse, and the application's messages from the session's
// event queue.

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "include/qvlink/qvlink.h"
#include "testing/asn1parse.h"
#include "testing/childprocess.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"
#include "testing/platformsim/platformsimprocess.h"
#include "testing/threadfixtures.h"

#ifndef QV_TESTING_DIR
#error "QV_TESTING_DIR names the testing folder"
#endif

namespace qvlink::subscriberSimFixture {

// A folder of testing/servicedefinitions.
inline std::string definitionsDir(const std::string& folder = "provider")
{
    return std::string(QV_TESTING_DIR) + "/servicedefinitions/" + folder;
}

inline int appendText(const char* data, int length, void* stream)
{
    static_cast<std::string*>(stream)->append(data, static_cast<std::size_t>(length));
    return 0;
}

// Appends the printed messages of the events that `session` has queued,
// waiting at most `milliseconds` for the first, to `printed`.
inline void drainEvents(qvlink_ProviderSession* session, std::string* printed,
                        unsigned milliseconds)
{
    qvlink_Event* event = nullptr;
    // A time-out gives an event of its own, without messages; 0 would
    // wait without a limit.
    const int first = milliseconds == 0
                          ? qvlink_ProviderSession_tryNextEvent(session, &event)
                          : qvlink_ProviderSession_nextEvent(session, &event, milliseconds);
    if (first != 0 || !event) {
        return;
    }
    do {
        if (qvlink_Event_eventType(event) != QVLINK_EVENTTYPE_TIMEOUT) {
            qvlink_MessageIterator* iterator = qvlink_MessageIterator_create(event);
            qvlink_Message* message = nullptr;
            while (iterator && qvlink_MessageIterator_next(iterator, &message) == 0) {
                qvlink_Message_print(message, &appendText, printed, 0, -1);
                printed->append("\n");
            }
            if (iterator) {
                qvlink_MessageIterator_destroy(iterator);
            }
        }
        qvlink_Event_release(event);
        event = nullptr;
    } while (qvlink_ProviderSession_tryNextEvent(session, &event) == 0 && event);
}

// One provider session against one simulator that follows `plan` (the
// JSON steps of psim/subscribers.py) serving the definitions of
// `definitions`, with `extra` simulator arguments ("$SCRATCH/" at the start
// of one names the fixture's scratch folder, as `file` does).
class SubscriberSim {
  public:
    SubscriberSim(const std::string& plan, const std::vector<std::string>& extra = {},
                  const std::string& definitions = definitionsDir())
    {
        {
            std::ofstream out(d_scratch.file("plan.json"));
            out << "{\"steps\": " << plan << "}";
        }
        d_record = d_scratch.file("subscribers.json");
        std::vector<std::string> arguments = {"--lifetime", "60", "--definitions",
                                              definitions, "--subscribers",
                                              d_scratch.file("plan.json"), "--subscriber-record",
                                              d_record};
        const std::string scratch = "$SCRATCH/";
        for (const std::string& argument : extra) {
            arguments.push_back(argument.rfind(scratch, 0) == 0
                                    ? d_scratch.file(argument.substr(scratch.size()))
                                    : argument);
        }
        d_sim = std::make_unique<testing_support::PlatformSimProcess>(arguments);
        if (!d_sim->ok()) {
            ADD_FAILURE() << d_sim->error();
            return;
        }
        d_options = qvlink_SessionOptions_create();
        EXPECT_EQ(0, qvlink_SessionOptions_setServerAddress(d_options, "127.0.0.1",
                                                            d_sim->port() & 0xffff, 0));
        qvlink_SessionOptions_setAuthenticationOptions(d_options, "");
        d_session = qvlink_ProviderSession_create(d_options, nullptr, nullptr, nullptr);
        EXPECT_NE(nullptr, d_session);
        if (d_session) {
            EXPECT_EQ(0, qvlink_ProviderSession_start(d_session))
                << qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_STATE);
        }
    }

    ~SubscriberSim()
    {
        if (d_session) {
            qvlink_ProviderSession_destroy(d_session);
        }
        if (d_options) {
            qvlink_SessionOptions_destroy(d_options);
        }
    }

    bool ok() const { return d_session != nullptr; }
    qvlink_ProviderSession* session() const { return d_session; }
    testing_support::PlatformSimProcess& sim() { return *d_sim; }
    // A file in the fixture's scratch folder.
    std::string file(const std::string& name) const { return d_scratch.file(name); }

    int registerService(const char* name)
    {
        return qvlink_ProviderSession_registerService(d_session, name, nullptr, nullptr);
    }

    // `expression` over the record `r`, as compact JSON.
    std::string record(const std::string& expression) const
    {
        return testing_support::fromJsonRecord(d_record, expression);
    }

    // The number of received messages of `type`, waited for until it is
    // at least `count`.
    bool waitForReceived(int type, int count) const
    {
        const std::string expression =
            "len([m for m in r['messages'] if m['direction'] == 'received' and m['type'] == " +
            std::to_string(type) + "])";
        return testing_support::eventually([&] {
            const std::string got = record(expression);
            return !got.empty() && got[0] != '<' && std::stoi(got) >= count;
        });
    }

    // The sequence of (direction, type) the record holds, as "s1275 r1209 ...".
    std::string order() const
    {
        return record("' '.join(m['direction'][0] + str(m['type']) for m in r['messages'])");
    }

    // What openssl asn1parse makes of the payload of the `index`-th
    // received message of `type`.
    std::string asn1parse(int type, int index) const
    {
        return asn1parseOf("[m['payload'] for m in r['messages'] if m['direction'] == "
                           "'received' and m['type'] == " +
                           std::to_string(type) + "][" + std::to_string(index) + "]");
    }

    // What openssl asn1parse makes of the hexadecimal bytes that
    // `expression` over the record `r` gives.
    std::string asn1parseOf(const std::string& expression) const
    {
        const std::string hex = record(expression);
        if (hex.size() < 2 || hex[0] != '"') {
            return "<no payload: " + hex + ">";
        }
        int status = 0;
        const std::string parsed = testing_support::opensslAsn1Parse(
            testing_support::bytesFromHex(hex.substr(1, hex.rfind('"') - 1)), &status);
        return status == 0 ? parsed : "<openssl failed: " + parsed + ">";
    }

    // The application's messages printed so far, read from the queue.
    const std::string& events(unsigned waitMilliseconds = 0)
    {
        drainEvents(d_session, &d_events, waitMilliseconds);
        return d_events;
    }

    // Waits until the application's messages hold `text`.
    bool waitForEvent(const std::string& text)
    {
        return testing_support::eventually(
            [&] { return events(50).find(text) != std::string::npos; });
    }

  private:
    testing_support::TemporaryDirectory d_scratch;
    std::string d_record;
    std::unique_ptr<testing_support::PlatformSimProcess> d_sim;
    qvlink_SessionOptions* d_options = nullptr;
    qvlink_ProviderSession* d_session = nullptr;
    std::string d_events;
};

// A subscription request sent right after the registration answer
// `after`, with the given topics (sequence numbers 0) and context words.
inline std::string subscribeAfter(const std::string& after,
                                  const std::vector<std::string>& topics,
                                  const std::string& context, int count = 1)
{
    std::string list;
    std::string contexts;
    for (const std::string& topic : topics) {
        list += (list.empty() ? "" : ", ") + ("\"" + topic + "\"");
        contexts += std::string(contexts.empty() ? "" : ", ") +
                    "{\"SourceId\": 0, \"SequenceNumber\": 0}";
    }
    return "{\"after\": {" + after + ", \"count\": " + std::to_string(count) +
           "}, \"type\": 1208, \"context\": " + context + ", \"value\": {\"topicStringList\": [" +
           list + "], \"contextList\": [" + contexts + "]}}";
}

}  // namespace qvlink::subscriberSimFixture

#endif
