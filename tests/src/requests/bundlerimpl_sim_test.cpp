// The bundler end to end: a `BundlerImpl` over the request provider and
// platform proxy of a session started against the platform simulator, its
// results recorded per kind. Each case has a simulator of its own; what the
// simulator read is taken from its record through Python's json.

#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/blob.h"
#include "src/requests/bundlerimpl.h"
#include "src/requests/requestcontentmanagersimpl.h"
#include "src/services/serviceimpl.h"
#include "src/session/sessionimpl.h"
#include "testing/childprocess.h"
#include "testing/judge.h"
#include "testing/platformsim/platformsimprocess.h"
#include "testing/threadfixtures.h"

namespace qvlink::bundlerImplSimTest {
namespace {

using Type = RequestResult::Type;
using Strings = std::vector<std::string>;

// Every result call, as "kind TYPE id:ok|null ...", from the provider's
// threads.
class Results {
    // Declared first: the callbacks are deduced from it.
    auto record(const char* kind)
    {
        // The lambda is generic so that one body serves six callbacks whose result types differ.
        // It keeps this and the kind pointer, so the recorder has to outlive whoever holds the
        // callbacks, and the labels are string literals.
        return [this, kind](Type type, const auto& results, const RequestGuid*) {
            std::string line = std::string(kind) + " " + RequestResult::toString(type);
            for (const auto& result : results) {
                line += " " + std::to_string(result.resultId) +
                        (result.result.isNull() ? ":null" : ":ok");
            }
            // The text is built before the lock is taken, so the mutex covers just the shared
            // vector and the wake-up of the waiting test thread.
            std::lock_guard<std::mutex> guard(d_mutex);
            d_calls.push_back(line);
            d_condition.notify_all();
        };
    }

  public:
    Bundler::ResultCallbacks callbacks()
    {
        Bundler::ResultCallbacks callbacks;
        callbacks.subscriptionCallback = record("subscription");
        callbacks.resubscriptionCallback = record("resubscription");
        callbacks.desubscriptionCallback = record("desubscription");
        callbacks.resolveAndRouteCallback = record("resolveAndRoute");
        callbacks.routeCallback = record("route");
        callbacks.openCallback = record("open");
        return callbacks;
    }

    // The calls once `count` were made (bounded wait).
    Strings waitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(d_mutex);
        // The deadline is fixed once, so spurious wake-ups don't extend it. On a timeout the calls
        // made so far come back, and the comparison in runCase then shows what is absent instead
        // of hanging.
        d_condition.wait_until(lock,
                               std::chrono::steady_clock::now() + testing_support::k_PATIENCE,
                               [&] { return d_calls.size() >= count; });
        return d_calls;
    }

