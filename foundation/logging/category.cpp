/*
 * Stores a category's levels and pushes their maximum into the bound holders, which form a singly
 * linked list threaded through the holders themselves. Changes to the levels and the list run
 * under the category's mutex, while log statements read the atomics without it. The holders are
 * not owned, so a holder must outlive its binding.
 */
#include "foundation/logging/category.h"

#include "foundation/system/assert.h"

namespace qvlink::foundation {

Category::Category(const char* name, int recordLevel, int passLevel, int triggerLevel,
                   int triggerAllLevel, Allocator* allocator)
: d_name(name ? name : "", StlAllocator<char>(allocator))
, d_levels(ThresholdLevels(recordLevel, passLevel, triggerLevel, triggerAllLevel))
, d_threshold(ThresholdLevels::maxLevel(recordLevel, passLevel, triggerLevel, triggerAllLevel))
{
}

int Category::setLevels(int recordLevel, int passLevel, int triggerLevel, int triggerAllLevel)
{
    if (!ThresholdLevels::areValid(recordLevel, passLevel, triggerLevel, triggerAllLevel)) {
        return -1;
    }
    const ThresholdLevels levels(recordLevel, passLevel, triggerLevel, triggerAllLevel);
    const int threshold = levels.maxLevel();

    LockGuard guard(&d_holdersMutex);
    d_levels.store(levels, std::memory_order_relaxed);
    d_threshold.store(threshold, std::memory_order_relaxed);

    // Holders bound to one category always carry the same threshold: the
    // first one stands for all of them.
    if (d_holders_p && d_holders_p->threshold() != threshold) {
        for (CategoryHolder* holder = d_holders_p; holder; holder = holder->next()) {
            holder->setThreshold(threshold);
        }
    }
    return 0;
}

void Category::attachHolder(CategoryHolder* holder)
{
    QV_ASSERT_OPT(holder);
    LockGuard guard(&d_holdersMutex);
    // This mutex covers one category only. `CategoryManager` calls here under its exclusive
    // registry lock, which keeps two categories from binding the same holder at once.
    if (holder->category()) {
        return;
    }
    holder->setThreshold(threshold());
    holder->setNext(d_holders_p);
    // Published last, so that a thread that sees the category also sees the threshold stored
    // before it.
    holder->setCategory(this);
    d_holders_p = holder;
}

void Category::detachHolders()
{
    LockGuard guard(&d_holdersMutex);
    CategoryHolder* holder = d_holders_p;
    while (holder) {
        // Read before the link is cleared below, or the rest of the list would be lost.
        CategoryHolder* next = holder->next();
        holder->setThreshold(CategoryHolder::k_UNBOUND_THRESHOLD);
        holder->setCategory(nullptr);
        holder->setNext(nullptr);
        holder = next;
    }
    d_holders_p = nullptr;
}

}  // namespace qvlink::foundation
