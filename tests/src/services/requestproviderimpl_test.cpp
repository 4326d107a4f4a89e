/*
 * Checks RequestProviderImpl from the outside: requests go in through its send methods, a
 * recording platform proxy keeps what was transmitted and injects answers, and callbacks store
 * what they were told. Rig ties these together with a connection view and a scheduler on a manual
 * clock, so time moves when a test moves it. A test typically sends, answers by the index of the
 * send, settles the scheduler and then compares the list of report types. Comparing before
 * settling could miss a deferred report. Tests that read log records run in a child process, with
 * the LogCapture built before the Rig.
 */
#include "src/services/requestproviderimpl.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/logging/severity.h"
#include "foundation/system/guid.h"
#include "foundation/threads/schedulerclock.h"
#include "groups/api/wire/guidoption.h"
#include "groups/api/wire/optiontype.h"
#include "src/common/userhandleimpl.h"
#include "src/events/apitimereventscheduler.h"
#include "src/platform/useragentinfo.h"
#include "src/services/serviceconnectionviewimpl.h"
#include "testing/childprocess.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"
#include "testing/logcapture.h"
#include "testing/stubplatformproxy.h"
#include "testing/threadfixtures.h"

namespace qvlink::requestProviderImplTest {
namespace {

using testing_support::RequestRecordingPlatformProxy;
using Strings = std::vector<std::string>;
using Types = std::vector<RequestResult::Type>;

constexpr int k_SESSION = 7;
const char k_CATEGORY[] = "qvlink.session.requestproviderimpl.{7}";
// The identity check logs under the category without a session number.
const char k_IDENTITY_CATEGORY[] = "qvlink.session.requestproviderimpl";

// Log texts show a context as its two numbers, so this one appears as [0/11].
const ConnectionContext k_A(0, 11);
const ConnectionContext k_B(1, 12);

constexpr RequestResult::Type k_FINAL = RequestResult::FINAL_RESPONSE;
constexpr RequestResult::Type k_PARTIAL = RequestResult::PARTIAL_RESPONSE;
constexpr RequestResult::Type k_TIMEOUT = RequestResult::TIMEOUT;
constexpr RequestResult::Type k_IO_ERROR = RequestResult::IO_ERROR;
constexpr RequestResult::Type k_ERROR_COMM = RequestResult::ERROR_COMM;
constexpr RequestResult::Type k_AUTH_FAILURE = RequestResult::AUTH_FAILURE;
constexpr RequestResult::Type k_SEND_FAILURE = RequestResult::SEND_FAILURE;

// Gathers the blob's data into one string so that payloads compare with ==; the copy is skipped
// for an empty blob.
std::string bytesOfBlob(const foundation::Blob& blob)
{
    std::string bytes(static_cast<std::size_t>(blob.dataLength()), '\0');
    if (!bytes.empty()) {
        foundation::BlobUtil::copy(bytes.data(), blob, 0, blob.dataLength());
    }
    return bytes;
}

// The whole prolog, options included, as raw bytes: for comparing two prologs exactly and for
// handing one to Python.
std::string prologBytes(const api::MessageProlog& prolog)
{
    return std::string(reinterpret_cast<const char*>(prolog.data()),
                       static_cast<std::size_t>(prolog.numBytes()));
}

// The value bytes of the first option of `type`; "absent" when there is none.
std::string optionValue(const api::MessageProlog& prolog, int type)
{
    const api::OptionIterator option = prolog.findOption(type);
    if (option == prolog.endOptions()) {
        return "absent";
    }
    // Option lengths count 4-byte words, so any padding is part of the result: 3 words give 12
    // bytes.
    return std::string(reinterpret_cast<const char*>(option.value()),
                       static_cast<std::size_t>(option.numWords()) * 4);
}

// Keeps the prolog's order and repeats, which lets tests see an option that was added twice.
std::vector<int> optionTypes(const api::MessageProlog& prolog)
{
    std::vector<int> types;
    for (api::OptionIterator it = prolog.begin(); it != prolog.endOptions(); ++it) {
        types.push_back(it.type());
    }
    return types;
}

std::string hex(const std::string& bytes)
{
    return testing_support::hexFromBytes(bytes);
}

// What one callback call received.
struct Report {
    RequestResult::Type d_type;
    // 0 in failure reports the provider makes up itself, which have no answer behind them.
    std::uint16_t d_messageType;
    std::string d_payload;
    std::string d_guid;  // empty when null
    // Lets a test show that a report did not come on the thread that called the provider.
    std::thread::id d_thread;
};

// The reports of one request, from any thread.
class Reports {
  public:
    // The callback keeps a plain pointer to this object, so the object must stay in place as long
    // as the provider may still report.
    ResponseCallback callback()
    {
        return [this](RequestResult::Type type, const api::MessageProlog& prolog,
                      const foundation::Blob& payload, const RequestGuid* guid) {
            std::lock_guard<std::mutex> guard(d_mutex);
            // Copies everything out of the arguments, so nothing depends on them after the
            // callback returns.
            d_reports.push_back(Report{type, prolog.messageType(), bytesOfBlob(payload),
                                       guid ? std::string(guid->text()) : std::string(),
                                       std::this_thread::get_id()});
            d_condition.notify_all();
        };
    }

    // True once `count` reports arrived.
    bool wait(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(d_mutex);
        // Returns at once when enough reports are there already, and false when patience runs out.
        // It sets no upper bound, so tests compare the exact list afterwards.
        return d_condition.wait_for(lock, testing_support::k_PATIENCE,
                                    [&] { return d_reports.size() >= count; });
    }

    std::vector<Report> all()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_reports;
    }

    Types types()
    {
        Types types;
        // all() takes the lock and returns a copy, so the mutex must not be held here.
        for (const Report& report : all()) {
            types.push_back(report.d_type);
        }
        return types;
    }

  private:
    std::mutex d_mutex;
    std::condition_variable d_condition;
    std::vector<Report> d_reports;
};

// A request prolog of `serviceCode` (message type 1214, BER).
api::MessageProlog requestProlog(std::uint32_t serviceCode)
{
    api::MessageProlog prolog(1214, serviceCode);
    prolog.setPayloadEncoding(2);
    return prolog;
}

// A provider over a recording platform proxy, a service connection view and
// a timer scheduler on a manual clock. Build it after any log capture, so
// that the provider's log category sees the capture's levels.
struct Rig {
    // Declared first, so it outlives the scheduler that is given its address.
    foundation::ManualSchedulerClock d_clock{foundation::TimeInterval(5000, 0)};
    // A list, because its elements stay put when it grows and callbacks point at them.
    std::list<Reports> d_reports;
    // Comes before the proxy, so the recorded payloads are gone before the factory of their blobs.
    foundation::PooledBlobBufferFactory d_blobs{64};
    std::shared_ptr<ApiTimerEventScheduler> d_scheduler =
        std::make_shared<ApiTimerEventScheduler>(&d_clock);
    std::shared_ptr<RequestRecordingPlatformProxy> d_proxy =
        std::make_shared<RequestRecordingPlatformProxy>();
    std::shared_ptr<ServiceConnectionViewImpl> d_view =
        std::make_shared<ServiceConnectionViewImpl>();
    std::shared_ptr<RequestProviderImpl> d_provider;

