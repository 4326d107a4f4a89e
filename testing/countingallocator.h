#ifndef TESTING_COUNTINGALLOCATOR_H
#define TESTING_COUNTINGALLOCATOR_H

// A test allocator over new/delete that records every request, tells
// outstanding blocks apart, and can be told to fail.

#include <cstdint>
#include <map>
#include <new>
#include <vector>

#include "foundation/memory/allocator.h"

namespace testing_support {

class CountingAllocator : public foundation::Allocator {
  public:
    ~CountingAllocator() override
    {
        for (auto& [address, size] : d_blocks) {
            ::operator delete(address);
        }
    }

    void* allocate(std::uint64_t size) override
    {
        if (size == 0) {
            return nullptr;
        }
        if (d_failNext) {
            d_failNext = false;
            throw std::bad_alloc();
        }
        void* address = ::operator new(static_cast<std::size_t>(size));
        d_requests.push_back(size);
        d_blocks[address] = size;
        return address;
    }

    void deallocate(void* address) override
    {
        if (!address) {
            return;
        }
        auto it = d_blocks.find(address);
        if (it == d_blocks.end()) {
            ++d_foreignFrees;
            return;
        }
        d_freed.push_back(it->second);
        d_blocks.erase(it);
        ::operator delete(address);
    }

    // Sizes of every successful request, in order.
    const std::vector<std::uint64_t>& requests() const { return d_requests; }
    // Sizes of every block given back, in order.
    const std::vector<std::uint64_t>& freed() const { return d_freed; }
    std::size_t outstanding() const { return d_blocks.size(); }
    bool owns(const void* address, std::uint64_t size) const
    {
        for (auto& [block, blockSize] : d_blocks) {
            const char* begin = static_cast<const char*>(block);
            const char* p = static_cast<const char*>(address);
            if (p >= begin && p + size <= begin + blockSize) {
                return true;
            }
        }
        return false;
    }
    // Deallocations of addresses this allocator never handed out.
    int foreignFrees() const { return d_foreignFrees; }
    void failNext() { d_failNext = true; }

  private:
    std::map<void*, std::uint64_t> d_blocks;
    std::vector<std::uint64_t> d_requests;
    std::vector<std::uint64_t> d_freed;
    int d_foreignFrees = 0;
    bool d_failNext = false;
};

}  // namespace testing_support

#endif
