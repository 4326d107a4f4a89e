// Recaps through the manager: the RecapRequest per data set (its bytes
// quoted and read by openssl asn1parse, its prolog read by Python's
// struct), each on its data set's connection; the answers of requestRecap;
// a provider that refuses one send; and what the completion logs.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/logging/severity.h"
#include "foundation/system/guid.h"
#include "groups/api/wire/guidoption.h"
#include "groups/api/wire/messageprolog.h"
#include "src/services/requestprovider.h"
#include "src/subscriptions/subscriptionmanager.h"
#include "testing/judge.h"
#include "testing/stubrequestprovider.h"
#include "testing/subscriptionmanagerharness.h"
#include "tests/src/requests/berpayload_testutil.h"
#include "tests/src/subscriptions/subscriptionmanagerlogs_testutil.h"

namespace qvlink::subscriptionRecapTest {

using subscriptionManagerTest::loggedAt;
using subscriptionManagerTest::logs;
using testing_support::SubscriptionManagerHarness;

// Keeps every request handed to it; send number N (from 1) answers the
// code scripted for it (0 when none).
class RecordingRequestProvider : public testing_support::StubRequestProvider {
  public:
    // The arguments of one accepted send. Keeping the callback lets a test complete the request
    // itself, at a moment and with a result of its choosing.
    struct Sent {
        api::MessageProlog d_prolog;
        std::string d_payload;
        CorrelationId d_id;
        ResponseCallback d_callback;
        Identity d_identity;
        bool d_retry;
        ConnectionContext d_context{-1, 0};
    };

    int sendRequest(const api::MessageProlog& prolog, const foundation::Blob& payload,
                    const CorrelationId& id, const ResponseCallback& callback,
                    const Identity& identity, bool retry,
                    const ConnectionContext& context) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        // Refused calls count too, so script numbers refer to attempts and not to entries in
        // d_sent. After script(2, -1) the first call is kept, the second returns -1 and leaves no
        // trace in d_sent, and a third would be kept again.
        ++d_calls;
        const auto code = d_codes.find(d_calls);
        if (code != d_codes.end() && code->second != 0) {
            return code->second;
        }
        std::string bytes;
        for (int i = 0; i < payload.numDataBuffers(); ++i) {
            // Every buffer but the last is full. The last one may be larger than its content, so
            // its length comes from lastDataBufferLength(); taking its size would append bytes
            // that are not part of the message.
            const int size = i + 1 == payload.numDataBuffers() ? payload.lastDataBufferLength()
                                                                 : payload.buffer(i).size();
            bytes.append(payload.buffer(i).data(), static_cast<std::size_t>(size));
        }
        d_sent.push_back(Sent{prolog, bytes, id, callback, identity, retry, context});
        return 0;
    }

    // Has to be called before the send it is meant for, because the code is looked up at the
    // moment of the call. A code of 0 is the same as no script.
    void script(int call, int code)
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_codes[call] = code;
    }

    // Returns a copy, so a test can walk the requests and run their callbacks without holding the
    // lock, and can keep the callbacks after the manager is gone.
    std::vector<Sent> sent() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_sent;
    }

  private:
    mutable std::mutex d_mutex;
    std::map<int, int> d_codes;
    int d_calls = 0;
    std::vector<Sent> d_sent;
};

// A manager over the recording provider; subscription 3 has data sets of
// the stream handles 5 (connection 1:1), 6 (2:1) and 7 (1:1); subscription
// 4 has none.
struct RecapFixture {
    RecapFixture()
    {
        // Runs before any add(), so that the subscriptions are registered with the manager that
        // uses the recording provider.
        d_harness.rebuild({SubscriptionManagerOptions(), d_provider, nullptr, nullptr});
        auto three = add(3);
        three->addDataSet(nullptr, "u5", ConnectionContext(1, 1), 5, 50);
        three->addDataSet(nullptr, "u6", ConnectionContext(2, 1), 6, 60);
        three->addDataSet(nullptr, "u7", ConnectionContext(1, 1), 7, 70);
        add(4);
    }

    // The id must not be in use in this manager, or the EXPECT_TRUE below fails. The subscription
    // starts without data sets, which is all that id 4 needs; the constructor gives id 3 its
    // three.
    std::shared_ptr<SubscriptionInfo> add(std::uint64_t id)
    {
        auto request = std::make_shared<SubscriptionRequestInfo>();
        request->d_topic = std::make_shared<const std::string>("//tk/quotes/IBM");
        auto subscription =
            std::make_shared<SubscriptionInfo>(request, CorrelationId(id), nullptr, false);
        subscription->d_state = SubscriptionInfo::e_SUBSCRIBED;
        EXPECT_TRUE(manager().subscriptionCorrelation()->add(CorrelationId(id), subscription));
        return subscription;
    }