    Rig()
    {
        // ASSERT_EQ does not compile in a constructor, hence EXPECT_EQ.
        EXPECT_EQ(0, d_scheduler->start());
        d_provider = std::make_shared<RequestProviderImpl>(d_proxy, d_scheduler, d_view, k_SESSION);
    }

    ~Rig()
    {
        // Lets the provider go while the scheduler still runs; the reports and the clock are
        // destroyed after both.
        d_provider.reset();
        d_scheduler->stop();
    }

    Reports& newReports() { return d_reports.emplace_back(); }

    foundation::Blob blob(const std::string& bytes)
    {
        foundation::Blob blob(&d_blobs);
        foundation::BlobUtil::append(&blob, bytes.data(), 0, static_cast<int>(bytes.size()));
        return blob;
    }

    // Sends one piece of `serviceCode` with `payload`: the send's result.
    int send(Reports& reports, const CorrelationId& id, std::uint32_t serviceCode = 90,
             const std::string& payload = "abc", bool retry = true,
             const RequestProvider::Identity& identity = nullptr,
             const ConnectionContext& context = ConnectionContext::defaultContext())
    {
        // By default the request is for code 90, retries, and names no context, so the view
        // chooses the connection.
        return d_provider->sendRequest(requestProlog(serviceCode), blob(payload), id,
                                       reports.callback(), identity, retry, context);
    }

    // Runs what is due on the scheduler now: a marker event scheduled last
    // runs after every event due at the same time.
    void settle()
    {
        testing_support::Latch done;
        ApiTimerEventScheduler::Handle handle = -1;
        // Due at the clock's present time, so it runs without moving the clock. A failed ASSERT
        // leaves only this function, not the calling test.
        ASSERT_EQ(0, d_scheduler->scheduleEvent(d_clock.now(), [&] { done.set(); }, &handle));
        ASSERT_TRUE(done.wait());
    }

    void advance(std::int64_t milliseconds)
    {
        // The factor turns milliseconds into nanoseconds: 59999 ms are 59999000000 ns, that is 59
        // s and 999000000 ns.
        d_clock.advance(foundation::TimeInterval(0, 0).addInterval(0, milliseconds * 1000000));
        settle();
    }
};

// An identity authorized on `context` only.
std::shared_ptr<UserHandleImpl> identityAuthorizedOn(const ConnectionContext& context)
{
    auto identity = std::make_shared<UserHandleImpl>();
    api::MessageProlog response(1228, 0);
    const unsigned char userInfo[8] = {0, 0, 0, 1, 0, 0, 0, 2};
    // The last argument counts 4-byte words: the 8 bytes are 2 words.
    response.addOption(api::OptionType::PROTOCOL_OPTION_AUTH_USER_INFO, userInfo, 2);
    // Records the response for this context alone; the identity stays unauthorized on other
    // connections, which is what the refusal case needs.
    identity->setAuthorization(context, response);
    return identity;
}

// True when the provider's mutex is free for another thread now (the
// calling thread may hold it recursively without showing it otherwise).
bool mutexIsFree(RequestProviderImpl& provider)
{
    // The question must come from another thread, because numGroups() on a thread that already
    // holds a recursive mutex would succeed. The future is on the heap since the destructor of a
    // std::async future blocks until the task ends.
    auto probe = std::make_unique<std::future<int>>(
        std::async(std::launch::async, [&provider] { return provider.numGroups(); }));
    if (probe->wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
        return true;
    }
    static_cast<void>(probe.release());  // never joined: it waits for the mutex forever
    return false;
}

// Decodes the transmitted bytes outside the library to check what the provider fills in on its own
// copy of the prolog: version, lengths, padding and the user-agent option.
TEST(RequestProviderImplTest, TransmittedPieceHasVersionUserAgentAndPayloadLength)
{
    const std::string& userAgent = UserAgentUtil::userAgent();
    struct Case {
        std::size_t d_payloadLength;
        int d_padding;
    };
    // Padding fills the payload to a multiple of 4, with 0 and not 4 when it already is one: 5
    // bytes need 3, 1000 need none.
    const Case cases[] = {{0, 0}, {1, 3}, {4, 0}, {5, 3}, {6, 2}, {7, 1}, {1000, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d_payloadLength);
        Rig rig;
        rig.d_view->setConnection(k_A, 90);
        Reports& reports = rig.newReports();
        api::MessageProlog prolog = requestProlog(90);
        prolog.setVersion(3, 5);  // replaced in the transmitted copy only
        // Taken before the send to show that the caller's prolog keeps its version 3 and 5 and
        // gets no added option.
        const std::string before = prologBytes(prolog);
        const foundation::Blob payload = rig.blob(std::string(c.d_payloadLength, 'x'));
        ASSERT_EQ(0, rig.d_provider->sendRequest(prolog, payload, CorrelationId(1),
                                                 reports.callback(), nullptr, true,
                                                 ConnectionContext::defaultContext()));
        EXPECT_EQ(before, prologBytes(prolog));
        ASSERT_EQ(1u, rig.d_proxy->numSent());
        const auto sent = rig.d_proxy->sentAt(0);
        EXPECT_EQ(k_A, sent.d_context);
        EXPECT_EQ(c.d_payloadLength, static_cast<std::size_t>(sent.d_payload.dataLength()));

        // Python's struct reads the transmitted prolog.
        const std::string script =
            "import struct\n"
            "b = bytes.fromhex('" + hex(prologBytes(sent.d_prolog)) + "')\n"
            "words = struct.unpack('>H', b[8:10])[0]\n"
            "print(b[0] & 15, b[1] & 15, struct.unpack('>H', b[2:4])[0],\n"
            "      struct.unpack('>I', b[4:8])[0] - words * 4, b[10] >> 6,\n"
            "      struct.unpack('>I', b[12:16])[0], b[16] & 15)\n"
            "pos = b[11] * 4 + (b[10] & 63) * 4\n"
            "while pos < words * 4:\n"
            "    t, n = struct.unpack('>HH', b[pos:pos + 4])\n"
            "    if t == 9:\n"
            "        print('ua', n - 1, b[pos + 4:pos + n * 4].hex())\n"
            "    pos += n * 4\n";
        // The script prints the version, message type, padded payload length, padding, service
        // code and encoding on one line, then one line for each option of type 9. Reading raw
        // bytes keeps the prolog class from checking its own work.
        const auto lines = testing_support::splitLines(testing_support::runPython(script));
        ASSERT_FALSE(lines.empty());
        // Rounds up to a multiple of 4: for 5 bytes (5 + 3) / 4 is 2, giving 8.
        const std::size_t rounded = (c.d_payloadLength + 3) / 4 * 4;
        // The leading 1 and 2 stand where the caller had set 3 and 5.
        EXPECT_EQ(Strings({"1", "2", "1214", std::to_string(rounded), std::to_string(c.d_padding),
                           "90", "2"}),
                  lines[0]);
        if (userAgent.empty()) {
            EXPECT_EQ(1u, lines.size());
        }
        else {
            ASSERT_EQ(2u, lines.size());
            // The value has to match byte for byte and in words, so the user agent text is
            // expected to be a multiple of 4 bytes long.
            EXPECT_EQ(Strings({"ua", std::to_string(userAgent.size() / 4), hex(userAgent)}),
                      lines[1]);
        }
    }
}

// Answers three pieces out of order. A FINAL_RESPONSE for a piece reaches the callback as
// PARTIAL_RESPONSE while other pieces are open, so arrival order decides which answer is reported
// as final, not the piece's index.
TEST(RequestProviderImplTest, SplitFinalAnswersBecomePartialUntilTheLastWithOneResponseTime)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Rig rig;
        rig.d_view->setConnection(k_A, 90);
        Reports& reports = rig.newReports();
        std::vector<api::MessageProlog> prologs(3, requestProlog(90));
        std::vector<foundation::Blob> payloads{rig.blob("p0"), rig.blob("p1"), rig.blob("p2")};
        ASSERT_EQ(0, rig.d_provider->sendSplitRequest(prologs, payloads, CorrelationId(5),
                                                      reports.callback(), nullptr, true,
                                                      ConnectionContext::defaultContext()));
        ASSERT_EQ(3u, rig.d_proxy->numSent());
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ("p" + std::to_string(i), bytesOfBlob(rig.d_proxy->sentAt(i).d_payload));
        }
        // Moves the clock between send and answers, which makes the logged response time exactly
        // 250 ms.
        rig.d_clock.advance(foundation::TimeInterval(0, 250000000));
        rig.d_proxy->answer(1, k_FINAL, api::MessageProlog(1215, 90), rig.blob("r1"));
        rig.d_proxy->answer(0, k_FINAL, api::MessageProlog(1215, 90), rig.blob("r0"));
        rig.d_proxy->answer(2, k_FINAL, api::MessageProlog(1215, 90), rig.blob("r2"));
        // The group is gone after its third answer, so this one must be dropped.
        rig.d_proxy->answer(2, k_FINAL, api::MessageProlog(1215, 90), rig.blob("late"));
        ASSERT_TRUE(reports.wait(3));
        EXPECT_EQ(Types({k_PARTIAL, k_PARTIAL, k_FINAL}), reports.types());
        Strings received;
        for (const Report& report : reports.all()) {
            received.push_back(report.d_payload);
            EXPECT_EQ(1215, report.d_messageType);
        }
        EXPECT_EQ(Strings({"r1", "r0", "r2"}), received);
        EXPECT_EQ(0, rig.d_provider->numGroups());
        EXPECT_TRUE(rig.d_proxy->cancelled().empty());
        const auto times = capture.observer().find(k_CATEGORY, foundation::Severity::e_DEBUG,
                                                   "The response time for request is: ");
        // One record for the group, not one for each of its three pieces.
        ASSERT_EQ(1u, times.size());
        // rfind from position 0 equals 0 exactly when the text starts with the prefix.
        EXPECT_EQ(0u, times[0].rfind("The response time for request is: 250 milliseconds", 0))
            << times[0];
    });
}

