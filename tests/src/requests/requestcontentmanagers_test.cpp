// The request content managers: the frame (request contents and the
// map-based result step), the six managers with their differences, their
// cuts under the size limit, the set of one bundle and its factory. Payloads
// are judged by openssl asn1parse and pyasn1, prologs by Python's struct.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/logging/severity.h"
#include "groups/api/messages/protocol.h"
#include "groups/api/wire/messageprolog.h"
#include "src/requests/bundler.h"
#include "src/requests/desubscriptionrequestcontentmanagerimpl.h"
#include "src/requests/openrequestcontentmanager.h"
#include "src/requests/requestcontentmanagersimpl.h"
#include "src/requests/requestcontentmanagerutil.h"
#include "src/requests/resolveandrouterequestcontentmanager.h"
#include "src/requests/resubscriptionrequestcontentmanagerimpl.h"
#include "src/requests/routerequestcontentmanager.h"
#include "src/requests/sessionutil.h"
#include "src/requests/subscriptionrequestcontentmanagerimpl.h"
#include "src/services/serviceimpl.h"
#include "testing/childprocess.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"
#include "testing/logcapture.h"
#include "tests/src/requests/berpayload_testutil.h"

namespace qvlink::requestContentManagersTest {
namespace {

namespace proto = api::protocol;
using berPayloadTestUtil::spacedHex;
using Type = RequestResult::Type;
using Strings = std::vector<std::string>;

constexpr Type k_FINAL = RequestResult::FINAL_RESPONSE;
constexpr Type k_PARTIAL = RequestResult::PARTIAL_RESPONSE;
// The largest size estimate one message may have, in bytes. cutLengths builds entries that hit it
// exactly and then pass it by one.
constexpr std::int64_t k_LIMIT = 11324620;

foundation::BlobBufferFactory* bufferFactory()
{
    static foundation::PooledBlobBufferFactory factory(1000);
    return &factory;
}

std::string bytesOf(const foundation::Blob& blob)
{
    std::string data(static_cast<std::size_t>(blob.dataLength()), '\0');
    foundation::BlobUtil::copy(data.data(), blob, 0, blob.dataLength());
    return data;
}

std::string prologBytes(const api::MessageProlog& prolog)
{
    return std::string(reinterpret_cast<const char*>(prolog.data()),
                       static_cast<std::size_t>(prolog.numBytes()));
}

template <class T>
foundation::Blob berBlob(const T& message)
{
    foundation::Blob blob(bufferFactory());
    EXPECT_EQ(0, SessionUtil::encodeBer(&blob, message));
    return blob;
}

foundation::Blob rawBlob(const std::string& bytes)
{
    // Takes the bytes as they are, which lets tests feed payloads that no encoder would produce,
    // such as a cut-off integer.
    foundation::Blob blob(bufferFactory());
    foundation::BlobUtil::append(&blob, bytes.data(), 0, static_cast<int>(bytes.size()));
    return blob;
}

template <class T>
T decodePayload(const RequestContent& content)
{
    T message;
    // T can't be deduced from the argument, so callers name the request type. The 2 is the
    // encoding that responseProlog also uses by default, and it reads back what encodeBer writes.
    EXPECT_EQ(0, SessionUtil::decodeBer(&message, 2, content.payload));
    return message;
}

api::MessageProlog responseProlog(int encoding = 2)
{
    // Response prologs differ here in their payload encoding alone; the XML row passes 1 to have a
    // BER payload labelled as XML.
    api::MessageProlog prolog;
    prolog.setPayloadEncoding(encoding);
    return prolog;
}

// The result calls of one kind, each "TYPE [id id:null ...] guid|-".
template <class R>
class Recorder {
  public:
    Bundler::ResultCallback<R> callback()
    {
        // The lambda keeps this, so the recorder is declared before the manager and the contents
        // that hold the callback. One call gives one line: ids 102 and 103 with a GUID become
        // "FINAL_RESPONSE [102 103] guid", and an id without a result gets ":null".
        return [this](Type type, const std::vector<Bundler::ResultIdAndResult<R>>& results,
                      const RequestGuid* guid) {
            std::string line = RequestResult::toString(type);
            line += " [";
            for (std::size_t i = 0; i < results.size(); ++i) {
                line += (i ? " " : "") + std::to_string(results[i].resultId);
                if (results[i].result.isNull()) {
                    line += ":null";
                }
                else {
                    // Values are collected apart from the lines and without the null ones, so an
                    // index into results() counts the answered entries over the recorder's life;
                    // take() doesn't reset it.
                    d_results.push_back(results[i].result.value());
                }
            }
            line += guid ? "] guid" : "] -";
            d_calls.push_back(line);
        };
    }
    Strings take()
    {
        Strings calls;
        // The swap empties the record, so the next check sees just the calls made after this one.
        calls.swap(d_calls);
        return calls;
    }
    const std::vector<R>& results() const { return d_results; }

