// Connection contexts: the description text, comparison and order, and the
// two process-wide contexts.

#include <climits>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "src/common/connectioncontext.h"

namespace qvlink {
namespace {

// Checks that a connection context keeps the two integers it is built from and writes them as
// "[platformId/number]", with negative and extreme values included. The same text has to come from
// description(), the stream operator and print(), and from a copy. The later tests tie the two
// process-wide contexts to (-1, 0) and (-2, 0) and check equality and set order, where the
// platform id decides before the number.
TEST(ConnectionContextTest, Descriptions)
{
    struct Case {
        int platformId;
        int number;
        const char* description;
    };
    const Case cases[] = {
        {0, 3, "[0/3]"},
        {2, 7, "[2/7]"},
        {-2, 0, "[-2/0]"},
        {-1, 0, "[-1/0]"},
        {12, -7, "[12/-7]"},
        {INT_MIN, INT_MIN, "[-2147483648/-2147483648]"},
        {INT_MAX, INT_MAX, "[2147483647/2147483647]"},
    };
    for (const Case& c : cases) {
        const ConnectionContext context(c.platformId, c.number);
        EXPECT_EQ(c.description, context.description());
        EXPECT_EQ(c.platformId, context.platformId());
        EXPECT_EQ(c.number, context.number());
        std::ostringstream stream;
        stream << context;
        EXPECT_EQ(c.description, stream.str());
        for (const int level : {-2, 0, 3}) {
            std::ostringstream leveled;
            // Level 0 goes with -1 spaces and levels -2 and 3 with 4, so neither argument may add
            // an indent or a line end.
            context.print(leveled, level, level == 0 ? -1 : 4);
            EXPECT_EQ(c.description, leveled.str()) << "indentation plays no part";
        }
        const ConnectionContext copy = context;
        EXPECT_EQ(c.description, copy.description());
    }
}

TEST(ConnectionContextTest, ProcessWideContexts)
{
    EXPECT_EQ(ConnectionContext(-1, 0), ConnectionContext::defaultContext());
    EXPECT_EQ("[-1/0]", ConnectionContext::defaultContext().description());
    EXPECT_EQ(ConnectionContext(-2, 0), ConnectionContext::invalidContext());
    EXPECT_EQ("[-2/0]", ConnectionContext::invalidContext().description());
    EXPECT_NE(ConnectionContext::defaultContext(), ConnectionContext::invalidContext());
}

TEST(ConnectionContextTest, OrderedByPlatformIdThenNumber)
{
    // (1, 5) is given twice and kept once, so four descriptions are joined. (1, -3) comes before
    // (1, 5) because numbers compare as signed.
    const std::set<ConnectionContext> ordered = {
        ConnectionContext(1, 5), ConnectionContext(-2, 0), ConnectionContext(1, -3),
        ConnectionContext(0, 9), ConnectionContext(1, 5)};
    std::string descriptions;
    for (const ConnectionContext& context : ordered) {
        descriptions += std::string(context.description());
    }
    EXPECT_EQ("[-2/0][0/9][1/-3][1/5]", descriptions);
    EXPECT_FALSE(ConnectionContext(3, 1) == ConnectionContext(3, 2));
    EXPECT_FALSE(ConnectionContext(3, 1) == ConnectionContext(4, 1));
}

}  // namespace
}  // namespace qvlink