TEST(RequestProviderImplTest, FailureOfOnePieceEndsTheGroupAndCancelsTheOthers)
{
    Rig rig;
    rig.d_view->setConnection(k_A, 90);
    rig.d_view->setConnection(k_B, 91);
    Reports& reports = rig.newReports();
    std::vector<api::MessageProlog> prologs{requestProlog(90), requestProlog(91)};
    std::vector<foundation::Blob> payloads{rig.blob("a"), rig.blob("b")};
    ASSERT_EQ(0, rig.d_provider->sendSplitRequest(prologs, payloads, CorrelationId(5),
                                                  reports.callback(), nullptr, true,
                                                  ConnectionContext::defaultContext()));
    ASSERT_EQ(2u, rig.d_proxy->numSent());
    EXPECT_EQ(k_B, rig.d_proxy->sentAt(1).d_context);
    // An error for one piece ends the whole group; the answer's prolog is passed on, as its type
    // 956 shows below.
    rig.d_proxy->answer(0, k_ERROR_COMM, api::MessageProlog(956, 90));
    ASSERT_TRUE(reports.wait(1));
    const auto cancelled = rig.d_proxy->cancelled();
    // Piece 0 has been answered and needs no cancel; piece 1 is cancelled on its own connection.
    ASSERT_EQ(1u, cancelled.size());
    EXPECT_EQ(rig.d_proxy->sentAt(1).d_requestId, cancelled[0].d_requestId);
    EXPECT_EQ(k_B, cancelled[0].d_context);
    // A late answer to the cancelled piece must not produce a second report.
    rig.d_proxy->answer(1, k_FINAL);
    rig.settle();
    ASSERT_EQ(Types({k_ERROR_COMM}), reports.types());
    EXPECT_EQ(956, reports.all()[0].d_messageType);
}

// Each connection numbers its requests on its own: pieces of one group on
// two connections may carry the same request id and are still told apart.
TEST(RequestProviderImplTest, PiecesWithOneRequestIdOnTwoConnectionsStayApart)
{
    Rig rig;
    rig.d_proxy->numberRequestsPerConnection();
    rig.d_view->setConnection(k_A, 90);
    rig.d_view->setConnection(k_B, 91);
    Reports& reports = rig.newReports();
    std::vector<api::MessageProlog> prologs{requestProlog(90), requestProlog(91)};
    std::vector<foundation::Blob> payloads{rig.blob("a"), rig.blob("b")};
    ASSERT_EQ(0, rig.d_provider->sendSplitRequest(prologs, payloads, CorrelationId(5),
                                                  reports.callback(), nullptr, true,
                                                  ConnectionContext::defaultContext()));
    ASSERT_EQ(2u, rig.d_proxy->numSent());
    // Makes sure the clash really exists, without which the rest would prove nothing.
    ASSERT_EQ(rig.d_proxy->sentAt(0).d_requestId, rig.d_proxy->sentAt(1).d_requestId);
    // Both answers carry one id and differ in their context, so each must find its own piece:
    // partial first, final second.
    rig.d_proxy->answer(1, k_FINAL, api::MessageProlog(1215, 91), rig.blob("rb"));
    rig.d_proxy->answer(0, k_FINAL, api::MessageProlog(1215, 90), rig.blob("ra"));
    ASSERT_TRUE(reports.wait(2));
    rig.settle();
    EXPECT_EQ(Types({k_PARTIAL, k_FINAL}), reports.types());
    EXPECT_EQ(Strings({"rb", "ra"}), (Strings{reports.all()[0].d_payload,
                                              reports.all()[1].d_payload}));
    EXPECT_EQ(0, rig.d_provider->numGroups());
    EXPECT_TRUE(rig.d_proxy->cancelled().empty());
}

