#include "foundation/selfdesc/aggregate.h"

#include <gtest/gtest.h>

#include "tests/foundation/selfdesc/aggregatefixture.h"

namespace qvlink::aggregateTest {
namespace {

using foundation::selfdesc::Aggregate;
using foundation::selfdesc::ElemType;
using foundation::selfdesc::Schema;
using qvlink::selfdescTesting::AggregateFixture;

TEST(AggregateFixtureTest, EveryFieldIsAccepted)
{
    const std::shared_ptr<Schema> schema = AggregateFixture::make();
    const auto* top = schema->lookupRecord("Top");
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->numFields(), 19);
    EXPECT_EQ(schema->lookupRecord("CycleA")->numFields(), 2);
    EXPECT_EQ(schema->lookupRecord("CycleB")->numFields(), 2);
    EXPECT_EQ(schema->lookupRecord("P")->numFields(), 2);
    EXPECT_EQ(schema->lookupRecord("Ided")->numFields(), 2);
    Aggregate aggregate(schema, "Top");
    EXPECT_EQ(aggregate.errorCode(), 0);
    EXPECT_EQ(aggregate.dataType(), ElemType::LIST);
}

}  // namespace
}  // namespace qvlink::aggregateTest
