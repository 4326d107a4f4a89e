#ifndef TESTING_COUNTINGALLOCATOR_H
#define TESTING_COUNTINGALLOCATOR_H

// A test allocator over new/delete that records every request, tells
// outstanding blocks apart, and can be told to fail. Thread-safe, so that
// concurrent allocators can be tested over it.

#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "foundation/memory/allocator.h"

namespace testing_support {

class CountingAllocator : public qvlink::foundation::Allocator {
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
        std::lock_guard<std::mutex> guard(d_mutex);
        if (d_failNext) {
            d_failNext = false;
            throw std::bad_alloc();
        }
        void* address = ::operator new(static_cast<std::size_t>(size));
        d_requests.push_back(size);
        d_addresses.push_back(address);
        d_blocks[address] = size;
        return address;
    }

    void deallocate(void* address) override
    {
        if (!address) {
            return;
        }
        std::lock_guard<std::mutex> guard(d_mutex);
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
    std::vector<std::uint64_t> requests() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_requests;
    }
    // Addresses handed out, in order.
    std::vector<void*> addresses() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_addresses;
    }
    // Sizes of every block given back, in order.
    std::vector<std::uint64_t> freed() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_freed;
    }
    std::size_t allocations() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_requests.size();
    }
    std::size_t deallocations() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_freed.size();
    }
    std::size_t outstanding() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_blocks.size();
    }
    // True when [address, address + size) lies inside one outstanding block.
    bool owns(const void* address, std::uint64_t size) const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        const char* p = static_cast<const char*>(address);
        for (auto& [block, blockSize] : d_blocks) {
            const char* begin = static_cast<const char*>(block);
            if (p >= begin && p + size <= begin + blockSize) {
                return true;
            }
        }
        return false;
    }
    // Deallocations of addresses this allocator never handed out.
    int foreignFrees() const
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        return d_foreignFrees;
    }
    void failNext()
    {
        std::lock_guard<std::mutex> guard(d_mutex);
        d_failNext = true;
    }

  private:
    mutable std::mutex d_mutex;
    std::map<void*, std::uint64_t> d_blocks;
    std::vector<std::uint64_t> d_requests;
    std::vector<void*> d_addresses;
    std::vector<std::uint64_t> d_freed;
    int d_foreignFrees = 0;
    bool d_failNext = false;
};

}  // namespace testing_support

#endif