// The answer of type 1225 becomes the new request: its code, options and payload replace the
// original ones, and a few options are added. The group lives on under the new request id.
TEST(RequestProviderImplTest, ResubmitIsResentAsRequestUnseenByTheCallback)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Rig rig;
        rig.d_view->setConnection(k_A, 90);
        Reports& reports = rig.newReports();
        api::MessageProlog prolog = requestProlog(90);
        // The length is given because the text holds NUL bytes: 7 characters and 5 NULs make 12
        // bytes, the 3 words passed below.
        const std::string featureUsage("app=x&y\0\0\0\0\0", 12);
        prolog.addOption(api::OptionType::TAIL_OPTION_FEATURE_USAGE, featureUsage.data(), 3);
        ASSERT_EQ(0, rig.d_provider->sendRequest(prolog, rig.blob("original"), CorrelationId(3),
                                                 reports.callback(), nullptr, true,
                                                 ConnectionContext::defaultContext()));

        // The platform asks for the request again, for code 113, with a
        // payload of its own and a time-out option.
        rig.d_view->setConnection(k_B, 113);
        // The answer below is typed FINAL_RESPONSE, yet message type 1225 makes the provider send
        // again instead of ending the group.
        api::MessageProlog resubmit(1225, 113);
        resubmit.setPayloadEncoding(2);
        const unsigned char timeout[4] = {0, 0, 0x75, 0x30};
        resubmit.addOption(api::OptionType::PROTOCOL_OPTION_TIMEOUT, timeout, 1);
        // The unpadded length; the resent prolog keeps 5 and states the 3 padding bytes
        // separately.
        resubmit.setPayloadNumBytes(5);
        rig.d_proxy->answer(0, k_FINAL, resubmit, rig.blob("again"));
        ASSERT_EQ(2u, rig.d_proxy->numSent());
        const auto resent = rig.d_proxy->sentAt(1);
        // The connection is looked up again for the new code, so the resend leaves A for B.
        EXPECT_EQ(k_B, resent.d_context);
        EXPECT_EQ(1214, resent.d_prolog.messageType());
        EXPECT_EQ(113u, resent.d_prolog.serviceCode());
        EXPECT_EQ(2, resent.d_prolog.payloadEncoding());
        EXPECT_EQ(5u, resent.d_prolog.payloadNumBytes());
        EXPECT_EQ(3, resent.d_prolog.payloadPadding());
        EXPECT_EQ("again", bytesOfBlob(resent.d_payload));
        // Three sources meet here: option 2 comes from the answer, 8 is in neither prolog and is
        // added by the provider, and 1047 is carried over from the original request.
        EXPECT_EQ("00007530", hex(optionValue(resent.d_prolog, 2)));
        EXPECT_EQ("00010001", hex(optionValue(resent.d_prolog, 8)));
        EXPECT_EQ(hex(featureUsage), hex(optionValue(resent.d_prolog, 1047)));
        std::vector<int> expectedOptions{2, 8, 1047};
        if (!UserAgentUtil::userAgent().empty()) {
            expectedOptions.push_back(9);
        }
        EXPECT_EQ(expectedOptions, optionTypes(resent.d_prolog));
        rig.settle();
        EXPECT_TRUE(reports.all().empty());

        // The old request id is forgotten; the new one answers the group.
        rig.d_proxy->answer(0, k_FINAL, api::MessageProlog(1215, 90), rig.blob("stale"));
        // Only this id belongs to the group now; the answer to send 0 leaves just the log record
        // checked below.
        rig.d_proxy->answer(1, k_FINAL, api::MessageProlog(1215, 113), rig.blob("done"));
        ASSERT_TRUE(reports.wait(1));
        rig.settle();
        ASSERT_EQ(Types({k_FINAL}), reports.types());
        EXPECT_EQ("done", reports.all()[0].d_payload);
        EXPECT_EQ(1u, capture.observer()
                          .find(k_CATEGORY, foundation::Severity::e_DEBUG,
                                "Cannot find for incoming response.")
                          .size());
    });
}

TEST(RequestProviderImplTest, ResubmitThatCannotBeSentWaitsOrEnds)
{
    struct Case {
        bool d_retry;
        bool d_connection;  // the view knows a connection for the code
        int d_sendResult;
        Types d_expected;
        std::size_t d_pending;  // groups left waiting for a failover
    };
    // A retrying group waits after a missing connection, 0x3000e or 0x20015, and ends with
    // IO_ERROR after 0x20002; a group that does not retry ends in both of its cases. 0x20015
    // differs from a first send, where it ends even a retrying group.
    const Case cases[] = {
        {true, false, 0, Types(), 1},
        {true, true, 0x3000e, Types(), 1},
        {true, true, 0x20015, Types(), 1},
        {true, true, 0x20002, Types({k_IO_ERROR}), 0},
        {false, false, 0, Types({k_IO_ERROR}), 0},
        {false, true, 0x3000e, Types({k_IO_ERROR}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.d_retry) + " " + std::to_string(c.d_connection) + " " +
                     std::to_string(c.d_sendResult));
        Rig rig;
        Reports& reports = rig.newReports();
        // Naming k_A gets the first send out although the view is still empty; the resend goes by
        // the view, so the cases without a connection fail there.
        ASSERT_EQ(0, rig.send(reports, CorrelationId(1), 90, "abc", c.d_retry, nullptr, k_A));
        if (c.d_connection) {
            rig.d_view->setConnection(k_A, 90);
        }
        // Set after the first send, so that it is the resend that meets it.
        rig.d_proxy->script({c.d_sendResult});
        rig.d_proxy->answer(0, k_FINAL, api::MessageProlog(1225, 90), rig.blob("x"));
        rig.settle();
        EXPECT_EQ(c.d_expected, reports.types());
        EXPECT_EQ(c.d_pending, static_cast<std::size_t>(rig.d_provider->numGroups()));
        if (!c.d_expected.empty()) {
            // The failure is reported from another thread, not from inside answer().
            EXPECT_NE(std::this_thread::get_id(), reports.all()[0].d_thread);
        }
    }
}

