#ifndef TESTS_FOUNDATION_SELFDESC_FAILINGALLOCATOR_H
#define TESTS_FOUNDATION_SELFDESC_FAILINGALLOCATOR_H

#include <cstdint>

#include "testing/countingallocator.h"

namespace qvlink::selfdescTesting {

// A counting allocator that fails the request after `count` more
// successful ones (`failAfter(-1)`: never).
class FailingAllocator : public testing_support::CountingAllocator {
  public:
    void failAfter(int count) { d_countdown = count; }
    void* allocate(std::uint64_t size) override
    {
        if (size && d_countdown >= 0 && d_countdown-- == 0) {
            failNext();
        }
        return CountingAllocator::allocate(size);
    }

  private:
    int d_countdown = -1;
};

}  // namespace qvlink::selfdescTesting

#endif
