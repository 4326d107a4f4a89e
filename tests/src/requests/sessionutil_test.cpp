// The session's shared helpers: the dead-peer time-out read once from the
// environment (judged by the C library's atoi through Python's ctypes),
// the texts handed to a message logger, the connection properties asked of
// the platform proxy by number, the session counter, the
// process-wide time cache and the result of a synchronous start.

#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/securelogger.h"
#include "groups/api/messages/servicedefinition.h"
#include "groups/api/wire/timecache.h"
#include "src/common/connectioncontext.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/events/simpleevent.h"
#include "src/requests/requestimpl.h"
#include "src/requests/sessionutil.h"
#include "src/schema/datadictionaryimpl.h"
#include "src/schema/datatype.h"
#include "src/schema/schemafielddefimpl.h"
#include "src/schema/schematypedefimpl.h"
#include "src/services/serviceimpl.h"
#include "testing/childprocess.h"
#include "testing/elementtrees.h"
#include "testing/judge.h"
#include "testing/logcapture.h"
#include "testing/stubplatformproxy.h"

namespace qvlink::sessionUtilTest {
namespace {

// ---------------------------------------------------------------------------
// Dead-peer time-out

// What glibc's atoi makes of each text, one number a line.
std::vector<int> atoiOfGlibc(const std::vector<std::string>& texts)
{
    // `CDLL(None)` opens the symbols of the running Python process itself, the C library among
    // them. ctypes takes a foreign function's result as a C int unless told otherwise, so negative
    // results arrive as negative numbers.
    std::string script = "import ctypes\nlibc = ctypes.CDLL(None)\n";
    for (const std::string& text : texts) {
        // The text goes unescaped between the quotes of a Python bytes literal, so it must hold no
        // quote, backslash or line break. A raw tab, as in " \t12xyz", is allowed there.
        script += "print(libc.atoi(b'" + text + "'))\n";
    }
    std::string output;
    // An ASSERT would not compile in a function that returns a value. After a failed run the list
    // comes back short, and the caller's size check stops the test.
    EXPECT_TRUE(testing_support::runPython(script, &output)) << output;
    std::vector<int> values;
    std::istringstream lines(output);
    for (int value; lines >> value;) {
        values.push_back(value);
    }
    return values;
}

// In a fresh process: the time-out with QVLINK_DEAD_PEER_TIMEOUT set to
// `text` (unset when null), and the log lines of its category. A change of
// the variable afterwards has no effect.
void expectDeadPeerTimeout(const char* text, int expected, bool warned)
{
    // The value is read once per process, so a second text tried in the same process would still
    // see the first one's result. Hence one child for each call.
    testing_support::runInChild([=] {
        if (text) {
            ::setenv("QVLINK_DEAD_PEER_TIMEOUT", text, 1);
        }
        else {
            ::unsetenv("QVLINK_DEAD_PEER_TIMEOUT");
        }
        // Must stand before the first getDeadPeerTimeout(), the one call that logs.
        testing_support::LogCapture capture;
        EXPECT_EQ(expected, SessionUtil::getDeadPeerTimeout()) << (text ? text : "unset");

        std::vector<std::string> lines;
        // An empty text is still a set variable: "" expects the INFO line with nothing after the
        // equals sign, while a null `text` expects no line.
        if (text) {
            lines.push_back(std::string("INFO Environment variable QVLINK_DEAD_PEER_TIMEOUT = ") +
                            text);
        }
        if (warned) {
            lines.push_back("WARN Property QVLINK_DEAD_PEER_TIMEOUT cannnot be parsed into "
                            "positive integer.");
        }
        EXPECT_EQ(lines,
                  capture.observer().namedMessagesOf("SessionUtil::getDeadPeerTimeout"));

        ::setenv("QVLINK_DEAD_PEER_TIMEOUT", "77", 1);
        // The second call must neither see the 77 nor log again: the record count stays at what
        // the first call wrote.
        EXPECT_EQ(expected, SessionUtil::getDeadPeerTimeout()) << "read once";
        EXPECT_EQ(lines.size(), capture.observer().records().size());
    });
}

// Expected values are derived from the judge: a result of zero or more is taken as it is, a
// negative one becomes 0 with a warning. So "abc" gives 0 silently, " \t12xyz" gives 12, and "-5"
// gives 0 with the WARN line.
TEST(SessionUtilTest, DeadPeerTimeoutAsTheCLibraryReadsIt)
{
    const std::vector<std::string> texts = {"30", "-5", "abc", "", " \t12xyz", "+7",
                                            "0",  "-0", "2147483647", "-2147483648"};
    const std::vector<int> judged = atoiOfGlibc(texts);
    // Guards the indexing below, since a failed Python run leaves fewer numbers than texts.
    ASSERT_EQ(texts.size(), judged.size());
    // Two results are pinned by hand, so that a judge giving wrong numbers cannot quietly define
    // what is expected.
    EXPECT_EQ(30, judged[0]);
    EXPECT_EQ(-5, judged[1]);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const bool negative = judged[i] < 0;
        expectDeadPeerTimeout(texts[i].c_str(), negative ? 0 : judged[i], negative);
    }
    // An unset variable gives the same 0 as "0", but without a log line.
    expectDeadPeerTimeout(nullptr, 0, false);
}

TEST(SessionUtilTest, DeadPeerTimeoutBeyondTheRangeOfIntIsRefused)
{
    // atoi has no defined result here (glibc wraps 99999999999 round to
    // 1215752191): refused like a negative number.
    expectDeadPeerTimeout("99999999999", 0, true);
    // One more than 2147483647, which the test above accepts, so the two texts mark the exact edge
    // of the range.
    expectDeadPeerTimeout("2147483648", 0, true);
}

// ---------------------------------------------------------------------------
// Message logging

// A message logger that records what it is handed.
class RecordingLogger : public foundation::SecureLogger {
  public:
    int log(int severity, const char* text) override
    {
        // Stores a copy of the text, so the record does not depend on how long the caller's buffer
        // lives.
        d_calls.emplace_back(severity, text);
        return 0;
    }

