// The metadata manager over a scripted request provider: the requests it
// frames (payloads read by openssl asn1parse), its failures, the version
// comparison, the reassembly of chunks, cancel, stop and destruction.

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/services/metadatamanagerimpl.h"
#include "testing/asn1parse.h"
#include "testing/metadatamanagerfakes.h"

namespace qvlink::metadataManagerImplTest {
namespace {

using testing_support::Asn1Element;
using testing_support::asn1Elements;
using testing_support::MetadataAnswers;
using testing_support::MetadataOutcomes;
using Type = RequestResult::Type;

// The name asked for differs from k_OBJECT, the name in the resolve answer, so the tests can tell
// which of the two a download request carries.
const char k_NAME[] = "//zelqor/mktdata";
const char k_OBJECT[] = "mktdata-definitions";
const int k_CATALOG_ID = 77;

// The guid is a function-local static, so its address stays valid after the call; the failure rows
// keep that address inside lambdas that run later.
const RequestGuid& answerGuid()
{
    static const unsigned char bytes[RequestGuid::k_NUM_BYTES] = {
        0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    static const RequestGuid guid(bytes);
    return guid;
}

// The tests address sent requests by their index at the provider: on a fresh provider the first
// request's resolve is 0 and its download is 1. The helpers below have these indexes built in, so
// a test that starts several requests has to deliver the later answers itself.
class MetadataManagerImplTest : public ::testing::Test {
  protected:
    // Hands over whatever d_provider holds at the moment of the call, so a test that swaps the
    // provider must call this afterwards or it would drive a manager still tied to the old one.
    // The timeouts are milliseconds. A manager made earlier is destroyed by the assignment.
    void makeManager(int resolveTimeoutMs = 60000, int downloadTimeoutMs = 120000)
    {
        d_manager = std::make_unique<MetadataManagerImpl>(d_provider, d_factory, resolveTimeoutMs,
                                                          downloadTimeoutMs, 7);
    }

    void SetUp() override { makeManager(); }

    // Starts a request; fails the test unless it was accepted.
    int start(const std::optional<VersionNumber>& held = std::nullopt,
              const std::string& name = k_NAME)
    {
        // The id stays -1 if the request is refused. The check below is an EXPECT because gtest's
        // ASSERT macros return without a value and cannot be used in a function that returns one.
        int id = -1;
        const DetailedResult result =
            d_manager->resolveAndDownload(&id, name, d_outcomes.callback(), held);
        EXPECT_EQ(DetailedResult::success(), result) << result;
        return id;
    }

    // Answers the resolve request (request 0) with one entry of `version`.
    void resolveTo(const std::string& version, std::optional<int> catalogId = k_CATALOG_ID)
    {
        // Index 0 is right for the first request on the current provider only. No guid is passed,
        // so a guid seen in a later outcome must come from the download's answer.
        d_provider->deliver(0, RequestResult::FINAL_RESPONSE,
                            MetadataAnswers::resolve({{k_OBJECT, version, catalogId}}));
    }

    // Starts a request and brings it to its download.
    int startDownload()
    {
        const int id = start();
        resolveTo("4.12.0");
        // The download is already sent when the delivery of the resolve answer returns, so no
        // waiting is needed here.
        EXPECT_EQ(2u, d_provider->numSent());
        return id;
    }

    void deliverChunk(int chunkNumber, const std::string& data, bool partial)
    {
        // The result type and the partial flag are derived from the same argument so that they
        // agree. Index 1 is the download that startDownload() brought about.
        d_provider->deliver(1, partial ? RequestResult::PARTIAL_RESPONSE
                                       : RequestResult::FINAL_RESPONSE,
                            MetadataAnswers::chunk(chunkNumber, data), partial, &answerGuid());
    }

    // Declared first, gone last: the provider keeps answers' callbacks that
    // hold blobs of the factory's buffers.
    std::shared_ptr<testing_support::HookedBlobBufferFactory> d_factory =
        std::make_shared<testing_support::HookedBlobBufferFactory>();
    std::shared_ptr<testing_support::ScriptedMetadataProvider> d_provider =
        std::make_shared<testing_support::ScriptedMetadataProvider>();
    MetadataOutcomes d_outcomes;
    // Declared last and so destroyed first, while the outcomes its callbacks report to, the
    // provider and the buffer factory still exist.
    std::unique_ptr<MetadataManagerImpl> d_manager;
};

// ---- The requests ----

TEST_F(MetadataManagerImplTest, ResolveRequest)
{
    start();
    const std::vector<testing_support::ScriptedMetadataProvider::Sent> sent = d_provider->sent();
    ASSERT_EQ(1u, sent.size());
    const auto& request = sent[0];
    EXPECT_EQ(1214, request.d_prolog.messageType());
    EXPECT_EQ(90u, request.d_prolog.serviceCode());
    EXPECT_EQ(2, request.d_prolog.payloadEncoding());
    // The prolog must announce exactly the size of the payload that goes with it.
    EXPECT_EQ(request.d_payload.size(), request.d_prolog.payloadNumBytes());
    EXPECT_EQ(CorrelationId::e_AUTOGEN, request.d_correlationId.valueType());
    // This is the fixture's default resolve timeout, 60000 ms, as 60 seconds and 0 nanoseconds.
    EXPECT_EQ(foundation::TimeInterval(60, 0), request.d_timeout);
    EXPECT_TRUE(request.d_identityIsNull);
    EXPECT_TRUE(request.d_retryOnFailover);
    EXPECT_EQ(ConnectionContext::defaultContext(), request.d_context);

    // Request { resolveRequest { name, userAgent } }; `latest` left out.
    const std::vector<Asn1Element> expected = {
        {0, "SEQUENCE", ""},
        {1, "cont [ 0 ]", ""},
        {2, "cont [ 1 ]", ""},
        {3, "cont [ 0 ]", "//zelqor/mktdata"},
        {3, "cont [ 1 ]", "Library:C++"},
    };
    // Each expected row is a nesting depth, a tag and a content. The whole list is compared, so an
    // additional element, such as an encoded `latest`, fails the test just as a missing one does.
    EXPECT_EQ(expected, asn1Elements(request.d_payload));
}

TEST_F(MetadataManagerImplTest, DownloadRequestAsksForTheFirstResolvedObject)
{
    // Replaces the manager from SetUp(). The two timeouts differ, and neither is a whole number of
    // seconds, so the checks show both which timeout each request takes and that the milliseconds
    // left over are kept.
    makeManager(1500, 2001);
    // The held version is older than the resolved 4.12.0, otherwise no download would follow. It
    // is used for the comparison but does not appear in the download request.
    start(VersionNumber(4, 11, 0, 0));
    // Two entries: only the first counts, and its name (not the one asked
    // for) is downloaded.
    d_provider->deliver(0, RequestResult::FINAL_RESPONSE,
                        MetadataAnswers::resolve({{k_OBJECT, "4.12.0", k_CATALOG_ID},
                                                  {"other-definitions", "9.9.9.9", 1}}));
    const std::vector<testing_support::ScriptedMetadataProvider::Sent> sent = d_provider->sent();
    ASSERT_EQ(2u, sent.size());
    // 1500 ms become 1 second and 500000000 nanoseconds.
    EXPECT_EQ(foundation::TimeInterval(1, 500000000), sent[0].d_timeout);
    const auto& download = sent[1];
    EXPECT_EQ(1214, download.d_prolog.messageType());
    EXPECT_EQ(90u, download.d_prolog.serviceCode());
    EXPECT_EQ(2, download.d_prolog.payloadEncoding());
    EXPECT_EQ(download.d_payload.size(), download.d_prolog.payloadNumBytes());
    // Both steps of one request share a correlation id, so the id of the resolve also serves to
    // cancel the download at the provider.
    EXPECT_EQ(sent[0].d_correlationId, download.d_correlationId);
    // 2001 ms become 2 seconds and 1000000 nanoseconds, the one millisecond left over.
    EXPECT_EQ(foundation::TimeInterval(2, 1000000), download.d_timeout);
    EXPECT_TRUE(download.d_identityIsNull);
    EXPECT_TRUE(download.d_retryOnFailover);
    EXPECT_EQ(ConnectionContext::defaultContext(), download.d_context);

    // Request { downloadRequest { objectName, targetVersion, acceptPatches
    // FALSE } }; `baseVersion` left out.
    const std::vector<Asn1Element> expected = {
        {0, "SEQUENCE", ""},
        {1, "cont [ 0 ]", ""},
        {2, "cont [ 0 ]", ""},
        {3, "cont [ 0 ]", k_OBJECT},
        {3, "cont [ 2 ]", "4.12.0"},
        {3, "cont [ 3 ]", std::string(1, '\0')},
    };
    // The content of FALSE is one zero byte. It is built with std::string(1, '\0') because a
    // string made from the literal "\0" would end at that byte and be empty.
    EXPECT_EQ(expected, asn1Elements(download.d_payload));
    // Sending the download is not an outcome: the callback stays silent until the request ends.
    EXPECT_EQ(0u, d_outcomes.size());
}

// ---- Failures ----

class MetadataManagerFailureTest : public MetadataManagerImplTest {
  public:
    // The fixture's members are protected, and a test body may reach them through its own class
    // but not through a reference to this base class. The rows' lambdas take such a reference,
    // hence these public accessors. They look up the current member on each call, so a row acts on
    // the provider and manager made for it.
    testing_support::ScriptedMetadataProvider& provider() { return *d_provider; }
    MetadataManagerImpl& manager() { return *d_manager; }
    void toDownload() { resolveTo("4.12.0"); }
};

// One way for a request to fail and the single outcome expected from it. The fields after d_drive
// are compared one by one with what the callback received.
struct FailureRow {
    const char* d_what;
    // Runs after the request was accepted and its resolve was sent, with the id of the request. It
    // has to bring the request to its end before it returns, since the outcome is read right
    // afterwards.
    std::function<void(MetadataManagerFailureTest&, int id)> d_drive;
    int d_code;
    std::string d_description;
    const char* d_category;
    // Null when the request fails before an entry was resolved, and also for a cancel or a stop,
    // even if the download is already under way.
    std::optional<int> d_serviceCatalogId;
    bool d_withGuid;  // the answer's request guid reaches the callback
};


TEST_F(MetadataManagerFailureTest, EveryFailureIsReportedOnceWithoutSchema)
{
    using F = MetadataManagerFailureTest;
    const RequestGuid* guid = &answerGuid();
    // Builds a step that answers the resolve. The returned lambda runs after this helper has
    // returned, so it copies the type, the payload and the guid pointer instead of referring to
    // them.
    const auto resolveAnswer = [guid](Type type, foundation::Blob payload) {
        return [=](F& test, int) {
            test.provider().deliver(0, type, payload, false, guid);
        };
    };
    // Resolves first, without a guid, and then answers the download with one. The guid expected in
    // these rows therefore proves that the download's own answer supplied it.
    const auto downloadAnswer = [guid](Type type, foundation::Blob payload, bool partial) {
        return [=](F& test, int) {
            test.toDownload();
            test.provider().deliver(1, type, payload, partial, guid);
        };
    };
    // Answered once to the resolve and once to the download, since each step reports undecodable
    // bytes with its own description.
    const foundation::Blob garbage = testing_support::blobHolding("\x30\x03\x02");
    // A well-formed resolve answer, so the row that delivers it as partial fails because of the
    // type alone. As an answer to a download it is the wrong kind; its catalog id 5 differs from
    // k_CATALOG_ID, which shows that the reported id comes from the first answer.
    const foundation::Blob resolved = MetadataAnswers::resolve({{k_OBJECT, "4.12.0", 5}});
    const foundation::Blob chunk = MetadataAnswers::chunk(0, "data");
    // The service's own code, here 7, appears in the text only; the result's error code is 2. The
    // text names what the caller asked for.
    const std::string resolveFailed =
        "Resolve for //zelqor/mktdata failed! errorCode = 7 - no such service";
    // Likewise 9 is the service's code while the result carries 4, and the text again holds the
    // requested name and not k_OBJECT.
    const std::string downloadFailed = "Download for //zelqor/mktdata failed! errorCode = 9 - gone";

    // The error codes separate cases that the descriptions do not: a download that ran into its
    // timeout has code 3, while a connection error or a refused send has code 4 under the same
    // description.
    const std::vector<FailureRow> rows = {
        {"resolve timed out", resolveAnswer(RequestResult::TIMEOUT, foundation::Blob()), 1,
         "Resolve request timed out", "IO_ERROR", std::nullopt, true},
        {"resolve I/O error", resolveAnswer(RequestResult::IO_ERROR, foundation::Blob()), 2,
         "Failed to send resolve request", "IO_ERROR", std::nullopt, true},
        {"resolve answered as partial", resolveAnswer(RequestResult::PARTIAL_RESPONSE, resolved),
         2, "Failed to send resolve request", "IO_ERROR", std::nullopt, true},
        {"resolve undecodable", resolveAnswer(RequestResult::FINAL_RESPONSE, garbage), 5,
         "Failed to decode resolve response", "IO_ERROR", std::nullopt, true},
        {"resolve error answer",
         resolveAnswer(RequestResult::FINAL_RESPONSE, MetadataAnswers::error(7, "no such service")),
         2, resolveFailed, "BAD_ARGS", std::nullopt, true},
        {"resolve answered by a download", resolveAnswer(RequestResult::FINAL_RESPONSE, chunk), 5,
         "Received unknown response to resolve request!", "UNCLASSIFIED", std::nullopt, true},
        {"resolve without entries",
         resolveAnswer(RequestResult::FINAL_RESPONSE, MetadataAnswers::resolve({})), 2,
         "No resolve information available", "UNCLASSIFIED", std::nullopt, true},
        {"download timed out", downloadAnswer(RequestResult::TIMEOUT, foundation::Blob(), false), 3,
         "Download request timed out", "UNCLASSIFIED", k_CATALOG_ID, true},
        {"download connection error", downloadAnswer(RequestResult::ERROR_COMM, foundation::Blob(), false), 4,
         "Download request timed out", "UNCLASSIFIED", k_CATALOG_ID, true},
        {"download undecodable", downloadAnswer(RequestResult::FINAL_RESPONSE, garbage, false), 5,
         "Failed to decode download response", "IO_ERROR", k_CATALOG_ID, true},
        {"download error answer",
         downloadAnswer(RequestResult::FINAL_RESPONSE, MetadataAnswers::error(9, "gone"), false),
         4, downloadFailed, "BAD_ARGS", k_CATALOG_ID, true},
        {"download answered by a resolve",
         downloadAnswer(RequestResult::FINAL_RESPONSE, resolved, false), 5,
         "Received unknown response to download request", "IO_ERROR", k_CATALOG_ID, true},
        {"partial chunk without data",
         downloadAnswer(RequestResult::PARTIAL_RESPONSE, MetadataAnswers::chunk(0, ""), true), 4,
         "FileData size is zero", "IO_ERROR", k_CATALOG_ID, true},
        {"download refused by the provider",
         [](F& test, int) {
             // Set after the resolve was sent and before it is answered, so the refusal hits the
             // download alone. Unlike a refused resolve, this failure goes to the callback,
             // because resolveAndDownload() has already returned success.
             test.provider().setSendResult(-1);
             test.toDownload();
         },
         4, "Download request timed out", "UNCLASSIFIED", k_CATALOG_ID, false},
        {"cancel while resolving",
         [](F& test, int id) { EXPECT_EQ(0, test.manager().cancel(id)); }, 6,
         "Cancel called on the request", "UNCLASSIFIED", std::nullopt, false},
        {"cancel while downloading",
         [](F& test, int id) {
             test.toDownload();
             // A result of 0 means that the request was still pending and is now cancelled.
             EXPECT_EQ(0, test.manager().cancel(id));
         },
         6, "Cancel called on the request", "UNCLASSIFIED", std::nullopt, false},
        {"stop while downloading",
         [](F& test, int) {
             test.toDownload();
             test.manager().stop();
         },
         6, "MetadataManager was stopped", "UNCLASSIFIED", std::nullopt, false},
    };

    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.d_what);
        // A new provider for each row makes the resolve index 0 and the download index 1 again,
        // and forgets a send result set by an earlier row. It must be in place before
        // makeManager() hands it over.
        d_provider = std::make_shared<testing_support::ScriptedMetadataProvider>();
        d_outcomes.clear();
        makeManager();
        const int id = start();
        row.d_drive(*this, id);

        std::vector<MetadataOutcomes::Outcome> outcomes = d_outcomes.all();
        // A failed ASSERT leaves the whole test, so the rows after it are not run; the trace above
        // names the row at fault.
        ASSERT_EQ(1u, outcomes.size());
        const MetadataOutcomes::Outcome& outcome = outcomes[0];
        EXPECT_EQ(row.d_code, outcome.d_result.errorCode());
        EXPECT_EQ(row.d_description, outcome.d_result.description());
        EXPECT_EQ("MetadataManager", outcome.d_result.source());
        EXPECT_EQ(row.d_category, outcome.d_result.category());
        EXPECT_EQ("", outcome.d_result.subcategory());
        EXPECT_FALSE(outcome.d_schema);
        EXPECT_EQ(row.d_serviceCatalogId, outcome.d_serviceCatalogId);
        // Cancel, stop and a refused send have no answer behind them, so their outcome has no
        // guid.
        EXPECT_EQ(row.d_withGuid ? std::optional<RequestGuid>(answerGuid()) : std::nullopt,
                  outcome.d_requestId);

        // Whatever arrives later is dropped: the request was reported.
        const std::size_t last = d_provider->numSent() - 1;
        d_provider->deliver(last, RequestResult::FINAL_RESPONSE, MetadataAnswers::chunk(0, "x"));
        // A result of 1 means that nothing is pending under this id.
        EXPECT_EQ(1, d_manager->cancel(id));
        d_manager->stop();
        EXPECT_EQ(1u, d_outcomes.size());
    }
}

TEST_F(MetadataManagerImplTest, RefusedResolveFailsAtOnceAndKeepsNothing)
{
    // Set before anything is sent, so the resolve itself is refused.
    d_provider->setSendResult(-1);
    // A marker value: it must still be there afterwards, because a refused request hands out no
    // id.
    int id = 12345;
    const DetailedResult result =
        d_manager->resolveAndDownload(&id, k_NAME, d_outcomes.callback(), std::nullopt);
    EXPECT_EQ(DetailedResult(2, "Failed to send resolve request", "MetadataManager", "IO_ERROR"),
              result);
    EXPECT_EQ(12345, id);
    // Nothing is pending: a stop reports nothing.
    d_manager->stop();
    // The refusal was told through the return value alone. If the request had been kept, the stop
    // would have reported it here a second time.
    EXPECT_EQ(0u, d_outcomes.size());
}

TEST_F(MetadataManagerImplTest, StopFailsEveryPendingRequestOnceAndLaterStarts)
{
    // This request stays at its resolve, index 0. The next one has its resolve at index 1 and,
    // once answered, its download at index 2, so the stop meets one request in each step.
    const int resolving = start();
    const int downloading = start(std::nullopt, "//zelqor/other");
    d_provider->deliver(1, RequestResult::FINAL_RESPONSE,
                        MetadataAnswers::resolve({{k_OBJECT, "1.0", std::nullopt}}));
    ASSERT_EQ(3u, d_provider->numSent());
    // Taken before the stop for the correlation ids that the cancel events are compared with.
    const std::vector<testing_support::ScriptedMetadataProvider::Sent> sent = d_provider->sent();

    d_manager->stop();
    std::vector<MetadataOutcomes::Outcome> outcomes = d_outcomes.all();
    ASSERT_EQ(2u, outcomes.size());
    // Both outcomes are alike, so the test does not depend on the order in which the stop goes
    // through the requests.
    for (const MetadataOutcomes::Outcome& outcome : outcomes) {
        EXPECT_EQ(DetailedResult(6, "MetadataManager was stopped", "MetadataManager"),
                  outcome.d_result);
        EXPECT_FALSE(outcome.d_schema);
        EXPECT_FALSE(outcome.d_serviceCatalogId);
        EXPECT_FALSE(outcome.d_requestId);
    }
    // Each request is cancelled at the provider by its correlation id.
    const auto events = d_provider->events();
    EXPECT_EQ(1, std::count(events.begin(), events.end(),
                            std::make_pair(std::string("cancel"),
                                           sent[0].d_correlationId.asInteger())));
    // sent[1] is the second request's resolve, though its download was pending at the stop; the
    // download carries the same correlation id, so the cancel is found under it.
    EXPECT_EQ(1, std::count(events.begin(), events.end(),
                            std::make_pair(std::string("cancel"),
                                           sent[1].d_correlationId.asInteger())));

    // Late answers, a second stop and cancels report nothing more.
    d_provider->deliver(0, RequestResult::FINAL_RESPONSE,
                        MetadataAnswers::resolve({{k_OBJECT, "1.0", std::nullopt}}));
    d_provider->deliver(2, RequestResult::FINAL_RESPONSE, MetadataAnswers::chunk(0, "x"));
    d_manager->stop();
    EXPECT_EQ(1, d_manager->cancel(resolving));
    EXPECT_EQ(1, d_manager->cancel(downloading));
    EXPECT_EQ(2u, d_outcomes.size());
    // The late resolve answer must not start a download for a request that has been reported.
    EXPECT_EQ(3u, d_provider->numSent());

    // A request after the stop fails at once; its callback is never called.
    int id = 12345;
    // Refusing a new request gives code 5, while the requests ended by the stop got code 6 with
    // the same description.
    EXPECT_EQ(DetailedResult(5, "MetadataManager was stopped", "MetadataManager"),
              d_manager->resolveAndDownload(&id, k_NAME, d_outcomes.callback(), std::nullopt));
    EXPECT_EQ(12345, id);
    EXPECT_EQ(3u, d_provider->numSent());
    EXPECT_EQ(2u, d_outcomes.size());
}

// ---- Versions ----

TEST_F(MetadataManagerImplTest, DownloadOnlyWhenTheResolvedVersionIsNewer)
{
    // A held version, the version the service names, and whether a download request must follow.
    struct Row {
        std::optional<VersionNumber> d_held;
        const char* d_resolved;
        bool d_download;
    };
    const Row rows[] = {
        {VersionNumber(3, 1, 0, 2), "3.1.0.2", false},
        {VersionNumber(3, 1, 0, 2), "3.1.0.10", true},
        {VersionNumber(3, 2, 0, 0), "3.1.9.9", false},
        {VersionNumber(2, 1, 0, 0), "2.1", false},     // missing numbers are 0
        {VersionNumber(2, 0, 255, 255), "2.1", true},  // compared as one number
        {VersionNumber(3, 1, 0, 2), "", true},         // no version: download
        {VersionNumber(3, 1, 0, 2), "x.1", true},
        {VersionNumber(0, 0, 0, 0), "0.0.0.0", false},
        {std::nullopt, "0.0.0.0", true},  // nothing held: always download
        {std::nullopt, "", true},
    };
    for (const Row& row : rows) {
        std::ostringstream what;
        what << (row.d_held ? row.d_held->toString() : std::string("none")) << " against '"
             << row.d_resolved << "'";
        SCOPED_TRACE(what.str());
        d_provider = std::make_shared<testing_support::ScriptedMetadataProvider>();
        makeManager();
        // The outcomes are not cleared between rows, so each row counts from the number found
        // here.
        const std::size_t before = d_outcomes.size();
        start(row.d_held);
        d_provider->deliver(0, RequestResult::FINAL_RESPONSE,
                            MetadataAnswers::resolve({{k_OBJECT, row.d_resolved, 31}}),
                            false, &answerGuid());
        if (row.d_download) {
            EXPECT_EQ(2u, d_provider->numSent());
            EXPECT_EQ(before, d_outcomes.size());
            // The download stays unanswered; the next row's makeManager() destroys this manager
            // with the request still pending.
            continue;
        }
        EXPECT_EQ(1u, d_provider->numSent());
        const std::vector<MetadataOutcomes::Outcome> outcomes = d_outcomes.all();
        ASSERT_EQ(before + 1, outcomes.size());
        const MetadataOutcomes::Outcome& outcome = outcomes.back();
        // Having nothing newer counts as success without a schema, so a caller has to look at the
        // schema as well as the result.
        EXPECT_EQ(DetailedResult::success(), outcome.d_result);
        EXPECT_FALSE(outcome.d_schema);
        EXPECT_EQ(31, outcome.d_serviceCatalogId);
        // The resolve answer did carry a guid, but an outcome reached without a download does not
        // pass it on.
        EXPECT_FALSE(outcome.d_requestId);
    }
}

TEST_F(MetadataManagerImplTest, ServiceCatalogIdIsPassedOnOrStaysNull)
{
    // The requests share one provider, so this one uses indexes 0 and 1 and the next one 2 and 3.
    // The negative id -5 shows that the value is passed on unchanged and not taken for a missing
    // one.
    start();
    d_provider->deliver(0, RequestResult::FINAL_RESPONSE,
                        MetadataAnswers::resolve({{k_OBJECT, "1.0", -5}}));
    deliverChunk(0, "whole", false);
    start();
    d_provider->deliver(2, RequestResult::FINAL_RESPONSE,
                        MetadataAnswers::resolve({{k_OBJECT, "1.0", std::nullopt}}));
    // Delivered directly because deliverChunk() is tied to index 1, the first request's download.
    d_provider->deliver(3, RequestResult::FINAL_RESPONSE, MetadataAnswers::chunk(0, "whole"));
    const std::vector<MetadataOutcomes::Outcome> outcomes = d_outcomes.all();
    ASSERT_EQ(2u, outcomes.size());
    EXPECT_EQ(-5, outcomes[0].d_serviceCatalogId);
    EXPECT_FALSE(outcomes[1].d_serviceCatalogId);
}

// ---- Chunks ----

TEST_F(MetadataManagerImplTest, ChunksMakeOneBlobAndChunkZeroStartsOver)
{
    // Chunks are given as number and data, in the order they are delivered.
    struct Row {
        const char* d_what;
        std::vector<std::pair<int, std::string>> d_chunks;  // the last is final
        std::string d_schema;
    };
    // In the second row the repeated chunk 0 discards the two stale chunks gathered before it;
    // otherwise their text would stand in front of the fresh one.
    const Row rows[] = {
        {"in order", {{0, "first chunk, "}, {1, "second chunk, "}, {2, "third"}},
         "first chunk, second chunk, third"},
        {"restarted",
         {{0, "stale head "}, {1, "stale tail"}, {0, "fresh head, "}, {1, "fresh middle, "},
          {2, "fresh end"}},
         "fresh head, fresh middle, fresh end"},
        {"one final chunk", {{0, "all of it"}}, "all of it"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.d_what);
        d_provider = std::make_shared<testing_support::ScriptedMetadataProvider>();
        d_outcomes.clear();
        makeManager();
        startDownload();
        for (std::size_t i = 0; i < row.d_chunks.size(); ++i) {
            // Checked before each delivery: partial chunks are gathered without a report, and the
            // callback runs with the final one.
            EXPECT_EQ(0u, d_outcomes.size());
            // Partial for all but the last: with three chunks i + 1 is 1, 2 and 3, and 3 < 3 is
            // false. A single chunk is final at once, since 1 < 1 is false.
            deliverChunk(row.d_chunks[i].first, row.d_chunks[i].second,
                         i + 1 < row.d_chunks.size());
        }
        std::vector<MetadataOutcomes::Outcome> outcomes = d_outcomes.all();
        ASSERT_EQ(1u, outcomes.size());
        EXPECT_EQ(DetailedResult::success(), outcomes[0].d_result);
        EXPECT_EQ(row.d_schema, outcomes[0].d_schema);
        EXPECT_EQ(k_CATALOG_ID, outcomes[0].d_serviceCatalogId);
        EXPECT_EQ(answerGuid(), outcomes[0].d_requestId);

        // An answer after the final one is dropped.
        deliverChunk(0, "late", false);
        EXPECT_EQ(1u, d_outcomes.size());
    }
}

// ---- Cancel ----

TEST_F(MetadataManagerImplTest, CancelReportsOnceAndOnlyWhilePending)
{
    // No request has been started yet, so neither id can be pending.
    EXPECT_EQ(1, d_manager->cancel(0));
    EXPECT_EQ(1, d_manager->cancel(0x800000));

    const int id = startDownload();
    // Partial, so the request is still pending, with some data already gathered, when it is
    // cancelled.
    deliverChunk(0, "part", true);
    EXPECT_EQ(0, d_manager->cancel(id));
    // The callback ran before cancel returned.
    ASSERT_EQ(1u, d_outcomes.size());
    EXPECT_EQ(DetailedResult(6, "Cancel called on the request", "MetadataManager"),
              d_outcomes.all()[0].d_result);
    const std::vector<testing_support::ScriptedMetadataProvider::Sent> sent = d_provider->sent();
    const auto events = d_provider->events();
    // The cancel is the last thing the provider saw, and it names the correlation id of the
    // download.
    EXPECT_EQ(std::make_pair(std::string("cancel"), sent[1].d_correlationId.asInteger()),
              events.back());

    // The final chunk arriving after the cancel is dropped.
    deliverChunk(1, "rest", false);
    EXPECT_EQ(1, d_manager->cancel(id));
    EXPECT_EQ(1u, d_outcomes.size());

    // A finished request cannot be cancelled.
    const int finished = start();
    // Indexes 0 and 1 belong to the cancelled request. An answer without entries fails this one,
    // and a failed request counts as finished too.
    d_provider->deliver(2, RequestResult::FINAL_RESPONSE, MetadataAnswers::resolve({}));
    EXPECT_EQ(2u, d_outcomes.size());
    EXPECT_EQ(1, d_manager->cancel(finished));
    EXPECT_EQ(2u, d_outcomes.size());
}

TEST_F(MetadataManagerImplTest, CancelOrStopBeforeTheDownloadIsSentPreventsTheSend)
{
    // The hook runs while the download request is encoded: after the
    // resolve answer was read, before the download is sent.
    const std::vector<std::pair<const char*, std::function<void(int id)>>> interruptions = {
        {"cancel", [this](int id) { EXPECT_EQ(0, d_manager->cancel(id)); }},
        {"stop", [this](int) { d_manager->stop(); }},
    };
    for (const auto& [what, interrupt] : interruptions) {
        SCOPED_TRACE(what);
        d_provider = std::make_shared<testing_support::ScriptedMetadataProvider>();
        d_outcomes.clear();
        makeManager();
        const int id = start();
        // Set after start(), so the encoding of the resolve request does not trigger it and the id
        // is known. The interruption re-enters the manager in the middle of its work, which would
        // deadlock if the manager encoded under a non-recursive lock that cancel() or stop() also
        // takes. The init-capture names the structured binding by reference, and the vector
        // outlives the loop.
        d_factory->setHook([&interrupt = interrupt, id] { interrupt(id); });
        resolveTo("4.12.0");
        // Only the resolve went out: the manager has to notice, after encoding, that the request
        // is gone.
        EXPECT_EQ(1u, d_provider->numSent());
        std::vector<MetadataOutcomes::Outcome> outcomes = d_outcomes.all();
        ASSERT_EQ(1u, outcomes.size());
        // The code is 6 for both interruptions; their descriptions differ, so only the code is
        // compared.
        EXPECT_EQ(6, outcomes[0].d_result.errorCode());
    }
}

// ---- Destruction ----

TEST_F(MetadataManagerImplTest, DestroyedWithPendingRequestsCallsNothing)
{
    // Leaves a download pending at index 1; the request after it waits for its resolve at index 2.
    // Destruction thus meets both steps.
    startDownload();
    start();
    d_manager.reset();
    EXPECT_EQ(0u, d_outcomes.size());
    // The provider may still deliver what it holds: it reaches nothing.
    deliverChunk(0, "late", false);
    // By now the manager is gone, so a callback that still used it would touch freed memory; both
    // late answers must end without a report.
    d_provider->deliver(2, RequestResult::TIMEOUT);
    EXPECT_EQ(0u, d_outcomes.size());
}

}  // namespace
}  // namespace qvlink::metadataManagerImplTest