  private:
    Strings d_calls;
    std::vector<R> d_results;
};

const RequestGuid& someGuid()
{
    // One static object, so the pointer given to callbacks stays valid and its text can be looked
    // for in the log.
    static const RequestGuid guid;
    return guid;
}

void answer(const RequestContent& content, Type type, const foundation::Blob& payload,
            int encoding = 2)
{
    // Passes a GUID, so a call that hands it on is recorded with "guid" and one that drops it with
    // "-".
    content.responseCallback(type, responseProlog(encoding), payload, &someGuid());
}

void fail(const RequestContent& content, Type type)
{
    // A failure comes without a message: the prolog and payload are empty and the GUID is null, so
    // what is reported has to come from the entries kept at encode time.
    content.responseCallback(type, api::MessageProlog(), foundation::Blob(), nullptr);
}

proto::DesubscriptionResponse desubscriptionAnswer(const std::vector<std::int64_t>& handles)
{
    proto::DesubscriptionResponse response;
    for (const std::int64_t handle : handles) {
        response.desubscriptionResult().emplace_back();
        response.desubscriptionResult().back().subscriptionHandle() = handle;
    }
    return response;
}

// The python judge's bytes for a Python expression giving bytes.
std::string pythonBytes(const std::string& expression)
{
    std::string output;
    EXPECT_TRUE(testing_support::runPython(
        "import struct, sys\nsys.stdout.write((" + expression + ").hex())\n", &output))
        << output;
    return testing_support::bytesFromHex(output);
}

std::string pyasn1Indefinite(const std::string& expression)
{
    // The indefinite form is compared, in which nested values open with the length byte 80 and
    // close with two zero bytes, since that is how the payloads here are encoded.
    return berPayloadTestUtil::pyasn1Forms(expression).d_indefinite;
}

std::shared_ptr<const ServiceImpl> makeService()
{
    return std::make_shared<const ServiceImpl>("//svc/test", 1);
}

// ---- the frame

TEST(RequestContentFrameTest, PrologOfADesubscriptionRequestAndThePaddingOfPayloads)
{
    proto::DesubscriptionRequest request;
    request.subscriptionHandle().push_back(5);
    RequestContent content;
    bool called = false;
    ASSERT_EQ(0, RequestContentManagerUtil::makeRequestContent(
                     &content, request,
                     [&called](Type, const api::MessageProlog&, const foundation::Blob&,
                               const RequestGuid*) { called = true; },
                     1210, bufferFactory()));
    // The payload is 30 80, A0 80, 02 01 05 and two end markers of two zero bytes: 2 + 2 + 3 + 4 =
    // 11 bytes.
    EXPECT_EQ(11, content.payload.dataLength());
    // The length field counts the 24-byte prolog, the payload and its padding: 24 + 11 + 1 = 36,
    // written 00 00 00 24. The next 00 06 is the prolog's size in 4-byte words, and in 41 the
    // upper two bits hold the padding of 1.
    EXPECT_EQ("01 06 04 BA 00 00 00 24 00 06 41 05 00 00 00 00 02 00 00 00 00 00 00 00",
              spacedHex(prologBytes(content.prolog)));
    // The same bytes a second time from Python's struct, so a slip in the hand-written line would
    // show as a disagreement.
    EXPECT_EQ(pythonBytes("struct.pack('>BBHIHBBIBBHI', 1, 6, 1210, 24 + 12, 6, 0x41, 5, 0, 2, "
                          "0, 0, 0)"),
              prologBytes(content.prolog));
    content.responseCallback(k_FINAL, api::MessageProlog(), foundation::Blob(), nullptr);
    EXPECT_TRUE(called);

    struct Row {
        int d_payloadBytes;
        int d_padding;
    };
    // Payloads are padded up to a multiple of four bytes: 5 needs 3 more, 8 needs none.
    for (const Row& row : {Row{5, 3}, Row{8, 0}}) {
        RequestContent padded;
        RequestContentManagerUtil::fillContent(
            &padded, rawBlob(std::string(static_cast<std::size_t>(row.d_payloadBytes), 'x')), {},
            1208);
        const std::string bytes = prologBytes(padded.prolog);
        const std::string judged = pythonBytes(
            "struct.pack('>BBHIHBB', 1, 6, 1208, 24 + " + std::to_string(row.d_payloadBytes) +
            " + " + std::to_string(row.d_padding) + ", 6, " +
            std::to_string(row.d_padding * 64 + 1) + ", 5)");
        // Twelve bytes are as far as the judge's format goes. For 5 payload bytes they hold a
        // length of 24 + 5 + 3 = 32 and a padding byte of 3 * 64 + 1 = 193.
        EXPECT_EQ(spacedHex(judged), spacedHex(bytes.substr(0, 12))) << row.d_payloadBytes;
        EXPECT_EQ(row.d_padding, padded.prolog.payloadPadding());
    }
}

// One request of the desubscription manager, carrying handles 1, 2 and 3
// (result ids 101, 102, 103), answered by a script of results.
struct Answer {
    Type d_type;
    // e_UNDECODABLE and e_FAILURE ignore the handles. e_XML encodes them in BER like e_HANDLES and
    // differs in the prolog's encoding alone.
    enum { e_HANDLES, e_UNDECODABLE, e_XML, e_FAILURE } d_kind;
    std::vector<std::int64_t> d_handles;
};

struct FrameRow {
    const char* d_name;
    std::vector<Answer> d_answers;
    Strings d_calls;
    Strings d_warnings;
};

TEST(RequestContentFrameTest, MapBasedResultStep)
{
    // Entries leave the request as results arrive, and a later step works on what is left. With a
    // FINAL answering handle 2, id 102 is reported with the GUID, then 101 and 103 as null in a
    // second call without it. An undecodable PARTIAL uses up the three entries as null, so handle
    // 1 in the later FINAL is unexpected and that call is empty. A failure makes one call even if
    // no entry is left. Results come in the order of the response, hence [103 101 102].
    const std::vector<FrameRow> rows = {
        {"FINAL answering all",
         {{k_FINAL, Answer::e_HANDLES, {3, 1, 2}}},
         {"FINAL_RESPONSE [103 101 102] guid"},
         {}},
        {"FINAL with entries left",
         {{k_FINAL, Answer::e_HANDLES, {2}}},
         {"FINAL_RESPONSE [102] guid", "FINAL_RESPONSE [101:null 103:null] -"},
         {"Received FINAL_RESPONSE, but not all the entries in the request got a result"}},
        {"PARTIAL then FINAL",
         {{k_PARTIAL, Answer::e_HANDLES, {1}}, {k_FINAL, Answer::e_HANDLES, {2, 3}}},
         {"PARTIAL_RESPONSE [101] guid", "FINAL_RESPONSE [102 103] guid"},
         {}},
        {"undecodable PARTIAL",
         {{k_PARTIAL, Answer::e_UNDECODABLE, {}}, {k_FINAL, Answer::e_HANDLES, {1}}},
         {"PARTIAL_RESPONSE [101:null 102:null 103:null] -", "FINAL_RESPONSE [] guid"},
         {"Failed to decode response",
          "Unexpected subscription handle \"1\" in DesubscriptionResponse"}},
        {"XML read as empty",
         {{k_FINAL, Answer::e_XML, {1, 2, 3}}},
         {"FINAL_RESPONSE [] guid", "FINAL_RESPONSE [101:null 102:null 103:null] -"},
         {"Received FINAL_RESPONSE, but not all the entries in the request got a result"}},
        {"TIMEOUT after all were answered",
         {{k_PARTIAL, Answer::e_HANDLES, {1, 2, 3}}, {RequestResult::TIMEOUT, Answer::e_FAILURE, {}}},
         {"PARTIAL_RESPONSE [101 102 103] guid", "TIMEOUT [] -"},
         {}},
        {"IO_ERROR",
         {{RequestResult::IO_ERROR, Answer::e_FAILURE, {}}},
         {"IO_ERROR [101:null 102:null 103:null] -"},
         {}},
        {"SEND_FAILURE after a PARTIAL",
         {{k_PARTIAL, Answer::e_HANDLES, {2}}, {RequestResult::SEND_FAILURE, Answer::e_FAILURE, {}}},
         {"PARTIAL_RESPONSE [102] guid", "SEND_FAILURE [101:null 103:null] -"},
         {}},
    };
    testing_support::runInChild([&rows] {
        testing_support::LogCapture capture;
        for (const FrameRow& row : rows) {
            Recorder<proto::DesubscriptionResult> recorder;
            DesubscriptionRequestContentManagerImpl manager(recorder.callback());
            manager.add(1, 101);
            manager.add(2, 102);
            manager.add(3, 103);
            std::vector<RequestContent> contents;
            ASSERT_EQ(0, manager.encode(&contents, bufferFactory()));
            ASSERT_EQ(1u, contents.size());
            // Drops what the encode and earlier rows logged; the logger name is the same for each
            // row, so old warnings would be counted again.
            capture.observer().clear();
            // The steps of a script go through the same content's callback, so the entries still
            // unanswered carry over from one answer to the next.
            for (const Answer& step : row.d_answers) {
                switch (step.d_kind) {
                  case Answer::e_HANDLES:
                    answer(contents[0], step.d_type, berBlob(desubscriptionAnswer(step.d_handles)));
                    break;
                  case Answer::e_UNDECODABLE:
                    // The last two bytes announce an integer of nine bytes and nothing follows, so
                    // decoding fails. The literal has no zero byte in it, which would cut the
                    // string short.
                    answer(contents[0], step.d_type, rawBlob("\x30\x80\xA0\x80\x02\x09"));
                    break;
                  // The handles are in the payload, but the encoding 1 in the prolog makes the
                  // response read as empty: no decode warning, an empty FINAL, then the nulls.
                  case Answer::e_XML:
                    answer(contents[0], step.d_type, berBlob(desubscriptionAnswer(step.d_handles)),
                           1);
                    break;
                  case Answer::e_FAILURE:
                    fail(contents[0], step.d_type);
                    break;
                }
            }
            EXPECT_EQ(row.d_calls, recorder.take()) << row.d_name;
            Strings warnings;
            for (const testing_support::LoggedRecord& record :
                 capture.observer().recordsOf("qvlink.DesubscriptionRequestContentManager")) {
                // The logger also gets debug records, such as the text of an encoded request; the
                // rows list warnings alone.
                if (record.d_severity == foundation::Severity::e_WARN) {
                    warnings.push_back(record.d_message);
                }
            }
            EXPECT_EQ(row.d_warnings, warnings) << row.d_name;
        }
    });
}

// ---- the managers

TEST(RequestContentManagersTest, SubscriptionGroupsOrdersAndMatchesByTopic)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Recorder<proto::SubscriptionResult> recorder;
        SubscriptionRequestContentManagerImpl manager(recorder.callback());
        const auto service = makeService();
        manager.add({"T2", service, false}, 1);
        manager.add({"T1", service, false}, 2);
        manager.add({"T2", service, false}, 3);
        // The true flag puts this topic in a message of its own, although the service is the same.
        manager.add({"R", service, true}, 4);
        std::vector<RequestContent> contents;
        ASSERT_EQ(0, manager.encode(&contents, bufferFactory()));
        ASSERT_EQ(2u, contents.size());
        const auto first = decodePayload<proto::SubscriptionRequest>(contents[0]);
        const auto second = decodePayload<proto::SubscriptionRequest>(contents[1]);
        // The group with the flag set comes first, though its topic was added last.
        EXPECT_TRUE(first.resolveRequired());
        EXPECT_FALSE(second.resolveRequired());
        EXPECT_EQ(1u, first.topicStringList().size());
        // Topics are sorted and duplicates are kept, so T2 is sent twice, once for id 1 and once
        // for id 3.
        ASSERT_EQ(3u, second.topicStringList().size());
        EXPECT_EQ("T1", second.topicStringList()[0]);
        EXPECT_EQ("T2", second.topicStringList()[1]);
        EXPECT_EQ("T2", second.topicStringList()[2]);
        EXPECT_EQ(1208, contents[1].prolog.messageType());

