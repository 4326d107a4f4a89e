// The registration messenger against a proxy that records what it is
// handed and lets the test answer on its own thread: the BER payloads
// (judged by openssl asn1parse and pyasn1), the order of the parts, the
// withdrawals on failure and every kind of failed answer.

#include "src/services/servicemanagercomm.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "groups/api/messages/protocol.h"
#include "groups/api/wire/messageprolog.h"
#include "src/services/serviceimpl.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"
#include "testing/logcapture.h"
#include "testing/stubplatformproxy.h"
#include "tests/src/requests/berpayload_testutil.h"

namespace qvlink::serviceManagerCommTest {
namespace {

using berPayloadTestUtil::PayloadBlob;
using berPayloadTestUtil::spacedHex;
using Options = ServiceRegistrationOptionsImpl;
using Comm = ServiceManagerComm;

// Also records one-way messages.
class RecordingProxy : public testing_support::RequestRecordingPlatformProxy {
  public:
    // The payload is held as a flat copy of the octets, so a test can compare it after the
    // messenger has dropped the blob.
    struct Message {
        int type;
        std::uint32_t serviceCode;
        std::string payload;
    };
    // Withdrawals and status messages arrive here, while registration requests go to the base
    // class. The two records are separate, so numSent() does not grow when a part is withdrawn.
    // Returning 0 tells the messenger that the message was accepted.
    int sendMessageAsync(const api::MessageProlog& prolog, const foundation::Blob& payload,
                         const ConnectionContext&) override
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_messages.push_back({prolog.messageType(), prolog.serviceCode(), bytesOf(payload)});
        return 0;
    }
    // A blob may spread its data over several buffers, so the octets are gathered into one string.
    // The string is sized first because copy() writes straight into its storage.
    static std::string bytesOf(const foundation::Blob& blob)
    {
        std::string data(static_cast<std::size_t>(blob.dataLength()), '\0');
        foundation::BlobUtil::copy(data.data(), blob, 0, blob.dataLength());
        return data;
    }
    // Returns a snapshot taken under the lock. Later sends do not show up in it, so a test has to
    // call this after the answer that triggers the message.
    std::vector<Message> messages()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_messages;
    }

  private:
    std::mutex d_mutex;
    std::vector<Message> d_messages;
};

// One call of the registration callback, held by value because the detail is only passed by
// reference. Of the request id only its presence is kept, which tells an answered part from one
// that never went out.
struct Report {
    Comm::ResultTypes result;
    DetailedResult detail;
    int part;
    bool hasRequestId;
};

// The service code 5 given here is the 05 seen in the publishing and withdrawal payloads below.
// The callback captures the fixture's address, so a fixture must stay in place while requests are
// open. The destructor body runs before the members are destroyed, so the handlers are released
// while the messenger and the reports still exist.
struct Fixture {
    Fixture()
    : d_factory(std::make_shared<foundation::PooledBlobBufferFactory>(64))
    , d_proxy(std::make_shared<RecordingProxy>())
    , d_comm(d_proxy, d_factory, 4242)
    , d_service(std::make_shared<ServiceImpl>("//svc/quotes", 5))
    {
    }

    // Unanswered requests keep their handlers, which keep the messenger's
    // state and through it the proxy: the proxy lets them go, as a stopped
    // one does.
    ~Fixture() { d_proxy->releaseCallbacks(); }

    // Reports from all starts on one fixture land in the same list in call order. A test that
    // starts twice therefore finds the second outcome after the first.
    Comm::RegistrationCallback callback()
    {
        return [this](Comm::ResultTypes result, const DetailedResult& detail, int part,
                      const std::optional<RequestGuid>& requestId) {
            d_reports.push_back({result, detail, part, requestId.has_value()});
        };
    }

    // Copies the given options and overwrites their parts, so the caller's object can be changed
    // and reused for another start. The return value is that of registerService: 0 once the first
    // request is out, otherwise nonzero with no callback to follow.
    int start(int parts, const Options& base = Options())
    {
        Options options(base);
        options.setPartsToRegister(parts);
        return d_comm.registerService(d_service, nullptr, options, callback(),
                                      ConnectionContext(0, 1));
    }

