/*
 * Runs a table of labels through LabelUtil::getFeatureUsage and compares both the joined values
 * and the warnings logged on the way. The whole table runs in one child process with a single log
 * capture, which is emptied after each case.
 */
#include "src/common/labelutil.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/childprocess.h"
#include "testing/logcapture.h"

namespace qvlink::labelUtilTest {
namespace {

constexpr const char* k_CATEGORY = "qvlink.LabelUtil";

struct Case {
    const char* d_name;
    std::string d_label;
    std::string d_expected;
    // Compared as a whole list, so an empty one asserts that nothing was logged.
    std::vector<std::string> d_logs;  // "SEVERITY message" under the category
};

TEST(LabelUtilTest, FeatureUsageOfLabels)
{
    // '&' separates the values in the result, so a value containing it could not be told from two
    // values. With the lines x, a&b and y, the middle one is dropped and the result is x&y.
    const Case cases[] = {
        {"values of prefixed lines joined in label order",
         "FeatureUsage//a\nx\nFeatureUsage//b",
         "a&b",
         {}},
        {"empty label", "", "", {}},
        {"the prefix alone carries no value", "FeatureUsage//", "", {}},
        {"the prefix alone on a line between values",
         "FeatureUsage//a\nFeatureUsage//\nFeatureUsage//b",
         "a&b",
         {}},
        {"the prefix in other letter case does not count", "featureusage//x", "", {}},
        {"a prefix not at the start of a line does not count", " FeatureUsage//x", "", {}},
        {"no prefixed line", "x\ny\n", "", {}},
        {"empty lines are lines too", "\n\nFeatureUsage//a\n\n", "a", {}},
        {"a carriage return stays in the value",
         "FeatureUsage//a\r\nFeatureUsage//b\r",
         "a\r&b\r",
         {}},
        {"a value holding '&' is dropped with a warning",
         "FeatureUsage//a&b",
         "",
         {"WARN Invalid character '&' found in request label FeatureUsage//a&b"}},
        {"only the value holding '&' is dropped; the label is quoted whole",
         "FeatureUsage//x\nFeatureUsage//a&b\nFeatureUsage//y",
         "x&y",
         {"WARN Invalid character '&' found in request label "
          "FeatureUsage//x\nFeatureUsage//a&b\nFeatureUsage//y"}},
        {"other characters are not special", "FeatureUsage//a=b/c d", "a=b/c d", {}},
    };
    // The warnings go to the process-wide logger manager.
    testing_support::runInChild([&cases] {
        // Created before the first call so that no warning is missed.
        testing_support::LogCapture capture;
        for (const Case& entry : cases) {
            SCOPED_TRACE(entry.d_name);
            // Starting with text in it shows that the output is replaced, not appended to, even
            // when the label yields no value.
            std::string out = "left over";
            LabelUtil::getFeatureUsage(&out, entry.d_label);
            EXPECT_EQ(entry.d_expected, out);
            EXPECT_EQ(entry.d_logs, capture.observer().namedMessagesOf(k_CATEGORY));
            // Without this, the warning from one case would still be in the list compared for the
            // next.
            capture.observer().clear();
        }
    });
}

}  // namespace
}  // namespace qvlink::labelUtilTest
