// The token generator over a recording request provider: the prolog and
// payload of its requests, each answer of a generate request turned into
// one TOKEN_STATUS event (on the request's queue, else through the
// publisher) and its completion, each answer of a clone request turned into
// one call of the caller's functions, cancels, queue purges, duplicate ids
// and requests that cannot be built or encoded.

#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "foundation/buffers/blobstreambuf.h"
#include "foundation/logging/severity.h"
#include "groups/api/wire/messageutil.h"
#include "src/auth/tokengenerator.h"
#include "src/auth/tokenutil.h"
#include "src/common/errorutil.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/eventpublisher.h"
#include "src/events/eventqueueimpl.h"
#include "src/services/adminserviceholder.h"
#include "testing/childprocess.h"
#include "testing/logcapture.h"
#include "testing/metadatamanagerfakes.h"
#include "testing/recordingeventpublisher.h"
#include "testing/tokenfakes.h"

namespace qvlink::tokenGeneratorTest {
namespace {

namespace token = qvlink::api::token;
using testing_support::RecordingTokenProvider;

// A generator whose encoder fails with a chosen result.
class UnencodingGenerator : public TokenGenerator {
  public:
    using TokenGenerator::TokenGenerator;

  protected:
    // Returns before it touches the blob or the prolog, so the base class sees a plain encoder
    // failure and has nothing to send. The parameters stay unnamed because they are not used.
    int encodeRequest(foundation::Blob*, api::MessageProlog*,
                      const token::Request&) const override
    {
        // The value must reach the caller's error text: the tests expect "rc = -7" for a generate
        // request and "rcode = -7" for a clone request, while the call itself returns 6.
        return -7;
    }
};

// What a completion was told.
struct Completed {
    CorrelationId d_correlationId;
    // True for a failed answer and also when a queue purge ends the request before any answer
    // came.
    bool d_failed;
    // Empty when the request failed; the answer table relies on this to derive the expected
    // `d_failed` from the expected token.
    std::string d_token;
};

// The member order matters: the generator's initialiser uses the four shared objects above it, and
// members are initialised in declaration order. Moving `d_generator` above them would hand it
// pointers that are not yet constructed.
struct Fixture {
    std::shared_ptr<RecordingTokenProvider> d_provider =
        std::make_shared<RecordingTokenProvider>();
    std::shared_ptr<testing_support::RecordingEventPublisher> d_publisher =
        std::make_shared<testing_support::RecordingEventPublisher>();
    std::shared_ptr<foundation::PooledBlobBufferFactory> d_blobs =
        std::make_shared<foundation::PooledBlobBufferFactory>(64);
    std::shared_ptr<AdminServiceHolder> d_admin = std::make_shared<AdminServiceHolder>();
    // The 3 comes back in the log category that the log tests search, `k_LOG_CATEGORY` followed by
    // ".{3}", so changing it here breaks those searches.
    TokenGenerator d_generator{3, d_admin, d_blobs, d_provider, d_publisher};
    std::vector<Completed> d_completed;
    // Held as a member so that the fake machine queries stay in place for as long as the fixture
    // can still build generate requests.
    testing_support::InstalledTokenQueries d_queries{&testing_support::oneAddressMachine()};

    // The returned function captures `this`, so the fixture must outlive any request that still
    // holds it. It records the id, the failure flag and the token in order of arrival and drops
    // the request id, which the generate tests do not check.
    TokenGenerator::Completion completion()
    {
        return [this](const CorrelationId& id, bool failed, const std::string& tokenText,
                      const std::optional<RequestGuid>&) {
            d_completed.push_back({id, failed, tokenText});
        };
    }

    // Generates under `id` with logon options: the result.
    int generate(const CorrelationId& id, const std::shared_ptr<EventQueueImpl>& queue = nullptr)
    {
        AuthOptionsImpl options;
        // A non-fatal check, because gtest's ASSERT macros return without a value and cannot be
        // used in a function that returns int.
        EXPECT_EQ(0, TokenUtil::parseAuthenticationOptions(&options, "", nullptr, nullptr));
        return d_generator.generateToken(id, queue, options, "", completion());
    }