    // The index counts accepted requests in sending order, without the one-way messages.
    std::string sentPayload(std::size_t index)
    {
        return RecordingProxy::bytesOf(d_proxy->sentAt(index).d_payload);
    }

    // Answers request `index` with a response of `type` holding `hex`.
    void answer(std::size_t index, int type, const std::string& hex)
    {
        api::MessageProlog prolog(static_cast<std::uint16_t>(type), 0);
        // Encoding 2 is BER here, the same value the requests carry in their own prolog.
        prolog.setPayloadEncoding(2);
        PayloadBlob payload(testing_support::bytesFromHex(hex));
        const RequestGuid guid;
        // The handler runs inside this call, so when it returns the report has been recorded and
        // the next part's request, if there is one, has been sent. Passing a guid is what makes
        // hasRequestId true in the report.
        d_proxy->answer(index, RequestResult::FINAL_RESPONSE, prolog, payload.blob(), &guid);
    }

    // The proxy keeps the payloads it was sent: it goes before the factory
    // whose buffers they hold.
    std::shared_ptr<foundation::PooledBlobBufferFactory> d_factory;
    std::shared_ptr<RecordingProxy> d_proxy;
    ServiceManagerCommV3 d_comm;
    std::shared_ptr<ServiceImpl> d_service;
    std::vector<Report> d_reports;
};

// Answers: a `ResultCode` of result 0, and one of result 7 with a text.
constexpr const char* k_OK = "30 80 A0 80 80 01 00 00 00 00 00";
// A length octet of 80 after a constructed tag means indefinite length, so each open 30 80 or A0
// 80 needs its own closing 00 00. Inside, 80 01 07 is the result 7 and 81 04 6E 6F 70 65 is the
// four-letter text "nope".
constexpr const char* k_REFUSED = "30 80 A0 80 80 01 07 81 04 6E 6F 70 65 00 00 00 00";
// A request-service answer: ok, refused (result 9, "b!"), ok.
constexpr const char* k_OK_FAILED_OK =
    "30 80 A0 80"
    " 30 80 A0 80 80 01 00 00 00 00 00"
    " 30 80 A0 80 80 01 09 81 02 62 21 00 00 00 00"
    " 30 80 A0 80 80 01 00 00 00 00 00"
    " 00 00 00 00";

