#ifndef TESTING_COUNTEDPOINTERID_H
#define TESTING_COUNTEDPOINTERID_H
// The object behind a POINTER correlation id in tests: its manager counts
// the references the library holds and records every call in order, so a
// test sees both how many copies live and the sequence of copies (1) and
// releases (-1).
#include <vector>

#include "src/common/correlationid.h"

namespace testing_support {

struct CountedTarget {
    int references = 0;
    std::vector<int> operations;
    // When set, calls are recorded here as well (several targets, one log).
    std::vector<int>* sharedLog = nullptr;
};

inline int countingManager(qvlink::ManagedPtr* destination, const qvlink::ManagedPtr* source,
                           int operation)
{
    const bool copy = operation == qvlink::CorrelationId::k_MANAGER_COPY;
    if (copy) {
        *destination = *source;
    }
    CountedTarget* target = static_cast<CountedTarget*>(destination->pointer.pointer);
    target->references += copy ? 1 : -1;
    target->operations.push_back(operation);
    if (target->sharedLog != nullptr) {
        target->sharedLog->push_back(operation);
    }
    return 0;
}

// A managed pointer naming `target`, for a POINTER correlation id.
inline qvlink::ManagedPtr countedPointer(CountedTarget* target)
{
    qvlink::ManagedPtr pointer{};
    pointer.pointer.pointer = target;
    pointer.manager.function = &countingManager;
    return pointer;
}

}  // namespace testing_support

#endif
