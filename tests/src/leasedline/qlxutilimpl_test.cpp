// The leased-line options utility over a fake internal session that
// answers on a thread of its own and a fake adapter: the internal
// session's options, each failure with its log records and last error, the
// second attempt after a time-out, and how the chosen hosts reach the
// caller's options (only when every one is accepted).

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobutil.h"
#include "foundation/codec/nullablevalue.h"
#include "foundation/time/timeinterval.h"
#include "groups/api/wire/messageprolog.h"
#include "src/common/correlationid.h"
#include "src/common/errorutil.h"
#include "src/common/requestguid.h"
#include "src/leasedline/pellixadapter.h"
#include "src/leasedline/qlxutilimpl.h"
#include "src/platform/tlsoptionsimpl.h"
#include "src/session/sessionparametersimpl.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"

namespace qvlink::qlxutilimplTest {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Drives getOptionsForLeasedLines through scripted fakes and compares the return code, log
// records, last error and server addresses with what each scenario should leave behind. A scripted
// answer goes from the fake session, on a separate thread, into the utility's callback; the fake
// adapter then turns the result type into a status and a list of hosts. run() wires the two fakes
// to a utility for one call and hands them back, so that a test can inspect what they recorded.
// The log and the last error outlive a single call, so table-driven cases reset what they compare
// before each run.
const char k_GET[] = "qvlink.qlxutilimpl.getOptionsForLeasedLines";
const char k_RETRIEVE[] = "qvlink.qlxutilimpl.retrievePlaylistSync";
const char k_SETUP[] = "qvlink.qlxutilimpl.setupPlaylistSessionOptions";

// Copies the text into a string, so the pair still holds the old error if a later call sets
// another.
std::pair<int, std::string> lastError()
{
    return {ErrorUtil::errorInfo()->code, ErrorUtil::errorInfo()->text};
}

// Compares options through their stream output, which catches a change in anything printed, not
// just in the addresses.
std::string printOf(const SessionParametersImpl& options)
{
    std::ostringstream print;
    print << options;
    return print.str();
}

// Keeps the order of serverAddresses(), so an equality check on the result also checks which
// position each host took.
std::vector<std::pair<std::string, int>> addressesOf(const SessionParametersImpl& options)
{
    std::vector<std::pair<std::string, int>> result;
    for (const ServerAddress& address : options.serverAddresses()) {
        // Built from pointer and length, so the host needs no terminating null.
        result.emplace_back(std::string(address.host().data(), address.host().size()),
                            address.port());
    }
    return result;
}

// The password is a recognisable text: tests look for it in the resulting options and check that
// it stays out of the log.
TlsOptionsImpl tlsOptions()
{
    return TlsOptionsImpl::fromBlobs("credentials", "secret-password", "trust");
}

// What the fake session does with each request, in turn.
struct Answer {
    // A result is accepted and calls back with `resultType`; silence is accepted but never calls
    // back, so the caller runs into its own time limit; a refusal makes sendRequest return -1.
    enum Kind { e_RESULT, e_SILENCE, e_REFUSE } kind;
    // Read only for e_RESULT, where it becomes the first argument of the callback.
    int resultType = 0;
};

// An internal session that answers each accepted request on a thread of its
// own with the next scripted answer.  Like the real one, it keeps each
// accepted request's payload (sharing its buffers) until it is destroyed:
// a request can stay open past the call that sent it.
class FakeSession : public QlxSession {
  public:
    // Holds copies of the bytes rather than references, so a record stays readable after the
    // sender has changed or destroyed its prolog and payload.
    struct Sent {
        std::string prolog;
        std::string payload;
        CorrelationId correlationId;
        foundation::TimeInterval timeout;
    };

    FakeSession(int startResult, std::vector<Answer> answers)
    : d_startResult(startResult)
    , d_answers(std::move(answers))
    {
    }

    // The threads must be joined before the vector goes: destroying a joinable std::thread ends
    // the process. Releasing the last reference to the session can therefore wait for a callback
    // still running.
    ~FakeSession() override
    {
        for (std::thread& thread : d_threads) {
            thread.join();
        }
    }