TEST(ServiceManagerCommTest, PayloadsMatchThePinnedBer)
{
    // The capture has to exist before the withdrawal is sent, or its log line would be missed.
    testing_support::LogCapture capture;
    Fixture fixture;
    fixture.d_service->setSubscriberResolutionServiceId(5);
    ASSERT_EQ(0, fixture.start(Options::PART_SUBSCRIBER_RESOLUTION));
    ASSERT_EQ(1u, fixture.d_proxy->numSent());
    EXPECT_EQ(1276, fixture.d_proxy->sentAt(0).d_prolog.messageType());
    // Resolution requests carry service code 0 in the prolog and put their id in the payload. A
    // publishing request, by contrast, carries the service's own code in the prolog.
    EXPECT_EQ(0u, fixture.d_proxy->sentAt(0).d_prolog.serviceCode());
    EXPECT_EQ(2, fixture.d_proxy->sentAt(0).d_prolog.payloadEncoding());
    EXPECT_EQ("30 80 80 01 05 00 00", spacedHex(fixture.sentPayload(0)));

    // Withdrawing the publishing (5) and operations (300) codes, logged
    // in one line.
    fixture.d_service->addOperation("Lookup", 300);
    // The codes come from the parts asked for and the service's operations. No registration has to
    // be answered first: the one request sent so far is still open.
    fixture.d_comm.deregisterService(fixture.d_service,
                                     Options::PART_PUBLISHING | Options::PART_OPERATIONS,
                                     ConnectionContext(0, 1));
    const std::vector<RecordingProxy::Message> messages = fixture.d_proxy->messages();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(1264, messages[0].type);
    EXPECT_EQ(0u, messages[0].serviceCode);
    EXPECT_EQ(1, capture.observer().countLinesWith(
                     " <-- DeregisterRequest = [ list = [ [ serviceCode = 5 ] "
                     "[ serviceCode = 300 ] ] ]"));
    // 300 is 0x012C and needs two content octets, hence 80 02 01 2C, while 5 fits in one as 80 01
    // 05. Each entry is a sequence of its own within the [0] list.
    const std::string vector =
        "30 80 A0 80 30 80 80 01 05 00 00 30 80 80 02 01 2C 00 00 00 00 00 00";
    EXPECT_EQ(vector, spacedHex(messages[0].payload));
    const std::string parsed = berPayloadTestUtil::expectAsn1Parses(vector);
    // Two entries, the second with a two-octet code.
    EXPECT_NE(std::string::npos, parsed.find("l=   2 prim:    cont [ 0 ]")) << parsed;

    // pyasn1 writes the same octets for the same structure.
    const std::string script =
        "import sys\n"
        "from pyasn1.type import univ, tag, namedtype\n"
        "from pyasn1.codec.ber import encoder\n"
        "def ctx(n, c=False):\n"
        "    return tag.Tag(tag.tagClassContext, tag.tagFormatConstructed if c else "
        "tag.tagFormatSimple, n)\n"
        "class Entry(univ.Sequence):\n"
        "    componentType = namedtype.NamedTypes(namedtype.NamedType('code', "
        "univ.Integer().subtype(implicitTag=ctx(0))))\n"
        "class Entries(univ.SequenceOf):\n"
        "    componentType = Entry()\n"
        "class Deregister(univ.Sequence):\n"
        "    componentType = namedtype.NamedTypes(namedtype.NamedType('list', "
        "Entries().subtype(implicitTag=ctx(0, True))))\n"
        "m = Deregister()\n"
        "for i, c in enumerate([5, 300]):\n"
        "    e = Entry(); e['code'] = c; m['list'][i] = e\n"
        "sys.stdout.write(encoder.encode(m, defMode=False).hex().upper())\n";
    // The script passes defMode=False so that pyasn1 writes indefinite lengths. With its default
    // definite lengths the octets would differ even for an equal structure.
    std::string output;
    ASSERT_TRUE(testing_support::runPython(script, &output)) << output;
    // Both sides are turned into bytes because the script prints hex without spaces.
    EXPECT_EQ(testing_support::bytesFromHex(vector), testing_support::bytesFromHex(output));
}

TEST(ServiceManagerCommTest, PublishingRequestCarriesRangesOnlyWhenThereAreSome)
{
    Fixture fixture;
    Options options;
    options.setGroupId("g");
    options.setServicePriority(3);
    ASSERT_EQ(0, fixture.start(Options::PART_PUBLISHING, options));
    EXPECT_EQ(1274, fixture.d_proxy->sentAt(0).d_prolog.messageType());
    EXPECT_EQ(5u, fixture.d_proxy->sentAt(0).d_prolog.serviceCode());
    // ServiceName "//svc/quotes", ServiceCode 5, group "g", priority 3, no [4].
    EXPECT_EQ("30 80 80 0C 2F 2F 73 76 63 2F 71 75 6F 74 65 73 81 01 05 82 01 67 83 01 03 00 00",
              spacedHex(fixture.sentPayload(0)));

    // The options were copied by the first start, so this affects only the second request. The
    // range becomes an entry with the pair 1 and 2 in [0] and 9 in [1]. The empty A1 80 00 00
    // after the list is the second member of [4], written although it has no entries.
    options.activeSubServiceCodeRanges().add(1, 2, 9);
    ASSERT_EQ(0, fixture.start(Options::PART_PUBLISHING, options));
    // The first request is still unanswered, yet the second goes out at once: the
    // one-after-another rule holds within one registration, not between two.
    const std::string withRanges = spacedHex(fixture.sentPayload(1));
    EXPECT_NE(std::string::npos,
              withRanges.find("A4 80 A0 80 30 80 A0 80 80 01 01 81 01 02 00 00 81 01 09 00 00 "
                              "00 00 A1 80 00 00 00 00"))
        << withRanges;
    berPayloadTestUtil::expectAsn1Parses(withRanges);
}