TEST(RequestProviderImplTest, SendResults)
{
    enum Setup { e_CONNECTED, e_NO_CONNECTION, e_STOPPED, e_EMPTY, e_UNEQUAL, e_DUPLICATE };
    struct Case {
        const char* d_name;
        Setup d_setup;
        int d_sendResult;  // the platform proxy's answer
        bool d_retry;
        int d_expectedReturn;
        Types d_expected;        // what the callback gets
        // True also for the plain sent case, where the group simply stays outstanding.
        bool d_waits;            // the group stays, waiting for a failover
        const char* d_logLine;   // "SEVERITY text" at the start of one record
    };
    // A send returns 0 even when it fails, and the failure goes to the callback; -1 is for a
    // stopped provider, whose callback hears nothing. With d_retry, a missing connection and
    // 0x3000e leave the group waiting, while 0x20002 and 0x20015 end it all the same.
    const Case cases[] = {
        {"sent", e_CONNECTED, 0, false, 0, Types(), true, "DEBUG Sending request "},
        {"stopped", e_STOPPED, 0, false, -1, Types(), false, nullptr},
        {"empty", e_EMPTY, 0, false, 0, Types({k_SEND_FAILURE}), false,
         "ERROR Sending empty or wrong request"},
        {"unequal", e_UNEQUAL, 0, true, 0, Types({k_SEND_FAILURE}), false,
         "ERROR Sending empty or wrong request"},
        {"duplicate", e_DUPLICATE, 0, true, 0, Types({k_SEND_FAILURE}), false,
         "ERROR Failed to send request: duplicate CorrelationId "},
        {"no connection", e_NO_CONNECTION, 0, false, 0, Types({k_SEND_FAILURE}), false,
         "INFO No Connection available for serviceCode: 90"},
        {"no connection, retrying", e_NO_CONNECTION, 0, true, 0, Types(), true,
         "INFO No Connection available for serviceCode: 90"},
        {"I/O error", e_CONNECTED, 0x3000e, false, 0, Types({k_IO_ERROR}), false,
         "INFO Failed to send request. Connection return code: '0',"},
        {"I/O error, retrying", e_CONNECTED, 0x3000e, true, 0, Types(), true, nullptr},
        {"illegal argument, retrying", e_CONNECTED, 0x20002, true, 0, Types({k_SEND_FAILURE}),
         false, "INFO Failed to send request. Connection return code: '0',"},
        {"too large, retrying", e_CONNECTED, 0x20015, true, 0, Types({k_SEND_FAILURE}), false,
         "INFO Failed to send request. Connection return code: '0',"},
        {"internal error", e_CONNECTED, 6, false, 0, Types({k_SEND_FAILURE}), false,
         "INFO Failed to send request. Connection return code: '0',"},
    };
    testing_support::runInChild([&] {
        testing_support::LogCapture capture;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.d_name);
            capture.observer().clear();
            Rig rig;
            if (c.d_setup != e_NO_CONNECTION) {
                rig.d_view->setConnection(k_A, 90);
            }
            Reports& earlier = rig.newReports();
            // Takes id 9 first, so that the send under test repeats an id in use.
            if (c.d_setup == e_DUPLICATE) {
                ASSERT_EQ(0, rig.send(earlier, CorrelationId(9)));
            }
            if (c.d_setup == e_STOPPED) {
                rig.d_provider->stop();
            }
            // Scripted after the earlier send, which would otherwise use it up.
            rig.d_proxy->script({c.d_sendResult});
            const int attemptsBefore = rig.d_proxy->numAttempts();
            Reports& reports = rig.newReports();
            int result = 0;
            if (c.d_setup == e_EMPTY || c.d_setup == e_UNEQUAL) {
                std::vector<api::MessageProlog> prologs;
                std::vector<foundation::Blob> payloads;
                // e_EMPTY leaves both vectors empty; e_UNEQUAL passes two prologs with one
                // payload.
                if (c.d_setup == e_UNEQUAL) {
                    prologs.assign(2, requestProlog(90));
                    payloads.push_back(rig.blob("a"));
                }
                result = rig.d_provider->sendSplitRequest(prologs, payloads, CorrelationId(9),
                                                          reports.callback(), nullptr, c.d_retry,
                                                          ConnectionContext::defaultContext());
            }
            else {
                result = rig.send(reports, CorrelationId(9), 90, "abc", c.d_retry);
            }
            EXPECT_EQ(c.d_expectedReturn, result);
            if (!c.d_expected.empty()) {
                ASSERT_TRUE(reports.wait(c.d_expected.size()));
                // Never on the sender's stack.
                EXPECT_NE(std::this_thread::get_id(), reports.all()[0].d_thread);
                // The provider makes this report itself: message type 0, no payload and a null
                // GUID.
                EXPECT_EQ(0, reports.all()[0].d_messageType);
                EXPECT_EQ("", reports.all()[0].d_payload);
                EXPECT_EQ("", reports.all()[0].d_guid);
            }
            // After settling, the list must match exactly, which would show a second report or one
            // that should not have come.
            rig.settle();
            EXPECT_EQ(c.d_expected, reports.types());
            if (c.d_setup == e_STOPPED || c.d_setup == e_EMPTY || c.d_setup == e_UNEQUAL) {
                EXPECT_EQ(attemptsBefore, rig.d_proxy->numAttempts());
            }
            RequestProvider::Identity found;
            // In the duplicate case the group found is the earlier one, which still holds code 90.
            EXPECT_EQ(c.d_waits || c.d_setup == e_DUPLICATE,
                      rig.d_provider->findOutstandingRequestIdentity(&found, 90));
            if (c.d_setup == e_DUPLICATE) {
                // The earlier request goes on unharmed.
                EXPECT_EQ(1, rig.d_provider->numGroups());
                rig.d_proxy->answer(0, k_FINAL);
                ASSERT_TRUE(earlier.wait(1));
                EXPECT_EQ(Types({k_FINAL}), earlier.types());
            }
            if (c.d_logLine) {
                bool seen = false;
                for (const std::string& line : capture.observer().namedMessagesOf(k_CATEGORY)) {
                    // The record may stand among others, so one match is enough.
                    seen = seen || line.rfind(c.d_logLine, 0) == 0;
                }
                EXPECT_TRUE(seen) << capture.observer().namedText();
            }
        }
    });
}

TEST(RequestProviderImplTest, ConnectionChoiceAndIdentityCheck)
{
    struct Case {
        const char* d_name;
        std::vector<std::pair<ConnectionContext, std::uint32_t>> d_view;
        std::shared_ptr<const UserHandleImpl> d_identity;
        ConnectionContext d_named;  // the context the caller names
        bool d_sent;
        ConnectionContext d_expected;
    };
    auto validEverywhere = std::make_shared<UserHandleImpl>();
    validEverywhere->setValidOnAllConnections(true);
    const ConnectionContext none = ConnectionContext::defaultContext();
    // For code 90 the view's own entry wins over other codes. Without one, the connection with the
    // most codes is taken: B has 92 and 93 against A's 91. An identity with no authorization at
    // all passes; one authorized on B alone is refused when A is chosen. A context named by the
    // caller skips both steps.
    const std::vector<Case> cases = {
        {"the view's connection of the code", {{k_B, 91}, {k_A, 90}}, nullptr, none, true, k_A},
        {"else the connection of the most codes", {{k_A, 91}, {k_B, 92}, {k_B, 93}}, nullptr,
         none, true, k_B},
        {"never authorized", {{k_A, 90}}, std::make_shared<UserHandleImpl>(), none, true, k_A},
        {"authorized there", {{k_A, 90}}, identityAuthorizedOn(k_A), none, true, k_A},
        {"valid everywhere", {{k_A, 90}}, validEverywhere, none, true, k_A},
        {"authorized elsewhere", {{k_A, 90}}, identityAuthorizedOn(k_B), none, false, k_A},
        {"a named context bypasses the view", {}, nullptr, k_B, true, k_B},
        {"and the identity check", {{k_A, 90}}, identityAuthorizedOn(k_A), k_B, true, k_B},
    };
    testing_support::runInChild([&] {
        testing_support::LogCapture capture;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.d_name);
            capture.observer().clear();
            Rig rig;
            for (const auto& entry : c.d_view) {
                rig.d_view->setConnection(entry.first, entry.second);
            }
            Reports& reports = rig.newReports();
            // Does not retry, so a refused send ends the group instead of leaving it to wait.
            ASSERT_EQ(0, rig.send(reports, CorrelationId(1), 90, "abc", false, c.d_identity,
                                  c.d_named));
            rig.settle();
            if (c.d_sent) {
                ASSERT_EQ(1u, rig.d_proxy->numSent());
                EXPECT_EQ(c.d_expected, rig.d_proxy->sentAt(0).d_context);
                EXPECT_EQ(c.d_identity, rig.d_proxy->sentAt(0).d_identity);
                EXPECT_TRUE(reports.all().empty());
                continue;
            }
            // The refusal comes before the proxy is asked: not even an attempt is counted.
            EXPECT_EQ(0, rig.d_proxy->numAttempts());
            EXPECT_EQ(Types({k_SEND_FAILURE}), reports.types());
            EXPECT_EQ(Strings({"ERROR The given user identity has not been authorized on "
                               "connection [0/11]. This is either because the request is "
                               "submitted before 'AuthorizationSuccess' is delivered or "
                               "ServiceConnectionView incorrectly contains a connection that "
                               "not all existing user identities have been authorized on."}),
                      capture.observer().namedMessagesOf(k_IDENTITY_CATEGORY));
            bool seen = false;
            for (const std::string& line : capture.observer().namedMessagesOf(k_CATEGORY)) {
                // The log shows -2 for the identity refusal, where the failures returned by the
                // proxy in SendResults show 0.
                seen = seen || line.rfind("INFO Failed to send request. "
                                          "Connection return code: '-2',",
                                          0) == 0;
            }
            EXPECT_TRUE(seen) << capture.observer().namedText();
        }
    });
}

