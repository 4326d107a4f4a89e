// The program's output road end to end: a session opens "//zelqor/mktdata"
// from the platform simulator, and the service serialized through entry 77
// of the exported function table (as the program reaches it) is the golden
// document the simulator serves, byte for byte. The opened service is no
// test service; the text read back is one.

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "src/capi/capi.h"
#include "src/capi/functiontable.h"
#include "testing/childprocess.h"
#include "testing/platformsim/platformsimprocess.h"

#ifndef QV_TESTING_DIR
#error "QV_TESTING_DIR names the testing folder"
#endif

namespace qvlink::testUtilSimTest {
namespace {

constexpr const char k_SERVICE[] = "//zelqor/mktdata";
constexpr std::size_t k_SERIALIZE_ENTRY = 77;

std::string definitionsDir()
{
    return std::string(QV_TESTING_DIR) + "/servicedefinitions";
}

struct Output {
    int d_calls = 0;
    std::string d_text;
};

// The program's writer appends to its output; its result is ignored.
int appendToOutput(const char* data, int length, void* stream)
{
    Output* output = static_cast<Output*>(stream);
    ++output->d_calls;
    output->d_text.append(data, static_cast<std::size_t>(length));
    return length;
}

using SerializeFunction = int (*)(qvlink_StreamWriter, void*, const qvlink_Service*);

TEST(TestUtilSimTest, TheOpenedServiceIsWrittenAsTheGoldenThroughTheTable)
{
    std::string golden;
    {
        std::ifstream in(definitionsDir() + "/zelqor_mktdata.xml", std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        golden = text.str();
    }
    ASSERT_FALSE(golden.empty());

    testing_support::runInChild([&] {
        testing_support::PlatformSimProcess sim(
            {"--lifetime", "60", "--definitions", definitionsDir()});
        ASSERT_TRUE(sim.ok()) << sim.error();

        qvlink_SessionOptions* options = qvlink_SessionOptions_create();
        ASSERT_NE(options, nullptr);
        EXPECT_EQ(0, qvlink_SessionOptions_setServerAddress(options, "127.0.0.1",
                                                            sim.port() & 0xffff, 0));
        qvlink_SessionOptions_setAuthenticationOptions(options, "");
        qvlink_Session* session = qvlink_Session_create(options, nullptr, nullptr, nullptr);
        ASSERT_NE(session, nullptr);
        qvlink_AbstractSession* abstract = qvlink_Session_getAbstractSession(session);
        ASSERT_EQ(0, qvlink_Session_start(session));
        ASSERT_EQ(0, qvlink_AbstractSession_openService(abstract, k_SERVICE));
        qvlink_Service* service = nullptr;
        ASSERT_EQ(0, qvlink_AbstractSession_getService(abstract, &service, k_SERVICE));
        ASSERT_NE(service, nullptr);

        // The entry as the program finds it.
        const std::size_t offset = k_SERIALIZE_ENTRY * sizeof(void*);
        ASSERT_NE(0u, g_qvlinkFunctionTableSize);
        ASSERT_GT(g_qvlinkFunctionTableSize - 1, offset);
        const auto serialize =
            reinterpret_cast<SerializeFunction>(g_qvlinkFunctionEntries[k_SERIALIZE_ENTRY]);
        Output output;
        ASSERT_EQ(0, serialize(&appendToOutput, &output, service))
            << qvlink_getLastErrorDescription(QVLINK_ERROR_INTERNAL_ERROR);
        EXPECT_EQ(1, output.d_calls);
        EXPECT_EQ(golden, output.d_text);

        // A session's service cannot stand in a test message; the text
        // read back gives one that can.
        qvlink_MessageProperties* properties = nullptr;
        ASSERT_EQ(0, qvlink_MessageProperties_create(&properties));
        EXPECT_EQ(QVLINK_ERROR_ILLEGAL_ARG,
                  qvlink_MessageProperties_setService(properties, service));
        EXPECT_STREQ("Non-test Service object used for mocking.",
                     qvlink_getLastErrorDescription(QVLINK_ERROR_ILLEGAL_ARG));
        qvlink_Service* testService = nullptr;
        ASSERT_EQ(0, qvlink_TestUtil_deserializeService(output.d_text.data(),
                                                        output.d_text.size(), &testService));
        EXPECT_STREQ(k_SERVICE, qvlink_Service_name(testService));
        EXPECT_EQ(0, qvlink_MessageProperties_setService(properties, testService));
        qvlink_MessageProperties_destroy(properties);
        qvlink_Service_release(testService);

        qvlink_Session_destroy(session);
        qvlink_SessionOptions_destroy(options);
    });
}

}  // namespace
}  // namespace qvlink::testUtilSimTest