TEST(ServiceManagerCommTest, FourPartsAreRegisteredOneAfterAnother)
{
    Fixture fixture;
    fixture.d_service->setSubscriberResolutionServiceId(6);
    fixture.d_service->setPublisherResolutionServiceId(7);
    fixture.d_service->addOperation("Lookup", 300);
    // 30 is 2 + 4 + 8 + 16, all four parts. They go out as 2, 8, 16, 4, so operations come last
    // although their bit is the second lowest.
    ASSERT_EQ(0, fixture.start(30));
    const int expectedTypes[] = {1274, 1276, 1276, 1278};
    const int answers[] = {1275, 1277, 1277, 1279};
    const char* bodies[] = {k_OK, k_OK, k_OK, "30 80 A0 80 30 80 A0 80 80 01 00 00 00 00 00 00 00 00 00"};
    for (std::size_t i = 0; i < 4; ++i) {
        // Checked before each answer: exactly one more request than answers so far proves that a
        // part waits for the one before it.
        ASSERT_EQ(i + 1, fixture.d_proxy->numSent());
        EXPECT_EQ(expectedTypes[i], fixture.d_proxy->sentAt(i).d_prolog.messageType());
        EXPECT_EQ(i == 0 ? 5u : 0u, fixture.d_proxy->sentAt(i).d_prolog.serviceCode());
        fixture.answer(i, answers[i], bodies[i]);
    }
    // Both resolution parts use type 1276, so only the id in the payload, 6 or 7, tells which one
    // was sent.
    EXPECT_EQ("30 80 80 01 06 00 00", spacedHex(fixture.sentPayload(1)));
    EXPECT_EQ("30 80 80 01 07 00 00", spacedHex(fixture.sentPayload(2)));
    ASSERT_EQ(4u, fixture.d_reports.size());
    const int parts[] = {2, 8, 16, 4};
    for (std::size_t i = 0; i < 4; ++i) {
        // SUCCESS is kept for the last part and so marks the end of the registration; the earlier
        // parts report PARTIAL_SUCCESS.
        EXPECT_EQ(i < 3 ? Comm::PARTIAL_SUCCESS : Comm::SUCCESS, fixture.d_reports[i].result);
        EXPECT_EQ(parts[i], fixture.d_reports[i].part);
        EXPECT_TRUE(fixture.d_reports[i].hasRequestId);
    }
    EXPECT_TRUE(fixture.d_proxy->messages().empty());
}

TEST(ServiceManagerCommTest, EqualResolutionIdsAreRegisteredOnce)
{
    Fixture fixture;
    fixture.d_service->setSubscriberResolutionServiceId(6);
    fixture.d_service->setPublisherResolutionServiceId(6);
    ASSERT_EQ(0, fixture.start(Options::PART_SUBSCRIBER_RESOLUTION |
                               Options::PART_PUBLISHER_RESOLUTION));
    fixture.answer(0, 1277, k_OK);
    ASSERT_EQ(1u, fixture.d_reports.size());
    EXPECT_EQ(Comm::SUCCESS, fixture.d_reports[0].result);
    // One request stands for both parts, and its single report names the subscriber part, 8,
    // rather than 16 or the sum 24.
    EXPECT_EQ(8, fixture.d_reports[0].part);
    EXPECT_EQ(1u, fixture.d_proxy->numSent());
}