// Follows four groups through two failovers. The send indexes matter below: 0, 1 and 2 are first
// transmissions, 3 and 4 the resends of "one" and "two" in the first failover, 5 and 6 those of
// the second.
TEST(RequestProviderImplTest, InterruptedPiecesWaitForFailover)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Rig rig;
        rig.d_view->setConnection(k_A, 90);
        rig.d_view->setConnection(k_A, 91);
        Reports& retrying = rig.newReports();
        Reports& waiting = rig.newReports();
        Reports& notRetrying = rig.newReports();
        Reports& otherCode = rig.newReports();
        ASSERT_EQ(0, rig.send(retrying, CorrelationId(1), 90, "one"));
        ASSERT_EQ(0, rig.send(notRetrying, CorrelationId(3), 90, "three", false));
        ASSERT_EQ(0, rig.send(otherCode, CorrelationId(4), 91, "four"));
        // Meets the next send only, so "two" is left pending and does not count as sent; sends 0,
        // 1 and 2 are "one", "three" and "four".
        rig.d_proxy->script({0x3000e});
        ASSERT_EQ(0, rig.send(waiting, CorrelationId(2), 90, "two"));
        ASSERT_EQ(3u, rig.d_proxy->numSent());

        // An I/O error keeps a retrying piece outstanding, unreported.
        rig.d_proxy->answer(0, k_IO_ERROR);
        rig.settle();
        EXPECT_TRUE(retrying.all().empty());
        EXPECT_EQ(4, rig.d_provider->numGroups());

        // The connection of 90 moves to B; A is gone.
        rig.d_view->setConnection(k_B, 90);
        rig.d_proxy->markDown(k_A);
        capture.observer().clear();
        // Of the three groups with code 90 that the record counts, two retry and are resent;
        // "three" does not and keeps its request on A.
        rig.d_provider->failover(90);
        EXPECT_EQ(Strings({"DEBUG Fail over for ServiceCode 90. Num of Requests 3"}),
                  capture.observer().namedMessagesOf(k_CATEGORY));
        // Nothing is cancelled on a connection that is down; the retrying
        // pieces go to B, in send order; the others stay.
        EXPECT_TRUE(rig.d_proxy->cancelled().empty());
        // 3 sends before the failover and 2 resends.
        ASSERT_EQ(5u, rig.d_proxy->numSent());
        const auto first = rig.d_proxy->sentAt(3);
        const auto second = rig.d_proxy->sentAt(4);
        EXPECT_EQ("one", bytesOfBlob(first.d_payload));
        EXPECT_EQ("two", bytesOfBlob(second.d_payload));
        EXPECT_EQ(k_B, first.d_context);
        int userAgentOptions = 0;
        for (const int type : optionTypes(first.d_prolog)) {
            userAgentOptions += type == 9 ? 1 : 0;
        }
        EXPECT_EQ(UserAgentUtil::userAgent().empty() ? 0 : 1, userAgentOptions);

        // A second failover resends again, cancelling where B still runs,
        // and the prolog still carries the user-agent option once.
        rig.d_provider->failover(90);
        ASSERT_EQ(7u, rig.d_proxy->numSent());
        const auto cancelled = rig.d_proxy->cancelled();
        // Both resends from the first failover are still open on B, so both are cancelled there
        // and sent once more.
        ASSERT_EQ(2u, cancelled.size());
        EXPECT_EQ(first.d_requestId, cancelled[0].d_requestId);
        EXPECT_EQ(second.d_requestId, cancelled[1].d_requestId);
        EXPECT_EQ(optionTypes(first.d_prolog), optionTypes(rig.d_proxy->sentAt(5).d_prolog));
        // Equal bytes after a third transmission show that what is added to a prolog does not pile
        // up.
        EXPECT_EQ(prologBytes(first.d_prolog), prologBytes(rig.d_proxy->sentAt(5).d_prolog));

        // Send 5 is the current one for "one"; send 3 was its predecessor.
        rig.d_proxy->answer(5, k_FINAL, api::MessageProlog(1215, 90), rig.blob("ok"));
        rig.d_proxy->answer(3, k_FINAL);  // cancelled: dropped
        ASSERT_TRUE(retrying.wait(1));
        rig.settle();
        EXPECT_EQ(Types({k_FINAL}), retrying.types());
        EXPECT_TRUE(waiting.all().empty());
        EXPECT_TRUE(notRetrying.all().empty());
        EXPECT_TRUE(otherCode.all().empty());
        // Of the 4 groups, the one answered just now is gone.
        EXPECT_EQ(3, rig.d_provider->numGroups());

        // The group that does not retry is still on A.
        rig.d_proxy->answer(1, k_FINAL);
        // Send 1 still answers this group, as the failover left its request alone.
        ASSERT_TRUE(notRetrying.wait(1));
        EXPECT_EQ(Types({k_FINAL}), notRetrying.types());
    });
}

