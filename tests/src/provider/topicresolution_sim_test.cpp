// Topic creation with resolution end to end, against the platform simulator
// serving the resolution definitions (a service resolved by a resolve
// request to publisher id 31, one resolved by object id through
// //zelqor/resolver, whose "ObjectIdResolveRequest" operation takes 10
// topics a request): what the provider session sends (read back from the
// simulator's record, the payloads by openssl asn1parse), the answers
// settling every entry, and a silent resolution service whose pending
// topics only the deregistration settles.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "include/qvlink/qvlink.h"
#include "src/common/sharedhandle.h"
#include "src/elements/fieldimpl.h"
#include "src/elements/messageimpl.h"
#include "src/provider/providersessionimpl.h"
#include "src/provider/topiclistimpl.h"
#include "src/services/servicemanagerimpl.h"
#include "src/session/sessionimpl.h"
#include "testing/childprocess.h"
#include "testing/judge.h"
#include "testing/platformsim/platformsimprocess.h"
#include "testing/threadfixtures.h"

#ifndef QV_TESTING_DIR
#error "QV_TESTING_DIR names the testing folder"
#endif

namespace qvlink::topicResolutionSimTest {
namespace {

using testing_support::linesOf;

std::string definitionsDir()
{
    return std::string(QV_TESTING_DIR) + "/servicedefinitions/resolution";
}

// The resolution requests of the simulator's record, read with Python:
// "<type> <service code> <topic>|<pricing source>|<correlation id>..." (the
// object-id entries) or "<type> <service code> <topic>..." (a resolve
// request); then, per request, "asn1 <status> <u> <c>": openssl asn1parse's
// exit status on its payload, the UTF8STRINGs it finds (a resolve request's
// topics) and the primitive [0] values (an object-id entry's topic).
std::vector<std::string> resolutionRequests(const std::string& record,
                                            const std::string& scratch)
{
    const std::string script =
        "import json, subprocess\n"
        "for n, r in enumerate(json.load(open('" + record + "'))['requests']):\n"
        "    topics = [t if isinstance(t, str) else '%s|%s|%d' % tuple(t) for t in r['topics']]\n"
        "    print(r['type'], r['service_code'], *topics)\n"
        "    path = '" + scratch + "/payload%d' % n\n"
        "    open(path, 'wb').write(bytes.fromhex(r['payload']))\n"
        "    out = subprocess.run(['openssl', 'asn1parse', '-inform', 'DER', '-i', '-in', path],\n"
        "                         capture_output=True, text=True)\n"
        "    print('asn1', out.returncode, out.stdout.count('UTF8STRING'),\n"
        "          sum('prim:' in l and 'cont [ 0 ]' in l for l in out.stdout.splitlines()))\n";
    std::string output;
    EXPECT_TRUE(testing_support::runPython(script, &output)) << output;
    return linesOf(output);
}

// The text of element `name` of a message's root, "<absent>" without one.
std::string element(const std::shared_ptr<MessageImpl>& message, const char* name)
{
    FieldImpl* root = message ? message->fieldImpl().get() : nullptr;
    FieldImpl* field = nullptr;
    const char* text = nullptr;
    std::size_t length = 0;
    if (!root || root->getElement(&field, Name(name)) != 0 ||
        field->getValueAsString(&text, &length, 0) != 0) {
        return "<absent>";
    }
    return std::string(text, length);
}

struct Session {
    explicit Session(int port)
    {
        d_options = qvlink_SessionOptions_create();
        EXPECT_EQ(0, qvlink_SessionOptions_setServerAddress(d_options, "127.0.0.1", port & 0xffff,
                                                            0));
        qvlink_SessionOptions_setAuthenticationOptions(d_options, "");
        d_session = qvlink_ProviderSession_create(d_options, nullptr, nullptr, nullptr);
    }
    ~Session()
    {
        qvlink_ProviderSession_destroy(d_session);
        qvlink_SessionOptions_destroy(d_options);
    }
    ProviderSessionImpl& impl() { return *objectOf<ProviderSessionImpl>(d_session); }

