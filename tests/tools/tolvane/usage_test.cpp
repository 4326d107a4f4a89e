// The usage text against its golden file, and the program started without
// arguments.

#include "tools/tolvane/usage.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "testing/childprocess.h"
#include "tests/tools/tolvane/programrun.h"

namespace qvlink::tolvane::usageTest {
namespace {

// Reads the golden file anew for both tests, so the program's output and printUsage are held to
// the same text.
std::string golden()
{
    return testing_support::readWholeFile(std::string(QV_TOLVANE_TEST_DIR) + "/usage.golden");
}

TEST(TolvaneUsage, TextIsTheGoldenByteForByte)
{
    const std::string expected = golden();
    // With an empty expected text, a printUsage that writes nothing would pass the comparison
    // below.
    ASSERT_FALSE(expected.empty());
    std::ostringstream out;
    printUsage(out);
    EXPECT_EQ(out.str(), expected);
}

TEST(TolvaneUsage, ProgramWithoutArgumentsPrintsUsageAndFails)
{
    testing_support::TemporaryDirectory folder;
    const programRunTest::ProgramRun run = programRunTest::runBuiltProgram(folder.path(), {});
    // Output and error text are compared whole and apart, so a message sent to the wrong one
    // fails.
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, golden());
    EXPECT_EQ(run.err, "Incorrect number of arguments\n\n");
}

}  // namespace
}  // namespace qvlink::tolvane::usageTest
