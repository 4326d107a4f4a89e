/*
 * Keeps a category manager and an allocator, neither owned, in two process-wide atomic pointers
 * that are read without a lock.
 */
#include "foundation/logging/attributecontext.h"

namespace qvlink::foundation {

namespace {

std::atomic<CategoryManager*> g_categoryManager{nullptr};
std::atomic<Allocator*> g_allocator{nullptr};

}  // namespace

void AttributeContext::initialize(CategoryManager* categoryManager, Allocator* allocator)
{
    g_allocator.store(AllocatorDefaults::choose(allocator), std::memory_order_release);
    // Stored last: through the release and acquire pair, a reader that gets this manager also sees
    // the allocator stored before it.
    g_categoryManager.store(categoryManager, std::memory_order_release);
}

void AttributeContext::reset()
{
    g_categoryManager.store(nullptr, std::memory_order_release);
    g_allocator.store(nullptr, std::memory_order_release);
}

CategoryManager* AttributeContext::categoryManager()
{
    return g_categoryManager.load(std::memory_order_acquire);
}

Allocator* AttributeContext::allocator()
{
    return g_allocator.load(std::memory_order_acquire);
}

}  // namespace qvlink::foundation