    int start() override
    {
        ++d_starts;
        // The last error is touched only on failure, so that a successful start leaves the value a
        // test planted beforehand.
        if (d_startResult != 0) {
            ErrorUtil::setError(d_startResult, "start failed here");
        }
        return d_startResult;
    }

    int sendRequest(api::MessageProlog* prolog, const foundation::Blob& payload,
                    const CorrelationId& correlationId, const QlxResponseCallback& callback,
                    const foundation::TimeInterval& timeout) override
    {
        // Answers are used up in order. Once the script has run out, further requests get silence:
        // with two answers, a third request is recorded but never answered, and `d_next` stays at
        // 2.
        const Answer answer = d_next < d_answers.size() ? d_answers[d_next++]
                                                        : Answer{Answer::e_SILENCE};
        // Leaves before anything is recorded, which is why the refused case in Failures expects
        // zero sends although sendRequest was called.
        if (answer.kind == Answer::e_REFUSE) {
            return -1;
        }
        d_sent.push_back({std::string(reinterpret_cast<const char*>(prolog->data()),
                                      static_cast<std::size_t>(prolog->numBytes())),
                          bytesOf(payload), correlationId, timeout});
        d_kept.emplace_back(payload);
        if (answer.kind == Answer::e_RESULT) {
            // Captures copies, because the thread may run after sendRequest has returned and its
            // reference parameters are gone. It does not capture the session, so the recorded
            // vectors are not touched from this thread.
            d_threads.emplace_back([callback, answer] {
                // The prolog, payload and id live only until the callback returns, so the receiver
                // has to take what it needs during the call.
                const api::MessageProlog responseProlog;
                const foundation::Blob responsePayload;
                const foundation::NullableValue<RequestGuid> requestId{RequestGuid()};
                callback(answer.resultType, responseProlog, responsePayload, requestId);
            });
        }
        // Zero means accepted, not answered: a silent request returns it too.
        return 0;
    }

    // Gathers a blob that may span several buffers into one contiguous string. The string is sized
    // first because the copy writes straight into it; an empty blob gives an empty string.
    static std::string bytesOf(const foundation::Blob& blob)
    {
        std::string bytes(static_cast<std::size_t>(blob.dataLength()), '\0');
        foundation::BlobUtil::copy(bytes.data(), blob, 0, blob.dataLength());
        return bytes;
    }

    int d_startResult;
    std::vector<Answer> d_answers;
    std::size_t d_next = 0;
    int d_starts = 0;
    // Holds accepted requests only, one entry per attempt, so its size is the number of attempts
    // the session took on.
    std::vector<Sent> d_sent;
    std::vector<foundation::Blob> d_kept;  // the payloads, as sent
    std::vector<std::thread> d_threads;
};

// The real request; a result type 2 reads as `recoverableFailure`, any
// other as `d_status` with `d_pairs` appended.
class FakeAdapter : public PellixAdapter {
  public:
    // Notes the client kind, then either fails as configured or delegates to the real adapter, so
    // the fake session receives a genuine request.
    int makeDownloadRequestPayload(api::MessageProlog* prolog, foundation::Blob* payload,
                                   std::string_view clientKind) override
    {
        d_clientKind = clientKind;
        if (d_makeResult != 0) {
            // The last error is 6 whatever `d_makeResult` is; only the returned value follows the
            // field.
            ErrorUtil::setError(6, "Failed to create download request");
            return d_makeResult;
        }
        return PellixAdapterImpl().makeDownloadRequestPayload(prolog, payload, clientKind);
    }