  private:
    std::mutex d_mutex;
    std::condition_variable d_condition;
    Strings d_calls;
};

SessionParametersImpl optionsFor(int port)
{
    SessionParametersImpl options;
    // Checked with EXPECT because gtest's ASSERT macros return void and don't compile in a
    // function that returns a value.
    EXPECT_EQ(0, options.setServerAddress("127.0.0.1", port, 0));
    EXPECT_EQ(0, options.setConnectTimeout(25000));
    options.setNumStartAttempts(1);
    return options;
}

// "type feature_usage entries" per request of the simulator's record.
Strings recordLines(const std::string& path)
{
    std::string output;
    // The path goes straight into a single-quoted Python literal; the mkstemp name used here has
    // no quote in it. A null feature usage is printed by Python as None, and the tight separators
    // give entries such as [["re",5]].
    EXPECT_TRUE(testing_support::runPython(
        "import json\n"
        "for r in json.load(open('" + path + "'))['requests']:\n"
        "    print(r['type'], r['feature_usage'], json.dumps(r['entries'], separators=(',', ':')))\n",
        &output))
        << output;
    Strings lines;
    std::size_t start = 0;
    // With a final newline, start lands on the size and the loop ends without an extra empty line.
    // Without one, find gives npos, substr takes the rest and start is moved to the end.
    while (start < output.size()) {
        const std::size_t end = output.find('\n', start);
        lines.push_back(output.substr(start, end - start));
        start = end == std::string::npos ? output.size() : end + 1;
    }
    return lines;
}

struct Case {
    const char* d_name;
    std::vector<std::string> d_simArguments;
    std::string d_featureUsage;
    bool d_allKinds;  // else one subscription of three topics
    // Expected result calls in order of arrival; their number is also what runCase waits for.
    Strings d_calls;
    Strings d_record;
};

void runCase(const Case& row)
{
    char path[] = "/tmp/qv_routable_XXXXXX";
    // mkstemp rewrites the X characters in place, which is why path is a writable array. The open
    // descriptor isn't needed, just the file's name.
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::vector<std::string> arguments = {"--lifetime", "40", "--routable-record", path};
    arguments.insert(arguments.end(), row.d_simArguments.begin(), row.d_simArguments.end());
    {
        testing_support::PlatformSimProcess sim(arguments);
        ASSERT_TRUE(sim.ok()) << sim.error();
        // The buffers and the recorder are declared outside the session's block, so they are
        // destroyed after the session and the bundler, whose callbacks point into the recorder.
        auto buffers = std::make_shared<foundation::PooledBlobBufferFactory>(1000);
        Results results;
        {
            SessionImpl session(optionsFor(sim.port()), nullptr, nullptr);
            ASSERT_EQ(0, session.start(false));
            auto bundler = std::make_shared<BundlerImpl>(
                session.requestProvider(), session.platformProxy(), buffers,
                std::make_shared<ContentManagersFactoryImpl>());
            bundler->setResultCallbacks(results.callbacks());
            const auto service = std::make_shared<const ServiceImpl>("//svc/test", 1);
            const ConnectionContext& context = ConnectionContext::defaultContext();
            if (row.d_allKinds) {
                // Result ids follow the order of these adds, open 1 to subscription 6, while the
                // messages go out in the bundle's own order. So the expected calls start with 6,
                // and the open, id 1, comes ahead of the route, id 2.
                bundler->addOpen({"o", false}, nullptr, context, row.d_featureUsage);
                bundler->addRoute({"r", {"x"}}, nullptr, context, row.d_featureUsage);
                bundler->addResolveAndRoute({"rr", {"x"}}, nullptr, context, row.d_featureUsage);
                bundler->addDesubscription(9, nullptr, context, row.d_featureUsage);
                bundler->addResubscription({"re", 5, service, false}, nullptr, context,
                                           row.d_featureUsage);
                bundler->addSubscription({"s", service, false}, nullptr, context,
                                         row.d_featureUsage);
            }
            else {
                // One key and one kind, so the three topics get ids 1, 2 and 3 and travel in a
                // single 1208 request.
                for (const char* topic : {"a", "b", "c"}) {
                    bundler->addSubscription({topic, service, false}, nullptr, context,
                                             row.d_featureUsage);
                }
            }
            bundler->flush();
            const Strings calls = results.waitFor(row.d_calls.size());
            EXPECT_EQ(row.d_calls, calls);
            EXPECT_EQ(0, session.stop(false));
        }
        // Read after the session is stopped and gone, while the simulator is still in scope.
        EXPECT_EQ(row.d_record, recordLines(path));
    }
    ::unlink(path);
}

TEST(BundlerImplSimTest, RoutableRequestsEndToEnd)
{
    // In the left-out row ids 1 and 2 arrive with results and id 3 follows as null in a second
    // FINAL_RESPONSE. In the close row no answer comes, and the three ids are failed together in
    // one IO_ERROR call. The 0 in entries such as [[0,"rr"]] is the entry's number within its
    // message.
    const std::vector<Case> cases = {
        {"all six kinds, one key, feature usage",
         {},
         "ab",
         true,
         {"subscription FINAL_RESPONSE 6:ok", "resubscription FINAL_RESPONSE 5:ok",
          "desubscription FINAL_RESPONSE 4:ok", "resolveAndRoute FINAL_RESPONSE 3:ok",
          "open FINAL_RESPONSE 1:ok", "route FINAL_RESPONSE 2:ok"},
         {"1208 ab [\"s\"]", "1216 ab [[\"re\",5]]", "1210 ab [9]", "1288 ab [[0,\"rr\"]]",
          "1290 ab [[0,\"o\"]]", "1286 ab [[0,\"r\"]]"}},
        {"a split answer",
         {"--routable", "subscription=split"},
         "",
         false,
         {"subscription PARTIAL_RESPONSE 1:ok", "subscription FINAL_RESPONSE 2:ok 3:ok"},
         {"1208 None [\"a\",\"b\",\"c\"]"}},
        {"a left-out entry",
         {"--routable", "subscription=leave-last"},
         "",
         false,
         {"subscription FINAL_RESPONSE 1:ok 2:ok", "subscription FINAL_RESPONSE 3:null"},
         {"1208 None [\"a\",\"b\",\"c\"]"}},
        {"a close",
         {"--routable", "subscription=close"},
         "",
         false,
         {"subscription IO_ERROR 1:null 2:null 3:null"},
         {"1208 None [\"a\",\"b\",\"c\"]"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.d_name);
        testing_support::runInChild([&row] { runCase(row); });
    }
}

}  // namespace
}  // namespace qvlink::bundlerImplSimTest