        proto::SubscriptionResponse response;
        for (const char* uts : {"T2", "X", "T2"}) {
            response.subscriptionResult().emplace_back();
            response.subscriptionResult().back().uts() = uts;
        }
        // The handle is set on the second T2 alone. Equal topics are matched in the order of their
        // adds, so it should land on id 3. X yields a warning and no result, which makes this one
        // index 1 in the recorder's results.
        response.subscriptionResult()[2].subscriptionHandle() = 77;
        answer(contents[1], k_PARTIAL, berBlob(response));
        EXPECT_EQ(Strings{"PARTIAL_RESPONSE [1 3] guid"}, recorder.take());
        EXPECT_EQ(77, recorder.results()[1].subscriptionHandle());
        EXPECT_EQ(1u, capture.observer()
                          .find("qvlink.SubscriptionRequestContentManager",
                                foundation::Severity::e_WARN,
                                "Unexpected topic \"X\" in SubscriptionResponse")
                          .size());
        // T1, id 2, was the one topic left unanswered by the PARTIAL, so the failure reports it
        // alone.
        fail(contents[1], RequestResult::TIMEOUT);
        EXPECT_EQ(Strings{"TIMEOUT [2:null] -"}, recorder.take());
        // Nothing is left after an encode.
        contents.clear();
        EXPECT_EQ(0, manager.encode(&contents, bufferFactory()));
        EXPECT_TRUE(contents.empty());
    });
}