TEST(ServiceManagerCommTest, ARefusedLaterPartWithdrawsTheEarlierOnes)
{
    Fixture fixture;
    fixture.d_service->setSubscriberResolutionServiceId(6);
    // Scripted results are used up one per send: the publishing request is accepted and the
    // resolution request is refused.
    fixture.d_proxy->script({0, 0x3000e});
    ASSERT_EQ(0, fixture.start(Options::PART_PUBLISHING | Options::PART_SUBSCRIBER_RESOLUTION));
    // This one call drives the whole failure: it reports publishing as a partial success, tries
    // the next send, is refused, withdraws code 5 and reports the failure.
    fixture.answer(0, 1275, k_OK);
    const std::vector<RecordingProxy::Message> messages = fixture.d_proxy->messages();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(1264, messages[0].type);
    EXPECT_EQ("30 80 A0 80 30 80 80 01 05 00 00 00 00 00 00", spacedHex(messages[0].payload));
    ASSERT_EQ(2u, fixture.d_reports.size());
    EXPECT_EQ(Comm::PARTIAL_SUCCESS, fixture.d_reports[0].result);
    const Report& last = fixture.d_reports[1];
    EXPECT_EQ(Comm::FAILED_TO_SEND, last.result);
    EXPECT_EQ(8, last.part);
    // The error code is the messenger's own 1; the proxy's 0x3000e does not reach the callback.
    EXPECT_EQ(1, last.detail.errorCode());
    EXPECT_EQ("Failed to send RegisterSubscriberResolveService", last.detail.description());
    EXPECT_EQ("ServiceManagerCommV3", last.detail.source());
    // No answer was received for this part, so there is no request id to hand on.
    EXPECT_FALSE(last.hasRequestId);
}

TEST(ServiceManagerCommTest, AFailedOperationWithdrawsTheRegisteredCodesThenTheEarlierParts)
{
    Fixture fixture;
    fixture.d_service->addOperation("A", 21);
    fixture.d_service->addOperation("B", 22);
    fixture.d_service->addOperation("C", 23);
    ASSERT_EQ(0, fixture.start(Options::PART_PUBLISHING | Options::PART_OPERATIONS));
    fixture.answer(0, 1275, k_OK);
    EXPECT_EQ("30 80 A0 80 30 80 80 01 15 00 00 30 80 80 01 16 00 00 30 80 80 01 17 00 00 00 00 "
              "00 00",
              spacedHex(fixture.sentPayload(1)));
    // Results are matched to operations by position: 21 (0x15) is ok, 22 (0x16) is refused with 9,
    // and 23 (0x17) is ok. The messenger goes on past the refusal, so 23 is known to be registered
    // and is withdrawn along with 21.
    fixture.answer(1, 1279, k_OK_FAILED_OK);

    const std::vector<RecordingProxy::Message> messages = fixture.d_proxy->messages();
    // The operations and the earlier parts are withdrawn in separate messages, the newest part
    // first.
    ASSERT_EQ(2u, messages.size());
    EXPECT_EQ("30 80 A0 80 30 80 80 01 15 00 00 30 80 80 01 17 00 00 00 00 00 00",
              spacedHex(messages[0].payload));
    EXPECT_EQ("30 80 A0 80 30 80 80 01 05 00 00 00 00 00 00", spacedHex(messages[1].payload));
    ASSERT_EQ(2u, fixture.d_reports.size());
    EXPECT_EQ(Comm::REGISTRATION_FAILED, fixture.d_reports[1].result);
    EXPECT_EQ(9, fixture.d_reports[1].detail.errorCode());
    EXPECT_EQ("b!", fixture.d_reports[1].detail.description());
    EXPECT_EQ(nullptr, fixture.d_service->registeredIdentity());
}

TEST(ServiceManagerCommTest, MissingOperationEntriesAreNotJudged)
{
    Fixture fixture;
    fixture.d_service->addOperation("A", 21);
    fixture.d_service->addOperation("B", 22);
    ASSERT_EQ(0, fixture.start(Options::PART_OPERATIONS));
    // One entry, refused: only code 21 is judged; nothing was registered.
    fixture.answer(0, 1279, "30 80 A0 80 30 80 A0 80 80 01 03 00 00 00 00 00 00 00 00");
    // With no code accepted and no earlier part, no withdrawal is sent at all, not even one with
    // an empty list.
    EXPECT_TRUE(fixture.d_proxy->messages().empty());
    ASSERT_EQ(1u, fixture.d_reports.size());
    EXPECT_EQ(Comm::REGISTRATION_FAILED, fixture.d_reports[0].result);

    // One entry, ok: success though code 22 had no answer.
    ASSERT_EQ(0, fixture.start(Options::PART_OPERATIONS));
    // This answers the second start, so both the request and its report have index 1.
    fixture.answer(1, 1279, "30 80 A0 80 30 80 A0 80 80 01 00 00 00 00 00 00 00 00 00");
    ASSERT_EQ(2u, fixture.d_reports.size());
    EXPECT_EQ(Comm::SUCCESS, fixture.d_reports[1].result);
}

