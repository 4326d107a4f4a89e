// The bundler over a recording request provider: result ids, bundle keys,
// the order of one bundle's messages, the feature-usage option (judged by
// Python's struct), what each send carries, and response callbacks that
// outlive their managers, set and bundler.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "groups/api/messages/protocol.h"
#include "groups/api/wire/messageprolog.h"
#include "src/common/correlationid.h"
#include "src/common/userhandleimpl.h"
#include "src/requests/bundlerimpl.h"
#include "src/requests/requestcontentmanagersimpl.h"
#include "src/requests/sessionutil.h"
#include "src/services/serviceimpl.h"
#include "testing/hexbytes.h"
#include "testing/judge.h"
#include "tests/src/requests/berpayload_testutil.h"

namespace qvlink::bundlerImplTest {
namespace {

namespace proto = api::protocol;
using Type = RequestResult::Type;

// One sendRequest call with its arguments held by value, so that tests can inspect the message and
// run its response callback long after the call has returned.
struct Sent {
    api::MessageProlog d_prolog;
    foundation::Blob d_payload;
    CorrelationId d_correlationId;
    ResponseCallback d_callback;
    RequestProvider::Identity d_identity;
    bool d_retryOnFailover;
    ConnectionContext d_context;
};

class RecordingProvider : public RequestProvider {
  public:
    int sendRequest(const api::MessageProlog& prolog, const foundation::Blob& payload,
                    const CorrelationId& correlationId, const ResponseCallback& callback,
                    const Identity& identity, bool retryOnFailover,
                    const ConnectionContext& context) override
    {
        // The braces fill Sent by position, so this list and the field order of Sent have to
        // change together.
        d_sent.push_back(
            Sent{prolog, payload, correlationId, callback, identity, retryOnFailover, context});
        return 0;
    }
    int sendRequestWithTimeout(const api::MessageProlog&, const foundation::Blob&,
                               const CorrelationId&, const ResponseCallback&,
                               const foundation::TimeInterval&, const Identity&, bool,
                               const ConnectionContext&) override
    {
        // The bundler is expected to send through sendRequest alone; a call here fails the test
        // and also reports an error to the caller.
        ADD_FAILURE() << "sendRequestWithTimeout";
        return -1;
    }
    int sendSplitRequest(const std::vector<api::MessageProlog>&,
                         const std::vector<foundation::Blob>&, const CorrelationId&,
                         const ResponseCallback&, const Identity&, bool,
                         const ConnectionContext&) override
    {
        ADD_FAILURE() << "sendSplitRequest";
        return -1;
    }
    void cancelRequest(const CorrelationId&) override {}
    void failover(std::uint32_t) override {}
    void cancelRequestsForIdentity(const Identity&) override {}
    void stop() override {}
    CancelCallback cancelFunction() override { return {}; }
    bool findOutstandingRequestIdentity(Identity*, std::uint32_t) override { return false; }

    std::vector<Sent> d_sent;
};

// A factory that counts the sets it made.
class CountingFactory : public ContentManagersFactory {
  public:
    // The bundler asks its factory for one set per new bundle, so the count tells how many bundles
    // were opened. The real factory still makes the set.
    void create(std::shared_ptr<RequestContentManagers>* out,
                const Bundler::ResultCallbacks& callbacks) override
    {
        ++d_created;
        d_factory.create(out, callbacks);
    }
    int d_created = 0;

  private:
    ContentManagersFactoryImpl d_factory;
};

struct Rig {
    // First, so that it outlives the payloads the provider keeps.
    std::shared_ptr<foundation::BlobBufferFactory> d_buffers =
        std::make_shared<foundation::PooledBlobBufferFactory>(1000);
    std::shared_ptr<RecordingProvider> d_provider = std::make_shared<RecordingProvider>();
    std::shared_ptr<CountingFactory> d_factory = std::make_shared<CountingFactory>();
    // Last, because members are initialised in declaration order and the bundler takes the three
    // above. The platform proxy is null: these tests run without one.
    std::shared_ptr<BundlerImpl> d_bundler =
        std::make_shared<BundlerImpl>(d_provider, nullptr, d_buffers, d_factory);