    SubscriptionManager& manager() { return *d_harness.d_manager; }

    // Declared before d_harness, so it is constructed first and destroyed last.
    std::shared_ptr<RecordingRequestProvider> d_provider =
        std::make_shared<RecordingRequestProvider>();
    SubscriptionManagerHarness d_harness;
};

// The RecapRequest of one stream handle, quoted.
const char* const k_RECAP_OF_5 = "30 80 A0 80 30 80 80 01 05 00 00 00 00 00 00";

// The 20-byte header of `prolog` read by Python's struct: "type packetBytes
// prologWords contextWords padding headerWords encoding".
std::string prologFields(const api::MessageProlog& prolog)
{
    // The raw bytes are passed to Python as hex text, since they could not stand in its source as
    // they are.
    const std::string image(reinterpret_cast<const char*>(prolog.data()),
                            static_cast<std::size_t>(prolog.numBytes()));
    // The format is big-endian without alignment: 1+1+2+4+2+1+1+4+1+1+2 = 20 bytes. The byte v[5]
    // packs two fields, with the context words in the low six bits and the padding in the top two,
    // so 0x41 prints as "1 1". v[8] is the byte at offset 16, whose low four bits are the
    // encoding.
    return testing_support::runPython(
        "import struct, binascii\n"
        "b = binascii.unhexlify('" + testing_support::toHex(image) + "')\n"
        "v = struct.unpack_from('>BBHIHBBIBBH', b)\n"
        "print(v[2], v[3], v[4], v[5] & 0x3f, v[5] >> 6, v[6], v[8] & 0x0f, end='')\n");
}

// Goes through what the provider was given for subscription 3 and checks it on independent paths:
// the payload against quoted bytes and openssl, the prolog against Python. The order of the
// requests must be that in which the data sets were added.
TEST(SubscriptionRecapTest, OneRequestPerDataSetOnItsOwnConnection)
{
    logs().clear();
    RecapFixture fixture;
    EXPECT_EQ(0, fixture.manager().requestRecap(CorrelationId(3)));
    const auto sent = fixture.d_provider->sent();
    ASSERT_EQ(3u, sent.size());
    const std::vector<ConnectionContext> contexts = {ConnectionContext(1, 1),
                                                     ConnectionContext(2, 1),
                                                     ConnectionContext(1, 1)};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string handle = "0" + std::to_string(5 + i);
        std::string expected = k_RECAP_OF_5;
        // Only the handle byte differs between the requests. find() lands on the length byte "01",
        // and 3 characters further is the "05" to replace; for i = 2 it becomes "07". This works
        // while handles are single digits.
        expected.replace(expected.find("01 05") + 3, 2, handle);
        EXPECT_EQ(expected, berPayloadTestUtil::spacedHex(sent[i].d_payload));
        bool accepted = false;
        const std::string parsed = berPayloadTestUtil::asn1parse(sent[i].d_payload, &accepted);
        EXPECT_TRUE(accepted) << parsed;
        EXPECT_EQ(contexts[i], sent[i].d_context);
        EXPECT_EQ(nullptr, sent[i].d_identity);
        EXPECT_FALSE(sent[i].d_retry);
        EXPECT_TRUE(sent[i].d_callback);
        // Type 1294, packet = prolog words x 4 + 16, one context-id word,
        // padding 1, 5 header words, BER.
        const int words = sent[i].d_prolog.prologNumWords();
        // The 16 is the payload plus its padding: the quoted request has 15 bytes, and one more
        // fills it up to a multiple of four. The prolog's own word count is taken from the object,
        // because its length is not fixed here.
        EXPECT_EQ("1294 " + std::to_string(words * 4 + 16) + " " + std::to_string(words) +
                      " 1 1 5 2",
                  prologFields(sent[i].d_prolog));
        // Reads the encoding straight from byte 16, the same byte that prologFields reports last.
        EXPECT_EQ(2, sent[i].d_prolog.data()[16] & 0x0F);
    }
    // A new autogenerated id per request.
    EXPECT_NE(sent[0].d_id, sent[1].d_id);
    EXPECT_NE(sent[1].d_id, sent[2].d_id);
    EXPECT_NE(sent[0].d_id, sent[2].d_id);

    int traced = 0;
    // rfind(text, 0) looks at position 0 only, so it is a prefix test. Each matching line adds 1,
    // giving one trace line per data set.
    for (const std::string& line : loggedAt(foundation::Severity::e_TRACE)) {
        traced += line.rfind("Encoding and sending RecapRequest: ", 0) == 0 &&
                  line.find(" to context: ") != std::string::npos;
    }
    EXPECT_EQ(3, traced);
}