    // Answers the `index`th request sent.
    void answer(std::size_t index, RequestResult::Type result, const std::string& payload,
                const RequestGuid* requestId = nullptr)
    {
        // The index counts generate and clone requests together, from 0, in the order sent. An
        // answered or cancelled request keeps its place, which is what lets a test deliver a late
        // or second answer to an old handler.
        const std::vector<RecordingTokenProvider::Sent> sent = d_provider->sent();
        // Stops before indexing past the end. The assertion leaves this helper but not the test
        // that called it, so the caller's later checks still run and may fail too.
        ASSERT_LT(index, sent.size());
        const foundation::Blob blob = testing_support::blobHolding(payload);
        api::MessageProlog prolog;
        // The handler takes the encoding from the prolog, so it has to say BER to match the bytes
        // that `ber` produced. The other prolog fields keep their defaults.
        prolog.setPayloadEncoding(api::MessageUtil::e_BER);
        sent[index].d_callback(result, prolog, blob, requestId);
    }
};

// `response` in BER.
std::string ber(const token::Response& response)
{
    // An empty string here would mean that the response could not be encoded; the check names that
    // cause early, before a test fails on a misleading decode error.
    const std::string bytes = testing_support::tokenResponseBytes(response);
    EXPECT_FALSE(bytes.empty());
    return bytes;
}

// One record serves both kinds of failed answer. Each value is different, so a field that lands in
// the wrong place shows in the expected text: the generate table prints source, category,
// subcategory and then message, the clone table prints the message straight after the code.
token::ErrorInfo errorInfo()
{
    token::ErrorInfo info;
    info.code() = 42;
    info.source() = "TokenService";
    info.category() = "BAD_USER";
    info.subcategory() = "UNKNOWN_LOGIN";
    info.message() = "no such user";
    return info;
}

// Selects the outer choice first and the token inside it second; the inner selection only exists
// once the outer one has been made.
std::string generatedToken(const char* text)
{
    token::Response response;
    response.makeGenerateTokenResponse().makeToken() = text;
    return ber(response);
}

// Same outer selection as `generatedToken`, but with the error record as the inner one, so the
// answer is well formed and still means failure.
std::string generateError()
{
    token::Response response;
    response.makeGenerateTokenResponse().makeErrorInfo() = errorInfo();
    return ber(response);
}

std::string clonedTokens(const std::vector<const char*>& tokens)
{
    token::Response response;
    // `list` refers to the list inside `response`, so the texts appended below are part of what
    // gets encoded. With no tokens the list is still selected, only empty.
    api::List<api::String>& list = response.makeCloneTokenResponse().makeToken();
    for (const char* text : tokens) {
        list.emplace_back(text);
    }
    return ber(response);
}

// The clone counterpart of `generateError`, with the same error record under the other outer
// selection.
std::string cloneError()
{
    token::Response response;
    response.makeCloneTokenResponse().makeErrorInfo() = errorInfo();
    return ber(response);
}

// Response { GenerateTokenResponse { } }: the inner choice selects nothing.
const std::string k_EMPTY_GENERATE_RESPONSE("\x30\x80\xA0\x80\xA0\x80\xA0\x80\0\0\0\0\0\0\0\0",
                                            16);
// Bytes the decoder must refuse. The generate and the clone table both use them, which shows that
// the two paths report the same bad input with different texts and categories.
const std::string k_UNDECODABLE("\x04\x02\x41", 3);

// Tells a missing element from an empty one: a null parent, an unknown name or an element without
// values gives "<absent>", while a value of length zero gives "". The answer table depends on
// this, since its "empty" row expects "UNCLASSIFIED||Failed" where the other session errors expect
// "UNCLASSIFIED|<absent>|".
std::string textOf(FieldImpl* parent, const char* name)
{
    auto* element = parent ? static_cast<FieldImpl*>(parent->findElement(Name(name))) : nullptr;
    if (!element || element->numValues() == 0) {
        return "<absent>";
    }
    // The length is taken from the value itself, so the text does not depend on a terminating
    // zero.
    const FieldImpl::String* value = element->stringValueAt(0);
    return std::string(value->data(), value->size());
}

// A TOKEN_STATUS event as "<type> <message type> <token>" or "<type>
// <message type> code|source|category|subcategory|description".
std::string describe(const std::shared_ptr<EventImpl>& event)
{
    // For a token "t0k" the result is "14 TokenGenerationSuccess t0k": the event type, then the
    // message type, then the token. A failure has the five parts of its reason joined by bars in
    // place of the token.
    std::ostringstream out;
    out << event->eventType();
    std::shared_ptr<MessageIteratorImpl> messages = event->createMessageIterator();
    int count = 0;
    // The iterator ends the loop by returning a null pointer. All messages are walked, although
    // one is expected, so that a surplus one becomes visible in the text.
    while (std::shared_ptr<MessageImpl> message = messages->next()) {
        ++count;
        out << " " << message->messageType().string();
        FieldImpl* root = message->fieldImpl().get();
        // Wrapping the literal in `std::string` makes this a comparison of text, even if the other
        // side is a plain character pointer.
        if (message->messageType().string() == std::string("TokenGenerationSuccess")) {
            out << " " << textOf(root, "token");
            continue;
        }
        // A null root gives a null reason, and that in turn a null code; `textOf` accepts a null
        // parent as well. An incomplete message is therefore described with "<absent>" parts
        // instead of crashing the test.
        auto* reason = root ? static_cast<FieldImpl*>(root->findElement(Name("reason"))) : nullptr;
        auto* code = reason ? static_cast<FieldImpl*>(reason->findElement(Name("errorCode")))
                            : nullptr;
        // A missing code prints as 0. The expected texts have -1 or 42 there, so its absence still
        // makes the comparison fail.
        out << " " << (code && code->numValues() ? *code->int32ValueAt(0) : 0) << "|"
            << textOf(reason, "source") << "|" << textOf(reason, "category") << "|"
            << textOf(reason, "subcategory") << "|" << textOf(reason, "description");
    }
    // The suffix appears for any count but one, so an expected text without it also proves that
    // the event held exactly one message.
    if (count != 1) {
        out << " (" << count << " messages)";
    }
    return out.str();
}

// Empties the queue without waiting: a non-zero result of `tryNextEvent` ends the loop. What it
// returns has left the queue, so a second call shows only events that arrived in between.
std::vector<std::string> takeAll(EventQueueImpl& queue)
{
    std::vector<std::string> events;
    std::shared_ptr<EventImpl> event;
    while (queue.tryNextEvent(&event) == 0) {
        events.push_back(describe(event));
    }
    return events;
}

// Uses the same `describe` as `takeAll`, so that one expected text can be compared with either way
// of delivery.
std::vector<std::string> published(const testing_support::RecordingEventPublisher& publisher)
{
    std::vector<std::string> events;
    for (const std::shared_ptr<EventImpl>& event : publisher.events()) {
        events.push_back(describe(event));
    }
    return events;
}

// Sends one request of each kind and checks what the provider received: first the prolog and the
// send options the two share, then each payload by decoding it again.
TEST(TokenGeneratorTest, RequestsGoToTheTokenServiceInBer)
{
    Fixture f;
    ASSERT_EQ(0, f.generate(CorrelationId(1)));
    // Empty handlers are enough here because this test does not answer the request.
    ASSERT_EQ(0, f.d_generator.cloneToken("secret", 3, CorrelationId(2), {}, {}));
    const std::vector<RecordingTokenProvider::Sent> sent = f.d_provider->sent();
    ASSERT_EQ(2u, sent.size());
    for (const RecordingTokenProvider::Sent& request : sent) {
        // These octets must be the same for both requests, whichever kind they are. Of octet 16
        // only the low four bits are compared; they must equal 2, the value passed to
        // `decodePayload` below as the encoding.
        const unsigned char* bytes = request.d_prolog.data();
        EXPECT_EQ(0x04, bytes[2]);
        EXPECT_EQ(0xBE, bytes[3]);
        EXPECT_EQ(0x00, bytes[12]);
        EXPECT_EQ(0x00, bytes[13]);
        EXPECT_EQ(0x00, bytes[14]);
        EXPECT_EQ(0x71, bytes[15]);
        EXPECT_EQ(2, bytes[16] & 0x0F);
        // The prolog must announce exactly the number of bytes that follow it, since a receiver
        // has nothing else here to find the end of the payload.
        EXPECT_EQ(request.d_payload.size(), request.d_prolog.payloadNumBytes());
        // The provider chooses the connection, and may resend elsewhere.
        EXPECT_TRUE(request.d_retryOnFailover);
        EXPECT_EQ(ConnectionContext::defaultContext(), request.d_context);
    }
    // The provider is handed the caller's own correlation ids, in sending order. Cancelling relies
    // on this, because it names requests to the provider by the same ids.
    EXPECT_EQ(CorrelationId(1), sent[0].d_correlationId);
    EXPECT_EQ(CorrelationId(2), sent[1].d_correlationId);

    token::Request generate;
    const foundation::Blob blob = testing_support::blobHolding(sent[0].d_payload);
    {
        // The stream buffer reads through a pointer to the blob, so the blob is declared outside
        // this block and outlives it.
        foundation::InBlobStreamBuf in(&blob);
        ASSERT_EQ(0, api::MessageUtil::decodePayload(&generate, 2, &in));
    }
    ASSERT_TRUE(generate.isGenerateTokenRequestValue());
    // The test passes neither "alice" nor the address below itself. They come from the machine
    // queries that the fixture installs, so both change with `oneAddressMachine`.
    EXPECT_EQ("alice", std::string(generate.generateTokenRequest().userInfo().value().logonInfo().userName()));
    EXPECT_EQ("10.0.0.9", std::string(generate.generateTokenRequest().ipAddress()));

    token::Request clone;
    const foundation::Blob cloneBlob = testing_support::blobHolding(sent[1].d_payload);
    {
        foundation::InBlobStreamBuf in(&cloneBlob);
        ASSERT_EQ(0, api::MessageUtil::decodePayload(&clone, 2, &in));
    }
    ASSERT_TRUE(clone.isCloneTokenRequestValue());
    EXPECT_EQ("secret", std::string(clone.cloneTokenRequest().original()));
    EXPECT_EQ(3, clone.cloneTokenRequest().numCopies());
    // Neither request was answered, and the count covers both kinds together.
    EXPECT_EQ(2u, f.d_generator.numPendingRequests());
}

TEST(TokenGeneratorTest, EachGenerateAnswerBecomesOneTokenStatusEvent)
{
    // Ends in a space, so a row only adds the five parts of the reason: with "-1|Session|..." it
    // gives "14 TokenGenerationFailure -1|Session|...".
    const std::string failure = "14 TokenGenerationFailure ";
    // A generate request succeeds only with a final response that holds a token. The "partial" row
    // carries the same good token as the first row and still fails, unlike a clone request, which
    // accepts a partial answer. In the "error information" row the service's own code and texts
    // replace the session's.
    const struct {
        const char* d_name;
        RequestResult::Type d_result;
        std::string d_payload;
        std::string d_event;
        std::string d_token;  // the completion's
    } rows[] = {
        {"token", RequestResult::FINAL_RESPONSE, generatedToken("t0k"),
         "14 TokenGenerationSuccess t0k", "t0k"},
        {"partial", RequestResult::PARTIAL_RESPONSE, generatedToken("t0k"),
         failure + "-1|Session|UNCLASSIFIED|<absent>|Unknown error", ""},
        {"io error", RequestResult::IO_ERROR, "",
         failure + "-1|Session|UNCLASSIFIED|<absent>|Unknown error", ""},
        {"time-out", RequestResult::TIMEOUT, "",
         failure + "-1|Session|UNCLASSIFIED|<absent>|Unknown error", ""},
        {"undecodable", RequestResult::FINAL_RESPONSE, k_UNDECODABLE,
         failure + "-1|Session|UNCLASSIFIED|<absent>|Failed to decode token generation response.",
         ""},
        {"clone answer", RequestResult::FINAL_RESPONSE, clonedTokens({"a"}),
         failure + "-1|Session|UNCLASSIFIED|<absent>|Invalid generateToken response received.",
         ""},
        {"error information", RequestResult::FINAL_RESPONSE, generateError(),
         failure + "42|TokenService|BAD_USER|UNKNOWN_LOGIN|no such user", ""},
        {"empty", RequestResult::FINAL_RESPONSE, k_EMPTY_GENERATE_RESPONSE,
         failure + "-1|Session|UNCLASSIFIED||Failed to generate token response.", ""},
    };
    // Every row runs twice, because the event must have the same content on both ways of delivery
    // and must not appear on both.
    for (const auto& row : rows) {
        // With a queue: there only. Without: through the publisher.
        for (const bool withQueue : {true, false}) {
            // A new fixture for each run starts the provider's request list and the pending counts
            // at zero, so index 0 below is the request just sent.
            Fixture f;
            const auto queue = withQueue ? std::make_shared<EventQueueImpl>() : nullptr;
            ASSERT_EQ(0, f.generate(CorrelationId(5), queue)) << row.d_name;
            if (queue) {
                // The queue counts the request from the moment it is sent. This is the link
                // through which a purge of the queue can later end it.
                EXPECT_EQ(1u, queue->numPendingRequests());
            }
            f.answer(0, row.d_result, row.d_payload);
            // A list of one, so a second event for the same answer fails the comparison just as a
            // missing one does.
            const std::vector<std::string> expected = {row.d_event};
            if (queue) {
                EXPECT_EQ(expected, takeAll(*queue)) << row.d_name;
                // The outcome must release the queue's count as well as the generator's own, or a
                // later purge would act on a finished request.
                EXPECT_EQ(0u, queue->numPendingRequests()) << row.d_name;
                EXPECT_TRUE(f.d_publisher->events().empty()) << row.d_name;
            }
            else {
                EXPECT_EQ(expected, published(*f.d_publisher)) << row.d_name;
            }
            ASSERT_EQ(1u, f.d_completed.size()) << row.d_name;
            EXPECT_EQ(CorrelationId(5), f.d_completed[0].d_correlationId);
            // The row has no separate failure flag: an empty expected token stands for a failure,
            // so "t0k" expects false and "" expects true.
            EXPECT_EQ(row.d_token.empty(), f.d_completed[0].d_failed) << row.d_name;
            EXPECT_EQ(row.d_token, f.d_completed[0].d_token) << row.d_name;
            EXPECT_EQ(0u, f.d_generator.numPendingRequests());
            if (queue) {
                // A purge after the outcome touches nothing.
                queue->purge();
                EXPECT_EQ(1u, f.d_completed.size()) << row.d_name;
                EXPECT_TRUE(f.d_provider->cancelled().empty()) << row.d_name;
            }
        }
    }
}

TEST(TokenGeneratorTest, EachCloneAnswerReachesOneFunction)
{
    // The expected outcome names the function called and its arguments. The trailing bar in
    // several rows is an empty subcategory, not a missing part. IO_ERROR and ERROR_COMM have texts
    // of their own, while a time-out, an authorization failure and a send failure share the text
    // used for an answer of the wrong kind.
    const struct {
        const char* d_name;
        RequestResult::Type d_result;
        std::string d_payload;
        std::string d_outcome;
    } rows[] = {
        {"tokens", RequestResult::FINAL_RESPONSE, clonedTokens({"c1", "c2", "c3"}),
         "success c1 c2 c3"},
        {"tokens in a partial answer", RequestResult::PARTIAL_RESPONSE, clonedTokens({"c1"}),
         "success c1"},
        {"error information", RequestResult::FINAL_RESPONSE, cloneError(),
         "failure 42|no such user|TokenService|BAD_USER|UNKNOWN_LOGIN"},
        {"undecodable", RequestResult::FINAL_RESPONSE, k_UNDECODABLE,
         "failure -1|Failed to decode cloneToken response message.|Session|IO_ERROR|"},
        {"generate answer", RequestResult::FINAL_RESPONSE, generatedToken("x"),
         "failure -1|Invalid cloneToken response received.|Session|UNCLASSIFIED|"},
        {"io error", RequestResult::IO_ERROR, "",
         "failure -1|Failed: Most likely due to connection down|Session|IO_ERROR|"},
        {"communication error", RequestResult::ERROR_COMM, "",
         "failure -1|Failed: Most likely due to timeout in the back-end|Session|IO_ERROR|"},
        {"time-out", RequestResult::TIMEOUT, "",
         "failure -1|Invalid cloneToken response received.|Session|UNCLASSIFIED|"},
        {"authorization failure", RequestResult::AUTH_FAILURE, "",
         "failure -1|Invalid cloneToken response received.|Session|UNCLASSIFIED|"},
        {"send failure", RequestResult::SEND_FAILURE, "",
         "failure -1|Invalid cloneToken response received.|Session|UNCLASSIFIED|"},
    };
    for (const auto& row : rows) {
        Fixture f;
        std::vector<std::string> outcomes;
        // Its value does not matter. It is passed by address to `answer` so that both functions
        // can check that a request id reached them.
        const RequestGuid requestId;
        ASSERT_EQ(0, f.d_generator.cloneToken(
                         "secret", 3, CorrelationId(9),
                         [&](const CorrelationId& id, const std::vector<std::string>& tokens,
                             const std::optional<RequestGuid>& guid) {
                             std::string text = "success";
                             for (const std::string& t : tokens) {
                                 text += " " + t;
                             }
                             EXPECT_EQ(CorrelationId(9), id);
                             EXPECT_TRUE(guid.has_value());
                             outcomes.push_back(text);
                         },
                         [&](const CorrelationId& id, const ErrorRecord& error,
                             const std::optional<RequestGuid>& guid) {
                             EXPECT_EQ(CorrelationId(9), id);
                             EXPECT_TRUE(guid.has_value());
                             // Follows the order code, message, source, category, subcategory,
                             // which differs from the order `describe` uses for events.
                             outcomes.push_back("failure " + std::to_string(error.d_code) + "|" +
                                                error.d_message + "|" + error.d_source + "|" +
                                                error.d_category + "|" + error.d_subcategory);
                         }));
        f.answer(0, row.d_result, row.d_payload, &requestId);
        // Both functions append to the same list, so one entry proves that one of them ran, once,
        // and that the other did not run.
        EXPECT_EQ(std::vector<std::string>{row.d_outcome}, outcomes) << row.d_name;
        // Clone results go to the caller's functions alone; unlike generated tokens they cause no
        // event.
        EXPECT_TRUE(f.d_publisher->events().empty()) << row.d_name;
        EXPECT_EQ(0u, f.d_generator.numPendingRequests()) << row.d_name;
    }
}

// A purge ends a waiting request in full: the completion hears of a failure, the provider is told
// to cancel and the generator forgets the id. No event is made for it.
TEST(TokenGeneratorTest, PurgingTheQueueCancelsAPendingRequestOnce)
{
    Fixture f;
    const auto queue = std::make_shared<EventQueueImpl>();
    ASSERT_EQ(0, f.generate(CorrelationId(6), queue));
    queue->purge();
    ASSERT_EQ(1u, f.d_completed.size());
    EXPECT_EQ(CorrelationId(6), f.d_completed[0].d_correlationId);
    EXPECT_TRUE(f.d_completed[0].d_failed);
    EXPECT_EQ(std::vector<CorrelationId>{CorrelationId(6)}, f.d_provider->cancelled());
    EXPECT_EQ(0u, f.d_generator.numPendingRequests());
    // The first purge must have removed the request from the queue's list; otherwise this one
    // would call the completion and cancel a second time.
    queue->purge();
    EXPECT_EQ(1u, f.d_completed.size());
    // Checked after both purges: the failure was told to the completion and no status event was
    // left on the queue or sent to the publisher.
    EXPECT_TRUE(takeAll(*queue).empty());
    EXPECT_TRUE(f.d_publisher->events().empty());
}

TEST(TokenGeneratorTest, CancelledRequestsDeliverNothing)
{
    testing_support::runInChild([] {
        // Declared ahead of the fixture, so it already captures while the generator is built and
        // is destroyed after it.
        testing_support::LogCapture capture;
        Fixture f;
        int cloneCalls = 0;
        // Becomes request 0 and the clone below request 1; the late answers further down use these
        // indexes.
        ASSERT_EQ(0, f.generate(CorrelationId(1)));
        ASSERT_EQ(0, f.d_generator.cloneToken(
                         "secret", 1, CorrelationId(2),
                         [&](const CorrelationId&, const std::vector<std::string>&,
                             const std::optional<RequestGuid>&) { ++cloneCalls; },
                         [&](const CorrelationId&, const ErrorRecord&,
                             const std::optional<RequestGuid>&) { ++cloneCalls; }));

        // Not pending: the provider is not asked.
        f.d_generator.cancel(CorrelationId(3));
        EXPECT_TRUE(f.d_provider->cancelled().empty());

        (*f.d_generator.canceller())({CorrelationId(1), CorrelationId(2), CorrelationId(3)});
        // Ids 1 and 2 are passed on in the order given. Id 3 was not pending and is dropped,
        // although it stands in the same list.
        EXPECT_EQ((std::vector<CorrelationId>{CorrelationId(1), CorrelationId(2)}),
                  f.d_provider->cancelled());
        // A cancel does not call the completion, in contrast to a queue purge, which reports a
        // failure.
        EXPECT_TRUE(f.d_completed.empty());

        // Late answers call nothing: the canceller's caller has already
        // given up the ids.
        f.answer(0, RequestResult::FINAL_RESPONSE, generatedToken("t"));
        f.answer(1, RequestResult::FINAL_RESPONSE, clonedTokens({"c"}));
        EXPECT_TRUE(f.d_completed.empty());
        EXPECT_EQ(0, cloneCalls);
        EXPECT_TRUE(f.d_publisher->events().empty());

        const std::string category = std::string(TokenGenerator::k_LOG_CATEGORY) + ".{3}";
        const testing_support::LogRecordingObserver& log = capture.observer();
        // Two different records are expected at debug level, one of each text, as the trace that
        // the ignored answers leave.
        EXPECT_EQ(1u, log.find(category, foundation::Severity::e_DEBUG,
                               "Token response ignored: CorrelationId ")
                          .size());
        EXPECT_EQ(1u, log.find(category, foundation::Severity::e_DEBUG, "Could not find").size());
    });
}

TEST(TokenGeneratorTest, AnIdSentAgainAfterACancelBelongsToTheNewRequest)
{
    // The first request's answer is already on its way when its id is
    // cancelled and used again at once: that answer, the first request's
    // completion and the purge of its queue must leave the new request
    // pending, cancellable and answered on its own queue.
    Fixture f;
    // Separate queues make it visible which of the two requests an event or a purge acted on,
    // since the correlation id is the same for both.
    const auto oldQueue = std::make_shared<EventQueueImpl>();
    const auto newQueue = std::make_shared<EventQueueImpl>();
    ASSERT_EQ(0, f.generate(CorrelationId(8), oldQueue));
    (*f.d_generator.canceller())({CorrelationId(8)});
    ASSERT_EQ(0, f.generate(CorrelationId(8), newQueue));

    // Runs the handler that belongs to the first request. The id is pending again at this point,
    // so a lookup by id alone would find the second request and finish it with the token "old".
    f.answer(0, RequestResult::FINAL_RESPONSE, generatedToken("old"));
    oldQueue->purge();
    EXPECT_TRUE(f.d_completed.empty());
    EXPECT_TRUE(takeAll(*oldQueue).empty());
    EXPECT_EQ(1u, f.d_generator.numPendingRequests());
    // Still the one entry from the canceller above: neither the late answer nor the purge of the
    // old queue may cancel the new request.
    EXPECT_EQ(std::vector<CorrelationId>{CorrelationId(8)}, f.d_provider->cancelled());

    f.answer(1, RequestResult::FINAL_RESPONSE, generatedToken("new"));
    EXPECT_EQ(std::vector<std::string>{"14 TokenGenerationSuccess new"}, takeAll(*newQueue));
    ASSERT_EQ(1u, f.d_completed.size());
    EXPECT_FALSE(f.d_completed[0].d_failed);
    EXPECT_EQ("new", f.d_completed[0].d_token);
    EXPECT_TRUE(f.d_publisher->events().empty());

    // The same for a clone, whose new request must still be cancellable.
    int cloneCalls = 0;
    // Both clone requests are built the same way, with one shared counter for both outcomes. The
    // provider already holds two requests, so they get the indexes 2 and 3.
    const auto clone = [&] {
        return f.d_generator.cloneToken(
            "t", 1, CorrelationId(9),
            [&](const CorrelationId&, const std::vector<std::string>&,
                const std::optional<RequestGuid>&) { ++cloneCalls; },
            [&](const CorrelationId&, const ErrorRecord&, const std::optional<RequestGuid>&) {
                ++cloneCalls;
            });
    };
    ASSERT_EQ(0, clone());
    f.d_generator.cancel(CorrelationId(9));
    ASSERT_EQ(0, clone());
    // The late answer of the first clone, which was cancelled; the second one has the same id and
    // must stay pending.
    f.answer(2, RequestResult::FINAL_RESPONSE, clonedTokens({"c"}));
    EXPECT_EQ(0, cloneCalls);
    f.d_generator.cancel(CorrelationId(9));
    // The second 9 is the point of this part: it is there only if the late answer left the new
    // clone pending, since ids that are not pending are not passed to the provider.
    EXPECT_EQ((std::vector<CorrelationId>{CorrelationId(8), CorrelationId(9), CorrelationId(9)}),
              f.d_provider->cancelled());
    EXPECT_EQ(0u, f.d_generator.numPendingRequests());
}

// Both requests reach the provider, but they share one pending entry. The first answer uses it up
// and produces the event; the second finds none, causes no event and tells its completion of a
// failure.
TEST(TokenGeneratorTest, OneIdSentTwiceIsHeldOnce)
{
    Fixture f;
    ASSERT_EQ(0, f.generate(CorrelationId(4)));
    ASSERT_EQ(0, f.generate(CorrelationId(4)));
    EXPECT_EQ(1u, f.d_generator.numPendingRequests());
    f.answer(0, RequestResult::FINAL_RESPONSE, generatedToken("first"));
    f.answer(1, RequestResult::FINAL_RESPONSE, generatedToken("second"));
    EXPECT_EQ(std::vector<std::string>{"14 TokenGenerationSuccess first"},
              published(*f.d_publisher));
    // Each request has its own completion and both are called, so no caller is left waiting even
    // though the id was held once.
    ASSERT_EQ(2u, f.d_completed.size());
    EXPECT_FALSE(f.d_completed[0].d_failed);
    EXPECT_TRUE(f.d_completed[1].d_failed);
}

TEST(TokenGeneratorTest, RequestsThatCannotBeBuiltOrEncodedAreNotSent)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Fixture f;
        const auto queue = std::make_shared<EventQueueImpl>();
        // Default options name no authentication type, so the request fails while it is being
        // built, before any encoding. That is why the ordinary generator can be used here.
        EXPECT_EQ(0x20002, f.d_generator.generateToken(CorrelationId(1), queue, AuthOptionsImpl(),
                                                       "", f.completion()));
        EXPECT_STREQ("Auth type can't be NONE or TOKEN for token generation request",
                     ErrorUtil::errorInfo()->text);