    // Records the result before choosing a status, so recoverable failures show up in `d_results`
    // too.
    int handlePellixResponse(HostAndPortList* hostsAndPorts, int resultType,
                             const api::MessageProlog&, const foundation::Blob&,
                             const foundation::NullableValue<RequestGuid>& requestId) override
    {
        d_results.push_back(resultType);
        // A null id is stored as an empty string rather than skipped, which keeps this vector
        // index for index with `d_results`.
        d_requestIds.push_back(requestId.isNull() ? "" : std::string(requestId.value().text()));
        // Returns without adding hosts and ignores `d_status`, so a script can fail the first
        // attempt with 2 and let the next succeed with 0.
        if (resultType == 2) {
            return CallbackStatus::recoverableFailure;
        }
        // Appends to the list and leaves entries already in it alone.
        hostsAndPorts->insert(hostsAndPorts->end(), d_pairs.begin(), d_pairs.end());
        return d_status;
    }

    int d_makeResult = 0;
    // A plain int, so that a test can return values with no named status, such as 7 and 8.
    int d_status = 0;
    // Hosts and ports share their last digit, so a swapped or mismatched pair shows at once in a
    // failed comparison.
    HostAndPortList d_pairs = {{"h0", 10}, {"h1", 11}, {"h2", 12}};
    std::string d_clientKind;
    std::vector<int> d_results;
    std::vector<std::string> d_requestIds;
};

// Shares ownership of both fakes, so their records, and the payloads the session keeps, remain
// after the utility has been destroyed.
struct Outcome {
    std::shared_ptr<FakeSession> session;
    std::shared_ptr<FakeAdapter> adapter;
    int rc;
};

// Makes one complete call with fresh fakes. `adjust` changes the adapter before the utility sees
// it, and the utility is gone by the time the outcome is returned.
Outcome run(SessionParametersImpl* options, int startResult, std::vector<Answer> answers,
        const std::function<void(FakeAdapter&)>& adjust = {},
        QlxUtil::Remote remote = QlxUtil::REMOTE_8194)
{
    Outcome result{std::make_shared<FakeSession>(startResult, std::move(answers)),
               std::make_shared<FakeAdapter>(), 0};
    // An empty std::function tests false here; calling it would throw.
    if (adjust) {
        adjust(*result.adapter);
    }
    // Intervals of 0.1 and 0.2 seconds keep the silent case short; the two-argument constructor
    // used in SecondAttemptAfterATimeOut sends requests with 60 seconds.
    QlxUtilImpl util(result.session, result.adapter, foundation::TimeInterval(0, 100000000),
                     foundation::TimeInterval(0, 200000000));
    result.rc = util.getOptionsForLeasedLines(options, tlsOptions(), remote);
    return result;
}

// Calls the static setup directly, without a session, to pin addresses, TLS options and log lines
// for both remotes and for an empty host list.
TEST(QlxUtilImplTest, InternalSessionOptions)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        const std::vector<std::string> six = {"10.0.0.1", "10.0.0.2", "10.0.0.3",
                                              "10.0.0.4", "10.0.0.5", "10.0.0.6"};
        const struct {
            QlxUtil::Remote remote;
            std::vector<std::string> hosts;
            const char* kind;
        } cases[] = {
            {QlxUtil::REMOTE_8194, six, "qlxvlaneclient"},
            {QlxUtil::REMOTE_8196, six, "qlxplatformclient"},
            {QlxUtil::REMOTE_8194, {}, "qlxvlaneclient"},
        };
        for (const auto& test : cases) {
            SCOPED_TRACE(test.remote);
            // Without this, the lines of earlier cases would be counted in the exact comparison
            // below.
            capture.observer().clear();
            SessionParametersImpl options;
            QlxUtilImpl::setupPlaylistSessionOptions(&options, test.remote, tlsOptions(),
                                                     test.hosts);
            std::vector<std::pair<std::string, int>> expected;
            std::vector<std::string> lines;
            // The remote's numeric value doubles as the port, both in the address and in the log
            // line.
            for (const std::string& host : test.hosts) {
                expected.emplace_back(host, test.remote);
                lines.push_back("DEBUG host: " + host + ", port: " +
                                std::to_string(test.remote) + ", taskName: " + test.kind);
            }
            // With no hosts, one loopback address is expected and no log line at all, since
            // `lines` stays empty.
            if (test.hosts.empty()) {
                expected.emplace_back("127.0.0.1", 8194);
            }
            EXPECT_EQ(expected, addressesOf(options));
            ASSERT_NE(nullptr, options.tlsOptions());
            EXPECT_EQ("secret-password", options.tlsOptions()->clientCredentialsPassword());
            EXPECT_EQ(lines, capture.observer().namedMessagesOf(k_SETUP));
        }
    });
}