    std::vector<int> types() const
    {
        std::vector<int> result;
        for (const Sent& sent : d_provider->d_sent) {
            result.push_back(sent.d_prolog.messageType());
        }
        return result;
    }
};

const std::shared_ptr<const ServiceImpl>& service()
{
    static const auto value = std::make_shared<const ServiceImpl>("//svc/test", 1);
    return value;
}

const ConnectionContext k_A(3, 1);

// The option bytes of a prolog: everything after the context-id words.
std::string optionBytes(const api::MessageProlog& prolog)
{
    // The two counts are in 4-byte words, hence the factor. A prolog without options gives an
    // empty string, which is what the row with no text expects.
    const int start = (prolog.headerNumWords() + prolog.contextIdNumWords()) * 4;
    return std::string(reinterpret_cast<const char*>(prolog.data()) + start,
                       static_cast<std::size_t>(prolog.numBytes() - start));
}

std::string pythonBytes(const std::string& expression)
{
    std::string output;
    // The bytes travel as hex text, so zero bytes and newlines survive the trip through standard
    // output.
    EXPECT_TRUE(testing_support::runPython(
        "import struct, sys\nsys.stdout.write((" + expression + ").hex())\n", &output))
        << output;
    return testing_support::bytesFromHex(output);
}

TEST(BundlerImplTest, OneBundleSendsItsKindsInOrder)
{
    Rig rig;
    // Ids come from one counter shared by the six kinds, so they follow the order of the adds and
    // not of the messages.
    EXPECT_EQ(1, rig.d_bundler->addOpen({"o", false}, nullptr, k_A, ""));
    EXPECT_EQ(2, rig.d_bundler->addRoute({"r", {"x"}}, nullptr, k_A, ""));
    EXPECT_EQ(3, rig.d_bundler->addResolveAndRoute({"rr", {"x"}}, nullptr, k_A, ""));
    EXPECT_EQ(4, rig.d_bundler->addDesubscription(9, nullptr, k_A, ""));
    EXPECT_EQ(5, rig.d_bundler->addResubscription({"re", 5, service(), false}, nullptr, k_A, ""));
    EXPECT_EQ(6, rig.d_bundler->addSubscription({"s", service(), false}, nullptr, k_A, ""));
    // The six adds agree in identity, context and feature usage, so they share one set.
    EXPECT_EQ(1, rig.d_factory->d_created);
    rig.d_bundler->flush();
    // The send order is fixed by kind: subscription, resubscription, desubscription,
    // resolve-and-route, open, route. It is nearly the reverse of the add order here, so sending
    // in add order would fail.
    EXPECT_EQ(std::vector<int>({1208, 1216, 1210, 1288, 1290, 1286}), rig.types());
    std::vector<std::uint64_t> ids;
    for (const Sent& sent : rig.d_provider->d_sent) {
        EXPECT_EQ(CorrelationId::e_AUTOGEN, sent.d_correlationId.valueType());
        EXPECT_FALSE(sent.d_retryOnFailover);
        EXPECT_EQ(k_A, sent.d_context);
        EXPECT_EQ(nullptr, sent.d_identity);
        EXPECT_EQ(0, sent.d_prolog.numOptions());
        ids.push_back(sent.d_correlationId.asInteger());
        std::string payload(static_cast<std::size_t>(sent.d_payload.dataLength()), '\0');
        foundation::BlobUtil::copy(payload.data(), sent.d_payload, 0, sent.d_payload.dataLength());
        bool accepted = false;
        const std::string parsed = berPayloadTestUtil::asn1parse(payload, &accepted);
        EXPECT_TRUE(accepted) << sent.d_prolog.messageType() << "\n" << parsed;
    }
    for (std::size_t i = 1; i < ids.size(); ++i) {
        EXPECT_NE(ids[i - 1], ids[i]);
    }

    // Nothing added since: nothing sent; a new add makes a new set.
    rig.d_provider->d_sent.clear();
    rig.d_bundler->flush();
    EXPECT_TRUE(rig.d_provider->d_sent.empty());
    // The result id goes on from 6 and isn't reset by a flush, while the flushed set is gone and
    // the factory is asked for a second one.
    EXPECT_EQ(7, rig.d_bundler->addDesubscription(9, nullptr, k_A, ""));
    EXPECT_EQ(2, rig.d_factory->d_created);
}

TEST(BundlerImplTest, BundleKeysAndResultIds)
{
    Rig rig;
    Rig other;
    const auto identity = std::make_shared<const UserHandleImpl>();
    // A second bundler, interleaved with the first: its ids run 1, 2 on their own counter while
    // the other's reach 7.
    EXPECT_EQ(1, other.d_bundler->addDesubscription(1, nullptr, k_A, ""));

    // Added out of key order; bundles go out in key order.
    EXPECT_EQ(1, rig.d_bundler->addSubscription({"s", service(), false}, identity, k_A, ""));
    // The context and text are those of the first add, but the identity is null, which is enough
    // for a bundle of its own.
    EXPECT_EQ(2, rig.d_bundler->addDesubscription(1, nullptr, k_A, ""));
    EXPECT_EQ(3, rig.d_bundler->addDesubscription(2, nullptr, ConnectionContext(3, 0), ""));
    EXPECT_EQ(4, rig.d_bundler->addDesubscription(3, nullptr, ConnectionContext(2, 7), ""));
    // Same context and null identity as the add of handle 1, but the feature usage text is part of
    // the key too.
    EXPECT_EQ(5, rig.d_bundler->addDesubscription(4, nullptr, k_A, "f"));
    EXPECT_EQ(6, rig.d_bundler->addDesubscription(5, nullptr, k_A, ""));  // shares bundle 2
    // The same identity object, context and text as the first add, so "t" joins the bundle of "s".
    // Seven adds thus make five sets.
    EXPECT_EQ(7, rig.d_bundler->addSubscription({"t", service(), false}, identity, k_A, ""));
    EXPECT_EQ(2, other.d_bundler->addDesubscription(1, nullptr, k_A, ""));
    EXPECT_EQ(5, rig.d_factory->d_created);
    rig.d_bundler->flush();

    std::vector<std::string> seen;
    for (const Sent& sent : rig.d_provider->d_sent) {
        proto::DesubscriptionRequest desubscription;
        proto::SubscriptionRequest subscription;
        // Builds lines such as "3/1 null f: 4": platform id and number of the context, whether an
        // identity was passed, whether the prolog has options, then the decoded entries.
        std::string line = std::to_string(sent.d_context.platformId()) + "/" +
                           std::to_string(sent.d_context.number()) +
                           (sent.d_identity ? " id" : " null") +
                           (sent.d_prolog.numOptions() ? " f" : "") + ":";
        if (sent.d_prolog.messageType() == 1210) {
            EXPECT_EQ(0, SessionUtil::decodeBer(&desubscription, 2, sent.d_payload));
            for (const std::int64_t handle : desubscription.subscriptionHandle()) {
                line += " " + std::to_string(handle);
            }
        }
        else {
            EXPECT_EQ(0, SessionUtil::decodeBer(&subscription, 2, sent.d_payload));
            for (const auto& topic : subscription.topicStringList()) {
                line += " " + std::string(topic.data(), topic.size());
            }
            EXPECT_EQ(identity, sent.d_identity);
        }
        seen.push_back(line);
    }
    // The order shows the key's precedence: platform id, then context number, then identity with
    // null first, then feature usage. Were the text compared before the identity, "3/1 id" would
    // come ahead of "3/1 null f".
    EXPECT_EQ(std::vector<std::string>(
                  {"2/7 null: 3", "3/0 null: 2", "3/1 null: 1 5", "3/1 null f: 4", "3/1 id: s t"}),
              seen);
}

TEST(BundlerImplTest, FeatureUsageOption)
{
    struct Row {
        const char* d_text;
        const char* d_python;  // the option as Python's struct writes it
    };
    // The second half-word is the option's length in 4-byte words, header included: "ab" is 4 + 2
    // + 2 zeros, 8 bytes or 2 words. Three letters would leave room for a single zero in 8 bytes,
    // and the option grows to 3 words with five zeros instead. With no text there is no option at
    // all.
    const Row rows[] = {
        {"ab", "struct.pack('>HH', 1047, 2) + b'ab\\0\\0'"},
        {"abc", "struct.pack('>HH', 1047, 3) + b'abc' + b'\\0' * 5"},
        {"abcd", "struct.pack('>HH', 1047, 3) + b'abcd' + b'\\0' * 4"},
        {"", "b''"},
    };
    for (const Row& row : rows) {
        Rig rig;
        rig.d_bundler->addDesubscription(1, nullptr, k_A, row.d_text);
        // Two kinds in one bundle, to see the option on both of its messages.
        rig.d_bundler->addSubscription({"s", service(), false}, nullptr, k_A, row.d_text);
        rig.d_bundler->flush();
        ASSERT_EQ(2u, rig.d_provider->d_sent.size());
        for (const Sent& sent : rig.d_provider->d_sent) {
            EXPECT_EQ(testing_support::toHex(pythonBytes(row.d_python)),
                      testing_support::toHex(optionBytes(sent.d_prolog)))
                << row.d_text;
        }
    }
    // Checks the judge itself against bytes written by hand: 1047 is 0x0417, then the length 2,
    // then 61 62 and two zeros.
    EXPECT_EQ("0417000261620000",
              testing_support::toHex(pythonBytes("struct.pack('>HH', 1047, 2) + b'ab\\0\\0'")));
}

TEST(BundlerImplTest, CallbacksOutliveManagersSetAndBundler)
{
    // Both vectors live outside the block, since the callbacks write to calls after the rig is
    // gone.
    std::vector<std::string> calls;
    std::vector<ResponseCallback> held;
    {
        Rig rig;
        Bundler::ResultCallbacks callbacks;
        // The inner lambda holds a reference to calls and a copy of the kind pointer, nothing of
        // the outer lambda, so it stays valid when record goes out of scope.
        const auto record = [&calls](const char* kind) {
            return [&calls, kind](Type type, const auto& results, const RequestGuid*) {
                calls.push_back(std::string(kind) + " " + RequestResult::toString(type) + " " +
                                std::to_string(results.size()));
            };
        };
        callbacks.subscriptionCallback = record("subscription");
        callbacks.resubscriptionCallback = record("resubscription");
        callbacks.desubscriptionCallback = record("desubscription");
        callbacks.resolveAndRouteCallback = record("resolveAndRoute");
        callbacks.routeCallback = record("route");
        callbacks.openCallback = record("open");
        // Set before the first add, because a set receives its callbacks when the factory makes
        // it.
        rig.d_bundler->setResultCallbacks(callbacks);
        rig.d_bundler->addOpen({"o", false}, nullptr, k_A, "");
        rig.d_bundler->addRoute({"r", {"x"}}, nullptr, k_A, "");
        rig.d_bundler->addResolveAndRoute({"rr", {"x"}}, nullptr, k_A, "");
        rig.d_bundler->addDesubscription(9, nullptr, k_A, "");
        rig.d_bundler->addResubscription({"re", 5, service(), false}, nullptr, k_A, "");
        rig.d_bundler->addSubscription({"s", service(), false}, nullptr, k_A, "");
        rig.d_bundler->flush();
        // The response callback alone is kept; the recorded messages go away with the rig.
        for (const Sent& sent : rig.d_provider->d_sent) {
            held.push_back(sent.d_callback);
        }
    }
    ASSERT_EQ(6u, held.size());
    for (const ResponseCallback& callback : held) {
        // The managers and the bundler are gone by now, so what a callback needs, such as its
        // result ids, has to be owned by the callback; a plain pointer back into a manager would
        // dangle here.
        callback(RequestResult::IO_ERROR, api::MessageProlog(), foundation::Blob(), nullptr);
    }
    EXPECT_EQ(std::vector<std::string>({"subscription IO_ERROR 1", "resubscription IO_ERROR 1",
                                        "desubscription IO_ERROR 1", "resolveAndRoute IO_ERROR 1",
                                        "open IO_ERROR 1", "route IO_ERROR 1"}),
              calls);
}

}  // namespace
}  // namespace qvlink::bundlerImplTest