        // Shares the provider and publisher with the fixture's generator, so the checks at the end
        // cover both generators at once.
        UnencodingGenerator generator(3, f.d_admin, f.d_blobs, f.d_provider, f.d_publisher);
        AuthOptionsImpl options;
        ASSERT_EQ(0, TokenUtil::parseAuthenticationOptions(&options, "", nullptr, nullptr));
        EXPECT_EQ(6, generator.generateToken(CorrelationId(2), queue, options, "",
                                             f.completion()));
        // Read straight after the call, because the clone request below puts its own text in the
        // same place.
        EXPECT_STREQ("Unable to encode GenerateToken request, rc = -7",
                     ErrorUtil::errorInfo()->text);
        // The same result 6 as for a generate request; the two failures are told apart by their
        // texts.
        EXPECT_EQ(6, generator.cloneToken("t", 2, CorrelationId(3), {}, {}));
        EXPECT_STREQ("Unable to encode CloneToken request, rcode = -7",
                     ErrorUtil::errorInfo()->text);

        EXPECT_TRUE(f.d_provider->sent().empty());
        // An id must not stay pending after a failed call, and the queue must not count it, or a
        // later purge would report a request that was never sent.
        EXPECT_EQ(0u, generator.numPendingRequests());
        EXPECT_EQ(0u, queue->numPendingRequests());
        // The caller learns of these failures from the returned code alone; the completion is not
        // called in addition.
        EXPECT_TRUE(f.d_completed.empty());
        const std::string category = std::string(TokenGenerator::k_LOG_CATEGORY) + ".{3}";
        EXPECT_EQ(1u, capture.observer()
                          .find(category, foundation::Severity::e_ERROR,
                                "Unable to encode GenerateToken request")
                          .size());
        EXPECT_EQ(1u, capture.observer()
                          .find(category, foundation::Severity::e_ERROR,
                                "Unable to encode CloneToken request, ")
                          .size());
    });
}