// Besides its own code, records and last error, each row must start the session exactly once and
// leave the caller's options as they were.
TEST(QlxUtilImplTest, Failures)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        const std::string failed = "ERROR Failed to get QLX options. Error: ";
        const std::string attempts =
            "Internal request timed out as many times as the maximum number of attempts (2).";
        const std::string noHosts = "Failed to get QLX options. Error: No usable QLX options found";
        // The returned code and the last error are separate expectations. When start fails, the
        // session's 0x10009 is both returned and left as last error, although the utility logs its
        // own text. The unrecoverable row returns 6 but keeps the planted error 99.
        const struct {
            const char* name;
            int startResult;
            std::vector<Answer> answers;
            std::function<void(FakeAdapter&)> adjust;
            int rc;
            // Accepted requests only: 0 when refused, 1 for silence, 2 when both attempts time
            // out.
            std::size_t sends;
            std::vector<std::string> records;  // of the two categories, in order
            std::pair<int, std::string> lastError;
        } cases[] = {
            {"start fails", 0x10009, {}, {}, 0x10009, 0,
             {failed + "failed to start session."}, {0x10009, "start failed here"}},
            {"payload fails", 0, {}, [](FakeAdapter& a) { a.d_makeResult = 6; }, 6, 0, {},
             {6, "Failed to create download request"}},
            {"send refused", 0, {{Answer::e_REFUSE}}, {}, 6, 0,
             {"INFO Sending playlist request.",
              failed + "Internal session is unexpectedly stopped before request was sent."},
             {6, "Internal session is unexpectedly stopped before request was sent."}},
            {"silence", 0, {{Answer::e_SILENCE}}, {}, 6, 1,
             {"INFO Sending playlist request.", failed + "Internal session timed out."},
             {6, "Internal session timed out."}},
            {"two time-outs", 0, {{Answer::e_RESULT, 2}, {Answer::e_RESULT, 2}}, {}, 6, 2,
             {"INFO Sending playlist request.",
              "INFO Playlist response received, status: recoverableFailure",
              "INFO Sending playlist request.",
              "INFO Playlist response received, status: recoverableFailure"},
             {6, attempts}},
            {"unrecoverable", 0, {{Answer::e_RESULT, 3}},
             [](FakeAdapter& a) { a.d_status = 6; }, 6, 1,
             {"INFO Sending playlist request.",
              "INFO Playlist response received, status: unrecoverableFailure"},
             {99, "before"}},
            {"status 7", 0, {{Answer::e_RESULT, 0}}, [](FakeAdapter& a) { a.d_status = 7; }, 6,
             1,
             {"INFO Sending playlist request.", "INFO Playlist response received, status: ",
              "WARN Unknown callback status: "},
             {6, "Unknown callback status"}},
            // Beyond the range of the named values.
            {"status 8", 0, {{Answer::e_RESULT, 0}}, [](FakeAdapter& a) { a.d_status = 8; }, 6,
             1,
             {"INFO Sending playlist request.", "INFO Playlist response received, status: ",
              "WARN Unknown callback status: "},
             {6, "Unknown callback status"}},
            {"success without hosts", 0, {{Answer::e_RESULT, 0}},
             [](FakeAdapter& a) { a.d_pairs.clear(); }, 6, 1,
             {"INFO Sending playlist request.", "INFO Playlist response received, status: success",
              "ERROR " + noHosts},
             {6, noHosts}},
            {"an empty host", 0, {{Answer::e_RESULT, 0}},
             [](FakeAdapter& a) { a.d_pairs = {{"h0", 10}, {"", 11}}; }, 6, 1,
             {"INFO Sending playlist request.", "INFO Playlist response received, status: success",
              failed + "Empty ServerHost"},
             {6, "Failed to get QLX options. Error: Empty ServerHost"}},
        };
        for (const auto& test : cases) {
            SCOPED_TRACE(test.name);
            // A marker no failure path sets, so a row expecting 99 proves that the last error was
            // left alone.
            ErrorUtil::setError(99, "before");
            capture.observer().clear();
            SessionParametersImpl options;
            // Gives the options something to lose. In the empty-host row the first pair, h0, is
            // valid, yet it must not replace this address when the second is rejected.
            options.setServerAddress("kept", 1, 0);
            const std::string before = printOf(options);
            const Outcome result = run(&options, test.startResult, test.answers, test.adjust);
            EXPECT_EQ(test.rc, result.rc);
            EXPECT_EQ(1, result.session->d_starts);
            EXPECT_EQ(test.sends, result.session->d_sent.size());
            std::vector<std::string> records;
            for (const testing_support::LoggedRecord& record : capture.observer().records()) {
                // Records of other categories are dropped, so the expected list covers just these
                // two, in the order logged.
                if (record.d_category == k_GET || record.d_category == k_RETRIEVE) {
                    std::string line =
                        std::string(foundation::Severity::nameOf(record.d_severity)) + " " +
                        record.d_message;
                    // The request id attribute follows the status.
                    const std::size_t attribute = line.find(" { RequestId=");
                    // The id differs from run to run, so the line is cut where the attribute
                    // starts: "status: success { RequestId=..." becomes "status: success". For a
                    // status without a name the text ends in "status: ", with its space.
                    records.push_back(attribute == std::string::npos ? line
                                                                     : line.substr(0, attribute));
                }
            }
            EXPECT_EQ(test.records, records) << capture.observer().namedText();
            EXPECT_EQ(test.lastError, lastError());
            EXPECT_EQ(before, printOf(options));
        }
    });
}

