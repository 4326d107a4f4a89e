// Severities, threshold levels, categories, the category registry and the
// logger manager's category operations.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging/category.h"
#include "foundation/logging/categorymanager.h"
#include "foundation/logging/loggermanager.h"
#include "foundation/logging/severity.h"
#include "foundation/logging/thresholdlevels.h"
#include "testing/countingallocator.h"

namespace qvlink::foundation {
namespace {

// Each row is checked both ways, number to name and name to number. The result starts at -7, which
// no row uses, so a fromName that returned 0 without storing anything would still fail.
TEST(Severity, NamesAndNumbers)
{
    const struct {
        int d_number;
        const char* d_name;
    } k_CASES[] = {
        {0, "OFF"},    {32, "FATAL"},  {64, "ERROR"},  {96, "WARN"},  {128, "INFO"},
        {160, "DEBUG"}, {192, "TRACE"}, {224, "NONE"},
    };
    for (const auto& c : k_CASES) {
        EXPECT_STREQ(c.d_name, Severity::nameOf(c.d_number)) << c.d_number;
        int result = -7;
        EXPECT_EQ(0, Severity::fromName(&result, c.d_name)) << c.d_name;
        EXPECT_EQ(c.d_number, result) << c.d_name;
    }
    EXPECT_EQ(32, Severity::e_FATAL);
    EXPECT_EQ(224, Severity::e_NONE);
}

TEST(Severity, NumbersWithoutANamePrintAsUnknown)
{
    // A number must match exactly and is not rounded to a neighbour: 31 sits just under FATAL at
    // 32, and 100 falls between WARN at 96 and INFO at 128. 255 is a valid threshold level, yet it
    // has no name.
    for (int number : {100, -32, 1, 31, 256, 255}) {
        EXPECT_STREQ("(* UNKNOWN *)", Severity::nameOf(number)) << number;
    }
}

TEST(Severity, FromNameIgnoresLetterCaseButNotLength)
{
    const struct {
        const char* d_name;
        int d_rc;
        int d_result;
    } k_CASES[] = {
        {"warn", 0, 96},     {"Warn", 0, 96},     {"WARN", 0, 96},   {"wArN", 0, 96},
        {"trace", 0, 192},   {"off", 0, 0},       {"WARNING", -1, -7}, {"WAR", -1, -7},
        {"", -1, -7},        {" WARN", -1, -7},   {"WARN ", -1, -7}, {"ERR", -1, -7},
        {"FATALX", -1, -7},
    };
    for (const auto& c : k_CASES) {
        // Set again for each row, so the rejected rows prove that a failed lookup leaves the
        // caller's value alone: "WAR" returns -1 and the result is still -7.
        int result = -7;
        EXPECT_EQ(c.d_rc, Severity::fromName(&result, c.d_name)) << '"' << c.d_name << '"';
        EXPECT_EQ(c.d_result, result) << '"' << c.d_name << '"';
    }
}

// Each of the four levels must lie in 0 to 255. The values 0x100 and -256 have a zero low byte, so
// a check that first cut the level down to a byte would wrongly accept them.
TEST(ThresholdLevels, ValidityAndLargestLevel)
{
    const struct {
        int d_levels[4];
        bool d_valid;
        int d_max;
    } k_CASES[] = {
        {{0, 64, 0, 0}, true, 64},        {{0, 0, 0, 0}, true, 0},
        {{255, 255, 255, 255}, true, 255}, {{1, 2, 200, 3}, true, 200},
        {{0, 0, 0, 96}, true, 96},        {{0, 256, 0, 0}, false, 256},
        {{-1, 0, 0, 0}, false, 0},        {{0, 0, 0, 0x100}, false, 256},
        {{0, 0, -256, 0}, false, 0},
    };
    for (const auto& c : k_CASES) {
        const int* l = c.d_levels;
        EXPECT_EQ(c.d_valid, ThresholdLevels::areValid(l[0], l[1], l[2], l[3]))
            << l[0] << ' ' << l[1] << ' ' << l[2] << ' ' << l[3];
        // The maximum is taken even for invalid levels, without an error: {0, 256, 0, 0} gives 256
        // and {-1, 0, 0, 0} gives 0. Validity therefore has to be asked for separately.
        EXPECT_EQ(c.d_max, ThresholdLevels::maxLevel(l[0], l[1], l[2], l[3]));
    }
}

TEST(Category, SetLevelsKeepsTheThresholdAtTheLargestLevel)
{
    Category category("qvlink.decode", 0, 64, 0, 0);
    EXPECT_STREQ("qvlink.decode", category.categoryName());
    EXPECT_EQ(64, category.threshold());

    // The arguments are the record, pass, trigger and trigger-all levels, in that order. The
    // threshold is derived from them, so it moves from 64 to 192 here because of the record level,
    // although the pass level stays at 64.
    EXPECT_EQ(0, category.setLevels(192, 64, 32, 0));
    EXPECT_EQ(192, category.recordLevel());
    EXPECT_EQ(64, category.passLevel());
    EXPECT_EQ(32, category.triggerLevel());
    EXPECT_EQ(0, category.triggerAllLevel());
    EXPECT_EQ(192, category.threshold());
}

TEST(Category, InvalidLevelsChangeNeitherTheCategoryNorItsHolders)
{
    Category category("c", 0, 64, 0, 0);
    CategoryHolder holder;
    category.attachHolder(&holder);
    // One set is too high and one too low. Both must be refused as a whole: a partial update would
    // leave the threshold, or the copy in the bound holder, out of step with the levels.
    for (auto levels : {std::vector<int>{0, 256, 0, 0}, std::vector<int>{-1, 0, 0, 0}}) {
        EXPECT_EQ(-1, category.setLevels(levels[0], levels[1], levels[2], levels[3]));
        EXPECT_EQ(ThresholdLevels(0, 64, 0, 0), category.levels());
        EXPECT_EQ(64, category.threshold());
        EXPECT_EQ(64, holder.threshold());
    }
}

TEST(Category, EveryBoundHolderFollowsLevelChanges)
{
    Category category("c", 0, 64, 0, 0);
    CategoryHolder before1, before2;
    // An unbound holder reports 256, one above the highest level a category can have, so the value
    // cannot be confused with the threshold of a real category.
    EXPECT_EQ(256, before1.threshold());
    EXPECT_EQ(nullptr, before1.category());

    category.attachHolder(&before1);
    category.attachHolder(&before2);
    EXPECT_EQ(&category, before1.category());
    EXPECT_EQ(64, before1.threshold());

    // The new maximum comes from the trigger level this time. The two holders bound earlier must
    // be refreshed to 160 by this call, while the one attached afterwards has to pick up 160 when
    // it is bound.
    EXPECT_EQ(0, category.setLevels(0, 0, 160, 0));
    CategoryHolder after;
    category.attachHolder(&after);
    for (CategoryHolder* holder : {&before1, &before2, &after}) {
        EXPECT_EQ(160, holder->threshold());
        EXPECT_EQ(&category, holder->category());
    }

    // Back to an earlier value: the refresh is not skipped by the first
    // holder's value being stale in the others.
    EXPECT_EQ(0, category.setLevels(0, 64, 0, 0));
    for (CategoryHolder* holder : {&before1, &before2, &after}) {
        EXPECT_EQ(64, holder->threshold());
    }
}

TEST(Category, ABoundHolderIsNotBoundAgain)
{
    Category first("first", 0, 64, 0, 0);
    Category second("second", 0, 128, 0, 0);
    CategoryHolder holder;
    first.attachHolder(&holder);
    // Attaching a holder that already has a category does nothing and reports nothing. Moving it
    // would leave it reachable from two lists through its single next link.
    second.attachHolder(&holder);
    EXPECT_EQ(&first, holder.category());
    EXPECT_EQ(64, holder.threshold());

    // The second category's list stayed empty: its changes do not reach the
    // holder.
    second.setLevels(0, 0, 0, 0);
    EXPECT_EQ(64, holder.threshold());
}

TEST(Category, DetachingUnbindsEveryHolder)
{
    Category category("c", 0, 64, 0, 0);
    CategoryHolder a, b;
    category.attachHolder(&a);
    category.attachHolder(&b);
    // Detaching resets the threshold and category and also clears the next link. A leftover link
    // would still point into the old list when the holder is bound again.
    category.detachHolders();
    for (CategoryHolder* holder : {&a, &b}) {
        EXPECT_EQ(256, holder->threshold());
        EXPECT_EQ(nullptr, holder->category());
        EXPECT_EQ(nullptr, holder->next());
    }
    // Level changes no longer reach them, and they can be bound again.
    category.setLevels(0, 0, 0, 0);
    EXPECT_EQ(256, a.threshold());
    category.attachHolder(&a);
    // Binding copies the category's present threshold, which is 0 after the last setLevels, and
    // not the 64 it had when the holder was first attached.
    EXPECT_EQ(0, a.threshold());
}

TEST(CategoryManager, AddsANameOnceAndBindsTheHolder)
{
    testing_support::CountingAllocator allocator;
    {
        // The inner scope ends the manager's life before the allocator is checked for the last
        // time, so the final count shows whether it gave back everything it had obtained.
        CategoryManager manager(&allocator);
        CategoryHolder holder;
        Category* added = manager.addCategory(&holder, "qvlink", 0, 64, 0, 0);
        ASSERT_NE(nullptr, added);
        EXPECT_EQ(added, holder.category());
        EXPECT_EQ(64, holder.threshold());

        CategoryHolder other;
        // A repeated name is refused outright: the call returns null, leaves the second holder
        // unbound at 256, and does not apply its pass level of 128 to the existing category, which
        // stays at 64.
        EXPECT_EQ(nullptr, manager.addCategory(&other, "qvlink", 0, 128, 0, 0));
        EXPECT_EQ(nullptr, other.category());
        EXPECT_EQ(256, other.threshold());
        EXPECT_EQ(64, added->threshold());

        // Levels are checked before anything is registered. The refused name cannot be looked up
        // afterwards and the length stays at 1. A null holder is accepted and means that nothing
        // is to be bound.
        EXPECT_EQ(nullptr, manager.addCategory(nullptr, "bad", 0, 256, 0, 0));
        EXPECT_EQ(nullptr, manager.lookupCategory("bad"));
        EXPECT_EQ(1, manager.length());
        EXPECT_GT(allocator.outstanding(), 0u);
    }
    EXPECT_EQ(0u, allocator.outstanding());
}

TEST(CategoryManager, LookupFindsExactNamesAndBindsOnlyUnboundHolders)
{
    CategoryManager manager;
    // Category names are case sensitive, unlike severity names, so these two are separate entries.
    // Prefixes and trailing spaces do not match either.
    Category* lower = manager.addCategory(nullptr, "net", 0, 64, 0, 0);
    Category* upper = manager.addCategory(nullptr, "NET", 0, 96, 0, 0);
    ASSERT_NE(nullptr, lower);
    ASSERT_NE(nullptr, upper);

    EXPECT_EQ(lower, manager.lookupCategory("net"));
    EXPECT_EQ(upper, manager.lookupCategory("NET"));
    EXPECT_EQ(nullptr, manager.lookupCategory("ne"));
    EXPECT_EQ(nullptr, manager.lookupCategory("net "));

    CategoryHolder holder;
    EXPECT_EQ(nullptr, manager.lookupCategory(&holder, "missing"));
    EXPECT_EQ(nullptr, holder.category());
    EXPECT_EQ(upper, manager.lookupCategory(&holder, "NET"));
    EXPECT_EQ(upper, holder.category());
    EXPECT_EQ(96, holder.threshold());
    // The returned category and the holder's category can differ. The lookup finds "net", but the
    // holder was bound to "NET" by the previous call and keeps that binding.
    EXPECT_EQ(lower, manager.lookupCategory(&holder, "net"));
    EXPECT_EQ(upper, holder.category());
}

TEST(CategoryManager, VisitsInCreationOrderAndDetachesAllHolders)
{
    CategoryManager manager;
    // The names are deliberately unsorted and include the empty one, so a visit in alphabetical
    // order would fail the comparison.
    const std::vector<std::string> names = {"zeta", "alpha", "", "mid"};
    // Sized once, before any address is handed out. Growing the vector later would move the
    // holders and leave the manager with dangling pointers.
    std::vector<CategoryHolder> holders(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        ASSERT_NE(nullptr, manager.addCategory(&holders[i], names[i].c_str(), 0, 64, 0, 0));
    }
    std::vector<std::string> visited;
    manager.visitCategories([&](Category* c) { visited.push_back(c->categoryName()); });
    EXPECT_EQ(names, visited);
    EXPECT_EQ(4, manager.length());

    manager.detachHolders();
    for (const CategoryHolder& holder : holders) {
        EXPECT_EQ(256, holder.threshold());
        EXPECT_EQ(nullptr, holder.category());
    }
}

class LoggerManagerCategories : public ::testing::Test {
  protected:
    // Holders outlive the manager, which unbinds them when it goes.
    CategoryHolder d_holder;
    // Must be declared before the manager, because members are initialized in declaration order
    // and the manager's initializer reads it.
    LoggerManagerConfiguration d_configuration;
    LoggerManager d_manager{d_configuration};
};

TEST_F(LoggerManagerCategories, TheDefaultCategoryIsTheEmptyNameWithTheDefaultLevels)
{
    Category* category = d_manager.defaultCategory();
    ASSERT_NE(nullptr, category);
    EXPECT_STREQ("", category->categoryName());
    EXPECT_EQ(ThresholdLevels(0, 64, 0, 0), category->levels());
    // The default category is an ordinary entry under the empty name, so a lookup of "" gives the
    // same object as defaultCategory.
    EXPECT_EQ(category, d_manager.lookupCategory(""));
    EXPECT_EQ(ThresholdLevels(0, 64, 0, 0), d_manager.defaultLevels());
}

TEST_F(LoggerManagerCategories, SetCategoryGivesTheExistingCategoryAddCategoryRefuses)
{
    Category* first = d_manager.setCategory("qvlink.session");
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(ThresholdLevels(0, 64, 0, 0), first->levels());
    // setCategory finds or creates, so repeating it returns the same pointer. addCategory only
    // creates, and answers null for a name that is taken.
    EXPECT_EQ(first, d_manager.setCategory("qvlink.session"));

    EXPECT_EQ(first, d_manager.setCategory(&d_holder, "qvlink.session"));
    EXPECT_EQ(first, d_holder.category());

    EXPECT_EQ(nullptr, d_manager.addCategory("qvlink.session", 0, 96, 0, 0));
    // Four different levels are used so that a swapped pair of arguments would show up in the
    // comparison.
    Category* added = d_manager.addCategory("qvlink.other", 1, 2, 3, 4);
    ASSERT_NE(nullptr, added);
    EXPECT_EQ(ThresholdLevels(1, 2, 3, 4), added->levels());
    EXPECT_EQ(nullptr, d_manager.addCategory("qvlink.bad", 0, 0, 0, -1));
}

TEST_F(LoggerManagerCategories, DefaultLevelsApplyOnlyToLaterCategories)
{
    Category* before = d_manager.setCategory("before");
    EXPECT_EQ(-1, d_manager.setDefaultLevels(0, 256, 0, 0));
    EXPECT_EQ(-1, d_manager.setDefaultLevels(-1, 0, 0, 0));
    EXPECT_EQ(ThresholdLevels(0, 64, 0, 0), d_manager.defaultLevels());

    // Defaults are copied into a category when it is created. "before" therefore keeps its
    // threshold of 64, while "after" starts at 160.
    EXPECT_EQ(0, d_manager.setDefaultLevels(0, 160, 0, 0));
    EXPECT_EQ(ThresholdLevels(0, 160, 0, 0), d_manager.defaultLevels());
    EXPECT_EQ(64, before->threshold());
    EXPECT_EQ(160, d_manager.setCategory("after")->threshold());
}

TEST_F(LoggerManagerCategories, PatternsEndingInAStarMatchPrefixes)
{
    const std::vector<std::string> names = {"qvlink", "qvlink.decode", "qvlink.encode",
                                            "qvlinkx", "other", "qvlink.*x"};
    for (const std::string& name : names) {
        d_manager.setCategory(name.c_str());
    }
    // Reads the pass level of each name in list order and adds the default category's at the end,
    // giving seven values to compare with a row's expected state.
    auto passLevels = [&] {
        std::vector<int> levels;
        for (const std::string& name : names) {
            levels.push_back(d_manager.lookupCategory(name.c_str())->passLevel());
        }
        levels.push_back(d_manager.defaultCategory()->passLevel());
        return levels;
    };

    const struct {
        const char* d_pattern;
        int d_passLevel;
        int d_count;
        std::vector<int> d_after;  // names in order, then ""
    } k_CASES[] = {
        {"qvlink.*", 96, 3, {64, 96, 96, 64, 64, 96, 64}},
        {"qvlink", 128, 1, {128, 96, 96, 64, 64, 96, 64}},
        {"qvlink.*x", 160, 1, {128, 96, 96, 64, 64, 160, 64}},  // '*' not last: exact name
        {"qvl*k", 32, 0, {128, 96, 96, 64, 64, 160, 64}},
        {"missing", 32, 0, {128, 96, 96, 64, 64, 160, 64}},
        {"", 192, 1, {128, 96, 96, 64, 64, 160, 192}},
        {"*", 0, 7, {0, 0, 0, 0, 0, 0, 0}},
    };
    // The rows share one manager, so each expected list includes the effect of the rows before it,
    // and their order matters. "qvlink.*" changes three categories, since "qvlink" and "qvlinkx"
    // lack the dot. "*" has an empty prefix and so reaches all seven, the default category
    // included.
    for (const auto& c : k_CASES) {
        EXPECT_EQ(c.d_count, d_manager.setCategoryLevels(c.d_pattern, 0, c.d_passLevel, 0, 0))
            << c.d_pattern;
        EXPECT_EQ(c.d_after, passLevels()) << c.d_pattern;
    }
    // Invalid levels give -1, which callers can tell from the 0 of a pattern that matches nothing,
    // and no matching category is changed.
    EXPECT_EQ(-1, d_manager.setCategoryLevels("*", 0, 256, 0, 0));
    EXPECT_EQ(-1, d_manager.setCategoryLevels("qvlink", -1, 0, 0, 0));
    EXPECT_EQ(std::vector<int>(7, 0), passLevels());
}

TEST_F(LoggerManagerCategories, LevelChangesReachHoldersBoundThroughTheManager)
{
    d_manager.setCategory(&d_holder, "qvlink.decode");
    EXPECT_EQ(64, d_holder.threshold());
    EXPECT_EQ(1, d_manager.setCategoryLevels("qvlink.*", 192, 64, 32, 0));
    EXPECT_EQ(192, d_holder.threshold());
    // The comparison includes the threshold itself: with levels 192, 64, 32 and 0 the threshold is
    // 192, so severity 192 is enabled and 224 is not.
    EXPECT_TRUE(d_manager.isEnabledFor(d_holder.category(), 192));
    EXPECT_FALSE(d_manager.isEnabledFor(d_holder.category(), 224));
}

TEST(LoggerManagerShutdown, UnbindsEveryHolder)
{
    // Declared outside the manager's scope so they can be inspected after it is destroyed. Two of
    // them share a category, which checks that shutdown walks the whole list of holders and not
    // just its head.
    CategoryHolder a, b, c;
    {
        LoggerManager manager{LoggerManagerConfiguration()};
        manager.setCategory(&a, "one");
        manager.setCategory(&b, "one");
        manager.setCategory(&c, "two");
        EXPECT_EQ(64, a.threshold());
    }
    for (CategoryHolder* holder : {&a, &b, &c}) {
        EXPECT_EQ(256, holder->threshold());
        EXPECT_EQ(nullptr, holder->category());
    }
}

}  // namespace
}  // namespace qvlink::foundation