TEST(TokenGeneratorTest, ARequestTheProviderRefusesLeavesNothingWaiting)
{
    // A stopping provider refuses and never calls the handler: the request
    // fails at once instead of waiting for ever.
    testing_support::InstalledTokenQueries queries(&testing_support::oneAddressMachine());
    auto provider = std::make_shared<testing_support::StubRequestProvider>();
    // No publisher is passed: a refused request must not get as far as delivering an event.
    TokenGenerator generator(3, std::make_shared<AdminServiceHolder>(),
                             std::make_shared<foundation::PooledBlobBufferFactory>(64), provider,
                             nullptr);
    AuthOptionsImpl options;
    ASSERT_EQ(0, TokenUtil::parseAuthenticationOptions(&options, "", nullptr, nullptr));
    const auto queue = std::make_shared<EventQueueImpl>();
    int completions = 0;
    // The -1 in the error text is the provider's refusal. The caller gets 6, as for a request that
    // cannot be encoded.
    EXPECT_EQ(6, generator.generateToken(CorrelationId(1), queue, options, "",
                                         [&](const CorrelationId&, bool, const std::string&,
                                             const std::optional<RequestGuid>&) {
                                             ++completions;
                                         }));
    EXPECT_STREQ("Unable to send GenerateToken request, rc = -1", ErrorUtil::errorInfo()->text);
    EXPECT_EQ(6, generator.cloneToken("t", 2, CorrelationId(2), {}, {}));
    EXPECT_STREQ("Unable to send CloneToken request, rcode = -1", ErrorUtil::errorInfo()->text);
    EXPECT_EQ(0u, generator.numPendingRequests());
    EXPECT_EQ(0u, queue->numPendingRequests());
    // Proves that the queue kept no link to the refused request: a leftover would call the
    // completion here, and the count below would not be 0.
    queue->purge();
    EXPECT_EQ(0, completions);
}