// The first answer is recoverable and the second succeeds; the retry must repeat the request's
// bytes under a new correlation id.
TEST(QlxUtilImplTest, SecondAttemptAfterATimeOut)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        ErrorUtil::setError(99, "before");
        SessionParametersImpl options;
        const auto session = std::make_shared<FakeSession>(
            0, std::vector<Answer>{{Answer::e_RESULT, 2}, {Answer::e_RESULT, 0}});
        const auto adapter = std::make_shared<FakeAdapter>();
        // Built without explicit intervals, so the 60 seconds checked below are the defaults.
        QlxUtilImpl util(session, adapter);
        ASSERT_EQ(0, util.getOptionsForLeasedLines(&options, tlsOptions(),
                                                   QlxUtil::REMOTE_8196));
        EXPECT_EQ("qlxplatformclient", adapter->d_clientKind);
        ASSERT_EQ(2u, session->d_sent.size());
        const FakeSession::Sent& first = session->d_sent[0];
        const FakeSession::Sent& second = session->d_sent[1];
        EXPECT_EQ(first.prolog, second.prolog);
        EXPECT_EQ(first.payload, second.payload);
        // The fake adapter delegates to the real one, so this pins the size of the actual encoded
        // request for this client kind.
        EXPECT_EQ(75u, first.payload.size());
        for (const FakeSession::Sent& sent : session->d_sent) {
            EXPECT_EQ(CorrelationId::e_AUTOGEN, sent.correlationId.valueType());
            EXPECT_EQ(foundation::TimeInterval(60, 0), sent.timeout);
        }
        EXPECT_NE(first.correlationId.asInteger(), second.correlationId.asInteger());
        EXPECT_EQ(std::vector<int>({2, 0}), adapter->d_results);

        const std::vector<std::string> received = capture.observer().find(
            k_RETRIEVE, foundation::Severity::e_INFO, "Playlist response received, status: ");
        ASSERT_EQ(2u, received.size());
        // The expected text ends with a space. One is added to the record only if it lacks it, so
        // the comparison holds with or without a trailing space in the log.
        EXPECT_EQ("Playlist response received, status: recoverableFailure { RequestId=" +
                      adapter->d_requestIds[0] + " } ",
                  received[0] + (received[0].back() == ' ' ? "" : " "));
        EXPECT_THAT(received[1], HasSubstr("status: success { RequestId=" +
                                           adapter->d_requestIds[1]));
        EXPECT_EQ(2u, capture.observer()
                          .find(k_RETRIEVE, foundation::Severity::e_INFO,
                                "Sending playlist request.")
                          .size());
        // A time-out that the second attempt makes good must leave no trace in the last error.
        EXPECT_EQ(std::make_pair(99, std::string("before")), lastError());
    });
}

