#ifndef FOUNDATION_LOGGING_CATEGORYMANAGER_H
#define FOUNDATION_LOGGING_CATEGORYMANAGER_H

// The registry of log categories by name. Categories are kept in creation
// order (an index never changes) and found through a map ordered by the
// byte-wise comparison of their names; one reader-writer lock guards both.
// Categories live until the manager is destroyed.
//
// The registry lock is shared for lookups, `length` and visits, and
// exclusive for additions and for binding a holder. Lock order: the
// registry lock before a category's own mutex.

#include <cstring>
#include <map>
#include <vector>

#include "foundation/logging/category.h"
#include "foundation/memory/allocator.h"
#include "foundation/threads/readerwriterlock.h"

namespace qvlink::foundation {

class CategoryManager {
  public:
    explicit CategoryManager(Allocator* allocator = nullptr);

    // Frees every category; holders still bound are left as they are (the
    // logger manager unbinds them first).
    ~CategoryManager();

    CategoryManager(const CategoryManager&) = delete;
    CategoryManager& operator=(const CategoryManager&) = delete;

    // Creates the category `name` with the given levels and binds `holder`
    // (may be null) to it. Null when a level is invalid or the name is
    // taken; the holder is then not touched.
    Category* addCategory(CategoryHolder* holder, const char* name, int recordLevel,
                          int passLevel, int triggerLevel, int triggerAllLevel);

    // The category `name`, or null. When it is found, `holder` (may be
    // null) is bound to it unless the holder is bound already.
    Category* lookupCategory(CategoryHolder* holder, const char* name);

    // The category `name`, or null; binds nothing.
    Category* lookupCategory(const char* name);

    // The number of categories.
    int length() const;

    // Calls `visitor(Category*)` with each category in creation order while
    // holding the registry lock shared. The visitor must not call back into
    // this manager.
    template <class Visitor>
    void visitCategories(Visitor&& visitor) const
    {
        ReaderWriterLockGuard guard(&d_registryLock, ReaderWriterLockGuard::e_READ);
        for (Category* category : d_categories) {
            visitor(category);
        }
    }

    // Unbinds every holder of every category.
    void detachHolders();

    Allocator* allocator() const { return d_allocator_p; }

  private:
    struct NameLess {
        bool operator()(const char* lhs, const char* rhs) const
        {
            return std::strcmp(lhs, rhs) < 0;
        }
    };
    using CategoryList = std::vector<Category*, StlAllocator<Category*>>;
    using Registry = std::map<const char*, int, NameLess,
                              StlAllocator<std::pair<const char* const, int>>>;

    Category* find(const char* name) const;  // under the registry lock

    Allocator* d_allocator_p;
    CategoryList d_categories;
    Registry d_registry;  // keys are the categories' own names
    mutable ReaderWriterLock d_registryLock;
};

}  // namespace qvlink::foundation

#endif