TEST(RequestContentManagersTest, ResubscriptionKeysByTopicAndHandle)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Recorder<proto::ResubscriptionResult> recorder;
        ResubscriptionRequestContentManagerImpl manager(recorder.callback());
        const auto service = makeService();
        manager.add({"A", 9, service, false}, 1);
        // Added after handle 9 but sent before it: pairs with the same topic are ordered by
        // handle.
        manager.add({"A", 4, service, false}, 2);
        manager.add({"A", 9, service, false}, 3);  // the same pair: not recorded
        std::vector<RequestContent> contents;
        ASSERT_EQ(0, manager.encode(&contents, bufferFactory()));
        ASSERT_EQ(1u, contents.size());
        EXPECT_EQ(1216, contents[0].prolog.messageType());
        const auto request = decodePayload<proto::ResubscriptionRequest>(contents[0]);
        ASSERT_EQ(2u, request.resubscriptionList().size());
        EXPECT_EQ(4, request.resubscriptionList()[0].subscriptionHandle());
        EXPECT_EQ(9, request.resubscriptionList()[1].subscriptionHandle());

        proto::ResubscriptionResponse response;
        response.resubscriptionResult().emplace_back();
        response.resubscriptionResult().back().uts() = "A";
        response.resubscriptionResult().back().subscriptionHandle() = 5;  // another handle
        response.resubscriptionResult().emplace_back();
        response.resubscriptionResult().back().uts() = "A";
        response.resubscriptionResult().back().subscriptionHandle() = 4;
        answer(contents[0], k_FINAL, berBlob(response));
        // The result for handle 5 matches no pair and is warned about by its topic, although A
        // itself was requested. Handle 4 answers id 2, and handle 9 is left for the null call. Id
        // 3, the repeated pair, appears in neither. The parentheses keep the commas in the braces
        // from splitting the macro's arguments.
        EXPECT_EQ(Strings({"FINAL_RESPONSE [2] guid", "FINAL_RESPONSE [1:null] -"}),
                  recorder.take());
        EXPECT_EQ(1u, capture.observer()
                          .find("qvlink.ResubscriptionRequestContentManager",
                                foundation::Severity::e_WARN,
                                "Unexpected topic \"A\" in ResubscriptionResponse")
                          .size());
    });
}

TEST(RequestContentManagersTest, DesubscriptionBytesOrderAndHandles)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Recorder<proto::DesubscriptionResult> recorder;
        DesubscriptionRequestContentManagerImpl manager(recorder.callback());
        manager.add(7, 1);
        manager.add(-3, 2);
        manager.add(5, 11);
        // A second add of handle 5 replaces the id of the first: the handle is sent once and its
        // answer goes to 12, and 11 isn't reported, not even as left over.
        manager.add(5, 12);
        std::vector<RequestContent> contents;
        ASSERT_EQ(0, manager.encode(&contents, bufferFactory()));
        ASSERT_EQ(1u, contents.size());
        const std::string payload = bytesOf(contents[0].payload);
        // Handles are sorted as signed numbers, so -3, the single byte FD in two's complement,
        // comes first. The outer 30 80 and the list's A0 80 are closed by the four zeros at the
        // end.
        EXPECT_EQ("30 80 A0 80 02 01 FD 02 01 05 02 01 07 00 00 00 00", spacedHex(payload));
        EXPECT_EQ(pyasn1Indefinite("Seq((0, List(-3, 5, 7)))"), payload);
        berPayloadTestUtil::expectAsn1Parses(spacedHex(payload));
        EXPECT_EQ(1u, capture.observer()
                          .find("qvlink.DesubscriptionRequestContentManager",
                                foundation::Severity::e_DEBUG,
                                "DesubscriptionRequest = [ subscriptionHandle = [ -3 5 7 ] ]")
                          .size());
        answer(contents[0], k_FINAL, berBlob(desubscriptionAnswer({5, 9, -3, 7})));
        // The results keep the response's order; 9 was not asked for and yields a warning in place
        // of a result.
        EXPECT_EQ(Strings{"FINAL_RESPONSE [12 2 1] guid"}, recorder.take());
        EXPECT_EQ(1u, capture.observer()
                          .find("qvlink.DesubscriptionRequestContentManager",
                                foundation::Severity::e_WARN,
                                "Unexpected subscription handle \"9\" in DesubscriptionResponse")
                          .size());
    });

    // A message holds at most 100,000 handles, a limit by count besides the one by bytes. At about
    // five bytes a handle the size limit is far away, so it is the count that sends handle 100,001
    // to a second message.
    for (const int count : {100000, 100001}) {
        Recorder<proto::DesubscriptionResult> recorder;
        DesubscriptionRequestContentManagerImpl manager(recorder.callback());
        // Added from the highest down, so that a message starting with 1 proves the sort and not
        // the add order.
        for (int i = count; i > 0; --i) {
            manager.add(i, i);
        }
        std::vector<RequestContent> contents;
        ASSERT_EQ(0, manager.encode(&contents, bufferFactory()));
        ASSERT_EQ(count == 100000 ? 1u : 2u, contents.size());
        const auto request = decodePayload<proto::DesubscriptionRequest>(contents[0]);
        ASSERT_EQ(100000u, request.subscriptionHandle().size());
        EXPECT_EQ(1, request.subscriptionHandle().front());
        EXPECT_EQ(100000, request.subscriptionHandle().back());
        if (count == 100001) {
            const auto last = decodePayload<proto::DesubscriptionRequest>(contents[1]);
            ASSERT_EQ(1u, last.subscriptionHandle().size());
            EXPECT_EQ(100001, last.subscriptionHandle()[0]);
        }
    }
}

proto::ResolveAndRouteResult resolveAndRouteResult(int id)
{
    proto::ResolveAndRouteResult result;
    result.resolveAndRouteId() = id;
    // The test that uses this looks at the ids, so an empty topic routing is enough as the choice.
    result.choice().makeTopicRouting();
    return result;
}