TEST(ServiceManagerCommTest, FailedAnswersAreReportedByKind)
{
    struct Case {
        const char* name;
        RequestResult::Type requestResult;
        int type;
        const char* body;
        Comm::ResultTypes expected;
        int code;
        const char* description;
        const char* category;
    };
    // Each row breaks one thing. The wrong type comes with a good body, and the timeout with a
    // good type and body, so neither can be blamed on decoding. The malformed body opens with 31,
    // a SET, where a sequence (30) is expected. The extra member is an unknown [5], which the
    // decoder skips, so the answer still counts as a success.
    const Case cases[] = {
        {"wrong type", RequestResult::FINAL_RESPONSE, 1277, k_OK, Comm::INVALID_RESPONSE, 3,
         "Invalid response type for RegisterSubscriptionServiceRequest", "UNCLASSIFIED"},
        {"malformed", RequestResult::FINAL_RESPONSE, 1275, "31 80 00 00", Comm::DECODING_FAILED, 4,
         "RegisterSubscriptionServiceResponse decoding failed", "IO_ERROR"},
        {"timed out", RequestResult::TIMEOUT, 1275, k_OK, Comm::FAILED_TO_SEND, 1,
         "Failed to send RegisterSubscriptionService", "UNCLASSIFIED"},
        {"refused", RequestResult::FINAL_RESPONSE, 1275, k_REFUSED, Comm::REGISTRATION_FAILED, 7,
         "nope", "UNCLASSIFIED"},
        {"extra member", RequestResult::FINAL_RESPONSE, 1275,
         "30 80 A0 80 80 01 00 00 00 A5 80 80 01 01 00 00 00 00", Comm::SUCCESS, 0, "Success",
         "UNCLASSIFIED"},
    };
    for (const Case& c : cases) {
        // A fresh fixture per case keeps the request and the report at index 0.
        Fixture fixture;
        ASSERT_EQ(0, fixture.start(Options::PART_PUBLISHING)) << c.name;
        api::MessageProlog prolog(static_cast<std::uint16_t>(c.type), 0);
        prolog.setPayloadEncoding(2);
        PayloadBlob payload(testing_support::bytesFromHex(c.body));
        // The proxy is answered directly because the request result varies and no guid is wanted.
        fixture.d_proxy->answer(0, c.requestResult, prolog, payload.blob());
        ASSERT_EQ(1u, fixture.d_reports.size()) << c.name;
        const Report& report = fixture.d_reports[0];
        EXPECT_EQ(c.expected, report.result) << c.name;
        EXPECT_EQ(c.code, report.detail.errorCode()) << c.name;
        EXPECT_EQ(c.description, report.detail.description()) << c.name;
        EXPECT_EQ(c.category, report.detail.category()) << c.name;
        // The part is named in failures too, so a caller can tell which one went wrong.
        EXPECT_EQ(2, report.part) << c.name;
    }
}

