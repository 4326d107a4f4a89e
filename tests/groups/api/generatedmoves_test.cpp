// Moves of the generated types: every type moves without throwing, so that
// a growing list moves its elements instead of copying them; a move takes
// the source's memory, and a move between allocators copies onto the
// target's allocator.

#include <string>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "testing/countingallocator.h"
#include "tests/groups/api/alltypes.h"

namespace generated_moves_test {

namespace api = qvlink::api;
namespace protocol = qvlink::api::protocol;
using testing_support::CountingAllocator;

#define QV_CHECK_NOTHROW_MOVES(grouping, Type)                                                    \
    static_assert(std::is_nothrow_move_constructible_v<api::grouping::Type>,                     \
                  #grouping "::" #Type " must be nothrow move constructible");                   \
    static_assert(std::is_nothrow_move_assignable_v<api::grouping::Type>,                        \
                  #grouping "::" #Type " must be nothrow move assignable");
QV_API_ALL_TYPES(QV_CHECK_NOTHROW_MOVES)
#undef QV_CHECK_NOTHROW_MOVES

// A data set whose every member holds memory of its own: a topic string
// longer than any in-place buffer, filters, a permission.
void fill(protocol::DataSet* dataSet, int index)
{
    dataSet->uts().fromBaseValue(
        api::String(("//zelqor/mktdata/ticker/" + std::to_string(index) + " long enough").c_str()));
    dataSet->eventFilter().makeDefaultValue().permittedEventIds() = {1, 2, 3};
    dataSet->contentTransform()
        .makeDefaultValue()
        .fieldIdWhitelist()
        .makeDefaultValue()
        .permittedFieldIds() = {10, 20};
    protocol::Permissions& permissions = dataSet->permissionsList().emplace_back();
    permissions.service() = "a service name longer than a short string";
    permissions.entitlementsList() = {100};
}

TEST(GeneratedMovesTest, GrowingListMovesElementsOnItsOwnAllocator)
{
    CountingAllocator allocator;
    api::List<protocol::DataSet> list(&allocator);
    fill(&list.emplace_back(), 0);
    protocol::DataSet expected(list.front());
    const std::size_t before = allocator.allocations();
    // Each growth allocates the new element array and fills the new
    // element; the elements already there are moved, not copied.
    const int added = 40;
    std::size_t arrays = 0;
    for (int i = 1; i <= added; ++i) {
        const std::size_t capacity = list.capacity();
        fill(&list.emplace_back(), i);
        arrays += list.capacity() != capacity ? 1 : 0;
    }
    protocol::DataSet one(&allocator);
    const std::size_t beforeOne = allocator.allocations();
    fill(&one, 0);
    const std::size_t perElement = allocator.allocations() - beforeOne;
    EXPECT_EQ(before + arrays + added * perElement, allocator.allocations() - perElement);
    EXPECT_EQ(expected, list.front());
    EXPECT_EQ(&allocator, list.back().permissionsList().get_allocator().allocator());
    EXPECT_EQ(&allocator, list.front().uts().toBaseValue().get_allocator().allocator());
    EXPECT_EQ(0, allocator.foreignFrees());
}

TEST(GeneratedMovesTest, MovesKeepTheRightAllocator)
{
    CountingAllocator source;
    CountingAllocator target;
    protocol::ResolutionResult filled(&source);
    filled.resolveId() = 7;
    fill(&filled.choice().makeResolveSuccess().dataSetList().emplace_back(), 7);
    const protocol::ResolutionResult expected(filled);

    // A plain move takes the source's memory: nothing is allocated.
    protocol::ResolutionResult original(filled, &source);
    const std::size_t sourceBefore = source.allocations();
    protocol::ResolutionResult moved(std::move(original));
    EXPECT_EQ(sourceBefore, source.allocations());
    EXPECT_EQ(expected, moved);

    // Moved onto the same allocator: nothing is allocated either.
    protocol::ResolutionResult same(std::move(moved), &source);
    EXPECT_EQ(sourceBefore, source.allocations());
    EXPECT_EQ(expected, same);

    // Moved onto another allocator, or assigned to an object of another
    // allocator: the value is copied onto the target's allocator.
    protocol::ResolutionResult other(std::move(same), &target);
    EXPECT_EQ(expected, other);
    EXPECT_LT(0u, target.allocations());
    const auto& dataSets = other.choice().resolveSuccess().dataSetList();
    EXPECT_EQ(&target, dataSets.get_allocator().allocator());
    EXPECT_EQ(&target, dataSets.front().uts().toBaseValue().get_allocator().allocator());

    protocol::ResolutionResult assigned(&target);
    protocol::ResolutionResult fromSource(expected, &source);
    assigned = std::move(fromSource);
    EXPECT_EQ(expected, assigned);
    EXPECT_EQ(&target,
              assigned.choice().resolveSuccess().dataSetList().get_allocator().allocator());

    // A move assignment over a held selection of another kind, and from an
    // undefined choice.
    protocol::ResolutionResult error(&target);
    error.choice().makeError().message().makeValue(api::String("no such topic", &target));
    assigned = std::move(error);
    ASSERT_TRUE(assigned.choice().isErrorValue());
    EXPECT_EQ("no such topic", assigned.choice().error().message().value());
    protocol::ResolutionResult undefined(&source);
    assigned.choice() = std::move(undefined.choice());
    EXPECT_TRUE(assigned.choice().isUndefinedValue());
    EXPECT_EQ(0, source.foreignFrees());
    EXPECT_EQ(0, target.foreignFrees());
}

}  // namespace generated_moves_test