TEST(RequestContentManagersTest, ResolveAndRouteGroupsByRouterSetAndNumbersPerMessage)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Recorder<proto::ResolveAndRouteResult> recorder;
        ResolveAndRouteRequestContentManager manager(recorder.callback());
        manager.add({"t0", {"b", "a"}}, 1);
        // The router lists b, a and a, b count as the same set, so the entries with these two
        // routers share one message.
        manager.add({"t1", {"a", "b"}}, 2);
        manager.add({"t0", {"b", "a"}}, 3);
        manager.add({"t3", {"a", "b"}}, 4);
        manager.add({"u", {"a|b"}}, 5);  // one router id holding the separator
        std::vector<RequestContent> contents;
        ASSERT_EQ(0, manager.encode(&contents, bufferFactory()));
        ASSERT_EQ(2u, contents.size());
        const RequestContent* shared = nullptr;
        // The order of the two messages is left open, so each is recognised by its number of
        // entries: four in the shared group and one for u.
        for (const RequestContent& content : contents) {
            EXPECT_EQ(1288, content.prolog.messageType());
            const auto request = decodePayload<proto::ResolveAndRouteRequest>(content);
            if (request.resolveAndRouteList().size() == 4) {
                shared = &content;
                const auto& reachable = request.connectivity().reachableList();
                ASSERT_EQ(2u, reachable.size());
                // The message lists the routers in the order of the group's first add, b before a,
                // and not sorted.
                EXPECT_EQ("b", reachable[0].choice().routerId());
                EXPECT_EQ("a", reachable[1].choice().routerId());
                // Entry ids count from 0 within the message and are what a response refers to. The
                // other message has its own 0, so an id means nothing without the content it
                // belongs to.
                for (int k = 0; k < 4; ++k) {
                    EXPECT_EQ(k, request.resolveAndRouteList()[static_cast<std::size_t>(k)].id());
                }
            }
            else {
                ASSERT_EQ(1u, request.resolveAndRouteList().size());
                EXPECT_EQ("u", request.resolveAndRouteList()[0].topic());
                EXPECT_EQ(0, request.resolveAndRouteList()[0].id());
                // The grouping key can't be a plain join of the router ids with that separator:
                // "a|b" would then fall in with a and b.
                ASSERT_EQ(1u, request.connectivity().reachableList().size());
                EXPECT_EQ("a|b", request.connectivity().reachableList()[0].choice().routerId());
            }
        }
        ASSERT_NE(nullptr, shared);

        proto::ResolveAndRouteResponse response;
        // Ids -1 and 4 lie just outside 0 to 3, and the second 3 repeats an answered entry. That
        // leaves 3 and 0, which are result ids 4 and 1; entries 1 and 2 become the null ids 2 and
        // 3. Unlike in the map-based step, that second call carries the GUID.
        for (const int id : {-1, 3, 0, 3, 4}) {
            response.resultList().push_back(resolveAndRouteResult(id));
        }
        capture.observer().clear();
        answer(*shared, k_FINAL, berBlob(response));
        EXPECT_EQ(Strings({"FINAL_RESPONSE [4 1] guid", "FINAL_RESPONSE [2:null 3:null] guid"}),
                  recorder.take());
        const std::string guidText(someGuid().text());
        const Strings warnings = capture.observer().find(
            "qvlink.ResolveAndRouteRequestContentManager", foundation::Severity::e_WARN, "");
        ASSERT_EQ(4u, warnings.size());
        // rfind from position 0 finds the text at the start or not at all, so this is a prefix
        // test; the request's id follows later in the same message.
        EXPECT_EQ(0u, warnings[0].rfind("Unexpected route id: -1 in ResolveAndRouteResponse", 0));
        EXPECT_EQ(0u,
                  warnings[1].rfind("Multiple results for resolve and route id: 3. Ignoring.", 0));
        EXPECT_EQ(0u, warnings[2].rfind("Unexpected route id: 4 in ResolveAndRouteResponse", 0));
        // The topics left over are listed in entry order: entry 1 is t1 and entry 2 is the
        // repeated t0.
        EXPECT_EQ(0u, warnings[3].rfind("Received FINAL_RESPONSE, but not all the elements in "
                                        "the request got a result\n>>> t1\n>>> t0",
                                        0));
        for (const std::string& warning : warnings) {
            EXPECT_NE(std::string::npos, warning.find("RequestId"));
            EXPECT_NE(std::string::npos, warning.find(guidText)) << warning;
        }

        // The other message: undecodable, with the GUID passed on.
        const RequestContent& other = shared == &contents[0] ? contents[1] : contents[0];
        capture.observer().clear();
        // A lone tag byte with no length after it can't be decoded. The entry is used up as null
        // with the GUID, where the desubscription manager reports an undecodable answer without
        // it.
        answer(other, k_PARTIAL, rawBlob("\x04"));
        EXPECT_EQ(Strings{"PARTIAL_RESPONSE [5:null] guid"}, recorder.take());
        const Strings decodeWarnings = capture.observer().find(
            "qvlink.ResolveAndRouteRequestContentManager", foundation::Severity::e_WARN,
            "Failed to decode.");
        ASSERT_EQ(1u, decodeWarnings.size());
        EXPECT_NE(std::string::npos, decodeWarnings[0].find("RequestId"));
        // A failure after every entry was reported: one empty call.
        fail(other, RequestResult::IO_ERROR);
        EXPECT_EQ(Strings{"IO_ERROR [] -"}, recorder.take());
    });
}