    qvlink_SessionOptions* d_options = nullptr;
    qvlink_ProviderSession* d_session = nullptr;
};

std::shared_ptr<TopicListImpl> listOf(const std::string& service, int count)
{
    auto list = std::make_shared<TopicListImpl>();
    for (int i = 0; i < count; ++i) {
        list->add(service + "/t" + std::to_string(i), CorrelationId(std::uint64_t(100 + i)), true,
                  -1);
    }
    return list;
}

TEST(TopicResolutionSimTest, ResolveRequestsAndObjectIdBatchesSettleEveryTopic)
{
    testing_support::runInChild([] {
        testing_support::TemporaryDirectory scratch;
        const std::string record = scratch.file("resolution.json");
        testing_support::PlatformSimProcess sim({"--lifetime", "60", "--definitions",
                                                 definitionsDir(), "--resolution", "rename",
                                                 "--resolution-record", record});
        ASSERT_TRUE(sim.ok()) << sim.error();
        Session session(sim.port());
        ASSERT_EQ(0, qvlink_ProviderSession_start(session.d_session));

        // The resolution services' codes get their connection when the
        // services are opened: the publisher id 31 with //zelqor/pubres,
        // the operation's 7201 with //zelqor/resolver.
        qvlink_AbstractSession* abstract =
            qvlink_ProviderSession_getAbstractSession(session.d_session);
        ASSERT_EQ(0, qvlink_AbstractSession_openService(abstract, "//zelqor/pubres"));
        ASSERT_EQ(0, qvlink_AbstractSession_openService(abstract, "//zelqor/resolver"));

        // Three topics resolved by one ResolveRequest to id 31, their
        // service registered first (resolve mode 1).
        const auto three = listOf("//zelqor/pubres", 3);
        ASSERT_EQ(0, session.impl().createTopics(three, 1, nullptr));
        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(1, three->entry(i).status);
            EXPECT_EQ(std::string("TopicCreated"),
                      three->entry(i).message->messageType().string());
            EXPECT_EQ(three->entry(i).topicString, element(three->entry(i).message, "topic"));
        }

        // 25 topics by object id: batches of 10, 10 and 5 as one group.
        {
            const int registered = qvlink_ProviderSession_registerService(
                session.d_session, "//zelqor/pubobj", nullptr, nullptr);
            ASSERT_EQ(0, registered) << qvlink_getLastErrorDescription(registered);
        }
        const auto many = listOf("//zelqor/pubobj", 25);
        ASSERT_EQ(0, session.impl().createTopics(many, 0, nullptr));
        for (std::size_t i = 0; i < 25; ++i) {
            EXPECT_EQ(1, many->entry(i).status) << i;
        }

        const std::vector<std::string> requests = resolutionRequests(record, scratch.path());
        ASSERT_EQ(8u, requests.size()) << ::testing::PrintToString(requests);
        EXPECT_EQ("1206 31 //zelqor/pubres/t0 //zelqor/pubres/t1 //zelqor/pubres/t2",
                  requests[0]);
        EXPECT_EQ("asn1 0 3 0", requests[1]);
        // One final 1207 answered it (the simulator notes it once sent).
        EXPECT_TRUE(testing_support::eventually([&] {
            return testing_support::fromJsonRecord(
                       record, "[q['answers'] for q in r['requests'] if q['type'] == 1206]") ==
                   "[[[1207,false]]]";
        })) << testing_support::fromJsonRecord(record, "r['requests'][0]['answers']");
        int next = 0;
        for (std::size_t piece = 0; piece < 3; ++piece) {
            const int size = piece < 2 ? 10 : 5;
            std::string expected = "1214 7201";
            for (int i = 0; i < size; ++i, ++next) {
                expected += " //zelqor/pubobj/t" + std::to_string(next) + "||" +
                            std::to_string(next);
            }
            EXPECT_EQ(expected, requests[2 + 2 * piece]);
            EXPECT_EQ("asn1 0 0 " + std::to_string(size), requests[3 + 2 * piece]);
        }
    });
}

TEST(TopicResolutionSimTest, SilenceSettlesNothingUntilDeregistration)
{
    testing_support::runInChild([] {
        testing_support::TemporaryDirectory scratch;
        const std::string record = scratch.file("resolution.json");
        testing_support::PlatformSimProcess sim({"--lifetime", "60", "--definitions",
                                                 definitionsDir(), "--resolution", "silence",
                                                 "--resolution-record", record});
        ASSERT_TRUE(sim.ok()) << sim.error();
        Session session(sim.port());
        ASSERT_EQ(0, qvlink_ProviderSession_start(session.d_session));
        qvlink_AbstractSession* abstract =
            qvlink_ProviderSession_getAbstractSession(session.d_session);
        ASSERT_EQ(0, qvlink_AbstractSession_openService(abstract, "//zelqor/pubres"));
        ASSERT_EQ(0, qvlink_ProviderSession_registerService(session.d_session, "//zelqor/pubres",
                                                            nullptr, nullptr));
        const auto two = listOf("//zelqor/pubres", 2);
        ASSERT_EQ(0, session.impl().createTopicsAsync(two, 0, nullptr));
        ASSERT_TRUE(testing_support::eventually(
            [&] { return resolutionRequests(record, scratch.path()).size() == 2; }));
        // Nothing answers, so nothing is settled (or written) yet.
        EXPECT_EQ(0, two->entry(0).status);
        EXPECT_EQ(0, two->entry(1).status);
        // The deregistration cancels the pending group on this thread.
        EXPECT_EQ(0, qvlink_ProviderSession_deregisterService(session.d_session,
                                                              "//zelqor/pubres"));
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(2, two->entry(i).status);
            EXPECT_EQ(std::string("TopicCreateFailure"),
                      two->entry(i).message->messageType().string());
        }
    });
}

}  // namespace
}  // namespace qvlink::topicResolutionSimTest