TEST(QlxUtilImplTest, ThePayloadOutlivesTheCall)
{
    // The internal session still holds both attempts' payload after the
    // call (the first timed out, the second is the one answered): its
    // buffers stay readable and are released later without harm.
    SessionParametersImpl options;
    // The utility is destroyed inside run(), so from here on the session's copies are what is
    // being read.
    Outcome outcome = run(&options, 0, {{Answer::e_RESULT, 2}, {Answer::e_RESULT, 0}});
    ASSERT_EQ(0, outcome.rc);
    ASSERT_EQ(2u, outcome.session->d_kept.size());
    for (const foundation::Blob& kept : outcome.session->d_kept) {
        // Both kept payloads are compared with the bytes copied when the first request was sent,
        // which shows that neither the retry nor the end of the call altered the buffers.
        EXPECT_EQ(outcome.session->d_sent[0].payload, FakeSession::bytesOf(kept));
    }
    // Drops the session while the test is still running, so that releasing the kept payloads
    // happens under its watch.
    outcome.session.reset();
}

TEST(QlxUtilImplTest, ChosenHostsReachTheOptions)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        // Must match the default `d_pairs` of FakeAdapter, which run() uses here unadjusted.
        const std::vector<std::pair<std::string, int>> pairs = {{"h0", 10}, {"h1", 11},
                                                                {"h2", 12}};
        // Default options: exactly the playlist's hosts.
        SessionParametersImpl options;
        ASSERT_EQ(0, run(&options, 0, {{Answer::e_RESULT, 0}}).rc);
        EXPECT_EQ(pairs, addressesOf(options));
        ASSERT_NE(nullptr, options.tlsOptions());
        EXPECT_EQ("secret-password", options.tlsOptions()->clientCredentialsPassword());
        const std::vector<std::string> returned = capture.observer().find(
            k_GET, foundation::Severity::e_DEBUG, "Returning QLX Options: SessionParameters: ");
        // Checked before indexing; it also pins that the options are logged once per call.
        ASSERT_EQ(1u, returned.size());
        // The options do hold the password, as checked above, so this shows that printing them
        // leaves it out.
        EXPECT_THAT(returned[0], Not(HasSubstr("secret-password")));
        // The last host is in the record, so the options were logged after the hosts had been
        // applied.
        EXPECT_THAT(returned[0], HasSubstr("h2"));

        // Five addresses: the first three replaced, the last two kept.
        SessionParametersImpl five;
        // Fills positions 0 to 4 with a0:100 up to a4:104, so each address left over can be traced
        // to its original position.
        for (std::size_t i = 0; i < 5; ++i) {
            ASSERT_EQ(0, five.setServerAddress(("a" + std::to_string(i)).c_str(),
                                               static_cast<int>(100 + i), i));
        }
        ASSERT_EQ(0, run(&five, 0, {{Answer::e_RESULT, 0}}).rc);
        EXPECT_EQ((std::vector<std::pair<std::string, int>>{
                      {"h0", 10}, {"h1", 11}, {"h2", 12}, {"a3", 103}, {"a4", 104}}),
                  addressesOf(five));
    });
}

}  // namespace qvlink::qlxutilimplTest
