// A provider session end to end through the C functions, against the
// platform simulator serving the provider definitions: the connection as a
// publisher (client type 9 and the connect text), registration and
// deregistration of a publishing service, the echo the simulator sends
// answered, a service opened through the abstract session, a contribution
// service registered with an identity that may publish to it,
// contributions filled through the event formatter functions and sent by
// the contribution thread with their items and values in order, and the
// session's threads gone after its destruction. Prologs and payloads are
// read by Python's struct, openssl asn1parse and pyasn1.

#include <dirent.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "include/qvlink/qvlink.h"
#include "src/common/name.h"
#include "src/common/sharedhandle.h"
#include "src/messagebuilding/topicimpl.h"
#include "src/provider/providersessionimpl.h"
#include "src/services/servicemanagerimpl.h"
#include "src/session/sessionimpl.h"
#include "testing/childprocess.h"
#include "testing/judge.h"
#include "testing/platformsim/platformsimprocess.h"
#include "testing/threadfixtures.h"
#include "tests/src/messagebuilding/servicedocumenttestutil.h"

#ifndef QV_TESTING_DIR
#error "QV_TESTING_DIR names the testing folder"
#endif

namespace qvlink::providerSessionSimTest {
namespace {

std::string definitionsDir()
{
    return std::string(QV_TESTING_DIR) + "/servicedefinitions/provider";
}

using testing_support::linesOf;

// The ECHO_REQUEST the simulator sends once the session is up: service
// code 5, context ids 0x0A0B0C0D and 7, written with Python's struct.
std::string echoRequestHex()
{
    const std::string script =
        "import struct, sys\n"
        "words = 7\n"
        "prolog = struct.pack('>BBHIHBBIBBH', 1, 6, 1247, words * 4, words, 2, 5, 5, 0, 0, 0)\n"
        "sys.stdout.write((prolog + struct.pack('>II', 0x0A0B0C0D, 7)).hex())\n";
    std::string hex;
    return testing_support::runPython(script, &hex) ? hex : std::string();
}

// What the record says, read with Python: "client-type <n>", "features
// <text as repr>", and "message <type> <service code> <context ids...>" per
// message the client sent.
std::vector<std::string> recordLines(const std::string& path)
{
    const std::string script =
        "import struct\n"
        "for line in open('" + path + "'):\n"
        "    kind, *tokens = line.split()\n"
        "    fields = dict(t.split('=', 1) for t in tokens)\n"
        "    if kind == 'connectask':\n"
        "        print('client-type', fields['client-type'])\n"
        "        print('features', repr(bytes.fromhex(fields['features']).decode('latin-1')))\n"
        "    elif kind == 'message':\n"
        "        prolog = bytes.fromhex(fields['prolog'])\n"
        "        mtype, = struct.unpack('>H', prolog[2:4])\n"
        "        header = prolog[11] * 4\n"
        "        count = prolog[10] & 0x3F\n"
        "        code, = struct.unpack('>I', prolog[12:16])\n"
        "        ids = struct.unpack('>%dI' % count, prolog[header:header + 4 * count])\n"
        "        print('message', mtype, code, *('%x' % i for i in ids), 'payload', "
        "fields['payload'])\n";
    std::string output;
    EXPECT_TRUE(testing_support::runPython(script, &output)) << output;
    return linesOf(output);
}

// The items of every 1214 of the contribution service's code (4501) the
// client sent, in order, as "<topic> <price>": openssl asn1parse finds each
// item's primitive members, its [0] (TOPIC, text) and [1] (price, a REAL
// that pyasn1 decodes, written with 17 significant digits).
std::vector<std::string> contributedItems(const std::string& record, const std::string& scratch)
{
    const std::string script =
        "import struct, subprocess\n"
        "from pyasn1.codec.ber import decoder\n"
        "from pyasn1.type import univ\n"
        "n = 0\n"
        "for line in open('" + record + "'):\n"
        "    kind, *tokens = line.split()\n"
        "    if kind != 'message':\n"
        "        continue\n"
        "    fields = dict(t.split('=', 1) for t in tokens)\n"
        "    prolog = bytes.fromhex(fields['prolog'])\n"
        "    if struct.unpack('>HII', prolog[2:4] + prolog[4:8] + prolog[12:16])[::2] != "
        "(1214, 4501):\n"
        "        continue\n"
        "    n += 1\n"
        "    path = '" + scratch + "/payload%d' % n\n"
        "    open(path, 'wb').write(bytes.fromhex(fields['data']))\n"
        "    out = subprocess.run(['openssl', 'asn1parse', '-inform', 'DER', '-in', path],\n"
        "                         capture_output=True, text=True).stdout\n"
        "    data = bytes.fromhex(fields['data'])\n"
        "    item = None\n"
        "    for l in out.splitlines():\n"
        "        for tag in ('0', '1'):\n"
        "            if 'prim: cont [ %s ]' % tag not in l:\n"
        "                continue\n"
        "            offset = int(l.split(':', 1)[0])\n"
        "            header = int(l.split('hl=')[1].split()[0])\n"
        "            length = int(l.split(' l=')[1].split()[0])\n"
        "            content = data[offset + header:offset + header + length]\n"
        "            if tag == '0':\n"
        "                if item is not None:\n"
        "                    print(item)\n"
        "                item = content.decode()\n"
        "            else:\n"
        "                real = decoder.decode(bytes([9, length]) + content,\n"
        "                                      asn1Spec=univ.Real())[0]\n"
        "                item += ' %.17g' % float(real)\n"
        "    if item is not None:\n"
        "        print(item)\n";
    std::string output;
    EXPECT_TRUE(testing_support::runPython(script, &output)) << output;
    return linesOf(output);
}

int threadCount()
{
    int count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(tasks);
    }
    return count;
}

// An identity authorized through the authorization service (of the VC
// protocol: the simulator's permission service answers for it), or null.
qvlink_Identity* authorizedIdentity(qvlink_ProviderSession* session)
{
    qvlink_AbstractSession* abstract = qvlink_ProviderSession_getAbstractSession(session);
    qvlink_Service* service = nullptr;
    if (qvlink_AbstractSession_openService(abstract, "//kvr/apiauth") != 0 ||
        qvlink_AbstractSession_getService(abstract, &service, "//kvr/apiauth") != 0) {
        return nullptr;
    }
    qvlink_Request* request = nullptr;
    EXPECT_EQ(0, qvlink_Service_createAuthorizationRequest(service, &request, nullptr));
    qvlink_Identity* identity = qvlink_AbstractSession_createIdentity(abstract);
    qvlink_CorrelationId id = {};
    EXPECT_EQ(0, qvlink_AbstractSession_sendAuthorizationRequest(abstract, request, identity, &id,
                                                                 nullptr));
    qvlink_Request_destroy(request);
    qvlink_Service_release(service);
    // Until the AuthorizationSuccess, which comes once the permissions did.
    for (int i = 0; i < 30; ++i) {
        qvlink_Event* event = nullptr;
        if (qvlink_ProviderSession_nextEvent(session, &event, 1000) != 0) {
            break;
        }
        qvlink_MessageIterator* iterator = qvlink_MessageIterator_create(event);
        qvlink_Message* message = nullptr;
        bool authorized = false;
        while (iterator && qvlink_MessageIterator_next(iterator, &message) == 0) {
            authorized = authorized ||
                         std::string(qvlink_Message_typeString(message)) == "AuthorizationSuccess";
        }
        qvlink_MessageIterator_destroy(iterator);
        qvlink_Event_release(event);
        if (authorized) {
            return identity;
        }
    }
    qvlink_Identity_release(identity);
    return nullptr;
}

qvlink_ProviderSession* makeSession(qvlink_SessionOptions** options, int port)
{
    *options = qvlink_SessionOptions_create();
    EXPECT_EQ(0, qvlink_SessionOptions_setServerAddress(*options, "127.0.0.1", port & 0xffff, 0));
    qvlink_SessionOptions_setAuthenticationOptions(*options, "");
    return qvlink_ProviderSession_create(*options, nullptr, nullptr, nullptr);
}

TEST(ProviderSessionSimTest, PublisherRoadThroughTheCFunctions)
{
    const std::string echoHex = echoRequestHex();
    ASSERT_FALSE(echoHex.empty());
    testing_support::runInChild([&] {
        testing_support::TemporaryDirectory scratch;
        const std::string record = scratch.file("record");
        const std::string registrations = scratch.file("registrations");

        // A first session made and destroyed: what stays after it is the
        // process's own (the time cache's thread and the like).
        {
            qvlink_SessionOptions* options = nullptr;
            qvlink_ProviderSession* warmUp = makeSession(&options, 1);
            qvlink_ProviderSession_destroy(warmUp);
            qvlink_SessionOptions_destroy(options);
        }
        const int threadsBefore = threadCount();

        testing_support::PlatformSimProcess sim(
            {"--lifetime", "60", "--definitions", definitionsDir(), "--definitions",
             std::string(QV_TESTING_DIR) + "/servicedefinitions/authorization-vc", "--record",
             record, "--registration-record", registrations, "--request", "*=final",
             "--authorize", "*=success", "--permission", "1=publish:4501", "--at",
             "session=send:" + echoHex});
        ASSERT_TRUE(sim.ok()) << sim.error();
        qvlink_SessionOptions* options = nullptr;
        qvlink_ProviderSession* session = makeSession(&options, sim.port());
        ASSERT_NE(nullptr, session);
        ASSERT_EQ(0, qvlink_ProviderSession_start(session))
            << qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_STATE);

        // A publishing service: registered, then deregistered (a 1264).
        EXPECT_EQ(0, qvlink_ProviderSession_registerService(session, "//zelqor/pubdata", nullptr,
                                                            nullptr));
        EXPECT_EQ(0, qvlink_ProviderSession_deregisterService(session, "//zelqor/pubdata"));

        // The abstract session opens a service.
        qvlink_AbstractSession* abstract = qvlink_ProviderSession_getAbstractSession(session);
        ASSERT_NE(nullptr, abstract);
        EXPECT_EQ(0, qvlink_AbstractSession_openService(abstract, "//zelqor/pubdata"));

        // The contribution service, registered with an identity that the
        // simulator's permission service grants the right to publish to its
        // code (4501), which the registration of a contribution service
        // asks for.
        qvlink_Identity* identity = authorizedIdentity(session);
        ASSERT_NE(nullptr, identity);
        {
            const int registered = qvlink_ProviderSession_registerService(
                session, "//zelqor/contrib", identity, nullptr);
            ASSERT_EQ(0, registered) << qvlink_getLastErrorDescription(registered);
        }
        qvlink_Identity_release(identity);

        // Three contributions of two items each, made by the service and
        // filled through the event formatter functions.
        ProviderSessionImpl* impl = objectOf<ProviderSessionImpl>(session);
        const std::shared_ptr<ServiceImpl> contrib =
            impl->engine()->serviceManager()->getService("//zelqor/contrib");
        ASSERT_TRUE(contrib);
        qvlink_Service* contribHandle = nullptr;
        ASSERT_EQ(0, qvlink_AbstractSession_getService(abstract, &contribHandle,
                                                       "//zelqor/contrib"));
        std::vector<std::shared_ptr<TopicImpl>> topics;
        std::vector<std::string> expectedItems;
        for (int e = 0; e < 3; ++e) {
            qvlink_Event* event = nullptr;
            ASSERT_EQ(0, qvlink_Service_createPublishEvent(contribHandle, &event));
            qvlink_EventFormatter* formatter = qvlink_EventFormatter_create(event);
            ASSERT_NE(nullptr, formatter);
            for (int i = 0; i < 2; ++i) {
                const std::string topic =
                    "//zelqor/contrib/item-" + std::to_string(e) + "-" + std::to_string(i);
                topics.push_back(serviceDocumentTestUtil::makeTopic(contrib, topic));
                const qvlink_Topic* topicHandle =
                    handleOf<qvlink_Topic>(SharedHandle::share(topics.back(), false));
                // The type by name in the first contribution (which interns
                // it: a type text is only looked up), by text after.
                const int appended =
                    e == 0 ? qvlink_EventFormatter_appendMessage(
                                 formatter, nullptr, Name("Contribute").handle(), topicHandle)
                           : qvlink_EventFormatter_appendMessage(formatter, "Contribute", nullptr,
                                                                 topicHandle);
                ASSERT_EQ(0, appended) << qvlink_getLastErrorDescription(appended);
                // Prices no short decimal writes exactly.
                const double price = 100 * e + (i + 1) / 3.0;
                const int set =
                    i == 0 ? qvlink_EventFormatter_setValueFloat64(formatter, "price", nullptr,
                                                                   price)
                           : qvlink_EventFormatter_setValueFloat64(
                                 formatter, nullptr, Name("price").handle(), price);
                EXPECT_EQ(0, set) << qvlink_getLastErrorDescription(set);
                char text[64];
                std::snprintf(text, sizeof text, "%.17g", price);
                expectedItems.push_back(topic + " " + text);
            }
            qvlink_EventFormatter_destroy(formatter);
            EXPECT_EQ(0, qvlink_ProviderSession_publish(session, event));
            qvlink_Event_release(event);
        }
        EXPECT_TRUE(testing_support::eventually(
            [&] { return contributedItems(record, scratch.path()).size() >= 6; }));
        EXPECT_EQ(expectedItems, contributedItems(record, scratch.path()));

        // The contribution service was registered in the manager alone:
        // its deregistration withdraws nothing from the platform.
        EXPECT_EQ(1, qvlink_ProviderSession_deregisterService(session, "//zelqor/contrib"));

        // The connection: client type 9, the connect text; the echo answered.
        EXPECT_TRUE(testing_support::eventually([&] {
            for (const std::string& line : recordLines(record)) {
                if (line.rfind("message 1248 ", 0) == 0) {
                    return true;
                }
            }
            return false;
        }));
        const std::vector<std::string> lines = recordLines(record);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ("client-type 9", lines[0]);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(0u, lines[1].find("features 'FUNCTION: PUBLISH\\r\\nQUENDO_SUPPORTED:1\\r\\nID: "))
            << lines[1];
        int echoes = 0;
        for (const std::string& line : lines) {
            if (line.rfind("message 1248 ", 0) == 0) {
                EXPECT_EQ("message 1248 5 a0b0c0d 7 payload 0", line);
                ++echoes;
            }
        }
        EXPECT_EQ(1, echoes);
        EXPECT_TRUE(testing_support::eventually([&] {
            const std::string out = testing_support::runCommand(
                "/usr/bin/python3 -c \"import json;print([e['type'] for e in json.load(open('" +
                registrations + "'))])\"");
            return out.find("1264") != std::string::npos;
        }));

        qvlink_ProviderSession_destroy(session);
        qvlink_SessionOptions_destroy(options);
        EXPECT_TRUE(testing_support::eventually([&] { return threadCount() <= threadsBefore; }))
            << threadCount() << " threads, " << threadsBefore << " before";
    });
}

}  // namespace
}  // namespace qvlink::providerSessionSimTest
