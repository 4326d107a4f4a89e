// The program's road through the C functions alone, against the platform
// simulator serving "//zelqor/mktdata" from the golden definition: session
// options with the server's address, a session without a handler, a
// synchronous start, the service's open and lookup, its name and its
// print, and the session's end. The operations the print lists are
// compared with what Python's ElementTree reads from the golden file.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/capi/capi.h"
#include "testing/childprocess.h"
#include "testing/judge.h"
#include "testing/platformsim/platformsimprocess.h"

#ifndef QV_TESTING_DIR
#error "QV_TESTING_DIR names the testing folder"
#endif

namespace qvlink::sessionFunctionsSimTest {
namespace {

constexpr const char k_SERVICE[] = "//zelqor/mktdata";

std::string definitionsDir()
{
    return std::string(QV_TESTING_DIR) + "/servicedefinitions";
}

using testing_support::linesOf;

// The operation lines a print at level 0 with 4 spaces per level holds for
// the golden service, in order, as ElementTree reads the golden.
std::vector<std::string> goldenOperationLines()
{
    const std::string script =
        "import xml.etree.ElementTree as ET\n"
        "root = ET.parse('" + definitionsDir() + "/zelqor_mktdata.xml').getroot()\n"
        "service = [s for s in root.findall('service') if s.get('name') == '" +
        k_SERVICE +
        "'][0]\n"
        "for op in service.findall('operation'):\n"
        "    print('        OPERATION %s = {' % op.get('name'))\n";
    std::string output;
    EXPECT_TRUE(testing_support::runPython(script, &output)) << output;
    return linesOf(output);
}

int appendText(const char* data, int length, void* stream)
{
    static_cast<std::string*>(stream)->append(data, static_cast<std::size_t>(length));
    return 0;
}

TEST(SessionFunctionsSimTest, TheProgramsRoadOpensAndPrintsTheService)
{
    const std::vector<std::string> operations = goldenOperationLines();
    ASSERT_FALSE(operations.empty());
    testing_support::runInChild([&] {
        testing_support::PlatformSimProcess sim(
            {"--lifetime", "60", "--definitions", definitionsDir()});
        ASSERT_TRUE(sim.ok()) << sim.error();

        qvlink_SessionOptions* options = qvlink_SessionOptions_create();
        ASSERT_NE(options, nullptr);
        EXPECT_EQ(0, qvlink_SessionOptions_setServerAddress(options, "127.0.0.1",
                                                            sim.port() & 0xffff, 0));
        qvlink_SessionOptions_setAuthenticationOptions(options, "");
        qvlink_SessionOptions_setAutoRestartOnDisconnection(options, 1);

        qvlink_Session* session = qvlink_Session_create(options, nullptr, nullptr, nullptr);
        ASSERT_NE(session, nullptr);
        qvlink_AbstractSession* abstract = qvlink_Session_getAbstractSession(session);
        ASSERT_EQ(0, qvlink_Session_start(session))
            << qvlink_getLastErrorDescription(qvlink_Session_start(session));
        ASSERT_EQ(0, qvlink_AbstractSession_openService(abstract, k_SERVICE));

        qvlink_Service* service = nullptr;
        ASSERT_EQ(0, qvlink_AbstractSession_getService(abstract, &service, k_SERVICE));
        ASSERT_NE(service, nullptr);
        EXPECT_STREQ(qvlink_Service_name(service), k_SERVICE);

        std::string printed;
        EXPECT_EQ(0, qvlink_Service_print(service, &appendText, &printed, 0, 4));
        const std::vector<std::string> lines = linesOf(printed);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.front(), std::string(" Service ") + k_SERVICE);
        EXPECT_EQ(lines.back(), " } // End Service");
        std::vector<std::string> printedOperations;
        for (const std::string& line : lines) {
            if (line.rfind("        OPERATION ", 0) == 0) {
                printedOperations.push_back(line);
            }
        }
        EXPECT_EQ(printedOperations, operations);

        qvlink_Session_destroy(session);
        qvlink_SessionOptions_destroy(options);
    });
}

}  // namespace
}  // namespace qvlink::sessionFunctionsSimTest