// Covers four groups on one clock: without a time-out, transmitted, waiting after a failed send,
// and answered in time.
TEST(RequestProviderImplTest, TimeOuts)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Rig rig;
        rig.d_view->setConnection(k_A, 90);
        const foundation::TimeInterval minute(60, 0);

        // A zero time-out arms nothing.
        Reports& untimed = rig.newReports();
        ASSERT_EQ(0, rig.d_provider->sendRequestWithTimeout(
                         requestProlog(90), rig.blob("a"), CorrelationId(1), untimed.callback(),
                         foundation::TimeInterval(), nullptr, true,
                         ConnectionContext::defaultContext()));
        // No event means no timer was set, so this group is the one left at the end.
        EXPECT_EQ(0, rig.d_scheduler->numEvents());

        // 60 seconds: one TIMEOUT, with the GUID of the outstanding piece.
        Reports& timed = rig.newReports();
        api::MessageProlog prolog = requestProlog(90);
        foundation::Guid guid;
        for (int i = 0; i < 16; ++i) {
            // Bytes a0 to af, so that a wrong byte order would show in the text compared below.
            guid.d_bytes[i] = static_cast<unsigned char>(0xa0 + i);
        }
        ASSERT_EQ(0, api::setGuidOption(&prolog, &guid));
        ASSERT_EQ(0, rig.d_provider->sendRequestWithTimeout(
                         prolog, rig.blob("b"), CorrelationId(2), timed.callback(), minute,
                         nullptr, true, ConnectionContext::defaultContext()));
        EXPECT_EQ(1, rig.d_scheduler->numEvents());

        // Pending only (its send failed): TIMEOUT without GUID, nothing to
        // cancel.
        Reports& pending = rig.newReports();
        // The prolog carries the GUID here too, yet the TIMEOUT report must come without it, as no
        // piece is outstanding.
        rig.d_proxy->script({0x3000e});
        ASSERT_EQ(0, rig.d_provider->sendRequestWithTimeout(
                         prolog, rig.blob("c"), CorrelationId(3), pending.callback(), minute,
                         nullptr, true, ConnectionContext::defaultContext()));

        // Answered first: no TIMEOUT later.
        rig.d_view->setConnection(k_A, 96);
        Reports& answered = rig.newReports();
        ASSERT_EQ(0, rig.d_provider->sendRequestWithTimeout(
                         requestProlog(96), rig.blob("d"), CorrelationId(4), answered.callback(),
                         minute, nullptr, true, ConnectionContext::defaultContext()));
        // The failed send has no index, so the fourth request is send 2.
        rig.d_proxy->answer(2, k_FINAL);
        ASSERT_TRUE(answered.wait(1));

        // One millisecond short of the minute, to pin the time-out to the exact moment.
        rig.advance(59999);
        EXPECT_TRUE(timed.all().empty());
        EXPECT_TRUE(pending.all().empty());
        rig.advance(1);
        ASSERT_TRUE(timed.wait(1));
        ASSERT_TRUE(pending.wait(1));
        // Two more minutes give a repeated time-out the chance to show itself.
        rig.advance(120000);
        EXPECT_EQ(Types({k_TIMEOUT}), timed.types());
        EXPECT_EQ("a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf", timed.all()[0].d_guid);
        EXPECT_EQ(Types({k_TIMEOUT}), pending.types());
        EXPECT_EQ("", pending.all()[0].d_guid);
        EXPECT_EQ(Types({k_FINAL}), answered.types());
        EXPECT_TRUE(untimed.all().empty());
        const auto cancelled = rig.d_proxy->cancelled();
        // Of the two timed-out groups just the transmitted one has something to cancel on the
        // platform.
        ASSERT_EQ(1u, cancelled.size());
        EXPECT_EQ(rig.d_proxy->sentAt(1).d_requestId, cancelled[0].d_requestId);
        // Two groups time out, but this record is expected once.
        EXPECT_EQ(1u, capture.observer()
                          .find(k_CATEGORY, foundation::Severity::e_TRACE, "Request timed out")
                          .size());
        EXPECT_EQ(1, rig.d_provider->numGroups());
    });
}

TEST(RequestProviderImplTest, CancelRequestReportsNothing)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Rig rig;
        rig.d_view->setConnection(k_A, 90);
        Reports& first = rig.newReports();
        Reports& second = rig.newReports();
        std::vector<api::MessageProlog> prologs(2, requestProlog(90));
        std::vector<foundation::Blob> payloads{rig.blob("a"), rig.blob("b")};
        ASSERT_EQ(0, rig.d_provider->sendSplitRequest(prologs, payloads, CorrelationId(1),
                                                      first.callback(), nullptr, true,
                                                      ConnectionContext::defaultContext()));
        ASSERT_EQ(0, rig.d_provider->sendRequestWithTimeout(
                         requestProlog(90), rig.blob("c"), CorrelationId(2), second.callback(),
                         foundation::TimeInterval(1, 0), nullptr, true,
                         ConnectionContext::defaultContext()));
        // A partial answer leaves the piece outstanding, which is why it is among the 3 cancels
        // below.
        rig.d_proxy->answer(0, k_PARTIAL);
        ASSERT_TRUE(first.wait(1));

        (*rig.d_provider->cancelFunction())({CorrelationId(1), CorrelationId(2)});
        EXPECT_EQ(0, rig.d_provider->numGroups());
        // The cancel also takes the 1-second timer of the second group off the scheduler.
        EXPECT_EQ(0, rig.d_scheduler->numEvents());
        const auto cancelled = rig.d_proxy->cancelled();
        ASSERT_EQ(3u, cancelled.size());
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(rig.d_proxy->sentAt(i).d_requestId, cancelled[i].d_requestId);
        }
        rig.d_proxy->answer(0, k_FINAL);
        rig.d_proxy->answer(1, k_FINAL);
        rig.d_proxy->answer(2, k_ERROR_COMM);
        // Well past the 1-second time-out, so a timer left behind would report here.
        rig.advance(5000);
        EXPECT_EQ(Types({k_PARTIAL}), first.types());
        EXPECT_TRUE(second.all().empty());

        capture.observer().clear();
        // An unknown id is logged and otherwise ignored: no report, no further cancel at the
        // proxy.
        rig.d_provider->cancelRequest(CorrelationId(77));
        const Strings lines = capture.observer().namedMessagesOf(k_CATEGORY);
        ASSERT_EQ(2u, lines.size());
        EXPECT_EQ(0u, lines[0].rfind("DEBUG Cancelling request ", 0));
        EXPECT_EQ(0u, lines[1].rfind("DEBUG Cannot find request ", 0));
        EXPECT_EQ(3u, rig.d_proxy->cancelled().size());
    });
}

TEST(RequestProviderImplTest, CancelRequestsForIdentityReportsAuthFailureOutsideTheMutex)
{
    Rig rig;
    rig.d_view->setConnection(k_A, 90);
    auto revoked = std::make_shared<UserHandleImpl>();
    auto other = std::make_shared<UserHandleImpl>();
    std::vector<bool> mutexFree;
    std::mutex mutexFreeLock;
    // Wraps a callback so that it first asks, from another thread, whether the provider's mutex is
    // free and then passes the report on. If the provider reported while holding its mutex, the
    // probe would time out and record false.
    const auto probing = [&](Reports& reports) {
        ResponseCallback inner = reports.callback();
        return ResponseCallback([&, inner](RequestResult::Type type,
                                           const api::MessageProlog& prolog,
                                           const foundation::Blob& payload,
                                           const RequestGuid* guid) {
            const bool free = mutexIsFree(*rig.d_provider);
            {
                std::lock_guard<std::mutex> guard(mutexFreeLock);
                mutexFree.push_back(free);
            }
            inner(type, prolog, payload, guid);
        });
    };
    Reports& a = rig.newReports();
    Reports& b = rig.newReports();
    Reports& c = rig.newReports();
    Reports& anonymous = rig.newReports();
    ASSERT_EQ(0, rig.d_provider->sendRequest(requestProlog(90), rig.blob("a"), CorrelationId(1),
                                             probing(a), revoked, true,
                                             ConnectionContext::defaultContext()));
    ASSERT_EQ(0, rig.d_provider->sendRequest(requestProlog(91), rig.blob("b"), CorrelationId(2),
                                             probing(b), revoked, true,
                                             ConnectionContext::defaultContext()));
    ASSERT_EQ(0, rig.send(c, CorrelationId(3), 90, "c", true, other));
    ASSERT_EQ(0, rig.send(anonymous, CorrelationId(4), 90, "d", true, nullptr));

    rig.d_provider->cancelRequestsForIdentity(revoked);
    // Compared without waiting: the AUTH_FAILURE reports are in when cancelRequestsForIdentity
    // returns.
    EXPECT_EQ(Types({k_AUTH_FAILURE}), a.types());
    EXPECT_EQ(Types({k_AUTH_FAILURE}), b.types());
    EXPECT_EQ(std::vector<bool>({true, true}), mutexFree);
    EXPECT_EQ(2, rig.d_provider->numGroups());
    // Code 91 went to the default connection.
    const auto cancelled = rig.d_proxy->cancelled();
    ASSERT_EQ(2u, cancelled.size());
    // A set, because the order of the cancels across groups is left open.
    std::set<unsigned int> ids{cancelled[0].d_requestId, cancelled[1].d_requestId};
    EXPECT_EQ(std::set<unsigned int>({rig.d_proxy->sentAt(0).d_requestId,
                                      rig.d_proxy->sentAt(1).d_requestId}),
              ids);

    // A null identity matches nothing, not even the group that was sent without one.
    rig.d_provider->cancelRequestsForIdentity(nullptr);
    rig.d_proxy->answer(0, k_FINAL);
    rig.settle();
    EXPECT_EQ(Types({k_AUTH_FAILURE}), a.types());
    EXPECT_TRUE(c.all().empty());
    EXPECT_TRUE(anonymous.all().empty());
    EXPECT_EQ(2, rig.d_provider->numGroups());
}