TEST(TokenGeneratorTest, CloneStatusesAreLoggedAndTokensMasked)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        Fixture f;
        // Sending order fixes the indexes used below: clones at 0, 1 and 3, the generate request
        // at 2.
        ASSERT_EQ(0, f.d_generator.cloneToken("s3cr3t", 1, CorrelationId(1), {}, {}));
        ASSERT_EQ(0, f.d_generator.cloneToken("s3cr3t", 1, CorrelationId(2), {}, {}));
        ASSERT_EQ(0, f.generate(CorrelationId(3)));
        ASSERT_EQ(0, f.d_generator.cloneToken("s3cr3t", 2, CorrelationId(4), {}, {}));
        f.answer(0, RequestResult::TIMEOUT, "");
        f.answer(1, RequestResult::IO_ERROR, "");
        f.answer(2, RequestResult::FINAL_RESPONSE, generatedToken("g3n3rat3d"));
        f.answer(3, RequestResult::FINAL_RESPONSE, clonedTokens({"c10n3d", "c10n3d2"}));
        const std::string category = std::string(TokenGenerator::k_LOG_CATEGORY) + ".{3}";
        const testing_support::LogRecordingObserver& log = capture.observer();
        // The empty search text matches all records of that severity, so the time-out is the only
        // error logged. The IO_ERROR answer leaves its record at debug level instead.
        EXPECT_EQ(std::vector<std::string>{"Unexpected clone token response status: TIMEOUT"},
                  log.find(category, foundation::Severity::e_ERROR, ""));
        EXPECT_EQ(std::vector<std::string>{"cloneToken request failed with status IO_ERROR"},
                  log.find(category, foundation::Severity::e_DEBUG, "cloneToken request failed"));
        EXPECT_EQ(1u, log.find(category, foundation::Severity::e_DEBUG, " <-- token request ")
                          .size());
        // One for each clone request sent, including those that later failed.
        EXPECT_EQ(3u,
                  log.find(category, foundation::Severity::e_DEBUG, " <-- clone token request ")
                      .size());
        // The TIMEOUT answer and the one with tokens.
        EXPECT_EQ(2u,
                  log.find(category, foundation::Severity::e_DEBUG, " --> clone token response ")
                      .size());
        EXPECT_EQ(1u, log.find(category, foundation::Severity::e_DEBUG, " --> token response ")
                          .size());
        // Searches all captured lines, whatever their severity or category. The text "c10n3d" is
        // also the beginning of "c10n3d2", so the third check covers both cloned tokens.
        for (const std::string& line : log.lines()) {
            EXPECT_EQ(std::string::npos, line.find("s3cr3t")) << line;
            EXPECT_EQ(std::string::npos, line.find("g3n3rat3d")) << line;
            EXPECT_EQ(std::string::npos, line.find("c10n3d")) << line;
        }
    });
}

}  // namespace
}  // namespace qvlink::tokenGeneratorTest
