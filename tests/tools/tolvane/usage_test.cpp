#include "tools/tolvane/usage.h"

#include "testing/judge.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <sstream>
#include <string>

namespace {

TEST(TolvaneUsage, TextStartsWithNameAndEndsWithThreeLineFeeds)
{
    std::ostringstream out;
    tolvane::printUsage(out);
    const std::string text = out.str();
    EXPECT_EQ(text.rfind("Tolvane\nUsage:\n", 0), 0u);
    EXPECT_NE(text.find("\t[-file <outputFile>]           output file name (default: schema.xsd))\n"),
              std::string::npos);
    ASSERT_GE(text.size(), 8u);
    EXPECT_EQ(text.substr(text.size() - 8), "blobs\n\n\n");
}

TEST(TolvaneUsage, ProgramWithoutArgumentsFailsWithUsage)
{
    std::string command = std::string(QV_TOLVANE_PATH) + " 2>&1";
    int status = -1;
    const std::string output = testing_support::runCommand(command, &status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_NE(output.find("Usage:"), std::string::npos);
    EXPECT_NE(output.find("Incorrect number of arguments\n\n"), std::string::npos);
}

}  // namespace
