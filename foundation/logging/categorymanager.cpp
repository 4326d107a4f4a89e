/*
 * Creates categories in memory from the manager's allocator and finds them through a map from the
 * name to an index into the creation-order list. The map's keys point into the categories' own
 * name strings, so a category must stay alive as long as its entry. A failed addition is undone
 * step by step, which leaves list and map as they were.
 */
#include "foundation/logging/categorymanager.h"

#include <new>

#include "foundation/system/assert.h"

namespace qvlink::foundation {

CategoryManager::CategoryManager(Allocator* allocator)
: d_allocator_p(AllocatorDefaults::choose(allocator))
, d_categories(StlAllocator<Category*>(d_allocator_p))
, d_registry(NameLess(), StlAllocator<std::pair<const char* const, int>>(d_allocator_p))
{
}

CategoryManager::~CategoryManager()
{
    // The entries go first, because their keys point into the names that the loop frees.
    d_registry.clear();
    for (Category* category : d_categories) {
        category->~Category();
        d_allocator_p->deallocate(category);
    }
}

Category* CategoryManager::find(const char* name) const
{
    const auto it = d_registry.find(name);
    return it == d_registry.end() ? nullptr : d_categories[static_cast<std::size_t>(it->second)];
}

Category* CategoryManager::addCategory(CategoryHolder* holder, const char* name,
                                       int recordLevel, int passLevel, int triggerLevel,
                                       int triggerAllLevel)
{
    QV_ASSERT_OPT(name);
    if (!ThresholdLevels::areValid(recordLevel, passLevel, triggerLevel, triggerAllLevel)) {
        return nullptr;
    }

    ReaderWriterLockGuard guard(&d_registryLock, ReaderWriterLockGuard::e_WRITE);
    // Tested under the exclusive lock, so that no other thread can add the name between this test
    // and the insertion.
    if (find(name)) {
        return nullptr;
    }

    void* memory = d_allocator_p->allocate(sizeof(Category));
    Category* category;
    try {
        category = new (memory) Category(name, recordLevel, passLevel, triggerLevel,
                                         triggerAllLevel, d_allocator_p);
    }
    catch (...) {
        // The constructor did not finish, so there is no object to destroy, only its memory to
        // give back.
        d_allocator_p->deallocate(memory);
        throw;
    }
    try {
        d_categories.push_back(category);
        try {
            // The key is the category's own copy of the name, as the caller's string may not last.
            // The index is the position just filled: the third category gets 2.
            d_registry.emplace(category->categoryName(),
                               static_cast<int>(d_categories.size() - 1));
        }
        catch (...) {
            // Takes the list entry back, so that list and map stay in step; the outer handler then
            // destroys the category.
            d_categories.pop_back();
            throw;
        }
    }
    catch (...) {
        category->~Category();
        d_allocator_p->deallocate(memory);
        throw;
    }

    if (holder) {
        category->attachHolder(holder);
    }
    return category;
}

Category* CategoryManager::lookupCategory(CategoryHolder* holder, const char* name)
{
    QV_ASSERT_OPT(name);
    if (!holder) {
        return lookupCategory(name);
    }

    // Readers that may have to bind reserve the write lock, so that the
    // upgrade lets no other writer in between.
    ReaderWriterLockGuard guard(&d_registryLock, ReaderWriterLockGuard::e_UPGRADABLE);
    Category* category = find(name);
    // A holder bound already, even to another category, is left alone and costs no exclusive lock.
    if (category && !holder->category()) {
        d_registryLock.upgradeToWrite();
        category->attachHolder(holder);
    }
    return category;
}

Category* CategoryManager::lookupCategory(const char* name)
{
    QV_ASSERT_OPT(name);
    ReaderWriterLockGuard guard(&d_registryLock, ReaderWriterLockGuard::e_READ);
    return find(name);
}

int CategoryManager::length() const
{
    ReaderWriterLockGuard guard(&d_registryLock, ReaderWriterLockGuard::e_READ);
    return static_cast<int>(d_categories.size());
}

void CategoryManager::detachHolders()
{
    ReaderWriterLockGuard guard(&d_registryLock, ReaderWriterLockGuard::e_WRITE);
    for (Category* category : d_categories) {
        category->detachHolders();
    }
}

}  // namespace qvlink::foundation