TEST(ServiceManagerCommTest, NothingToRegisterOrARefusedFirstPartStartsNothing)
{
    Fixture fixture;
    EXPECT_EQ(-1, fixture.start(Options::PART_DEFAULT));
    EXPECT_EQ(-1, fixture.start(Options::PART_OPERATIONS));  // no operation
    fixture.d_proxy->script({0x3000e});
    // A refusal of the first send is returned to the caller unchanged. Nothing is reported through
    // the callback, so the caller learns of it only from this value.
    EXPECT_EQ(0x3000e, fixture.start(Options::PART_PUBLISHING));
    EXPECT_EQ(0u, fixture.d_proxy->numSent());
    EXPECT_TRUE(fixture.d_reports.empty());

    // Publishing and operations for a service without operations: the
    // operations request goes out with an empty list.
    ASSERT_EQ(0, fixture.start(Options::PART_PUBLISHING | Options::PART_OPERATIONS));
    fixture.answer(0, 1275, k_OK);
    ASSERT_EQ(2u, fixture.d_proxy->numSent());
    EXPECT_EQ("30 80 A0 80 00 00 00 00", spacedHex(fixture.sentPayload(1)));
    // An empty result list holds no refusal, so the part, and with it the registration, succeeds.
    fixture.answer(1, 1279, "30 80 A0 80 00 00 00 00");
    ASSERT_EQ(2u, fixture.d_reports.size());
    EXPECT_EQ(Comm::SUCCESS, fixture.d_reports[1].result);
    EXPECT_EQ(4, fixture.d_reports[1].part);
}

TEST(ServiceManagerCommTest, SubServiceCodeStatusHasOneEntry)
{
    Fixture fixture;
    fixture.d_comm.sendSubServiceCodeStatus(5, {}, {}, nullptr, ConnectionContext(0, 1));
    // The triple becomes a pair 1 and 2 in [0] with 3 in [1], as for the ranges of a publishing
    // request. The pair of 4 and 4 becomes two plain members, 80 01 04 81 01 04.
    fixture.d_comm.sendSubServiceCodeStatus(5, {{1, 2, 3}}, {{4, 4}}, nullptr,
                                            ConnectionContext(0, 1));
    const std::vector<RecordingProxy::Message> messages = fixture.d_proxy->messages();
    ASSERT_EQ(2u, messages.size());
    EXPECT_EQ(1273, messages[0].type);
    // Both lists are written even when empty, as A1 80 00 00 and A2 80 00 00, unlike the [4] of a
    // publishing request, which is left out.
    EXPECT_EQ("30 80 A0 80 30 80 80 01 05 A1 80 00 00 A2 80 00 00 00 00 00 00 00 00",
              spacedHex(messages[0].payload));
    EXPECT_EQ("30 80 A0 80 30 80 80 01 05 A1 80 30 80 A0 80 80 01 01 81 01 02 00 00 81 01 03 00 "
              "00 00 00 A2 80 30 80 80 01 04 81 01 04 00 00 00 00 00 00 00 00 00 00",
              spacedHex(messages[1].payload));
    berPayloadTestUtil::expectAsn1Parses(spacedHex(messages[1].payload));
}

}  // namespace
}  // namespace qvlink::serviceManagerCommTest

namespace qvlink::serviceManagerCommTest {
namespace {

// The payload drivers over the registration types.
TEST(RegistrationPayloadsTest, OptionalRangesAndXmlResultBounds)
{
    api::protocol::RegisterSubscriptionServiceRequest request;
    request.serviceCode() = 1;
    // This makes the optional member present with default contents. It is then written as A4
    // holding two empty lists, so present but empty stays distinct from absent.
    request.subServiceCodes().makeDefaultValue();
    int rc = -1;
    const std::string present = berPayloadTestUtil::encodePayload(2, request, &rc);
    ASSERT_EQ(0, rc);
    EXPECT_EQ("30 80 80 00 81 01 01 82 00 83 01 00 A4 80 A0 80 00 00 A1 80 00 00 00 00 00 00",
              spacedHex(present));
    berPayloadTestUtil::expectAsn1Parses(spacedHex(present));

    struct Case {
        const char* result;
        int rc;
    };
    // 14 is the largest result the decoder accepts and 15 the first it refuses. Both documents
    // hold the unknown element extra, so the accepted one also shows that unknown elements are
    // skipped in XML, which is encoding 1 here.
    for (const Case& c : {Case{"14", 0}, Case{"15", -1}}) {
        const std::string document = std::string("<R><resultCode><result>") + c.result +
                                     "</result><extra/></resultCode></R>";
        api::protocol::RegisterResolveServiceResponse response;
        EXPECT_EQ(c.rc, berPayloadTestUtil::decodePayload(&response, 1, document)) << c.result;
    }
}

}  // namespace
}  // namespace qvlink::serviceManagerCommTest