    std::vector<std::pair<int, std::string>> d_calls;
};

// An event that counts the iterators made over it.
class CountingEvent : public SimpleEventList {
  public:
    CountingEvent() : SimpleEventList(EventImpl::RESPONSE) {}

    std::shared_ptr<MessageIteratorImpl> createMessageIterator() const override
    {
        // The override is const, which is why the counter is mutable.
        ++d_iterators;
        return SimpleEventList::createMessageIterator();
    }

    mutable int d_iterators = 0;
};

// A message with root "Quote" { ticker = `ticker` } under `id`.
std::shared_ptr<MessageImpl> quoteMessage(const char* ticker, const CorrelationId& id)
{
    auto schema = std::make_shared<testing_support::ElementSchema>();
    auto* type = schema->complex("QuoteType", {{"ticker", schema->simple(DataType::STRING)}});
    auto root = testing_support::makeRoot(schema, schema->root("Quote", type));
    EXPECT_EQ(0, root->setElementString(Name("ticker"), ticker, true));
    return createMessageImpl(root, id);
}

TEST(SessionUtilTest, EventMessagesInOneText)
{
    auto event = std::make_shared<CountingEvent>();
    // The cast selects an integer id. The optional second argument is the class id, 0 when left
    // out, as the expected text below shows.
    event->appendMessage(quoteMessage("IBM", CorrelationId(std::uint64_t(5))));
    event->appendMessage(quoteMessage("MSFT", CorrelationId(std::uint64_t(6), 2)));
    // With neither root element nor id, this message adds just its "UNSET" line to the text.
    event->appendMessage(createMessageImpl(nullptr, CorrelationId()));

    // The count of iterators shows that a null logger ends the call before the event is walked at
    // all.
    SessionUtil::logEventMessages(nullptr, *event);
    EXPECT_EQ(0, event->d_iterators) << "no logger: no text is built";

    RecordingLogger logger;
    SessionUtil::logEventMessages(&logger, *event);
    // The whole event makes one log call, with the texts of its messages joined in the order they
    // were appended.
    ASSERT_EQ(1u, logger.d_calls.size());
    EXPECT_EQ(128, logger.d_calls[0].first);
    EXPECT_EQ("Correlation ID: [ valueType=INT classId=0 value=5 ]\n"
              "Quote = {\n    ticker = \"IBM\"\n}\n"
              "Correlation ID: [ valueType=INT classId=2 value=6 ]\n"
              "Quote = {\n    ticker = \"MSFT\"\n}\n"
              "Correlation ID: [ valueType=UNSET classId=0 value=0 ]\n",
              logger.d_calls[0].second);
}

TEST(SessionUtilTest, MessageWithAndWithoutItsTopic)
{
    const std::string header = "Correlation ID: [ valueType=INT classId=0 value=9 ]\n";
    const std::string body = "Quote = {\n    ticker = \"IBM\"\n}\n";
    // The topic line, between the id line and the element, needs both a topic in the message and
    // the caller's wish for it. Either one missing gives the same text as neither being there.
    const struct {
        bool hasTopic;
        bool withTopic;
        std::string expected;
    } cases[] = {
        {true, true, header + "//kvr/mktdata/ticker/IBM\n" + body},
        {true, false, header + body},
        {false, true, header + body},
    };
    for (const auto& c : cases) {
        const auto message = quoteMessage("IBM", CorrelationId(std::uint64_t(9)));
        if (c.hasTopic) {
            message->setTopicString(
                std::make_shared<const std::string>("//kvr/mktdata/ticker/IBM"));
        }
        RecordingLogger logger;
        SessionUtil::logMessage(&logger, *message, c.withTopic);
        ASSERT_EQ(1u, logger.d_calls.size());
        EXPECT_EQ(128, logger.d_calls[0].first);
        EXPECT_EQ(c.expected, logger.d_calls[0].second) << c.hasTopic << c.withTopic;
        // Nothing to compare here; the call only has to return without using the null logger.
        SessionUtil::logMessage(nullptr, *message, c.withTopic);
    }
}

// logRequest takes no logger argument. It has to find one through the service that the request was
// made for.
TEST(SessionUtilTest, RequestThroughItsServicesLogger)
{
    // A service whose operation "Get" takes "RqGet" { ticker }.
    auto dictionary = std::make_shared<DataDictionaryImpl>();
    auto text = std::make_shared<SchemaTypeDefImpl>(DataType::STRING, Name("RqText"), "", 0);
    auto get = std::make_shared<SchemaTypeDefImpl>(DataType::SEQUENCE, Name("RqGet"), "", 0);
    ASSERT_EQ(0, dictionary->insert(Name("RqText"), text));
    ASSERT_EQ(0, dictionary->insert(Name("RqGet"), get));
    std::string error;
    // The field refers to its type by raw pointer. `text` is held by this function until the end
    // of the test, so the pointer stays valid.
    ASSERT_EQ(0, get->addElementDefinition(
                     std::make_shared<SchemaFieldDefImpl>(Name("ticker"), 1, 0, text.get(), "",
                                                          1, 1, 0, false, nullptr, nullptr),
                     &error))
        << error;
    auto service = std::make_shared<ServiceImpl>("//test/requests", "", VersionNumber(),
                                                 dictionary, Name(), 1);
    api::servicedef::Operation operation;
    operation.name() = "Get";
    // The request type is given by name, the one under which `get` was put into the dictionary
    // above.
    ASSERT_EQ(0, service->addOperation(operation, 0, false, "")->setRequestDefinition("RqGet", ""));

    RequestImpl request(service, "Get", std::nullopt);
    ASSERT_EQ(0, request.init());
    ASSERT_EQ(0, request.requestElement()->setElementString(Name("ticker"), "IBM", true));
    const CorrelationId id(std::uint64_t(3));

    SessionUtil::logRequest(request, id);  // no logger: nothing

    auto logger = std::make_shared<RecordingLogger>();
    // The logger is set after the request was built and is still found, so it is looked up when
    // the request is logged and not when it is made.
    service->setSecureLogger(logger);
    SessionUtil::logRequest(request, id);
    ASSERT_EQ(1u, logger->d_calls.size());
    EXPECT_EQ(128, logger->d_calls[0].first);
    // The printed root bears the name of the request type, "RqGet", not that of the operation,
    // "Get".
    EXPECT_EQ("Correlation ID: [ valueType=INT classId=0 value=3 ]\n"
              "RqGet = {\n    ticker = \"IBM\"\n}\n",
              logger->d_calls[0].second);
}

// ---------------------------------------------------------------------------
// Connection properties and the platform proxy's own answers

// A proxy that records the property names it is asked for.
class PropertyProxy : public testing_support::StubPlatformProxy {
  public:
    int getProperty(std::string* value, const std::string& name,
                    const ConnectionContext& context) override
    {
        // Keeps name and context together, so one comparison shows which property was asked for
        // and that the context came through, for example "LOCAL_IPADDRESS [2/7]".
        d_asked.push_back(name + " " + std::string(context.description()));
        *value = "v:" + name;
        // One name answers with a non-zero code, to tell a result that is passed on from one that
        // is replaced by 0 or -1.
        return name == "SUBMGMT_SUPPORTED" ? 3 : 0;
    }

