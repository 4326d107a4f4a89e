#ifndef FOUNDATION_LOGGING_ATTRIBUTECONTEXT_H
#define FOUNDATION_LOGGING_ATTRIBUTECONTEXT_H

// The process-wide registration of the category manager and an allocator,
// made when the logger manager is created and cleared when it shuts down.
// It would serve category rules matched against attributes of the calling
// thread; no such rule exists, so threshold decisions depend on the
// category levels alone. Written only under the logger manager's singleton
// lock.

#include <atomic>

#include "foundation/memory/allocator.h"

namespace qvlink::foundation {

class CategoryManager;

struct AttributeContext {
    // Registers `categoryManager` and `allocator` (the default allocator
    // when null).
    static void initialize(CategoryManager* categoryManager, Allocator* allocator = nullptr);

    // Clears the registration.
    static void reset();

    // The registered category manager and allocator, or null.
    static CategoryManager* categoryManager();
    static Allocator* allocator();
};

}  // namespace qvlink::foundation

#endif
