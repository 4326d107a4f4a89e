#ifndef FOUNDATION_LOGGING_CATEGORY_H
#define FOUNDATION_LOGGING_CATEGORY_H

// A log category: a name with four threshold levels, and the holders that
// log statements use to test a category with one integer comparison.
//
// A `CategoryHolder` caches the threshold (the largest of the four levels)
// of the category it is bound to. Every holder bound to a category is on
// that category's holder list, so a level change pushes the new threshold
// into each of them. An unbound holder carries the threshold 256, one above
// any level.
//
// Thresholds, levels and the holder's category pointer are read without a
// lock by every log statement while another thread may change them; they
// are atomics (relaxed for the numbers, release/acquire for the pointer, so
// that a statement that sees the pointer also sees the category behind it).
// Binding, unbinding and level changes of one category are serialised by
// the category's own mutex, so that a holder bound while the levels change
// never keeps a stale threshold.

#include <atomic>
#include <string>

#include "foundation/logging/thresholdlevels.h"
#include "foundation/memory/allocator.h"
#include "foundation/threads/mutex.h"

namespace qvlink::foundation {

class Category;

class CategoryHolder {
  public:
    // The threshold of a holder bound to no category.
    static constexpr int k_UNBOUND_THRESHOLD = 256;

    // Unbound: threshold 256, no category, no next holder. Constant
    // initialisation, so that a static holder needs no guard.
    constexpr CategoryHolder() noexcept = default;

    CategoryHolder(const CategoryHolder&) = delete;
    CategoryHolder& operator=(const CategoryHolder&) = delete;

    int threshold() const { return d_threshold.load(std::memory_order_relaxed); }
    Category* category() const { return d_category_p.load(std::memory_order_acquire); }
    CategoryHolder* next() const { return d_next_p; }

    void setThreshold(int threshold) { d_threshold.store(threshold, std::memory_order_relaxed); }
    void setCategory(Category* category)
    {
        d_category_p.store(category, std::memory_order_release);
    }
    void setNext(CategoryHolder* next) { d_next_p = next; }

  private:
    std::atomic<int> d_threshold{k_UNBOUND_THRESHOLD};
    std::atomic<Category*> d_category_p{nullptr};
    CategoryHolder* d_next_p = nullptr;  // under the bound category's mutex
};

class Category {
  public:
    using String = std::basic_string<char, std::char_traits<char>, StlAllocator<char>>;

    // A category named `name` (copied) with the given levels, which must be
    // valid (`ThresholdLevels::areValid`); no holders.
    Category(const char* name, int recordLevel, int passLevel, int triggerLevel,
             int triggerAllLevel, Allocator* allocator = nullptr);

    Category(const Category&) = delete;
    Category& operator=(const Category&) = delete;

    // Sets the four levels and the threshold and refreshes every bound
    // holder: 0; -1 when a level is invalid (nothing changes).
    int setLevels(int recordLevel, int passLevel, int triggerLevel, int triggerAllLevel);

    // Binds `holder` when it is bound to no category: the holder takes this
    // category's threshold and becomes the head of the holder list. A bound
    // holder is left unchanged.
    void attachHolder(CategoryHolder* holder);

    // Unbinds every holder on the list (threshold 256, no category, no next)
    // and empties the list.
    void detachHolders();

    const char* categoryName() const { return d_name.c_str(); }

    // The four levels of one setting.
    ThresholdLevels levels() const { return d_levels.load(std::memory_order_relaxed); }
    int recordLevel() const { return levels().recordLevel(); }
    int passLevel() const { return levels().passLevel(); }
    int triggerLevel() const { return levels().triggerLevel(); }
    int triggerAllLevel() const { return levels().triggerAllLevel(); }

    // The largest of the four levels.
    int threshold() const { return d_threshold.load(std::memory_order_relaxed); }

  private:
    String d_name;
    std::atomic<ThresholdLevels> d_levels;
    std::atomic<int> d_threshold;
    CategoryHolder* d_holders_p = nullptr;  // under d_holdersMutex
    Mutex d_holdersMutex;
};

}  // namespace qvlink::foundation

#endif