TEST(RequestContentManagersTest, RouteAnswersEveryIdOfAResult)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Recorder<proto::RouteResult> recorder;
        RouteRequestContentManager manager(recorder.callback());
        for (int i = 0; i < 4; ++i) {
            // Result ids are 10 more than the entry's id in the message, so a mix-up of the two
            // would show.
            manager.add({"r" + std::to_string(i), {"x"}}, 10 + i);
        }
        std::vector<RequestContent> contents;
        ASSERT_EQ(0, manager.encode(&contents, bufferFactory()));
        ASSERT_EQ(1u, contents.size());
        EXPECT_EQ(1286, contents[0].prolog.messageType());
        const auto request = decodePayload<proto::RouteRequest>(contents[0]);
        ASSERT_EQ(4u, request.routeList().size());
        EXPECT_EQ("r3", request.routeList()[3].uts().toBaseValue());
        EXPECT_EQ(3, request.routeList()[3].id());

        proto::RouteResponse response;
        response.resultList().emplace_back();
        // One route result may answer several entries; it is reported once for each of the ids 0,
        // 1 and 2.
        response.resultList().back().routeIdList() = {0, 1, 2};
        response.resultList().back().choice().makeRouteResult();
        response.resultList().emplace_back();  // an empty list: nothing, silently
        response.resultList().back().choice().makeRouteResult();
        response.resultList().emplace_back();
        // 1 was answered by the first result and 4 is past the last id, so of this error just 3
        // remains, result id 13.
        response.resultList().back().routeIdList() = {1, 4, 3};
        response.resultList().back().choice().makeError().code() = 7;
        answer(contents[0], k_PARTIAL, berBlob(response));
        // The three results of the response are gathered in one call. Ids 10 to 12 have the route
        // result and 13 the error, which the two choices below check.
        EXPECT_EQ(Strings{"PARTIAL_RESPONSE [10 11 12 13] guid"}, recorder.take());
        ASSERT_EQ(4u, recorder.results().size());
        EXPECT_TRUE(recorder.results()[2].choice().isRouteResultValue());
        EXPECT_TRUE(recorder.results()[3].choice().isErrorValue());
        const Strings warnings = capture.observer().find("qvlink.RouteRequestContentManager",
                                                         foundation::Severity::e_WARN, "");
        // Compared whole: these texts end without a request id, unlike those of the
        // resolve-and-route manager.
        EXPECT_EQ(Strings({"Multiple results for route id: 1. Ignoring.",
                           "Unexpected route id: 4 in RouteResponse"}),
                  warnings);
        fail(contents[0], RequestResult::ERROR_COMM);
        EXPECT_EQ(Strings{"ERROR_COMM [] -"}, recorder.take());
    });
}

TEST(RequestContentManagersTest, OpenNumbersItemsAndWritesItsBytes)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Recorder<proto::OpenResult> recorder;
        OpenRequestContentManager manager(recorder.callback());
        std::vector<RequestContent> contents;
        EXPECT_EQ(0, manager.encode(&contents, bufferFactory()));
        EXPECT_TRUE(contents.empty());

        struct Row {
            bool d_disable;
            const char* d_bytes;
            const char* d_pyasn1;
        };
        // In the bytes 80 01 00 is id 0, 81 01 61 the "a" and A2 80 00 00 an empty list. The flag
        // adds A3 80 00 00, an empty element that is present when the flag is true and left out
        // otherwise.
        for (const Row& row :
             {Row{false, "30 80 A0 80 30 80 80 01 00 81 01 61 A2 80 00 00 00 00 00 00 00 00",
                  "Seq((0, List(Seq((0, 0), (1, 'a'), (2, List())))))"},
              Row{true,
                  "30 80 A0 80 30 80 80 01 00 81 01 61 A2 80 00 00 A3 80 00 00 00 00 00 00 00 00",
                  "Seq((0, List(Seq((0, 0), (1, 'a'), (2, List()), (3, Seq())))))"}}) {
            // Both rows use the same manager, and 80 01 00 in the second shows the id starting at
            // 0 again after the first encode.
            manager.add({"a", row.d_disable}, 1);
            contents.clear();
            ASSERT_EQ(0, manager.encode(&contents, bufferFactory()));
            ASSERT_EQ(1u, contents.size());
            EXPECT_EQ(1290, contents[0].prolog.messageType());
            const std::string payload = bytesOf(contents[0].payload);
            EXPECT_EQ(row.d_bytes, spacedHex(payload));
            EXPECT_EQ(pyasn1Indefinite(row.d_pyasn1), payload);
            berPayloadTestUtil::expectAsn1Parses(spacedHex(payload));
        }

        // Ids 0, 1, 2; after an encode the numbering starts over.
        manager.add({"x", false}, 20);
        manager.add({"y", false}, 21);
        manager.add({"z", false}, 22);
        contents.clear();
        ASSERT_EQ(0, manager.encode(&contents, bufferFactory()));
        ASSERT_EQ(1u, contents.size());
        const auto request = decodePayload<proto::OpenRequest>(contents[0]);
        ASSERT_EQ(3u, request.openList().size());
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(i, request.openList()[static_cast<std::size_t>(i)].id());
        }
        proto::OpenResponse response;
        // 2 and 0 are results 22 and 20. The second 2 gets the same warning as the unknown 7,
        // because an answered entry is gone; entry 1 is left over as id 21.
        for (const int id : {2, 7, 0, 2}) {
            response.resultList().emplace_back();
            response.resultList().back().openId() = id;
            // Stream ids are derived from the open ids, so 102 below shows that the first reported
            // value is the answer to entry 2.
            response.resultList().back().choice().makeOpened().streamId() = 100 + id;
        }
        answer(contents[0], k_FINAL, berBlob(response));
        EXPECT_EQ(Strings({"FINAL_RESPONSE [22 20] guid", "FINAL_RESPONSE [21:null] -"}),
                  recorder.take());
        EXPECT_EQ(102, recorder.results()[0].choice().opened().streamId());
        const Strings warnings = capture.observer().find("qvlink.OpenRequestContentManager",
                                                         foundation::Severity::e_WARN, "");
        EXPECT_EQ(Strings({"Unexpected open id \"7\" in OpenResponse",
                           "Unexpected open id \"2\" in OpenResponse",
                           "Received FINAL_RESPONSE, but not all the entries in the request got "
                           "a result"}),
                  warnings);

        manager.add({"again", false}, 30);
        contents.clear();
        ASSERT_EQ(0, manager.encode(&contents, bufferFactory()));
        EXPECT_EQ(0, decodePayload<proto::OpenRequest>(contents[0]).openList()[0].id());
    });
}

// ---- cuts under the size limit

