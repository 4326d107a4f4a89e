#ifndef FOUNDATION_MEMORY_ALLOCATOR_H
#define FOUNDATION_MEMORY_ALLOCATOR_H

// The allocator protocol: every object that owns memory takes an `Allocator`
// at construction (null meaning the process default) and keeps it for its
// whole life. Rules shared by every allocator:
//  - allocating 0 bytes returns null and takes no memory;
//  - deallocating null does nothing;
//  - for a non-zero size an allocator never returns null: it throws
//    std::bad_alloc when memory cannot be obtained;
//  - an allocator is never copied and must outlive its users.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <type_traits>

namespace qvlink::foundation {

class Allocator {
  public:
    virtual ~Allocator();

    // Returns at least `size` usable bytes (null for 0).
    virtual void* allocate(std::uint64_t size) = 0;

    // Gives back a block obtained from this allocator (null is ignored).
    virtual void deallocate(void* address) = 0;

    Allocator() = default;
    Allocator(const Allocator&) = delete;
    Allocator& operator=(const Allocator&) = delete;
};

// An allocator that can give back everything it handed out in one step.
class ManagedAllocator : public Allocator {
  public:
    // Gives back every block handed out so far; earlier addresses become
    // invalid.
    virtual void release() = 0;
};

// Global operator new / operator delete.
class NewDeleteAllocator final : public Allocator {
  public:
    static NewDeleteAllocator& singleton();

    void* allocate(std::uint64_t size) override;
    void deallocate(void* address) override;
};

// malloc / free.
class MallocFreeAllocator final : public Allocator {
  public:
    static MallocFreeAllocator& singleton();

    void* allocate(std::uint64_t size) override;
    void deallocate(void* address) override;
};

// Rounds every request up to a multiple of an alignment (capped at 8), so
// that the natural alignment of the rounded size is at least the requested
// one, and forwards to an underlying allocator.
class AligningAllocator final : public Allocator {
  public:
    // `alignment` is a power of two; a null `underlying` means the default
    // allocator.
    explicit AligningAllocator(std::uint64_t alignment, Allocator* underlying = nullptr);

    void* allocate(std::uint64_t size) override;
    void deallocate(void* address) override;

    std::uint64_t alignmentMask() const { return d_alignmentMask; }
    Allocator* underlying() const { return d_allocator_p; }

  private:
    std::uint64_t d_alignmentMask;
    Allocator* d_allocator_p;
};

// The process-wide allocator slots and the rule that replaces a missing
// allocator by the process default.
struct AllocatorDefaults {
    // The installed default allocator; resolves it on first use.
    static Allocator* defaultAllocator();

    // Installs the new/delete singleton as the default unless a default is
    // already installed, and returns the installed default.
    static Allocator* resolveDefault();

    // `given` when not null, else the default allocator.
    static Allocator* choose(Allocator* given)
    {
        return given ? given : defaultAllocator();
    }

    // The allocator of objects that live until the process ends: `given`
    // when not null, else the new/delete singleton.
    static Allocator* globalAllocator(Allocator* given = nullptr);
};

// Adapts an `Allocator` to the standard library's allocator requirements so
// that containers, strings and callables owned by an object take their
// memory from the object's allocator. A container copy gets the default
// allocator, never the source's: owners pass theirs explicitly.
template <class T>
class StlAllocator {
  public:
    using value_type = T;
    using propagate_on_container_copy_assignment = std::false_type;
    using propagate_on_container_move_assignment = std::false_type;
    using propagate_on_container_swap = std::false_type;
    using is_always_equal = std::false_type;

    StlAllocator() noexcept : d_allocator_p(AllocatorDefaults::defaultAllocator()) {}
    StlAllocator(Allocator* allocator) noexcept  // NOLINT: implicit by design
    : d_allocator_p(AllocatorDefaults::choose(allocator))
    {
    }
    template <class U>
    StlAllocator(const StlAllocator<U>& other) noexcept : d_allocator_p(other.allocator())
    {
    }

    T* allocate(std::size_t n)
    {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(d_allocator_p->allocate(std::uint64_t(n) * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept { d_allocator_p->deallocate(p); }

    StlAllocator select_on_container_copy_construction() const { return StlAllocator(); }

    Allocator* allocator() const noexcept { return d_allocator_p; }

    template <class U>
    bool operator==(const StlAllocator<U>& other) const noexcept
    {
        return d_allocator_p == other.allocator();
    }

  private:
    Allocator* d_allocator_p;
};

}  // namespace qvlink::foundation

#endif