TEST(SubscriptionRecapTest, Answers)
{
    struct Case {
        const char* d_name;
        std::uint64_t d_id;
        bool d_stop;
        int d_refusedSend;  // 0: none
        int d_result;
        std::vector<std::int64_t> d_sentHandles;
        int d_severity;
        std::string d_logged;  // the start of one line at d_severity
    };
    // A refused send is logged but not returned: the result stays 0. It also ends the loop over
    // the data sets, so with the second send refused only handle 5 is in the record and 7 is not
    // tried. An unknown id gives -1 and a stopped manager -2, with nothing sent in either case.
    const std::vector<Case> cases = {
        {"found", 3, false, 0, 0, {5, 6, 7}, 0, ""},
        {"no data sets", 4, false, 0, 0, {}, 0, ""},
        {"unknown", 9, false, 0, -1, {}, foundation::Severity::e_WARN,
         "Failed to send recap request:  Cannot find subscription by correlation id"},
        {"stopped", 3, true, 0, -2, {}, foundation::Severity::e_DEBUG,
         "requestRecap called after stop()"},
        {"second send refused", 3, false, 2, 0, {5}, foundation::Severity::e_WARN,
         "Failed to send recap request for stream handle: 6 to connection: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_name);
        // The capture is shared by the whole test program, so lines from an earlier row or test
        // would otherwise be counted here.
        logs().clear();
        RecapFixture fixture;
        if (c.d_refusedSend) {
            fixture.d_provider->script(c.d_refusedSend, -1);
        }
        // Stops after the fixture has registered subscription 3, so the row shows the answer for
        // an id that had been added before.
        if (c.d_stop) {
            fixture.manager().stop();
        }
        EXPECT_EQ(c.d_result, fixture.manager().requestRecap(CorrelationId(c.d_id)));
        std::vector<std::int64_t> handles;
        for (const auto& sent : fixture.d_provider->sent()) {
            api::protocol::RecapRequest request;
            // Decoding gives the handle as a number to compare with the row. The ASSERT on the
            // list size guards the [0] accesses that follow.
            ASSERT_EQ(0, berPayloadTestUtil::decodeBerHex(
                             &request, berPayloadTestUtil::spacedHex(sent.d_payload)));
            ASSERT_EQ(1u, request.recapList().size());
            EXPECT_TRUE(request.recapList()[0].resumeFrom().isNull());
            handles.push_back(request.recapList()[0].subscriptionHandle());
        }
        EXPECT_EQ(c.d_sentHandles, handles);
        // Severity 0 marks a row that expects no particular line. Otherwise exactly one line must
        // start with the given text, so a message logged twice fails as well.
        if (c.d_severity != 0) {
            int found = 0;
            for (const std::string& line : loggedAt(c.d_severity)) {
                found += line.rfind(c.d_logged, 0) == 0;
            }
            EXPECT_EQ(1, found);
        }
        // Warnings are allowed only in rows that expect one. The stopped row, which expects a
        // debug line, must therefore be free of them too.
        EXPECT_TRUE(loggedAt(foundation::Severity::e_WARN).empty() ||
                    c.d_severity == foundation::Severity::e_WARN);
    }
}

TEST(SubscriptionRecapTest, TheCompletionOnlyLogs)
{
    logs().clear();
    // RecapResponse { recapResults { { subscriptionHandle 5, resultCode {
    // result 0 } } } }, written by hand.
    const std::string response =
        "30 80 A0 80 30 80 80 01 05 A1 80 80 01 00 00 00 00 00 00 00 00 00";
    api::MessageProlog withGuid(1295, 0);
    withGuid.setPayloadEncoding(2);
    foundation::Guid guid;
    // Bytes 0x10 to 0x1F all differ, so a swapped or dropped byte would show in the printed id.
    for (int i = 0; i < 16; ++i) {
        guid.d_bytes[i] = static_cast<unsigned char>(0x10 + i);
    }
    ASSERT_EQ(0, api::setGuidOption(&withGuid, &guid));
    api::MessageProlog withoutGuid(1295, 0);
    withoutGuid.setPayloadEncoding(2);
    // Built with the same RequestGuid text conversion for the comparison below, so the check is
    // that the guid from the prolog reaches the log line.
    const std::string requestId =
        " { RequestId=" + std::string(RequestGuid(guid.d_bytes).text()) + " }";

    struct Case {
        const char* d_name;
        int d_type;
        bool d_withGuid;
        std::string d_payload;
        int d_severity;
        std::string d_logged;
    };
    // The type is a plain int so that a row can pass 6 by number; it is cast when the callback is
    // run. In the undecodable row the last element announces five bytes and none follow. Partial
    // and final answers are expected to log alike.
    const std::vector<Case> cases = {
        {"answer", RequestResult::FINAL_RESPONSE, true, response, foundation::Severity::e_TRACE,
         "RecapResponse "},
        {"partial answer", RequestResult::PARTIAL_RESPONSE, false, response,
         foundation::Severity::e_TRACE, "RecapResponse "},
        {"undecodable", RequestResult::FINAL_RESPONSE, true, "30 80 A0 05",
         foundation::Severity::e_WARN, "Failed to decode recap response"},
        {"time-out", RequestResult::TIMEOUT, true, "", foundation::Severity::e_WARN,
         "Recap request error response"},
        {"time-out without guid", RequestResult::TIMEOUT, false, "",
         foundation::Severity::e_WARN, "Recap request error response"},
        {"send failure", 6, false, "", foundation::Severity::e_WARN,
         "Recap request error response"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_name);
        RecapFixture fixture;
        // Sends three requests to obtain a real completion callback; only the first of them is
        // completed.
        ASSERT_EQ(0, fixture.manager().requestRecap(CorrelationId(3)));
        const auto sent = fixture.d_provider->sent();
        ASSERT_FALSE(sent.empty());
        berPayloadTestUtil::PayloadBlob payload(testing_support::bytesFromHex(c.d_payload));
        // Cleared after the request, since sending also writes three trace lines. Without this the
        // trace rows would find four lines instead of one.
        logs().clear();
        sent[0].d_callback(static_cast<RequestResult::Type>(c.d_type),
                           c.d_withGuid ? withGuid : withoutGuid, payload.blob(), nullptr);
        const std::vector<std::string> lines = loggedAt(c.d_severity);
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(0u, lines[0].rfind(c.d_logged, 0)) << lines[0];
        // The request id must appear exactly when the prolog carries a guid. Without one the line
        // has to leave the whole part out, not print an empty id.
        const bool named = lines[0].find(" { RequestId=") != std::string::npos;
        EXPECT_EQ(c.d_withGuid, named) << lines[0];
        if (c.d_withGuid) {
            EXPECT_NE(std::string::npos, lines[0].find(requestId)) << lines[0];
        }
        if (c.d_severity == foundation::Severity::e_TRACE) {
            // Shows that the response was really decoded, as the handle 5 appears by its field
            // name.
            EXPECT_NE(std::string::npos, lines[0].find("subscriptionHandle = 5")) << lines[0];
            EXPECT_TRUE(loggedAt(foundation::Severity::e_WARN).empty());
        }
        // No outcome, failures included, may publish a status event or send again: the count stays
        // at the three original requests, so there is no retry.
        EXPECT_TRUE(fixture.d_harness.d_statusPublisher->events().empty());
        EXPECT_EQ(3u, fixture.d_provider->sent().size());
    }

    // After stop the completion only says so.
    RecapFixture fixture;
    // The request has to be made before stop(), because afterwards requestRecap returns -2 and
    // there would be no callback to run.
    ASSERT_EQ(0, fixture.manager().requestRecap(CorrelationId(3)));
    const auto sent = fixture.d_provider->sent();
    fixture.manager().stop();
    logs().clear();
    berPayloadTestUtil::PayloadBlob payload(testing_support::bytesFromHex(response));
    sent[0].d_callback(RequestResult::FINAL_RESPONSE, withGuid, payload.blob(), nullptr);
    // Compares the whole list, so this must be the single debug line. The response is decodable,
    // and the missing trace line shows that it was not reported.
    EXPECT_EQ(std::vector<std::string>{"recapRequestCb called after stop()"},
              loggedAt(foundation::Severity::e_DEBUG));
    EXPECT_TRUE(loggedAt(foundation::Severity::e_TRACE).empty());

    // Once the manager is gone the completion does nothing.
    fixture.d_harness.d_manager.reset();
    // Drops whatever destroying the manager may have logged, so that the check below sees the
    // callback's output alone.
    logs().clear();
    // The callback in `sent` outlives the manager, so it must cope with the manager's absence. The
    // check looks at all records, not just those of the manager's category.
    sent[0].d_callback(RequestResult::TIMEOUT, withGuid, foundation::Blob(), nullptr);
    EXPECT_TRUE(logs().records().empty());
}

}  // namespace qvlink::subscriptionRecapTest