// Large topics, made once.
const std::string& bigText(std::size_t length)
{
    static std::map<std::size_t, std::string> texts;
    // operator[] makes an empty text on the first request for a length, and the size check then
    // fills it. References into a std::map stay valid when more lengths are added.
    std::string& text = texts[length];
    if (text.size() != length) {
        text.assign(length, 'q');
    }
    return text;
}

// The number of entries of each content, through a kind-specific count.
template <class Request, class Count>
std::vector<std::size_t> entryCounts(const std::vector<RequestContent>& contents, Count count)
{
    std::vector<std::size_t> counts;
    for (const RequestContent& content : contents) {
        counts.push_back(count(decodePayload<Request>(content)));
    }
    return counts;
}

using Counts = std::vector<std::size_t>;

// `fill` entries of 1,000,000-byte texts and, last, one entry of the length
// that brings the estimate B + sum + perEntry x n to exactly the limit (or
// one byte past it).
std::vector<std::size_t> cutLengths(std::int64_t base, std::int64_t perEntry, int fill,
                                    bool over)
{
    std::vector<std::size_t> lengths(static_cast<std::size_t>(fill), 1000000);
    // With base 100, 12 per entry and ten fills, used is 100 + 10 * 1,000,012 + 12 = 10,000,232,
    // so the last text has 11,324,620 - 10,000,232 = 1,324,388 bytes, or one more to go over. The
    // final perEntry is the cost of that last entry itself.
    const std::int64_t used = base + fill * (1000000 + perEntry) + perEntry;
    lengths.push_back(static_cast<std::size_t>(k_LIMIT - used + (over ? 1 : 0)));
    return lengths;
}

TEST(RequestContentManagersTest, CutsAtTheLimitPerManager)
{
    const auto service = makeService();
    const std::vector<std::string> routers(4, std::string(11, 'r'));
    for (const bool over : {false, true}) {
        // An estimate equal to the limit still fits, so eleven entries make one message; a byte
        // more moves the last entry to a second one.
        const Counts expected = over ? Counts{10, 1} : Counts{11};
        {
            Recorder<proto::SubscriptionResult> recorder;
            SubscriptionRequestContentManagerImpl manager(recorder.callback());
            // The base is measured on an empty request of the same kind, so it follows the
            // encoding instead of being a number to maintain.
            const std::int64_t base = berBlob(proto::SubscriptionRequest()).dataLength();
            std::int64_t id = 1;
            for (const std::size_t length : cutLengths(base, 4, 10, over)) {
                // The ten fill topics are equal texts, which works here because the subscription
                // manager keeps duplicates.
                manager.add({bigText(length), service, false}, id++);
            }
            std::vector<RequestContent> contents;
            ASSERT_EQ(0, manager.encode(&contents, bufferFactory()));
            EXPECT_EQ(expected, (entryCounts<proto::SubscriptionRequest>(
                                    contents, [](const proto::SubscriptionRequest& r) {
                                        return r.topicStringList().size();
                                    })))
                << "subscription " << over;
        }
        {
            Recorder<proto::ResubscriptionResult> recorder;
            ResubscriptionRequestContentManagerImpl manager(recorder.callback());
            const std::int64_t base = berBlob(proto::ResubscriptionRequest()).dataLength();
            std::int64_t id = 1;
            for (const std::size_t length : cutLengths(base, 12, 10, over)) {
                // The id doubles as the handle: the fill topics are equal, and without different
                // handles the pairs would be taken as repeats and not recorded.
                manager.add({bigText(length), id, service, false}, id);
                ++id;
            }
            std::vector<RequestContent> contents;
            ASSERT_EQ(0, manager.encode(&contents, bufferFactory()));
            EXPECT_EQ(expected, (entryCounts<proto::ResubscriptionRequest>(
                                    contents, [](const proto::ResubscriptionRequest& r) {
                                        return r.resubscriptionList().size();
                                    })))
                << "resubscription " << over;
        }
        {
            Recorder<proto::ResolveAndRouteResult> recorder;
            ResolveAndRouteRequestContentManager manager(recorder.callback());
            proto::ResolveAndRouteRequest empty;
            // The connectivity belongs to the message and not to an entry, so its router ids count
            // in the base; four ids of 11 bytes bring it to 100.
            RequestContentManagerUtil::fillConnectivity(&empty.connectivity(), routers);
            const std::int64_t base = berBlob(empty).dataLength();
            EXPECT_EQ(100, base);
            std::int64_t id = 1;
            for (const std::size_t length : cutLengths(base, 12, 10, over)) {
                manager.add({bigText(length), routers}, id++);
            }
            std::vector<RequestContent> contents;
            ASSERT_EQ(0, manager.encode(&contents, bufferFactory()));
            EXPECT_EQ(expected, (entryCounts<proto::ResolveAndRouteRequest>(
                                    contents, [](const proto::ResolveAndRouteRequest& r) {
                                        return r.resolveAndRouteList().size();
                                    })))
                << "resolve-and-route " << over;
        }
        {
            Recorder<proto::RouteResult> recorder;
            RouteRequestContentManager manager(recorder.callback());
            proto::RouteRequest empty;
            RequestContentManagerUtil::fillConnectivity(&empty.connectivity(), routers);
            const std::int64_t base = berBlob(empty).dataLength();
            std::int64_t id = 1;
            for (const std::size_t length : cutLengths(base, 12, 10, over)) {
                manager.add({bigText(length), routers}, id++);
            }
            std::vector<RequestContent> contents;
            ASSERT_EQ(0, manager.encode(&contents, bufferFactory()));
            EXPECT_EQ(expected, (entryCounts<proto::RouteRequest>(
                                    contents,
                                    [](const proto::RouteRequest& r) { return r.routeList().size(); })))
                << "route " << over;
        }
        {
            Recorder<proto::OpenResult> recorder;
            OpenRequestContentManager manager(recorder.callback());
            const std::int64_t base = berBlob(proto::OpenRequest()).dataLength();
            std::int64_t id = 1;
            // Open entries are estimated at 16 bytes plus their text, the highest allowance of the
            // five managers here.
            for (const std::size_t length : cutLengths(base, 16, 10, over)) {
                manager.add({bigText(length), false}, id++);
            }
            std::vector<RequestContent> contents;
            ASSERT_EQ(0, manager.encode(&contents, bufferFactory()));
            EXPECT_EQ(expected, (entryCounts<proto::OpenRequest>(
                                    contents,
                                    [](const proto::OpenRequest& r) { return r.openList().size(); })))
                << "open " << over;
        }
    }
}