    std::vector<std::string> d_asked;
};

TEST(SessionUtilTest, ConnectionPropertiesByNumber)
{
    testing_support::runInChild([] {
        testing_support::LogCapture capture;
        PropertyProxy proxy;
        const ConnectionContext context(2, 7);
        const struct {
            int number;
            int result;
            const char* value;
        } cases[] = {
            {0, 0, "v:LOCAL_IPADDRESS"},
            {1, 0, "v:CLUSTER_INFO_SUPPORTED"},
            {2, 3, "v:SUBMGMT_SUPPORTED"},  // the proxy's answer passes unchanged
            {3, -1, "untouched"},
            {-1, -1, "untouched"},
        };
        for (const auto& c : cases) {
            // Set afresh for each row, so that an unknown number can be seen to leave the output
            // alone.
            std::string value = "untouched";
            EXPECT_EQ(c.result, proxy.connectionProperty(&value, c.number, context)) << c.number;
            EXPECT_EQ(c.value, value) << c.number;
        }
        // Three entries for five calls: the numbers 3 and -1 are turned down before getProperty()
        // is reached.
        EXPECT_EQ((std::vector<std::string>{"LOCAL_IPADDRESS [2/7]",
                                            "CLUSTER_INFO_SUPPORTED [2/7]",
                                            "SUBMGMT_SUPPORTED [2/7]"}),
                  proxy.d_asked);
        EXPECT_EQ((std::vector<std::string>{"WARN Unknown connection property: 3",
                                            "WARN Unknown connection property: -1"}),
                  capture.observer().namedMessagesOf("PlatformProxy"));

        // What the interface answers itself.
        std::vector<int> ids = {1, 2};
        // `ids` starts with two entries, and `total` below with 5, so that clearing them is
        // visible.
        EXPECT_TRUE(proxy.platformIds(&ids).empty());
        EXPECT_TRUE(ids.empty());
        int total = 5;
        EXPECT_EQ(0, proxy.numConnected(&total));
        EXPECT_EQ(0, total);
    });
}

// ---------------------------------------------------------------------------
// Session counter, time cache, start result

TEST(SessionUtilTest, SessionNumbersCountUpFromOne)
{
    // The counter belongs to the process. Only in a fresh one is the first number sure to be 1.
    testing_support::runInChild([] {
        EXPECT_EQ(1, SessionUtil::nextSessionNumber());
        EXPECT_EQ(2, SessionUtil::nextSessionNumber());
        // One list per thread, so the threads share nothing but the counter. The outer vector has
        // its full size before the first thread starts, which keeps the captured references valid.
        std::vector<std::vector<int>> taken(4);
        std::vector<std::thread> threads;
        for (std::vector<int>& numbers : taken) {
            threads.emplace_back([&numbers] {
                for (int i = 0; i < 100; ++i) {
                    numbers.push_back(SessionUtil::nextSessionNumber());
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        std::set<int> all;
        for (const std::vector<int>& numbers : taken) {
            all.insert(numbers.begin(), numbers.end());
        }
        // Numbers 1 and 2 are gone, so 4 threads taking 100 each must get exactly 3 to 402. With
        // 400 distinct values between those ends there is neither a repeat nor a gap.
        EXPECT_EQ(400u, all.size());
        EXPECT_EQ(3, *all.begin());
        EXPECT_EQ(402, *all.rbegin());
    });
}

TEST(SessionUtilTest, TimeCacheKeptWhileAliveThenReplaced)
{
    // Needs a fresh process, because the registered cache is process-wide and the first check
    // expects none.
    testing_support::runInChild([] {
        EXPECT_EQ(nullptr, SessionUtil::timeCache());
        std::shared_ptr<api::TimeCache> first = api::TimeCache::sharedInstance();
        SessionUtil::registerTimeCache(first);
        EXPECT_EQ(first, SessionUtil::timeCache());
        SessionUtil::registerTimeCache(nullptr);
        EXPECT_EQ(first, SessionUtil::timeCache()) << "the live cache stays";

        // Held weakly: once the sessions let the cache go it is gone, and
        // the next session's cache takes its place.
        first.reset();
        // `first` was the test's only strong reference, so null here shows that neither
        // sharedInstance() nor the registration keeps the cache alive.
        EXPECT_EQ(nullptr, SessionUtil::timeCache());
        const std::shared_ptr<api::TimeCache> second = api::TimeCache::sharedInstance();
        SessionUtil::registerTimeCache(second);
        EXPECT_EQ(second, SessionUtil::timeCache());
    });
}

TEST(SessionUtilTest, StartResultReachesTheWaitingStarter)
{
    SessionStartResult result;
    // Captures `result` by reference; the join below keeps the thread from outliving it.
    std::thread completer([&result] {
        result.complete(0x10009);
        result.complete(0);  // a late second report changes nothing
    });
    // Either thread may come first: wait() must block until the report or return one already made.
    EXPECT_EQ(0x10009, result.wait());
    // After the join the late complete(0) has surely run, so the second wait() really tests that
    // the first result stays.
    completer.join();
    EXPECT_EQ(0x10009, result.wait());
}

}  // namespace
}  // namespace qvlink::sessionUtilTest