TEST(RequestProviderImplTest, StopEndsEveryOpenGroupOnceAndRefusesSends)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Rig rig;
        rig.d_view->setConnection(k_A, 90);
        Reports& outstanding = rig.newReports();
        Reports& pending = rig.newReports();
        Reports& timed = rig.newReports();
        ASSERT_EQ(0, rig.send(outstanding, CorrelationId(1)));
        // Makes the next send fail and wait, so the stop meets a pending group beside the
        // outstanding and the timed one.
        rig.d_proxy->script({0x3000e});
        ASSERT_EQ(0, rig.send(pending, CorrelationId(2)));
        ASSERT_EQ(0, rig.d_provider->sendRequestWithTimeout(
                         requestProlog(90), rig.blob("t"), CorrelationId(3), timed.callback(),
                         foundation::TimeInterval(60, 0), nullptr, true,
                         ConnectionContext::defaultContext()));

        rig.d_provider->stop();
        EXPECT_EQ(RequestProviderImpl::e_STOPPED, rig.d_provider->state());
        // No wait or settle comes before these checks: the stop delivers its reports before it
        // returns.
        EXPECT_EQ(Types({k_IO_ERROR}), outstanding.types());
        EXPECT_EQ(Types({k_IO_ERROR}), pending.types());
        EXPECT_EQ(Types({k_IO_ERROR}), timed.types());
        EXPECT_EQ(0, rig.d_scheduler->numEvents());
        // The session stops the platform side itself.
        EXPECT_TRUE(rig.d_proxy->cancelled().empty());

        Reports& late = rig.newReports();
        EXPECT_EQ(-1, rig.send(late, CorrelationId(4)));
        // Answer, failover, cancel and elapsed time each try a stopped provider; none may add a
        // report or a send.
        rig.d_proxy->answer(0, k_FINAL);
        rig.d_provider->failover(90);
        rig.d_provider->cancelRequest(CorrelationId(1));
        rig.advance(120000);
        EXPECT_TRUE(late.all().empty());
        EXPECT_EQ(Types({k_IO_ERROR}), outstanding.types());
        EXPECT_EQ(Types({k_IO_ERROR}), timed.types());
        // The outstanding and the timed request; the pending one failed and the late one was
        // refused.
        EXPECT_EQ(2u, rig.d_proxy->numSent());

        capture.observer().clear();
        // A second stop is allowed and is told apart by its log.
        rig.d_provider->stop();
        EXPECT_EQ(Strings({"DEBUG Start stopping RequestProviderImpl",
                           "DEBUG RequestProviderImpl was already stopped"}),
                  capture.observer().namedMessagesOf(k_CATEGORY));
    });
}

TEST(RequestProviderImplTest, StopCalledFromAStopReportReturns)
{
    Rig rig;
    rig.d_view->setConnection(k_A, 90);
    Reports& reports = rig.newReports();
    ResponseCallback inner = reports.callback();
    ASSERT_EQ(0, rig.d_provider->sendRequest(
                     requestProlog(90), rig.blob("a"), CorrelationId(1),
                     [&, inner](RequestResult::Type type, const api::MessageProlog& prolog,
                                const foundation::Blob& payload, const RequestGuid* guid) {
                         // Runs on the thread that is already inside stop(). A nested stop that
                         // waited for reports to finish would wait for this very one and hang.
                         rig.d_provider->stop();
                         inner(type, prolog, payload, guid);
                     },
                     nullptr, true, ConnectionContext::defaultContext()));
    rig.d_provider->stop();
    // Exactly one report: the nested stop does not deliver the IO_ERROR again.
    EXPECT_EQ(Types({k_IO_ERROR}), reports.types());
    EXPECT_EQ(RequestProviderImpl::e_STOPPED, rig.d_provider->state());
}

TEST(RequestProviderImplTest, FindOutstandingRequestIdentityNamesTheFirstGroupOfTheCode)
{
    Rig rig;
    auto first = std::make_shared<UserHandleImpl>();
    auto second = std::make_shared<UserHandleImpl>();
    Reports& reports = rig.newReports();
    // Preset to another identity, so that the check after the failed search shows the output left
    // alone.
    RequestProvider::Identity found = second;
    EXPECT_FALSE(rig.d_provider->findOutstandingRequestIdentity(&found, 90));
    EXPECT_EQ(second, found);
    // The view has no connection, so these retrying groups wait unsent; they are found all the
    // same.
    ASSERT_EQ(0, rig.send(reports, CorrelationId(1), 90, "a", true, first));
    ASSERT_EQ(0, rig.send(reports, CorrelationId(2), 90, "b", true, second));
    ASSERT_EQ(0, rig.send(reports, CorrelationId(3), 91, "c", true, nullptr));
    EXPECT_TRUE(rig.d_provider->findOutstandingRequestIdentity(&found, 90));
    EXPECT_EQ(first, found);
    EXPECT_TRUE(rig.d_provider->findOutstandingRequestIdentity(&found, 91));
    // A null identity with a true result means a group exists that was sent without one, so
    // callers must look at the return value.
    EXPECT_EQ(nullptr, found);
    rig.d_provider->cancelRequest(CorrelationId(1));
    EXPECT_TRUE(rig.d_provider->findOutstandingRequestIdentity(&found, 90));
    // With the first group cancelled, the next one in send order takes its place.
    EXPECT_EQ(second, found);
    rig.d_provider->cancelRequest(CorrelationId(2));
    found = first;
    EXPECT_FALSE(rig.d_provider->findOutstandingRequestIdentity(&found, 90));
    EXPECT_EQ(first, found);
}

}  // namespace
}  // namespace qvlink::requestProviderImplTest