TEST(RequestContentManagersTest, LargeEntriesTravelElevenPerMessageOrAlone)
{
    const std::vector<std::string> routers(4, std::string(11, 'r'));
    {
        // B = 100: eleven topics estimate 11,000,232 bytes, twelve 12,000,244.
        Recorder<proto::ResolveAndRouteResult> recorder;
        ResolveAndRouteRequestContentManager manager(recorder.callback());
        for (int i = 0; i < 12; ++i) {
            manager.add({bigText(1000000), routers}, i + 1);
        }
        std::vector<RequestContent> contents;
        ASSERT_EQ(0, manager.encode(&contents, bufferFactory()));
        ASSERT_EQ(2u, contents.size());
        const auto first = decodePayload<proto::ResolveAndRouteRequest>(contents[0]);
        const auto second = decodePayload<proto::ResolveAndRouteRequest>(contents[1]);
        ASSERT_EQ(11u, first.resolveAndRouteList().size());
        // Twelve entries meet room for eleven. The first message ends at id 10, and the numbering
        // begins at 0 again in the second.
        EXPECT_EQ(10, first.resolveAndRouteList().back().id());
        ASSERT_EQ(1u, second.resolveAndRouteList().size());
        EXPECT_EQ(0, second.resolveAndRouteList()[0].id());
    }
    {
        Recorder<proto::OpenResult> recorder;
        OpenRequestContentManager manager(recorder.callback());
        for (int i = 0; i < 25; ++i) {
            manager.add({bigText(1000000), false}, i + 1);
        }
        std::vector<RequestContent> contents;
        ASSERT_EQ(0, manager.encode(&contents, bufferFactory()));
        ASSERT_EQ(3u, contents.size());
        // Open ids run on over the messages of one encode, 25 entries giving 11, 11 and 3, whereas
        // the resolve-and-route ids above restart after the cut.
        const std::vector<std::pair<int, int>> ranges = {{0, 10}, {11, 21}, {22, 24}};
        for (std::size_t m = 0; m < 3; ++m) {
            const auto request = decodePayload<proto::OpenRequest>(contents[m]);
            EXPECT_EQ(ranges[m].first, request.openList().front().id());
            EXPECT_EQ(ranges[m].second, request.openList().back().id());
        }
    }
    {
        // An entry over the limit alone goes alone; no message is empty.
        Recorder<proto::SubscriptionResult> recorder;
        SubscriptionRequestContentManagerImpl manager(recorder.callback());
        const auto service = makeService();
        manager.add({"a", service, false}, 1);
        // The leading b keeps the large topic between a and c in the sorted order. So the message
        // of a is closed before it, and c can't join it afterwards.
        manager.add({"b" + bigText(static_cast<std::size_t>(k_LIMIT)), service, false}, 2);
        manager.add({"c", service, false}, 3);
        std::vector<RequestContent> contents;
        ASSERT_EQ(0, manager.encode(&contents, bufferFactory()));
        EXPECT_EQ(Counts({1, 1, 1}), (entryCounts<proto::SubscriptionRequest>(
                                         contents, [](const proto::SubscriptionRequest& r) {
                                             return r.topicStringList().size();
                                         })));
    }
    {
        Recorder<proto::RouteResult> recorder;
        RouteRequestContentManager manager(recorder.callback());
        // The first entry is already too large, where a cut made before adding it would leave an
        // empty first message; the counts of 1 and 1 rule that out.
        manager.add({bigText(static_cast<std::size_t>(k_LIMIT)), {"x"}}, 1);
        manager.add({"after", {"x"}}, 2);
        std::vector<RequestContent> contents;
        ASSERT_EQ(0, manager.encode(&contents, bufferFactory()));
        EXPECT_EQ(Counts({1, 1}), (entryCounts<proto::RouteRequest>(
                                      contents,
                                      [](const proto::RouteRequest& r) { return r.routeList().size(); })));
    }
}

// ---- the set and its factory

TEST(RequestContentManagersSetTest, EncodesTheKindsInOrderAndNothingWhenEmpty)
{
    int calls = 0;
    Bundler::ResultCallbacks callbacks;
    // Just this callback is set; the other five stay empty, and their messages are encoded but not
    // answered in this test.
    callbacks.subscriptionCallback = [&calls](Type, const auto&, const RequestGuid*) { ++calls; };
    ContentManagersFactoryImpl factory;
    std::shared_ptr<RequestContentManagers> set;
    factory.create(&set, callbacks);
    ASSERT_TRUE(set);
    std::vector<RequestContent> contents;
    // False comes back here with nothing to encode and again below after six messages, so the
    // return value doesn't tell whether messages were made; the contents do.
    EXPECT_FALSE(set->encodeRequests(&contents, bufferFactory()));
    EXPECT_TRUE(contents.empty());

    // Added in nearly the reverse of the encode order, so that the list of types shows the order
    // to be the set's own.
    set->addOpen({"o", false}, 1);
    set->addRoute({"r", {"x"}}, 2);
    set->addResolveAndRoute({"rr", {"x"}}, 3);
    set->addDesubscription(4, 4);
    set->addResubscription({"re", 5, makeService(), false}, 5);
    set->addSubscription({"s", makeService(), false}, 6);
    EXPECT_FALSE(set->encodeRequests(&contents, bufferFactory()));
    std::vector<int> types;
    for (const RequestContent& content : contents) {
        types.push_back(content.prolog.messageType());
    }
    // 1208 comes first, so contents[0] below is the subscription message.
    EXPECT_EQ(std::vector<int>({1208, 1216, 1210, 1288, 1290, 1286}), types);
    // The subscription's callback is the set's.
    contents[0].responseCallback(RequestResult::TIMEOUT, api::MessageProlog(), foundation::Blob(),
                                 nullptr);
    EXPECT_EQ(1, calls);
}

}  // namespace
}  // namespace qvlink::requestContentManagersTest
